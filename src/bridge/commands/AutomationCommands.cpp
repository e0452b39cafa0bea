/*
 * Runs the automation commands on the engine and then sends out what the edits left behind. The
 * table leads to a handler, the handler calls the engine, and the edits that go through flushed,
 * as well as the suspend command, empty the engine's lists of deferred track and insert ids and
 * push the lists that the page shows. Reading lanes and writing them during a pass do not flush.
 * dispatchAutomationCommand is the way in for a caller that has the engine, the pushes and the
 * hooks but no full set of services.
 */
#include "bridge/commands/AutomationCommands.h"

#include "bridge/CommandRouter.h"
#include "bridge/commands/CommandFamilies.h"
#include "bridge/commands/SessionCommandHooks.h"

namespace ostrevane::bridge
{
using engine::EngineManager;

void flushDeferredTrackUpdates (EngineManager& engine, StatePushes& pushes, const AutomationCommandHooks& hooks)
{
    // An owner's flush replaces every step below, the track list push included, so it has to take
    // the deferred ids and send the lists itself.
    if (hooks.flush != nullptr)
        return hooks.flush();

    // The ids are taken from the store even when the hook is unset; the hook is tested for each id
    // inside the loop.
    for (const auto& trackId : engine.getLaneStore().takeDeferredPanTrackIds())
        if (hooks.syncFollowMainPan != nullptr)
            hooks.syncFollowMainPan (trackId);

    // Kept in a local because the ids are needed twice: to mark the inserts now and to decide at
    // the end whether the insert list is pushed.
    const auto insertIds = engine.getLaneStore().takeDeferredInsertIds();
    for (const auto& insertId : insertIds)
        if (hooks.markInsertStateDirty != nullptr)
            hooks.markInsertStateDirty (insertId);

    // The pushes follow the hooks, so that the lists go out after the pans were re-applied and the
    // inserts marked. The track list is pushed even when no ids were deferred.
    pushes.pushTrackList();

    if (hooks.pushSendList != nullptr)
        hooks.pushSendList();

    if (! insertIds.isEmpty() && hooks.pushInsertList != nullptr)
        hooks.pushInsertList();
}

namespace
{
    using S = CommandServices;
    using C = CommandCall;

    juce::var laneOf (const C& c)
    {
        // Parameters that are not an object give an empty var, which the engine call then receives
        // as the lane.
        const auto* object = c.params.getDynamicObject();
        return object != nullptr ? object->getProperty ("lane") : juce::var();
    }

    // The engine call is written as the argument, so it has finished before this body starts, and
    // the flush sees the ids that the edit deferred.
    juce::var flushed (S& s, const juce::var& result)
    {
        flushDeferredTrackUpdates (*s.engine, *s.pushes, s.automationHooks);
        return result;
    }

    juce::var getLanes (S& s, const C& c)     { return s.engine->getAutomationLanes (readTextParam (c.params, "trackId")); }
    juce::var setLane (S& s, const C& c)      { return flushed (s, s.engine->setAutomationLane (laneOf (c))); }

    juce::var setLaneDuringWrite (S& s, const C& c)
    {
        // Only a number is a preview value; text, null or nothing passes none (not 0).
        std::optional<double> preview;
        // A previewValue of 0.5 or 0 is passed on, while "0.5" or true leaves preview empty,
        // because a bool is not one of the three accepted types.
        if (const auto* object = c.params.getDynamicObject())
            if (const auto& value = object->getProperty ("previewValue"); value.isInt() || value.isInt64() || value.isDouble())
                preview = static_cast<double> (value);

        // No flush follows, unlike setLane, so anything this call defers waits for the next
        // command that flushes.
        return s.engine->setAutomationLaneDuringWrite (laneOf (c), preview);
    }

    juce::var deleteLane (S& s, const C& c)   { return flushed (s, s.engine->deleteAutomationLane (readTextParam (c.params, "laneId"))); }

    juce::var setBypass (S& s, const C& c)
    {
        return flushed (s, s.engine->setAutomationBypass (readTextParam (c.params, "laneId"), readBoolParam (c.params, "bypassed")));
    }

    juce::var setSuspended (S& s, const C& c)
    {
        // Suspending gives no result to wrap, so the flush is called directly here, and the
        // transport state is pushed after it.
        s.engine->setAutomationSuspended (readBoolParam (c.params, "suspended"));
        flushDeferredTrackUpdates (*s.engine, *s.pushes, s.automationHooks);
        s.pushes->pushTransportState();
        return true;
    }

    constexpr Traits listed = answersBySnapshot;

    const MethodRow automationMethodRows[] {
        { "automation.getLanes",           getLanes,           onMessageThread, listed },
        { "automation.setLane",            setLane,            onMessageThread, listed | fromRequestFile },
        { "automation.setLaneDuringWrite", setLaneDuringWrite, onMessageThread, listed },
        { "automation.deleteLane",         deleteLane,         onMessageThread, listed },
        { "automation.setBypass",          setBypass,          onMessageThread, listed },
        { "automation.setSuspended",       setSuspended,       onMessageThread, listed },
    };
} // namespace

const CommandFamilyTable& automationFamily()
{
    static const CommandFamilyTable family { .family = CommandFamily::automation, .prefixes = { { "automation.", answersBySnapshot } },
                                             .unknownGroup = "automation", .parts = { automationMethodRows } };
    return family;
}

juce::var dispatchAutomationCommand (const juce::String& method, const juce::var& params,
                                     EngineManager& engine, StatePushes& pushes, const AutomationCommandHooks& hooks)
{
    // Just the engine, the pushes and the hooks are filled in, which is all the handlers of this
    // table use. A new handler that needs another service would find it unset on this route.
    CommandServices services { .engine = &engine, .pushes = &pushes, .automationHooks = hooks };
    const juce::String noOrigin;
    return dispatchWithinFamily (automationFamily(), services, { method, params, noOrigin });
}

} // namespace ostrevane::bridge
