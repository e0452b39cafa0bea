/*
 * Keeps the automation lanes of each track and of the master, and makes the engine's parameter
 * curves follow them. A write goes through the same stages each time: note which controls are
 * driven, change the store, rewrite the curve, settle the mute flags, then give controls that are
 * no longer driven their last automated value. That order matters, because the mute checks read
 * the store and the handback compares the state before with the state after. Lanes are filed under
 * a track key, while lookups by lane id may search all entries. Live preview values are kept apart
 * from the lanes and override a curve while they exist.
 */
#include "engine/AutomationLaneStore.h"
#include "base/ValueReading.h"

#include "engine/EngineErrors.h"
#include "engine/EngineManager.h"

#include "processors/BuiltInProcessors.h"
#include "engine/ProgramIdentifiers.h"
#include "engine/TrackIdentity.h"
#include "engine/TrackMixer.h"
#include "te/plugins/AuxSendPlugin.h"
#include "te/plugins/VolumeAndPanPlugin.h"

#include <algorithm>

namespace ostrevane::engine
{
namespace
{
    const char* const masterKey = "master";

    juce::String laneId (const juce::var& lane)
    {
        // Kept static because this runs for each lane in many loops, and building an Identifier
        // from text means a search in JUCE's shared name pool.
        static const juce::Identifier id ("id");
        return json::textOf (lane[id]);
    }

    juce::String laneTrackId (const juce::var& lane)     { return json::textOf (lane["trackId"]); }

    int channelIndexOf (const juce::var& target)
    {
        // A lane without a channel index belongs to channel 0, which the pan code treats as left.
        return static_cast<int> (target.getProperty ("channelIndex", 0));
    }

    juce::String storedMode (const te::Track& track)
    {
        return json::textOf (track.state.getProperty (ids::ovAutomationMode, "read"));
    }

    /** A lane object of its own whose members are the lane's. */
    juce::var laneSharingMembers (const juce::var& lane)
    {
        auto* own = new juce::DynamicObject();
        // Copies the property set but not what the values refer to, so the points array stays
        // shared while setting a property on the new object leaves the caller's alone. The lane
        // must be an object, as its pointer is used unchecked.
        own->getProperties() = lane.getDynamicObject()->getProperties();
        return juce::var (own);
    }

    void unbypassAndClear (te::AutomationCurve& curve, automation::CurveEdits& edits)
    {
        // A live preview leaves the curve bypassed, so emptying it must also lift the bypass, or
        // points written later would have no effect until something else did so.
        if (curve.isBypassed())
            curve.setBypass (false);

        edits.removed += curve.getNumPoints();
        curve.removePoints (0, curve.getNumPoints(), nullptr);
    }

    /** The track's channel-pan insert, made when it is missing and the track has two
        channels (or when forced: mute automation lives on it). */
    te::Plugin* ensureChannelPan (te::AudioTrack& track, bool force, double depthDb)
    {
        const auto channels = static_cast<int> (track.state.getProperty (ids::ovChannelCount, 1));
        if (channels <= 1 && ! force)
            return nullptr;

        if (auto* existing = mixer::findChannelPanInsert (track))
            return existing;

        // Reaching this point changes the edit: resolving a pan or mute lane can add a plug-in to
        // the track.
        return mixer::addChannelPanInsert (track, depthDb);
    }
}

//==============================================================================
/** Lookups shared by the lanes of one pass over the store, so that a pass costs one
    walk of the tracks and plug-ins rather than one per lane. */
struct AutomationLaneStore::Lookups
{
    explicit Lookups (te::Edit* e) : edit (e) {}

    te::AudioTrack* trackByKey (const std::string& key)
    {
        if (! tracksByKeyBuilt)
        {
            // Set before the walk, so a missing edit also counts as built and later calls just
            // search an empty map.
            tracksByKeyBuilt = true;
            if (edit != nullptr)
                for (auto* track : te::getAudioTracks (*edit))
                    tracksByKey.emplace (EngineManager::keyFor (*track), track);
        }

        const auto found = tracksByKey.find (key);
        return found != tracksByKey.end() ? found->second : nullptr;
    }

    te::Edit* edit;
    // Set by the snapshot while it works through one entry, and null for the master. It spares a
    // search by track id for each lane, and must be reset before the next entry.
    te::AudioTrack* currentEntryTrack = nullptr;
    std::map<std::string, te::AudioTrack*> tracksByKey;
    bool tracksByKeyBuilt = false;
};

//==============================================================================
juce::String AutomationLaneStore::effectiveAutomationMode (const std::string& key) const
{
    // Suspension is tested first and outranks both the master's mode and a track's own.
    if (host.isAutomationSuspended())
        return "off";

    if (key == masterKey)
        return host.getMasterAutomationMode();

    if (auto* track = host.findTrackByItemId (key))
        return storedMode (*track);

    return "read";
}

juce::var AutomationLaneStore::getAutomationLanes (const juce::String& trackId)
{
    juce::Array<juce::var> answer;

    const auto addEntry = [&answer] (const juce::Array<juce::var>& lanes)
    {
        // Callers get deep copies, so editing an answer cannot alter the stored lanes.
        for (const auto& lane : lanes)
            answer.add (automation::deepCopy (lane));
    };

    if (trackId.isEmpty())
    {
        for (const auto& [key, lanes] : storedLanes)
            addEntry (lanes);

        return answer;
    }

    // Text that names neither the master nor a known track is tried as a store key itself, so
    // lanes can still be read by key when the track lookup fails.
    std::string key;
    if (namesMasterTrack (trackId))
        key = masterKey;
    else if (auto* track = host.findTrackById (trackId))
        key = EngineManager::keyFor (*track);
    else
        key = trackId.toStdString();

    if (const auto found = storedLanes.find (key); found != storedLanes.end())
        addEntry (found->second);

    return answer;
}

juce::var AutomationLaneStore::setAutomationLane (const juce::var& lane)
{
    // A normal write ends the live preview of this lane. If the value stayed, applying the lane
    // would bypass the curve just written.
    if (json::isObject (lane))
        previewValues.erase (laneId (lane).toStdString());

    return writeAutomationLane (lane, false);
}

juce::var AutomationLaneStore::setAutomationLaneDuringWrite (const juce::var& lane, std::optional<double> previewValue)
{
    // Recorded before the lane is checked: the page's live value outlives a refused write.
    if (previewValue.has_value() && json::isObject (lane))
        if (const auto id = laneId (lane); id.isNotEmpty())
            previewValues[id.toStdString()] = *previewValue;

    return writeAutomationLane (lane, true);
}

void AutomationLaneStore::restoreAutomationLane (const juce::var& lane)
{
    // The preview is dropped as in a normal write, but no track object is built for the answer,
    // which keeps restoring many lanes cheap.
    if (json::isObject (lane))
        previewValues.erase (laneId (lane).toStdString());

    writeAutomationLane (lane, false, LaneAnswer::none);
}

juce::var AutomationLaneStore::writeAutomationLane (const juce::var& lane, bool duringWrite)
{
    return writeAutomationLane (lane, duringWrite, LaneAnswer::trackObject);
}

// Validates first and touches the store only after the last refusal, so an error or an empty
// answer leaves lanes and curves as they were.
juce::var AutomationLaneStore::writeAutomationLane (const juce::var& lane, bool duringWrite, LaneAnswer answer)
{
    if (! json::isObject (lane))
        return {};

    const auto trackId = laneTrackId (lane);
    const auto id = laneId (lane);

    if (trackId.isEmpty() || id.isEmpty())
        return {};

    const auto master = namesMasterTrack (trackId);
    te::AudioTrack* track = nullptr;

    if (master)
    {
        const auto& target = lane["target"];
        if (! json::isObject (target))
            return makeEngineError ("VALIDATION", "Master automation target is missing");

        // The master resolves to its volume parameter alone, so other track parameters are refused
        // here rather than stored without effect.
        if (json::textOf (target["type"]) == "TRACK" && json::textOf (target["parameterId"]) != "volume")
            return makeEngineError ("VALIDATION", "Master tracks do not have pan controls");
    }
    else
    {
        track = host.findTrackById (trackId);
        if (track == nullptr)
            return {};
    }

    // A new lane id drives nothing yet and has no copy anywhere.
    const auto storedBefore = isStoredAnywhere (id);
    // Must be taken before the store or a curve changes, as it records the values that the
    // handback at the end may need. For a new id it stays empty, which makes that handback return
    // at once.
    const auto before = storedBefore ? snapshotDrivenAutomationControls (Scope { &id, nullptr }) : AutomationSnapshot {};
    const auto key = master ? std::string (masterKey) : EngineManager::keyFor (*track);

    // A lane id names one lane: a copy left under another track would go on driving
    // that track's control, and deletion and bypass would pick either copy. A new id
    // (every lane of a hydration) has no copy: the store is not walked for it, so
    // restoring n lanes costs n lookups, not n walks of the store.
    for (auto& [otherKey, lanes] : storedLanes)
    {
        if (! storedBefore)
            break;

        if (otherKey == key)
            continue;

        // Counts down so that removing an element does not shift those still to be visited.
        for (int i = lanes.size(); --i >= 0;)
        {
            if (laneId (lanes.getReference (i)) != id)
                continue;

            const auto removed = lanes.removeAndReturn (i);
            countLaneId (removed, -1);
            host.noteEntryChanged (otherKey);
            clearAutomationParameterCurve (removed);
            // Comes after the removal, because the track counts as mute-automated for as long as
            // the store still holds the lane.
            applyMuteLaneEffects (removed);
        }
    }

    // A restored lane keeps the document's points rather than a copy of each: the store
    // never changes a lane's points in place (a new lane object replaces them), and the
    // one member it does change, "bypassed", lives on the store's own lane object.
    auto& lanes = storedLanes[key];
    // While writing, the caller's own object is stored without a copy. A normal write stores a
    // deep copy, so later changes by the caller do not reach the store.
    const auto stored = duringWrite ? lane : answer == LaneAnswer::none ? laneSharingMembers (lane) : automation::deepCopy (lane);

    auto replaced = false;
    for (auto& existing : lanes)
    {
        if (! storedBefore)
            break;

        if (laneId (existing) == id)
        {
            // The replaced lane has the same id, so the id count stays as it is. Only the added
            // lane below raises it.
            existing = stored;
            replaced = true;
            break;
        }
    }

    if (! replaced)
    {
        lanes.add (stored);
        countLaneId (stored, 1);
    }

    host.noteEntryChanged (key);

    applyAutomationLane (stored);
    applyMuteLaneEffects (stored);
    // Runs last, since it compares the earlier snapshot with what is driven now. A lane retargeted
    // from volume to pan, for example, leaves volume undriven, and volume then keeps the value the
    // old curve had at the playhead.
    commitAutomationHandbacks (before, Scope { &id, nullptr });

    if (duringWrite)
    {
        auto* applied = new juce::DynamicObject();
        applied->setProperty ("applied", true);
        return juce::var (applied);
    }

    if (answer == LaneAnswer::none)
        return {};

    if (master)
        return host.masterTrackToVar();

    // The track is looked up again by id after the host calls above, instead of relying on the
    // earlier pointer.
    if (auto* again = host.findTrackById (trackId))
        return host.trackToVar (*again);

    return {};
}

bool AutomationLaneStore::deleteAutomationLane (const juce::String& id)
{
    if (id.isEmpty())
        return false;

    // The lane's target can only be read while it is stored, so the driven values are gathered
    // before the search.
    const auto before = snapshotDrivenAutomationControls (Scope { &id, nullptr });

    for (auto& [key, lanes] : storedLanes)
    {
        for (int i = lanes.size(); --i >= 0;)
        {
            if (laneId (lanes.getReference (i)) != id)
                continue;

            previewValues.erase (id.toStdString());

            // A copy, because removing the element ends the life of the one in the array while its
            // target is still needed below.
            const auto removed = lanes.getReference (i);
            clearAutomationParameterCurve (removed);
            lanes.remove (i);
            countLaneId (removed, -1);
            host.noteEntryChanged (key);

            // Needs the lane to be gone from the store, so that a user mute it was holding back
            // takes effect again.
            applyMuteLaneEffects (removed);
            commitAutomationHandbacks (before, Scope { &id, nullptr });
            // Returning after the first match also avoids going on with a loop whose array has
            // just changed.
            return true;
        }
    }

    return false;
}

juce::var AutomationLaneStore::setAutomationBypass (const juce::String& id, bool bypassed)
{
    if (id.isEmpty())
        return {};

    const auto before = snapshotDrivenAutomationControls (Scope { &id, nullptr });

    for (auto& [key, lanes] : storedLanes)
    {
        for (auto& lane : lanes)
        {
            if (laneId (lane) != id)
                continue;

            // Changes the stored object in place. This is why a restored lane gets an object of
            // its own: the flag must not appear in the document it came from.
            if (auto* object = lane.getDynamicObject())
                object->setProperty ("bypassed", bypassed);

            host.noteEntryChanged (key);

            // Local copies keep the lane and its key valid while the calls below run through the
            // host.
            const auto found = lane;
            const auto entry = key;

            applyAutomationLane (found);
            applyMuteLaneEffects (found);
            commitAutomationHandbacks (before, Scope { &id, nullptr });

            if (entry == masterKey)
                return host.masterTrackToVar();

            if (auto* track = host.findTrackByItemId (entry))
                return host.trackToVar (*track);

            return automation::deepCopy (found);
        }
    }

    return {};
}

// Wraps a change that affects many lanes at once, such as a mode change. The first snapshot sees
// the old state, the lanes are applied under the new one, and the unscoped handback then covers
// each control that lost its lane.
void AutomationLaneStore::reapplyAllAround (const std::function<void()>& change)
{
    const auto before = snapshotDrivenAutomationControls();
    change();

    for (const auto& [key, lanes] : storedLanes)
    {
        // Iterates over a copy of the array, so a change to the stored one during the calls cannot
        // upset the loop.
        for (const auto& lane : juce::Array<juce::var> (lanes))
        {
            applyAutomationLane (lane);
            applyMuteLaneEffects (lane);
        }
    }

    commitAutomationHandbacks (before);
}

// Takes no snapshot and hands nothing back, so it suits cases where the lanes keep driving the
// same controls.
void AutomationLaneStore::applyStoredLanes (const std::string& key)
{
    const auto found = storedLanes.find (key);
    if (found == storedLanes.end())
        return;

    for (const auto& lane : juce::Array<juce::var> (found->second))
    {
        applyAutomationLane (lane);
        applyMuteLaneEffects (lane);
    }
}

//==============================================================================
te::AuxSendPlugin* AutomationLaneStore::findSendById (const juce::String& sendId) const
{
    auto* edit = host.getEdit();
    if (edit == nullptr || sendId.isEmpty())
        return nullptr;

    // Searches the plug-ins of the whole edit on each call and takes the first match, so it is
    // costly inside loops.
    for (auto* plugin : te::getAllPlugins (*edit, true))
        if (auto* send = dynamic_cast<te::AuxSendPlugin*> (plugin))
            if (json::textOf (send->state[ids::ovAppSendId]) == sendId)
                return send;

    return nullptr;
}

te::AutomatableParameter::Ptr AutomationLaneStore::resolveAutomationParameter (const juce::var& lane)
{
    return resolveAutomationParameter (lane, nullptr);
}

// Finds the parameter a lane drives, or returns null when its target is incomplete, unknown or
// gone. It is not a pure query, since pan and mute targets may create the channel-pan insert.
te::AutomatableParameter::Ptr AutomationLaneStore::resolveAutomationParameter (const juce::var& lane, Lookups* lookups)
{
    auto* edit = host.getEdit();
    if (edit == nullptr || ! json::isObject (lane))
        return {};

    const auto& target = lane["target"];
    if (! json::isObject (target))
        return {};

    const auto type = json::textOf (target["type"]);
    const auto parameterId = json::textOf (target["parameterId"]);

    if (type == "TRACK")
    {
        const auto trackId = laneTrackId (lane);

        if (namesMasterTrack (trackId))
        {
            if (parameterId == "volume")
                if (auto volume = edit->getMasterVolumePlugin())
                    return volume->volParam;

            return {};
        }

        te::AudioTrack* track = nullptr;

        // A pass over the store finds each entry's track once, by the key the lane is
        // stored under (its own track's).
        if (lookups != nullptr && lookups->currentEntryTrack != nullptr)
            track = lookups->currentEntryTrack;
        else
            track = host.findTrackById (trackId);

        auto* volume = track != nullptr ? track->getVolumePlugin() : nullptr;
        if (volume == nullptr)
            return {};

        if (parameterId == "volume")
            return volume->volParam;

        if (parameterId == "pan")
        {
            // A track with more than one channel has separate left and right pans on its insert.
            // With one channel, or if no insert could be had, the volume plug-in's single pan is
            // used.
            if (static_cast<int> (track->state.getProperty (ids::ovChannelCount, 1)) > 1)
                if (auto* insert = ensureChannelPan (*track, false, host.getPanDepth()))
                    return insert->getAutomatableParameterByID (channelIndexOf (target) == 1 ? "panR" : "panL");

            return volume->panParam;
        }

        if (parameterId == "mute")
        {
            // Forced, because the mute parameter lives on this insert even for a track with one
            // channel.
            if (auto* insert = ensureChannelPan (*track, true, host.getPanDepth()))
                return insert->getAutomatableParameterByID ("trackMute");

            return {};
        }

        return {};
    }

    if (type == "SEND")
    {
        auto* send = findSendById (json::textOf (target["sendId"]));
        if (send == nullptr)
            return {};

        if (parameterId == "level")  return send->sendLevelParam;
        if (parameterId == "pan")    return channelIndexOf (target) == 1 ? send->sendPanRParam : send->sendPanLParam;
        if (parameterId == "mute")   return send->sendMuteParam;
        return {};
    }

    if (type == "INSERT")
    {
        const auto insertId = json::textOf (target["insertId"]);
        if (insertId.isEmpty())
            return {};

        // The first plug-in with the id decides, even when it lacks the parameter and the result
        // is null.
        for (auto* plugin : te::getAllPlugins (*edit, true))
            if (json::textOf (plugin->state[ids::ovAppInsertId]) == insertId)
                return plugin->getAutomatableParameterByID (parameterId);

        return {};
    }

    return {};
}

void AutomationLaneStore::clearAutomationParameterCurve (const juce::var& lane)
{
    if (auto parameter = resolveAutomationParameter (lane))
    {
        // The counts are thrown away here, so clearing does not disturb lastCurveEdits.
        automation::CurveEdits edits;
        unbypassAndClear (parameter->getCurve(), edits);
    }
}

void AutomationLaneStore::applyAutomationLane (const juce::var& lane)
{
    auto* edit = host.getEdit();
    // Reset before the early returns, so the counts of an earlier lane are not taken for those of
    // this call.
    lastCurveEdits = {};

    if (edit == nullptr)
        return;

    auto parameter = resolveAutomationParameter (lane);
    if (parameter == nullptr)
        return;

    auto& curve = parameter->getCurve();
    const auto trackId = laneTrackId (lane);

    juce::String mode = "read";
    if (namesMasterTrack (trackId))
        mode = host.getMasterAutomationMode();
    else if (auto* track = host.findTrackById (trackId))
        mode = storedMode (*track);

    // Applied after the mode was chosen, so suspension wins over whatever the track or the master
    // asks for.
    if (host.isAutomationSuspended())
        mode = "off";

    if (mode == "off" || automation::isLaneBypassed (lane) || automation::pointCount (lane["points"]) <= 0)
    {
        // The curve is emptied and the parameter is not set here. The value it should rest on is
        // the business of the handback.
        unbypassAndClear (curve, lastCurveEdits);
        return;
    }

    const auto& target = lane["target"];
    const auto position = edit->getTransport().getPosition();

    if (json::textOf (target["type"]) == "SEND" && json::textOf (target["parameterId"]) == "pan")
    {
        // A send that follows the track's main pan takes its pan from there.
        if (auto* send = findSendById (json::textOf (target["sendId"]));
            send != nullptr && json::boolOf (send->state.getProperty (ids::ovSendFollowMainPan, false)))
        {
            // Points left on the curve would compete with the main pan, so the lane stays stored
            // but its curve is emptied.
            unbypassAndClear (curve, lastCurveEdits);
            parameter->updateFromAutomationSources (position);
            return;
        }
    }

    // Through the tempo map the curve itself uses, so a point given in ticks lands on its beat.
    const auto& tempo = edit->tempoSequence;
    const auto working = automation::buildWorkingPoints (lane, [&tempo] (double ticks)
    {
        // A beat has 960 ticks, so 1920 ticks are beat 2, which lies at 1.0 s under a constant 120
        // beats per minute.
        return tempo.toTime (te::BeatPosition::fromBeats (ticks / 960.0)).inSeconds();
    });
    lastCurveEdits = automation::writePointsToCurve (curve, working, edit->tempoSequence);

    const auto preview = previewValues.find (laneId (lane).toStdString());
    const auto hasPreview = preview != previewValues.end();

    // The points are written even during a preview, but the bypass keeps playback from pulling the
    // parameter away from the value being set by hand.
    curve.setBypass (hasPreview);   // writes only on a change

    if (hasPreview)
    {
        // Previews arrive in the lane's own unit. Decibel lanes are converted, because the
        // parameter works in fader positions.
        auto value = static_cast<float> (preview->second);
        if (automation::isDecibelLane (lane))
            value = automation::decibelsToFaderPosition (value);

        // Both values are compared so that repeating the same preview does not send another
        // notification.
        if (parameter->getCurrentValue() != value || parameter->getExplicitValue() != value)
            parameter->setParameter (value, juce::sendNotification);
    }

    // Brings the parameter to its value at the playhead at once, without waiting for playback to
    // move.
    parameter->updateFromAutomationSources (position);
}

//==============================================================================
bool AutomationLaneStore::isTrackMuteAutomated (te::Track& track) const
{
    // A switched-off or suspended lane does not mute anything, so the user's own flag must count
    // again in those cases.
    if (host.isAutomationSuspended() || storedMode (track) == "off")
        return false;

    const auto found = storedLanes.find (EngineManager::keyFor (track));
    if (found == storedLanes.end())
        return false;

    for (const auto& lane : found->second)
        if (automation::isMuteLaneOfType (lane, "TRACK") && automation::laneHasActivePoints (lane))
            return true;

    return false;
}

bool AutomationLaneStore::isSendMuteAutomated (const juce::String& sendId) const
{
    for (const auto& [key, lanes] : storedLanes)
    {
        for (const auto& lane : lanes)
        {
            if (! automation::isMuteLaneOfType (lane, "SEND") || ! automation::laneHasActivePoints (lane)
                || json::textOf (lane["target"]["sendId"]) != sendId)
                continue;

            // The mode is that of the track whose entry holds the lane. If the key finds no track
            // there is no mode to ask, and the lane counts as active.
            auto* track = host.findTrackByItemId (key);
            if (track == nullptr)
                return true;

            if (! host.isAutomationSuspended() && storedMode (*track) != "off")
                return true;
        }
    }

    return false;
}

void AutomationLaneStore::applyTrackMuteState (te::Track& track)
{
    // Reads the track's own flag, without mutes that come from elsewhere, because this is the flag
    // that may be rewritten below.
    const auto own = track.isMuted (false);

    // The first call takes the present flag as the user's choice. It must happen before setMute,
    // or an automated state could be saved as that choice.
    if (! track.state.hasProperty (ids::ovUserMuted))
        track.state.setProperty (ids::ovUserMuted, own, nullptr);

    // With mute automation the lane's "trackMute" mutes the track, never the user's flag.
    const auto shouldMute = json::boolOf (track.state[ids::ovUserMuted]) && ! isTrackMuteAutomated (track);

    // Suppose the user has muted the track and a mute lane becomes active: the flag is cleared and
    // the lane decides. Once the lane is gone, the saved choice sets the flag again.
    if (shouldMute != own)
        track.setMute (shouldMute);
}

void AutomationLaneStore::applySendEnabledState (te::AuxSendPlugin& send)
{
    const auto sendId = json::textOf (send.state[ids::ovAppSendId]);
    const auto enabled = send.isEnabled();

    if (! send.state.hasProperty (ids::ovSendUserMuted))
        send.state.setProperty (ids::ovSendUserMuted, ! enabled, nullptr);

    // The mirror image of the track rule: an automated send stays enabled so that its mute
    // parameter can act, and otherwise the user's choice decides.
    const auto shouldEnable = ! json::boolOf (send.state[ids::ovSendUserMuted]) || isSendMuteAutomated (sendId);

    if (shouldEnable != enabled)
        send.setEnabled (shouldEnable);
}

// Uses the lane only to find the track or send and takes the answer from the store, so call it
// after the store has been updated.
void AutomationLaneStore::applyMuteLaneEffects (const juce::var& lane)
{
    auto* edit = host.getEdit();
    if (edit == nullptr)
        return;

    if (automation::isMuteLaneOfType (lane, "TRACK"))
    {
        if (auto* track = host.findTrackById (laneTrackId (lane)))
            applyTrackMuteState (*track);
    }
    else if (automation::isMuteLaneOfType (lane, "SEND"))
    {
        if (auto* send = findSendById (json::textOf (lane["target"]["sendId"])))
            applySendEnabledState (*send);
    }
}

void AutomationLaneStore::reapplySendAutomationLanes (const juce::String& sendId)
{
    // Matches are collected first, so the store is not being walked while lanes are applied.
    juce::Array<juce::var> matching;

    for (const auto& [key, lanes] : storedLanes)
        for (const auto& lane : lanes)
            if (json::textOf (lane["target"]["type"]) == "SEND" && json::textOf (lane["target"]["sendId"]) == sendId)
                matching.add (lane);

    for (const auto& lane : matching)
    {
        applyAutomationLane (lane);
        applyMuteLaneEffects (lane);
    }

    // Also covers a send without mute lanes, whose enabled state must still follow the user's
    // choice.
    if (auto* send = findSendById (sendId))
        applySendEnabledState (*send);
}

void AutomationLaneStore::reapplyInsertAutomationLanes (const juce::String& insertId)
{
    juce::Array<juce::var> matching;

    for (const auto& [key, lanes] : storedLanes)
        for (const auto& lane : lanes)
            if (json::textOf (lane["target"]["type"]) == "INSERT" && json::textOf (lane["target"]["insertId"]) == insertId)
                matching.add (lane);

    for (const auto& lane : matching)
    {
        applyAutomationLane (lane);
        applyMuteLaneEffects (lane);
    }
}

// Removes the lanes of an insert without handing values back. Call it while the insert still
// exists, because the curve is found through the plug-in and would otherwise be left alone. The
// result is the number of lanes dropped.
int AutomationLaneStore::dropInsertAutomationLanes (const juce::String& insertId)
{
    if (insertId.isEmpty())
        return 0;

    int dropped = 0;

    for (auto& [key, lanes] : storedLanes)
    {
        for (int i = lanes.size(); --i >= 0;)
        {
            // Holds the lane beyond its removal, as its id is still needed for the count.
            const auto lane = lanes.getReference (i);
            if (json::textOf (lane["target"]["type"]) != "INSERT" || json::textOf (lane["target"]["insertId"]) != insertId)
                continue;

            previewValues.erase (laneId (lane).toStdString());
            clearAutomationParameterCurve (lane);
            lanes.remove (i);
            countLaneId (lane, -1);
            host.noteEntryChanged (key);
            ++dropped;
        }
    }

    return dropped;
}

//==============================================================================
AutomationLaneStore::AutomationSnapshot AutomationLaneStore::snapshotDrivenAutomationControls (Scope scope)
{
    // Lists each control that a lane drives right now, with its value at the playhead. Calling it
    // before and after a change shows which controls were let go. Resolving parameters may create
    // a pan insert, so this is not free of side effects.
    auto* edit = host.getEdit();
    AutomationSnapshot snapshot;

    if (edit == nullptr || storedLanes.empty())
        return snapshot;

    const auto position = edit->getTransport().getPosition();
    Lookups lookups (edit);

    const auto inScope = [&scope] (const juce::var& lane) { return scope.laneId == nullptr || laneId (lane) == *scope.laneId; };

    // A key scope reads one entry of the store; any other reads them all.
    auto entry = scope.key != nullptr ? storedLanes.find (*scope.key) : storedLanes.begin();
    // For a key scope the range is a single entry. An unknown key makes both ends equal, so the
    // loop does not run.
    const auto entriesEnd = scope.key != nullptr && entry != storedLanes.end() ? std::next (entry) : storedLanes.end();

    for (; entry != entriesEnd; ++entry)
    {
        const auto& [key, lanes] = *entry;

        // Skips an entry without the wanted lane before the track map is built, which is the
        // costly part.
        if (scope.laneId != nullptr && std::none_of (lanes.begin(), lanes.end(), inScope))
            continue;

        const auto master = key == masterKey;
        te::AudioTrack* entryTrack = nullptr;

        juce::String mode;
        if (master)
        {
            mode = host.getMasterAutomationMode();
        }
        else
        {
            entryTrack = lookups.trackByKey (key);
            // Without its track a lane has no control to hand a value back to.
            if (entryTrack == nullptr)
                continue;

            mode = storedMode (*entryTrack);
        }

        if (host.isAutomationSuspended() || mode == "off")
            continue;

        lookups.currentEntryTrack = entryTrack;

        for (const auto& lane : lanes)
        {
            if (! automation::laneHasActivePoints (lane) || ! inScope (lane))
                continue;

            const auto& target = lane["target"];
            const auto type = json::textOf (target["type"]);
            const auto parameterId = json::textOf (target["parameterId"]);

            DrivenAutomationControl control;
            control.trackId = laneTrackId (lane);
            // A negative index is raised to 0, since the handback uses it as a position in a list.
            control.channelIndex = std::max (0, channelIndexOf (target));
            // The lane is kept with the control, because by the time of the handback it may have
            // left the store.
            control.lane = lane;

            if (type == "TRACK")
            {
                if (parameterId == "volume")                    control.kind = "volume";
                else if (! master && parameterId == "pan")      control.kind = "pan";
                else if (! master && parameterId == "mute")     control.kind = "mute";
            }
            else if (type == "INSERT")
            {
                control.insertId = json::textOf (target["insertId"]);
                control.parameterId = parameterId;

                if (control.insertId.isNotEmpty() && parameterId.isNotEmpty())
                    control.kind = "insert";
            }
            else if (type == "SEND")
            {
                control.sendId = json::textOf (target["sendId"]);

                if (auto* send = findSendById (control.sendId))
                {
                    if (parameterId == "level")         control.kind = "sendLevel";
                    else if (parameterId == "mute")     control.kind = "sendMute";
                    else if (parameterId == "pan"
                             && ! json::boolOf (send->state.getProperty (ids::ovSendFollowMainPan, false)))
                        control.kind = "sendPan";
                }
            }

            if (control.kind.isEmpty())
                continue;

            auto parameter = resolveAutomationParameter (lane, &lookups);
            if (parameter == nullptr)
                continue;

            const auto& curve = parameter->getCurve();
            // The curve is read directly, so the result is the automated value at this position
            // even if the parameter has not caught up. An empty curve falls back to the current
            // value.
            const auto value = curve.getNumPoints() > 0 ? curve.getValueAt (position) : parameter->getCurrentValue();
            control.value = automation::toBridgeUnits (control.kind, value);

            // The key stands for the control and not the lane, so two lanes on one control share
            // an entry and the later one sets the value.
            snapshot[automation::snapshotKey (control)] = control;
        }

        lookups.currentEntryTrack = nullptr;
    }

    return snapshot;
}

void AutomationLaneStore::commitAutomationHandbacks (const AutomationSnapshot& before, Scope scope)
{
    // Nothing was driven before, so nothing can have been released, and the second snapshot is
    // saved.
    if (before.empty())
        return;

    const auto after = snapshotDrivenAutomationControls (scope);

    // A change to one lane id, or to the lanes of one key, leaves every other lane as
    // it was, so only the scope's controls can stop being driven; one of them is still
    // driven when a lane outside the scope drives the same control, which only the full
    // picture shows.
    std::optional<AutomationSnapshot> fullAfter;

    for (const auto& [key, control] : before)
    {
        if (after.count (key) > 0)
            continue;

        if (! scope.isEverything())
        {
            // Built at most once, and only when a scoped control seems to be released, as it walks
            // the whole store.
            if (! fullAfter.has_value())
                fullAfter = snapshotDrivenAutomationControls (Scope {});

            if (fullAfter->count (key) > 0)
                continue;
        }

        const auto& kind = control.kind;

        if (kind == "insert")
        {
            // Resolved from the lane saved in the snapshot. If the plug-in has gone, there is
            // nothing to set.
            auto parameter = resolveAutomationParameter (control.lane);
            if (parameter == nullptr)
                continue;

            const auto& range = parameter->getValueRange();
            // Limited to the range first and then snapped, so a stepped parameter ends on one of
            // its valid states.
            const auto value = parameter->snapToState (juce::jlimit (range.start, range.end, control.value));
            auto change = [parameter, value] { parameter->setParameter (value, juce::sendNotification); };

            host.runParameterChange (change);

            // Only the id is noted here, once per insert, however many of its parameters were
            // released.
            deferredInsertIds.addIfNotAlreadyThere (control.insertId);
        }
        else if (kind == "volume")
        {
            host.setTrackGain (control.trackId, control.value);
        }
        else if (kind == "pan")
        {
            host.setTrackPan (control.trackId, control.value, control.channelIndex);
            deferredPanTrackIds.addIfNotAlreadyThere (control.trackId);
        }
        else if (kind == "mute")
        {
            // The automation parameter is set back to unmuted, and the last automated state moves
            // to the user's flag. If both stayed set, clearing the user's mute would leave the
            // track silent.
            if (auto parameter = resolveAutomationParameter (control.lane))
                parameter->setParameter (0.0f, juce::sendNotification);

            host.setTrackMute (control.trackId, control.value >= 0.5f);
        }
        else if (kind == "sendLevel")
        {
            if (auto* send = findSendById (control.sendId))
            {
                // The snapshot holds send levels in decibels, so the value is turned back into a
                // fader position.
                send->sendLevelParam->setParameter (automation::decibelsToFaderPosition (control.value), juce::sendNotification);
                send->changed();
            }
        }
        else if (kind == "sendMute")
        {
            if (auto* send = findSendById (control.sendId))
            {
                send->sendMuteParam->setParameter (0.0f, juce::sendNotification);
                // Values from 0.5 upwards count as muted. The flag is stored before the enabled
                // state is worked out, because that step reads it.
                send->state.setProperty (ids::ovSendUserMuted, control.value >= 0.5f, nullptr);
                applySendEnabledState (*send);
            }
        }
        else if (kind == "sendPan")
        {
            if (auto* send = findSendById (control.sendId))
            {
                auto pans = juce::StringArray::fromTokens (json::textOf (send->state[ids::ovSendChannelPans]), ",", {});
                // Pads the list up to the channel. Stored pans of 0.2 with channel 1 released at
                // 0.5 become 0.2,0.5, and the single send pan keeps following the first entry,
                // 0.2.
                while (pans.size() <= control.channelIndex)
                    pans.add ("0");

                pans.set (control.channelIndex, juce::String (control.value));
                send->state.setProperty (ids::ovSendChannelPans, pans.joinIntoString (","), nullptr);
                send->state.setProperty (ids::ovSendPan, pans.isEmpty() ? 0.0 : pans[0].getDoubleValue(), nullptr);

                auto& pan = control.channelIndex == 1 ? send->sendPanRParam : send->sendPanLParam;
                pan->setParameter (control.value, juce::sendNotification);
            }
        }
    }
}

//==============================================================================
void AutomationLaneStore::setStoredLanes (const std::string& key, juce::Array<juce::var> lanes)
{
    auto& stored = storedLanes[key];
    // The old lanes are counted out before they are overwritten and the new ones counted in
    // afterwards. Curves are not touched, so the caller has to apply the lanes.
    countLaneIds (stored, -1);
    stored = std::move (lanes);
    countLaneIds (stored, 1);
    host.noteEntryChanged (key);
}

void AutomationLaneStore::forget (const std::string& key)
{
    // Removes the entry and its id counts, but leaves curves and preview values as they are.
    if (const auto found = storedLanes.find (key); found != storedLanes.end())
    {
        countLaneIds (found->second, -1);
        storedLanes.erase (found);
    }
}

void AutomationLaneStore::clear()
{
    // The three containers are emptied together, as counts or previews that outlived their lanes
    // would mislead later writes. The host is not told of the change.
    storedLanes.clear();
    laneIdCounts.clear();
    previewValues.clear();
}

void AutomationLaneStore::countLaneId (const juce::var& lane, int delta)
{
    const auto id = laneId (lane);
    auto& count = laneIdCounts[id];
    count += delta;

    // An id whose count falls to zero is erased, so an id is present in the map only while at
    // least one stored lane carries it.
    if (count <= 0)
        laneIdCounts.erase (id);
}

void AutomationLaneStore::countLaneIds (const juce::Array<juce::var>& lanes, int delta)
{
    for (const auto& lane : lanes)
        countLaneId (lane, delta);
}

} // namespace ostrevane::engine
