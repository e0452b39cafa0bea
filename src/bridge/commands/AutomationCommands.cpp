#include "bridge/commands/AutomationCommands.h"

#include "bridge/CommandChain.h"
#include "bridge/commands/SessionCommandHooks.h"

namespace ostrevane::bridge
{

void flushDeferredTrackUpdates (EngineManager& engine, StatePushes& pushes, const AutomationCommandHooks& hooks)
{
    if (hooks.flush != nullptr)
        return hooks.flush();

    for (const auto& trackId : engine.takeDeferredPanTrackIds())
        if (hooks.syncFollowMainPan != nullptr)
            hooks.syncFollowMainPan (trackId);

    const auto insertIds = engine.takeDeferredInsertIds();
    for (const auto& insertId : insertIds)
        if (hooks.markInsertStateDirty != nullptr)
            hooks.markInsertStateDirty (insertId);

    pushes.pushTrackList();

    if (hooks.pushSendList != nullptr)
        hooks.pushSendList();

    if (! insertIds.isEmpty() && hooks.pushInsertList != nullptr)
        hooks.pushInsertList();
}

juce::var dispatchAutomationCommand (const juce::String& method, const juce::var& params,
                                     EngineManager& engine, StatePushes& pushes, const AutomationCommandHooks& hooks)
{
    const auto* object = params.getDynamicObject();
    const auto lane = object != nullptr ? object->getProperty ("lane") : juce::var();
    const auto flushed = [&] (const juce::var& result)
    {
        flushDeferredTrackUpdates (engine, pushes, hooks);
        return result;
    };

    if (method == "automation.getLanes")
        return engine.getAutomationLanes (readTextParam (params, "trackId"));

    if (method == "automation.setLane")
        return flushed (engine.setAutomationLane (lane));

    if (method == "automation.setLaneDuringWrite")
    {
        // Only a number is a preview value; text, null or nothing passes none (not 0).
        std::optional<double> preview;
        if (object != nullptr)
            if (const auto& value = object->getProperty ("previewValue"); value.isInt() || value.isInt64() || value.isDouble())
                preview = static_cast<double> (value);

        return engine.setAutomationLaneDuringWrite (lane, preview);
    }

    if (method == "automation.deleteLane")
        return flushed (engine.deleteAutomationLane (readTextParam (params, "laneId")));

    if (method == "automation.setBypass")
        return flushed (engine.setAutomationBypass (readTextParam (params, "laneId"), readBoolParam (params, "bypassed")));

    if (method == "automation.setSuspended")
    {
        engine.setAutomationSuspended (readBoolParam (params, "suspended"));
        flushDeferredTrackUpdates (engine, pushes, hooks);
        pushes.pushTransportState();
        return true;
    }

    return unknownMethodText (CommandFamily::automation, method);
}

} // namespace ostrevane::bridge
