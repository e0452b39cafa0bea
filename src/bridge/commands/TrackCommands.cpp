#include "bridge/commands/TrackCommands.h"

#include "bridge/BridgeMessages.h"
#include "bridge/CommandChain.h"
#include "diagnostics/DiagnosticManager.h"

namespace ostrevane::bridge
{

juce::var dispatchTrackCommand (const juce::String& method, const juce::var& params,
                                EngineManager& engine, StatePushes& pushes, const SessionCommandHooks& hooks)
{
    const auto trackId = readTextParam (params, "trackId");

    const auto notFoundOr = [] (const juce::var& result) { return makeNotFoundResult (result, "Track"); };

    // Most rows: the operation, then the track list, then the answer.
    const auto withTrackList = [&] (const juce::var& result)
    {
        pushes.pushTrackList();
        return result;
    };

    if (method == "tracks.getAll")
        return engine.getTracksVar();

    if (method == "tracks.getById")
        return engine.getTrackById (trackId);

    if (method == "tracks.create")
    {
        auto result = engine.createTrack (readTextParam (params, "type", "audio"), readTextParam (params, "name"),
                                          readIntParam (params, "index", -1), readTextParam (params, "id"),
                                          readTextParam (params, "color"), readTextParam (params, "timeBase"),
                                          readIntParam (params, "channelCount", 0));

        if (result.isObject() && ! result.hasProperty ("error"))
            result = engine.setTrackAutomationMode (result["id"].toString(), readTextParam (params, "automationMode", "read"));

        return withTrackList (result);
    }

    if (method == "tracks.delete")
    {
        if (hooks.closeEditorsForTrack != nullptr)
            hooks.closeEditorsForTrack (trackId);

        return finishTrackDeletion (trackId, engine.deleteTrack (trackId), pushes, hooks);
    }

    if (method == "tracks.setName")
        return withTrackList (notFoundOr (engine.setTrackName (trackId, readTextParam (params, "name"))));

    if (method == "tracks.setMute")
        return withTrackList (notFoundOr (engine.setTrackMute (trackId, readBoolParam (params, "muted"))));

    if (method == "tracks.setSolo")
        return withTrackList (notFoundOr (engine.setTrackSolo (trackId, readBoolParam (params, "soloed"))));

    if (method == "tracks.setAutomationTrim")
        return withTrackList (notFoundOr (engine.setTrackAutomationTrim (trackId, readBoolParam (params, "automationTrim"))));

    if (method == "tracks.setSoloSafe")
        return withTrackList (notFoundOr (engine.setTrackSoloSafe (trackId, readBoolParam (params, "soloSafe"))));

    if (method == "tracks.setPanLink")
    {
        const auto* object = params.getDynamicObject();
        const auto link = object != nullptr ? object->getProperty ("link") : juce::var();
        const auto inverse = object != nullptr ? object->getProperty ("inverse") : juce::var();
        return withTrackList (notFoundOr (engine.setTrackPanLink (trackId, link, inverse)));
    }

    if (method == "tracks.setArm")
    {
        const auto* object = params.getDynamicObject();
        diagnostics::DiagnosticManager::getInstance().setLastAction ("native.tracks.setArm",
                                                                     object != nullptr ? object->getProperty ("armed") : juce::var());

        const auto result = notFoundOr (engine.setTrackArm (trackId, readBoolParam (params, "armed")));
        pushes.pushTrackList();
        pushes.pushTransportState();
        return result;
    }

    if (method == "tracks.setGain")
        return withTrackList (notFoundOr (engine.setTrackGain (trackId, readDoubleParam (params, "gainDb", 0.0))));

    if (method == "tracks.setAutomationMode")
    {
        const auto result = engine.setTrackAutomationMode (trackId, readTextParam (params, "automationMode", "read"));

        if (hooks.flushDeferredTrackUpdates != nullptr)
            hooks.flushDeferredTrackUpdates();
        else
            pushes.pushTrackList();

        return result;
    }

    if (method == "tracks.setPan")
    {
        const auto result = engine.setTrackPan (trackId, readDoubleParam (params, "pan", 0.0), readIntParam (params, "channelIndex", -1));

        if (hooks.syncFollowMainPan != nullptr)
            hooks.syncFollowMainPan (trackId);

        pushes.pushTrackList();

        if (hooks.pushSendList != nullptr)
            hooks.pushSendList();

        return result;
    }

    if (method == "tracks.setColor")
        return withTrackList (engine.setTrackColour (trackId, readTextParam (params, "color")));

    if (method == "tracks.setRealTimeProperties")
    {
        const auto* object = params.getDynamicObject();
        const auto properties = object != nullptr ? object->getProperty ("realTimeProperties") : juce::var();
        return withTrackList (notFoundOr (engine.setTrackRealTimeProperties (trackId, properties)));
    }

    if (method == "tracks.setInputMonitor")
    {
        const auto result = engine.setTrackInputMonitor (trackId, readBoolParam (params, "enabled"));
        pushes.pushTrackList();
        pushes.pushTransportState();
        return result;
    }

    return unknownMethodText (CommandFamily::tracks, method);
}

juce::var finishTrackDeletion (const juce::String& trackId, bool deleted,
                               StatePushes& pushes, const SessionCommandHooks& hooks)
{
    if (deleted && hooks.deleteSendsToTrack != nullptr)
        hooks.deleteSendsToTrack (trackId);

    if (hooks.pushSendList != nullptr)
        hooks.pushSendList();

    pushes.pushTrackList();

    if (hooks.pushRegionList != nullptr)
        hooks.pushRegionList();

    auto* result = new juce::DynamicObject();
    result->setProperty ("success", deleted);
    result->setProperty ("trackId", trackId);
    return juce::var (result);
}

} // namespace ostrevane::bridge
