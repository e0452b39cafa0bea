/*
 * Creates, deletes and changes the session's tracks and describes each one as a property object
 * for the page. Callers name a track by its app id, a text property in the track's state, while
 * arming, monitoring, routing and automation lanes are kept outside the track under the key from
 * keyFor. A typical setter finds the track by id, writes to its state or to one of those stores,
 * applies the result to the engine and returns a fresh description. The arm, monitor and routing
 * setters also call noteEntryChanged, because what they change is not in the track's state. Arming
 * and input loss meet in the input checks near the end, which decide whether a track may be or
 * stay armed.
 */
#include "engine/EngineManager.h"
#include "engine/AutomationState.h"
#include "engine/SessionAudio.h"
#include "engine/TrackSwitches.h"
#include "engine/InputHealthWatch.h"
#include "engine/LiveMidi.h"
#include "engine/Tracks.h"
#include "base/ValueReading.h"
#include "engine/EngineErrors.h"

#include "base/JsonReader.h"
#include "base/JsonWriter.h"
#include "engine/ProgramIdentifiers.h"
#include "engine/TrackIdentity.h"
#include "engine/TrackMixer.h"
#include "te/Identifiers.h"
#include "te/plugins/VolumeAndPanPlugin.h"

#include <iostream>

namespace ostrevane::engine
{
namespace
{
    // Narrows whatever is stored to mono or stereo: a missing value or 0 gives 1, and 6 gives 2.
    // Callers can therefore treat "not 1" as stereo.
    int channelCountOf (const te::AudioTrack& track)
    {
        return juce::jlimit (1, 2, static_cast<int> (track.state.getProperty (ids::ovChannelCount, 1)));
    }

    // Kept in lower case, because setTrackAutomationMode lowers the request before a
    // case-sensitive search here: "Touch" is accepted, and an entry with a capital could not be
    // matched.
    const juce::StringArray automationModes { "off", "read", "touch", "latch", "touch_latch", "write" };

    // The key for the master's lanes and change notes. It is separate from masterTrackId, which is
    // how callers name the master.
    const char* const masterKey = "master";

    /** Solo isolation follows the track's solo-safe rule. */
    void applySoloSafe (te::AudioTrack& track, bool safe)
    {
        // Writing only on a difference means a repeated call leaves the track's state untouched.
        if (track.isSoloIsolate (false) != safe)
            track.setSoloIsolate (safe);
    }

    /** A deep copy of the lanes stored under the key: the page's objects must not share
        (and so change) the stored lanes. Cloning keeps every value as it is, without a
        trip through text. */
    juce::var copyLanes (const AutomationLaneStore::Lanes& stored, const std::string& key)
    {
        juce::Array<juce::var> copies;

        // A key with no lanes gives an empty array rather than a void value, so the page can treat
        // the result as a list in either case.
        if (const auto found = stored.find (key); found != stored.end())
        {
            copies.ensureStorageAllocated (found->second.size());
            for (const auto& lane : found->second)
                copies.add (lane.clone());
        }

        return copies;
    }

    /** "A", "A and B", "A, B and C". */
    juce::String joinNamesForSentence (const juce::StringArray& names)
    {
        if (names.size() <= 1)
            return names.joinIntoString ({});

        juce::StringArray head (names);
        // Taken by value, so the text is still there after its entry is removed on the next line.
        const auto last = head[head.size() - 1];
        head.remove (head.size() - 1);
        return head.joinIntoString (", ") + " and " + last;
    }
}

// Expects at least one name, which its caller in this file makes sure of. One name gives "is" and
// "it", two or more give "are" and "them".
juce::String describeInputLostDisarm (const juce::StringArray& names)
{
    const auto one = names.size() == 1;
    return "Ostrevane Pro has no audio input now, so " + joinNamesForSentence (names) + (one ? " is" : " are")
           + " no longer record-enabled. Choose an input in File > Session Settings > Audio Input, then record-enable "
           + (one ? "it" : "them") + " again.";
}

//==============================================================================
juce::String EngineManager::generateAppTrackId() const
{
    // Ids start from the clock in milliseconds and count up past those in use. If the clock reads
    // 5000 and 5000 and 5001 are taken, the result is 5002. After 10000 tries the answer is an
    // empty string, which callers must allow for.
    const auto base = juce::Time::currentTimeMillis();

    for (juce::int64 i = 0; i < 10000; ++i)
    {
        const auto candidate = juce::String (base + i);
        if (candidate == masterTrackId)
            continue;

        if (edit == nullptr)
            return candidate;

        // A current index holds every track's id (each was given one when it was built).
        if (trackIndex->getIndexState().appIdCurrent)
        {
            // With a current index each candidate costs one lookup instead of a walk over the
            // tracks.
            if (! trackIndex->isIdIndexed (candidate))
                return candidate;

            continue;
        }

        // Without a current index the stored ids are compared directly. getAppTrackId must not be
        // used here: it gives a track without an id a new one by calling this method, which would
        // recurse.
        auto taken = false;
        for (auto* track : te::getAudioTracks (*edit))
            if (json::textOf (track->state[ids::ovAppTrackId]) == candidate)
            {
                taken = true;
                break;
            }

        if (! taken)
            return candidate;
    }

    return {};
}

// Reading an id can write one: a track without an id gets it on first request and keeps it. The
// write passes no undo manager, so undo does not take the id away again. An empty result from the
// generator is returned but not stored, which lets a later call try again.
juce::String EngineManager::getAppTrackId (te::AudioTrack& track)
{
    const auto stored = json::textOf (track.state[ids::ovAppTrackId]);
    if (stored.isNotEmpty())
        return stored;

    const auto made = generateAppTrackId();
    if (made.isNotEmpty())
        track.state.setProperty (ids::ovAppTrackId, made, nullptr);

    return made;
}

te::AudioTrack* EngineManager::findTrackById (const juce::String& id)              { return trackIndex->findById (id); }
te::AudioTrack* EngineManager::findTrackByItemId (const std::string& key) const   { return trackIndex->findByItemId (key); }

// Returns the base track type because the master is not an audio track. With getRoutingTrackId it
// forms a pair: the id from one finds the same track through the other.
te::Track* EngineManager::findTrackByRoutingId (const juce::String& id)
{
    if (edit == nullptr)
        return nullptr;

    if (namesMasterTrack (id))
        return edit->getMasterTrack();

    return findTrackById (id);
}

juce::String EngineManager::getRoutingTrackId (te::Track& track)
{
    if (track.isMasterTrack())
        return masterTrackId;

    if (auto* audio = dynamic_cast<te::AudioTrack*> (&track))
        return getAppTrackId (*audio);

    // Other kinds of track, such as folders, have no routing id and give an empty string.
    return {};
}

juce::String EngineManager::storedTrackType (const te::AudioTrack& track) const    { return trackIndex->storedTrackType (track); }

// A track counts as a bus by its stored type or by membership of the index's bus set; either is
// enough.
bool EngineManager::isBusTrack (const te::AudioTrack& track) const
{
    return trackIndex->storedTrackType (track) == "bus" || trackIndex->isInBusSet (keyFor (track));
}

// Buses and aux tracks are solo-safe whatever their stored flag says, since muting them during a
// solo would cut off the soloed tracks that play through them. For other tracks the flag decides,
// and a missing flag means no.
bool EngineManager::isSoloSafe (const te::AudioTrack& track) const
{
    const auto type = json::textOf (track.state[ids::ovTrackType]);
    if (type == "bus" || type == "aux" || trackIndex->isInBusSet (keyFor (track)))
        return true;

    return json::boolOf (track.state.getProperty (ids::ovSoloSafe, false));
}

// Takes a non-const track because asking for the id may store one. Optional entries are left out
// when they do not apply, while the two routing entries are present in each description and void
// when nothing is stored.
juce::var EngineManager::trackToVar (te::AudioTrack& track)
{
    const auto key = keyFor (track);
    const auto type = trackIndex->storedTrackType (track);
    const auto bus = type == "bus" || trackIndex->isInBusSet (key);
    const auto& state = track.state;

    // Held by a bare pointer until the juce::var at the end takes it over, so an early return
    // added in between would leak it.
    auto* object = new juce::DynamicObject();
    const auto set = [object] (const char* name, const juce::var& value) { object->setProperty (name, value); };

    // Ids are text in the state but go out as 64-bit integers.
    set ("id", readLeadingInt64 (getAppTrackId (track)));
    set ("name", track.getName());
    set ("type", bus ? juce::String ("bus") : type);
    set ("isBus", bus);
    set ("timeBase", json::textOf (state.getProperty (ids::ovTimeBase, normaliseTimeBase ({}, type))));
    // The user's own mute is preferred to the engine's, because mute automation can put the
    // engine's in another state. A track that has no such property yet falls back to what the
    // engine reports.
    set ("isMuted", json::boolOf (state.getProperty (ids::ovUserMuted, track.isMuted (false))));
    set ("isSoloed", track.isSolo (false));
    // This is the stored flag and not the answer of isSoloSafe: a bus with no flag reports false
    // here although it is isolated.
    set ("isSoloSafe", json::boolOf (state.getProperty (ids::ovSoloSafe, false)));
    set ("isArmed", isTrackArmed (key));
    set ("inputMonitor", switches->isMonitoring (key));
    set ("automationMode", json::textOf (state.getProperty (ids::ovAutomationMode, "read")));
    set ("automationTrim", json::boolOf (state.getProperty (ids::ovAutomationTrim, false)));
    set ("color", colourToFrontendValue (track.getColour()));

    const auto pan = mixer::getTrackPan (track);
    set ("faderGain", mixer::getTrackGainDb (track));
    set ("pan", pan);

    const auto channels = channelCountOf (track);
    set ("channelCount", channels);
    // A mono track lists its one pan value, so a track panned to 0.5 gives [0.5]. A stereo track
    // lists the values read from its stored text.
    set ("channelPans", channels == 1 ? juce::Array<juce::var> { pan }
                                      : channelPansFromText (json::textOf (state[ids::ovChannelPans])));
    set ("panLink", json::boolOf (state.getProperty (ids::ovPanLink, false)));

    if (state.hasProperty (ids::ostrevaneRealTimeProperties))
    {
        // Stored as JSON text. Text that does not parse to an object or an array leaves the entry
        // out rather than passing on a bare value.
        const auto properties = json::parse (json::textOf (state[ids::ostrevaneRealTimeProperties])).value;
        if (json::isObject (properties) || properties.isArray())
            set ("realTimeProperties", properties);
    }

    set ("panInverse", json::boolOf (state.getProperty (ids::ovPanInverse, false)));

    const auto* input = routes.findInputRouting (key);
    set ("inputRouting", input != nullptr ? *input : juce::var());

    if (const auto using_ = inputSubstitutes.find (key); using_ != inputSubstitutes.end())
        set ("inputUsing", using_->second);

    // Included whether or not the track is armed, so the page can know of the refusal before the
    // user tries.
    if (const auto refusal = getRecordEnableRefusal (track); refusal.isNotEmpty())
        set ("recordEnableRefusal", refusal);

    const auto* output = routes.findOutputRouting (key);
    set ("outputRouting", output != nullptr ? *output : juce::var());

    // Describing this track may also give the destination track its id, through getAppTrackId.
    if (auto* destination = track.getOutput().getDestinationTrack())
        set ("outputDestinationTrackId", readLeadingInt64 (getAppTrackId (*destination)));

    set ("automationLanes", copyLanes (laneStore.getStoredLanes(), key));
    return juce::var (object);
}

// Carries the main fields of an ordinary track, so the page can show both in one list. Mute, solo,
// arm and monitor are fixed at false.
juce::var EngineManager::masterTrackToVar()
{
    auto* object = new juce::DynamicObject();
    const auto set = [object] (const char* name, const juce::var& value) { object->setProperty (name, value); };

    set ("id", 999);
    set ("name", "Master");
    set ("type", "master");
    set ("isBus", false);
    set ("timeBase", "linear");
    set ("isMuted", false);
    set ("isSoloed", false);
    set ("isSoloSafe", false);
    set ("isArmed", false);
    set ("inputMonitor", false);
    set ("automationMode", automationState->getMasterMode());
    set ("automationTrim", masterAutomationTrim);
    set ("color", "ef4444");
    set ("channelCount", 2);
    // Defaults go in first and are replaced below when an Edit is loaded, so both entries exist in
    // either case.
    set ("faderGain", 0.0);
    set ("pan", 0.0);

    if (edit != nullptr)
    {
        set ("faderGain", mixer::getMasterGainDb (*edit));
        set ("pan", mixer::getMasterPan (*edit));
    }

    set ("channelPans", juce::Array<juce::var> { -1.0, 1.0 });
    set ("inputRouting", juce::var());
    set ("outputRouting", juce::var());
    set ("automationLanes", copyLanes (laneStore.getStoredLanes(), masterKey));
    return juce::var (object);
}

// Audio tracks come in Edit order with the master last, if the Edit has one. With no Edit the
// result is an empty list, not an error.
juce::var EngineManager::getTracksVar()
{
    juce::Array<juce::var> list;

    if (edit == nullptr)
        return list;

    for (auto* track : te::getAudioTracks (*edit))
        list.add (trackToVar (*track));

    if (edit->getMasterTrack() != nullptr)
        list.add (masterTrackToVar());

    return list;
}

void EngineManager::noteEntryChanged (const std::string& key)   { trackIndex->noteEntryChanged (key); }
void EngineManager::noteStateChanged() noexcept                 { trackIndex->noteStateChanged(); }

// All checks that can return an error come before the insertion, so a refused request leaves the
// Edit as it was. After the insertion the order matters, because the later steps read the
// properties written by the earlier ones.
juce::var EngineManager::createTrack (const juce::String& type, const juce::String& name, int index, const juce::String& requestedId,
                                      const juce::String& colour, const juce::String& timeBase, int channelCount)
{
    if (edit == nullptr)
        return makeEngineError ("INVALID_STATE", "No edit loaded");

    if (type.equalsIgnoreCase ("master"))
        return makeEngineError ("VALIDATION", "Cannot create a master track");

    // A generated id goes through the same checks below as a requested one.
    const auto id = requestedId.isNotEmpty() ? requestedId : generateAppTrackId();

    auto invalid = ! isAcceptableNewTrackId (id);

    // Looking an id up gives every track its id; one held twice is taken too.
    if (! invalid)
        invalid = findTrackById (id) != nullptr || trackIndex->isIdIndexed (id);

    if (invalid)
        return makeEngineError ("VALIDATION", "Duplicate or invalid track ID: " + id);

    // Read before the new track goes in, which changes this list.
    const auto& existing = te::viewAudioTracks (*edit);
    // Taken before the insertion and the property writes, which can alter the index's state.
    // takeInNewTrack receives it at the end to tell how the index stood beforehand.
    const auto indexBefore = trackIndex->getIndexState();

    // Copied as a number because the list behind the reference grows with the insertion. With
    // three tracks present the default name is then "Track 4".
    const auto count = existing.size();
    te::TrackInsertPoint point;

    if (index > 0 && count > 0)
    {
        // The index counts the tracks that should come before the new one. With five tracks, 2
        // picks existing[1], and 9 is cut to 5 and picks existing[4], the last. Taking the parent
        // as well puts the new track in the same folder as its neighbour. An index of 0 or less
        // leaves the default insert point.
        auto* preceding = existing[std::min (index, count) - 1];
        point.parent = preceding->getParentTrack();
        point.precedingTrack = preceding;
    }

    auto track = edit->insertNewAudioTrack (point, nullptr, true);
    if (track == nullptr)
        return {};

    track->setName (name.isNotEmpty() ? name : "Track " + juce::String (count + 1));

    if (colour.isNotEmpty())
        track->setColour (colourFromFrontendString (colour));

    mixer::addLevelMeter (*track);

    const auto normalisedType = normaliseTrackType (type);
    auto& state = track->state;
    state.setProperty (ids::ovAppTrackId, id, nullptr);
    state.setProperty (ids::ovTrackType, normalisedType, nullptr);
    state.setProperty (ids::ovTimeBase, normaliseTimeBase (timeBase, normalisedType), nullptr);

    // MIDI tracks get two channels whatever was asked for. For the others a request of 0 becomes 1
    // and a request of 6 becomes 2.
    const auto channels = normalisedType == "midi" ? 2 : juce::jlimit (1, 2, channelCount);
    state.setProperty (ids::ovChannelCount, channels, nullptr);
    state.setProperty (ids::ovAutomationMode, "read", nullptr);

    if (channels == 2)
    {
        // Left channel hard left and right channel hard right, the same pair setTrackPan assumes
        // when nothing is stored.
        state.setProperty (ids::ovChannelPans, "-1,1", nullptr);
        if (mixer::findChannelPanInsert (*track) == nullptr)
            mixer::addChannelPanInsert (*track, panDepthDb);
    }

    // Must follow the type and channel count, since applyPanDepth reads both to decide whether the
    // track gets a pan law.
    applyPanDepth (*track);

    if (normalisedType == "bus")
        trackIndex->markBus (keyFor (*track));

    // Goes through isSoloSafe so that a new bus or aux track is isolated from the start, without a
    // stored flag. The type has to be in the state by now.
    applySoloSafe (*track, isSoloSafe (*track));
    noteEntryChanged (keyFor (*track));

    trackIndex->takeInNewTrack (indexBefore, id, *track);

    return trackToVar (*track);
}

bool EngineManager::deleteTrack (const juce::String& id)
{
    if (edit == nullptr)
        return false;

    auto* track = findTrackById (id);

    // Only a legacy master (no stored type, named "Master ...") is kept; a user's track
    // that happens to carry "Master" in its name is an ordinary track.
    if (track == nullptr || trackIndex->storedTrackType (*track) == "master")
        return false;

    // The key is read while the track still exists, and the stores are cleared by it. Entries left
    // behind would describe a track that is no longer there.
    const auto key = keyFor (*track);
    switches->forget (key);
    routes.forget (key);
    laneStore.forget (key);
    trackIndex->forgetBus (key);

    // The sidechain links are found by the track's item id, so they are removed before the
    // deletion makes the pointer invalid.
    mixer::removeSidechainSourcesFrom (*edit, track->itemID);
    edit->deleteTrack (track);

    // Tracks that played into the deleted one fall back to what their stored routing
    // now resolves to.
    noteStateChanged();
    // Comes after noteStateChanged, so that routings are resolved against the track list without
    // the deleted track.
    applyOutputRoutings();
    syncInputs (false);
    return true;
}

juce::var EngineManager::setTrackName (const juce::String& id, const juce::String& name)
{
    if (auto* track = findTrackById (id))
    {
        track->setName (name);
        return trackToVar (*track);
    }

    return {};
}

juce::var EngineManager::setTrackMute (const juce::String& id, bool muted)
{
    return trackIndex->masterOrTrack (id, [&] (te::AudioTrack& track)
    {
        // The user's choice is kept in its own property, so it survives while a lane controls the
        // actual mute.
        track.state.setProperty (ids::ovUserMuted, muted, nullptr);

        // A track whose mute is automated is muted by its lane, not by this flag.
        applyTrackMuteState (track);

        return trackToVar (track);
    });
}

juce::var EngineManager::setTrackSolo (const juce::String& id, bool soloed)
{
    return trackIndex->masterOrTrack (id, [&] (te::AudioTrack& track)
    {
        track.setSolo (soloed);
        return trackToVar (track);
    });
}

juce::var EngineManager::setTrackSoloSafe (const juce::String& id, bool soloSafe)
{
    return trackIndex->masterOrTrack (id, [&] (te::AudioTrack& track)
    {
        track.state.setProperty (ids::ovSoloSafe, soloSafe, nullptr);
        // Asks the rule rather than using the argument. Passing false for a bus stores false but
        // leaves it isolated; for an audio track the flag takes effect as given.
        applySoloSafe (track, isSoloSafe (track));
        return trackToVar (track);
    });
}

juce::var EngineManager::setTrackPanLink (const juce::String& id, const juce::var& link, const juce::var& inverse)
{
    return trackIndex->masterOrTrack (id, [&] (te::AudioTrack& track)
    {
        // A void argument means "leave as it is", so a caller can change the link or the inverse
        // alone.
        if (! link.isVoid())
            track.state.setProperty (ids::ovPanLink, static_cast<bool> (link), nullptr);

        if (! inverse.isVoid())
            track.state.setProperty (ids::ovPanInverse, static_cast<bool> (inverse), nullptr);

        return trackToVar (track);
    });
}

// The checks apply to arming alone, so a track can be disarmed whatever its routing. An unknown id
// gives a void result, while a refused arm gives an error whose text can be shown to the user.
juce::var EngineManager::setTrackArm (const juce::String& id, bool shouldArm)
{
    auto* track = findTrackById (id);
    if (track == nullptr)
        return {};

    const auto key = keyFor (*track);

    if (shouldArm)
    {
        const auto* input = routes.findInputRouting (key);
        const auto* output = routes.findOutputRouting (key);
        // Only an explicit "none" counts as no input here; a track with no stored routing passes,
        // as it uses the device input. MIDI tracks and buses pass too, because they take no audio
        // input.
        const auto noInput = canTakeAudioInput (*track) && input != nullptr && routingType (*input) == "none";
        const auto outputType = output != nullptr ? routingType (*output) : juce::String();
        const auto noOutput = outputType == "none" || outputType == "disconnected";
        const auto name = track->getName();

        // The combined case is tested first; otherwise the user would be told of one missing
        // route, put it right and then be refused for the other.
        if (noInput && noOutput)
            return makeEngineError ("VALIDATION", name + " can't be record-enabled because it has No Input and No Output. Choose an input and an output for "
                                                  + name + " in I/O Settings, then record-enable it again.");
        if (noOutput)
            return makeEngineError ("VALIDATION", name + " can't be record-enabled because it has No Output. Choose an output for "
                                                  + name + " in I/O Settings, then record-enable it again.");
        if (noInput)
            return makeEngineError ("VALIDATION", name + " can't be record-enabled because it has No Input. Choose an input for "
                                                  + name + " in I/O Settings, then record-enable it again.");

        if (const auto refusal = getRecordEnableRefusal (*track); refusal.isNotEmpty())
            return makeEngineError ("VALIDATION", refusal);
    }

    // The switch is set before the synchronisation and the health check, so that both work from
    // the new arm state.
    switches->setArmed (key, shouldArm);
    noteEntryChanged (key);
    syncInputs (false);
    inputWatch->getInputHealth().checkArmedTracksHaveInput();

    // The disarm step of the input synchronisation may have changed the track list.
    if (auto* again = findTrackByItemId (key))
        return trackToVar (*again);

    return {};
}

juce::var EngineManager::setTrackGain (const juce::String& id, double gainDb)
{
    // With no Edit loaded the master's gain is not changed, and the description returned carries
    // the default of 0.0.
    if (namesMasterTrack (id))
    {
        if (edit != nullptr)
            mixer::setMasterGainDb (*edit, gainDb);

        return masterTrackToVar();
    }

    if (auto* track = findTrackById (id))
    {
        mixer::setTrackGainDb (*track, gainDb);
        return trackToVar (*track);
    }

    return {};
}

juce::var EngineManager::setTrackAutomationMode (const juce::String& id, const juce::String& requestedMode)
{
    const auto mode = requestedMode.toLowerCase();

    if (! automationModes.contains (mode))
        return makeEngineError ("VALIDATION", "Unknown automation mode: " + requestedMode);

    // A track's mode decides only whether the lanes stored under its key drive their
    // controls, so only those lanes are looked at before and after.
    if (namesMasterTrack (id))
    {
        // A named string, because the scope holds a pointer to it and it has to outlive the calls
        // that use the scope.
        const std::string key (masterKey);
        // The order is snapshot, change, apply, commit. The snapshot records which controls the
        // lanes drove under the old mode; taken after the change, it could not show which controls
        // have just been let go.
        const auto before = laneStore.snapshotDrivenAutomationControls (AutomationLaneStore::Scope { nullptr, &key });
        automationState->setMasterMode (mode);
        laneStore.applyStoredLanes (key);
        laneStore.commitAutomationHandbacks (before, AutomationLaneStore::Scope { nullptr, &key });
        noteEntryChanged (key);
        return masterTrackToVar();
    }

    auto* track = findTrackById (id);
    if (track == nullptr)
        return makeEngineError ("NOT_FOUND", "Track not found: " + id);

    const auto key = keyFor (*track);
    // Same sequence as for the master. No entry note follows, because here the mode is written to
    // the track's own state.
    const auto before = laneStore.snapshotDrivenAutomationControls (AutomationLaneStore::Scope { nullptr, &key });
    track->state.setProperty (ids::ovAutomationMode, mode, nullptr);
    laneStore.applyStoredLanes (key);
    laneStore.commitAutomationHandbacks (before, AutomationLaneStore::Scope { nullptr, &key });
    return trackToVar (*track);
}

juce::var EngineManager::setTrackAutomationTrim (const juce::String& id, bool trim)
{
    if (namesMasterTrack (id))
    {
        // The master's trim is a member of the manager, not a track property, so the change has to
        // be noted by hand.
        masterAutomationTrim = trim;
        noteEntryChanged (masterKey);
        return masterTrackToVar();
    }

    if (auto* track = findTrackById (id))
    {
        track->state.setProperty (ids::ovAutomationTrim, trim, nullptr);
        return trackToVar (*track);
    }

    return {};
}

juce::var EngineManager::setTrackPan (const juce::String& id, double pan, int channelIndex)
{
    // NaN is handled apart because each comparison with it is false, so the limiter would let it
    // through to the mixer and the stored text.
    pan = std::isnan (pan) ? -1.0 : juce::jlimit (-1.0, 1.0, pan);

    if (namesMasterTrack (id))
        return masterTrackToVar();

    auto* track = findTrackById (id);
    if (track == nullptr)
        return makeEngineError ("NOT_FOUND", "Track not found: " + id);

    if (channelCountOf (*track) == 1)
    {
        mixer::setTrackPan (*track, pan);
        return trackToVar (*track);
    }

    // Channel pans are kept as text, one number per channel. With "-1,1" stored, a pan of 0.5 for
    // channel 1 gives the tokens "-1" and "0.5" and stores "-1,0.5".
    auto tokens = juce::StringArray::fromTokens (json::textOf (track->state.getProperty (ids::ovChannelPans, "-1,1")), ",", {});
    // Short text is filled up with the default for the place that is missing: empty text becomes
    // -1 and 1, and "-0.3" becomes -0.3 and 1. The later reads of both tokens depend on this.
    while (tokens.size() < 2)
        tokens.add (tokens.isEmpty() ? "-1" : "1");

    // A negative channel counts as the left one. An index of 2 or more changes neither value, but
    // the stored pair is still applied again below.
    const auto index = std::max (0, channelIndex);
    if (index < 2)
        tokens.set (index, juce::String (pan));

    track->state.setProperty (ids::ovChannelPans, tokens.joinIntoString (","), nullptr);
    // The track's own pan is centred because the insert places each channel; a pan left over here
    // would shift both on top of that.
    mixer::setTrackPan (*track, 0.0);

    // The insert is added on demand, for stereo tracks that do not have one yet.
    auto* insert = mixer::findChannelPanInsert (*track);
    if (insert == nullptr)
        insert = mixer::addChannelPanInsert (*track, panDepthDb);

    if (insert != nullptr)
    {
        mixer::setPluginParameter (*insert, "panL", tokens[0].getDoubleValue());
        mixer::setPluginParameter (*insert, "panR", tokens.size() > 1 ? tokens[1].getDoubleValue() : 1.0);
    }

    return trackToVar (*track);
}

juce::var EngineManager::setTrackInputMonitor (const juce::String& id, bool enabled)
{
    auto* track = findTrackById (id);
    if (track == nullptr)
        return {};

    const auto key = keyFor (*track);
    // Unlike arming, monitoring is not checked for a refusal first; the health check below looks
    // at the result.
    switches->setMonitoring (key, enabled);
    noteEntryChanged (key);
    syncInputs (false);
    inputWatch->getInputHealth().checkArmedTracksHaveInput();

    if (auto* again = findTrackByItemId (key))
        return trackToVar (*again);

    return {};
}

//==============================================================================
bool EngineManager::isInputMonitoring (const std::string& key) const
{
    return switches->isMonitoring (key);
}

// Changes the switch alone. Unlike setTrackArm it neither notes the entry as changed nor
// synchronises the inputs.
void EngineManager::disarmStoredTrack (const std::string& key)
{
    switches->disarm (key);
}

bool EngineManager::isTrackArmed (const std::string& key) const
{
    return switches->isArmed (key);
}

bool EngineManager::canTakeAudioInput (const te::AudioTrack& track) const
{
    return ! LiveMidi::isMidiTrack (track) && ! trackIndex->isInBusSet (keyFor (track));
}

bool EngineManager::usesDeviceAudioInput (const te::AudioTrack& track) const
{
    if (! canTakeAudioInput (track))
        return false;

    const auto* routing = routes.findInputRouting (keyFor (track));
    // No stored routing means the track takes the device's input by default, so it counts as using
    // it.
    return routing == nullptr || isDeviceRouting (*routing);
}

// Armed tracks count in either case, monitored ones when countMonitoring is true. Tracks fed by
// something other than the device are passed over, however they are switched.
bool EngineManager::needsAudioInput (bool countMonitoring) const
{
    if (edit == nullptr)
        return false;

    for (auto* track : te::getAudioTracks (*edit))
    {
        if (! usesDeviceAudioInput (*track))
            continue;

        const auto key = keyFor (*track);
        if (isTrackArmed (key))
            return true;

        if (countMonitoring)
            if (switches->isMonitoring (key))
                return true;
    }

    return false;
}

bool EngineManager::isAudioInputMissing() const
{
    auto& devices = engine->getDeviceManager().deviceManager;
    // With no device open the answer is false: "missing" means that a device is running without an
    // input, not that audio is closed altogether.
    if (devices.getCurrentAudioDevice() == nullptr)
        return false;

    return devices.getAudioDeviceSetup().inputDeviceName.isEmpty();
}

juce::String EngineManager::getRecordEnableRefusal (const te::AudioTrack& track) const
{
    if (usesDeviceAudioInput (track) && isAudioInputMissing())
        return track.getName() + " can't be record-enabled because Ostrevane Pro has no audio input. "
               "Choose an input in File > Session Settings > Audio Input, then record-enable it again.";

    return {};
}

// Disarms the tracks that depend on a device input when there is none, and tells the user once for
// all of them. It leaves the switches alone when a recording is running or about to start, so that
// a take does not lose its tracks.
void EngineManager::disarmTracksWithoutAudioInput (bool startingToRecord)
{
    if (edit == nullptr)
        return;

    const auto missing = isAudioInputMissing();
    // Called on each pass, even when nothing will be disarmed, because the earlier state it
    // returns is needed below to notice a change.
    const auto wasMissing = inputWatch->noteAudioInputMissing (missing);

    // Either the transport or the recording service may be the one recording, so both are asked.
    const auto recording = edit->getTransport().isRecording()
                            || sessionAudio->isRecordingServiceRecording();

    juce::StringArray disarmed;

    if (! startingToRecord && ! recording && missing)
    {
        for (auto* track : te::getAudioTracks (*edit))
        {
            const auto key = keyFor (*track);
            if (isTrackArmed (key) && usesDeviceAudioInput (*track))
            {
                // The switch is set directly; setTrackArm would synchronise the inputs again for
                // each track in the loop.
                switches->setArmed (key, false);
                noteEntryChanged (key);
                disarmed.add (track->getName());
            }
        }
    }

    if (! disarmed.isEmpty())
    {
        const auto line = "[input-health] no audio input open: disarmed " + disarmed.joinIntoString (", ");
        std::cout << line << std::endl;
        juce::Logger::writeToLog (line);

        if (onNotice != nullptr)
            onNotice ("tracks-disarmed-no-input", "No audio input", describeInputLostDisarm (disarmed));
    }

    // A change in the missing state is reported even if no track was disarmed, because the refusal
    // text in each track's description depends on it.
    if ((wasMissing != missing || ! disarmed.isEmpty()) && onTrackListChanged != nullptr)
        onTrackListChanged();
}

void EngineManager::setStoredInputRouting (const std::string& key, const juce::var& routing)
{
    // This stores the routing and marks the entry; it does not synchronise the inputs itself.
    routes.storeInputRouting (key, routing);
    noteEntryChanged (key);
}

void EngineManager::setStoredOutputRouting (const std::string& key, const juce::var& routing)
{
    routes.storeOutputRouting (key, routing);
    noteEntryChanged (key);
}

//==============================================================================
bool EngineManager::setPanDepth (double depthDb)
{
    // The four depths are compared with a small tolerance, so a value such as -3.0000001 passes as
    // -3. Anything else returns false and leaves the present depth in place.
    const auto near = [depthDb] (double v) { return std::abs (depthDb - v) <= 1e-6; };
    if (! (near (-2.5) || near (-3.0) || near (-4.5) || near (-6.0)))
        return false;

    // Kept even with no Edit loaded, because tracks created later read it.
    panDepthDb = depthDb;

    if (edit != nullptr)
        for (auto* track : te::getAudioTracks (*edit))
            applyPanDepth (*track);

    return true;
}

void EngineManager::applyPanDepth (te::AudioTrack& track)
{
    if (auto* insert = mixer::findChannelPanInsert (track))
        mixer::setPluginParameter (*insert, "depth", panDepthDb);

    // The insert above and the pan law here are separate tests. A mono track of type "audio" gets
    // the law, while a mono track of another type keeps the one it has.
    const auto mono = json::textOf (track.state[ids::ovTrackType]) == "audio"
                       && static_cast<int> (track.state.getProperty (ids::ovChannelCount, 1)) <= 1;

    if (mono)
        mixer::setTrackPanLaw (track, mixer::panLawForDepth (panDepthDb));
}

} // namespace ostrevane::engine
