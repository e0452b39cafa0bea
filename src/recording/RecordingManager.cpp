#include "recording/RecordingManager.h"

#include "base/MonotonicClock.h"
#include "te/Identifiers.h"
#include "te/devices/EditInputDevices.h"
#include "te/playback/EditPlaybackContext.h"
#include "te/playback/TransportControl.h"

#include <cmath>

namespace ostrevane
{

namespace
{
    constexpr double defaultPeakIntervalMs = 20.0;

    // A smoothed position re-anchors when the prediction drifts further than this from
    // what the transport reports.
    constexpr double anchorToleranceSeconds = 0.075;

    double smooth (double position, double nowMs, double& anchorPosition, double& anchorTime, bool& valid)
    {
        if (! valid)
        {
            anchorPosition = position;
            anchorTime = nowMs;
            valid = true;
        }
        else if (std::abs ((nowMs - anchorTime) / 1000.0 + anchorPosition - position) > anchorToleranceSeconds)
        {
            anchorPosition = position;
            anchorTime = nowMs;
        }

        return (nowMs - anchorTime) / 1000.0 + anchorPosition;
    }

    bool isMidiTrackState (const te::AudioTrack& track)
    {
        return track.state[te::IDs::ovTrackType].toString() == "midi";
    }
} // namespace

RecordingManager::RecordingManager (EngineManager& engineManager) : engine (engineManager)
{
}

RecordingManager::~RecordingManager()
{
    // Nothing may call back into the window once the manager is going.
    onLiveRegionsChanged = nullptr;

    // The collectors go with the manager: no input may call them after this.
    detachLivePeakCollectors();
}

std::vector<juce::int64> RecordingManager::getRecordingTrackKeys() const
{
    return { recordingTrackIds.begin(), recordingTrackIds.end() };
}

te::AudioTrack* RecordingManager::findTrack (std::uint64_t trackId) const
{
    return engine.findTrackByItemId (std::to_string (trackId));
}

bool RecordingManager::isMidiRecordingTrack (std::uint64_t trackId) const
{
    const auto* track = findTrack (trackId);
    return track != nullptr && isMidiTrackState (*track);
}

double RecordingManager::getTransportPositionSeconds() const
{
    auto* edit = engine.getEdit();
    return edit != nullptr ? edit->getTransport().getPosition().inSeconds() : 0.0;
}

//==============================================================================
bool RecordingManager::setUpTake (double intervalMs)
{
    auto* edit = engine.getEdit();

    if (edit == nullptr)
        return false;

    takeStartSeconds = prerollStartSeconds = getTransportPositionSeconds();
    recordingTrackIds.clear();
    clipIdsAtTakeStart.clear();
    finishedNotes.clear();
    heldNotes.clear();
    firstNote = {};

    for (auto* track : te::getAudioTracks (*edit))
    {
        if (! engine.isTrackArmed (EngineManager::keyFor (*track)))
            continue;

        const auto id = track->itemID.getRawID();
        recordingTrackIds.push_back (id);

        auto& clipIds = clipIdsAtTakeStart[id];

        for (auto* clip : track->getClips())
            clipIds.push_back (clip->itemID.getRawID());
    }

    takeActive = ! recordingTrackIds.empty();

    if (! takeActive)
        return false;

    // A take that waits for its first note leaves the transport alone until that note.
    if (static_cast<bool> (engine.midiRecordSettings["waitForNote"]))
    {
        waitingForFirstNote = true;
        engine.waitingForNote = true;
    }

    peakIntervalMs = intervalMs > 0.0 ? intervalMs : defaultPeakIntervalMs;

    double rate = 44100.0;
    deviceLatencyMs = 0.0;

    if (auto* device = edit->engine.getDeviceManager().getCurrentAudioDevice())
    {
        rate = device->getCurrentSampleRate() > 0.0 ? device->getCurrentSampleRate() : 48000.0;
        deviceLatencyMs = std::max (0.0, (device->getInputLatencyInSamples() + device->getOutputLatencyInSamples()) * 1000.0 / rate);
    }

    detachLivePeakCollectors();
    livePeaks.clear();

    for (const auto id : recordingTrackIds)
    {
        auto* track = findTrack (id);

        if (track == nullptr || isMidiTrackState (*track))
            continue;

        LivePeakEntry entry;
        entry.collector = std::make_unique<recording::LivePeakCollector>();
        entry.latencyMs = engine.usesDeviceAudioInput (*track) ? deviceLatencyMs : 0.0;
        entry.collector->resetForTake (std::max (1, static_cast<int> (peakIntervalMs / 1000.0 * rate)));
        entry.collector->setActive (true);
        livePeaks.emplace (id, std::move (entry));
    }

    attachLivePeakCollectors();
    return true;
}

void RecordingManager::endTake()
{
    if (engine.getEdit() == nullptr)
        return;

    virtualAllNotesOff();

    // A first note still held at the stop lasts until now.
    if (! waitingForFirstNote && firstNote.pending && firstNote.durationTicks < 0.0)
        firstNote.durationTicks = std::max (0.0, elapsedTakeTicks());

    stopPositionSeconds = getTransportPositionSeconds();
    waitingForFirstNote = false;
    engine.waitingForNote = false;
    detachLivePeakCollectors();
    takeActive = false;
    recordingTrackIds.clear();
}

//==============================================================================
bool RecordingManager::isAttachedInstanceAlive (const te::InputDeviceInstance* instance) const
{
    if (instance == nullptr)
        return false;

    for (auto* device : engine.getEngine().getDeviceManager().getAllInputDevices())
        if (const auto* instances = device->getInstancesForAudioThread())
            for (auto* candidate : *instances)
                if (candidate == instance)
                    return true;

    return false;
}

void RecordingManager::attachLivePeakCollectors()
{
    auto* edit = engine.getEdit();

    if (edit == nullptr)
        return;

    te::EditInputDevices inputs (*edit);

    for (auto& [id, entry] : livePeaks)
    {
        auto* track = findTrack (id);

        if (track == nullptr)
            continue;

        te::InputDeviceInstance* found = nullptr;

        for (auto* instance : inputs.getDevicesForTargetTrack (*track))
        {
            if (! instance->owner.isMidi())
            {
                found = instance;
                break;
            }
        }

        if (found == nullptr || found == entry.attachedTo)
            continue;

        if (isAttachedInstanceAlive (entry.attachedTo))
            entry.attachedTo->removeConsumer (entry.collector.get());

        found->addConsumer (entry.collector.get());
        entry.attachedTo = found;
    }
}

void RecordingManager::detachLivePeakCollectors()
{
    for (auto& [id, entry] : livePeaks)
    {
        entry.collector->setActive (false);

        // An instance that has gone no longer calls its consumers.
        if (isAttachedInstanceAlive (entry.attachedTo))
            entry.attachedTo->removeConsumer (entry.collector.get());

        entry.attachedTo = nullptr;
    }
}

const recording::LivePeakCollector* RecordingManager::findCollector (std::uint64_t trackId) const
{
    const auto it = livePeaks.find (trackId);
    return it != livePeaks.end() ? it->second.collector.get() : nullptr;
}

const regions::LivePeakBuffer* RecordingManager::findLivePeaks (juce::int64 trackKey) const
{
    return findCollector (static_cast<std::uint64_t> (trackKey));
}

int RecordingManager::expectedPeakBinCount (juce::int64 trackKey) const
{
    const auto it = livePeaks.find (static_cast<std::uint64_t> (trackKey));
    const auto latency = it != livePeaks.end() ? it->second.latencyMs : 0.0;
    const auto lead = std::max (0.0, takeStartSeconds - prerollStartSeconds) * 1000.0 + latency;

    if (lead <= 0.0 || peakIntervalMs <= 0.0)
        return 0;

    return static_cast<int> (lead / peakIntervalMs);
}

//==============================================================================
double RecordingManager::smoothedTransportPosition()
{
    auto* edit = engine.getEdit();

    if (edit == nullptr)
        return 0.0;

    auto& transport = edit->getTransport();
    const auto position = transport.getPosition().inSeconds();

    if (! transport.isPlaying())
    {
        transportAnchor.valid = false;
        return position;
    }

    return smooth (position, clock::nowMs(), transportAnchor.position, transportAnchor.timeMs, transportAnchor.valid);
}

double RecordingManager::smoothedUnloopedPosition()
{
    auto* edit = engine.getEdit();

    if (edit == nullptr)
        return -1.0;

    auto& transport = edit->getTransport();
    auto* context = transport.getCurrentPlaybackContext();

    if (! transport.isPlaying() || ! transport.isLooping() || context == nullptr || context->getSampleRate() <= 0.0)
    {
        unloopedAnchor.valid = false;
        return -1.0;
    }

    const auto unlooped = static_cast<double> (context->getUnloopedPosition()) / context->getSampleRate();
    return smooth (unlooped, clock::nowMs(), unloopedAnchor.position, unloopedAnchor.timeMs, unloopedAnchor.valid);
}

double RecordingManager::elapsedTakeTicks()
{
    if (engine.getEdit() == nullptr)
        return 0.0;

    return std::max (0.0, engine.timeToTicks (smoothedTransportPosition()) - engine.timeToTicks (takeStartSeconds));
}

void RecordingManager::finishNote (std::uint64_t trackId, int pitch, const HeldNote& held, double endTicks, double unloopedEnd)
{
    finishedNotes[trackId].push_back ({ pitch, held.startTicks, std::max (0.0, endTicks - held.startTicks),
                                        held.velocity, held.channel, held.unloopedStartSeconds, unloopedEnd });
}

void RecordingManager::virtualNoteOn (int pitch, int velocity)
{
    pitch = juce::jlimit (0, 127, pitch);
    velocity = velocity <= 0 ? 1 : std::min (velocity, 127);

    // Without a take a keyboard note is only heard (the retrospective buffer is the
    // take commands' part).
    if (! takeActive)
        return;

    double t = 0.0;

    if (waitingForFirstNote)
    {
        // The note that starts a waiting take lies at its very start.
        if (! beginTakeOnFirstNote())
            return;
    }
    else
    {
        t = elapsedTakeTicks();
    }

    const auto u = smoothedUnloopedPosition();

    for (const auto id : recordingTrackIds)
    {
        if (! isMidiRecordingTrack (id))
            continue;

        auto& held = heldNotes[id];

        if (const auto it = held.find (pitch); it != held.end())
            if (t - it->second.startTicks > 0.0 || (it->second.unloopedStartSeconds >= 0.0 && u > it->second.unloopedStartSeconds))
                finishNote (id, pitch, it->second, t, u);

        held[pitch] = { t, velocity, 0, u };
    }
}

void RecordingManager::virtualNoteOff (int pitch)
{
    if (! takeActive || waitingForFirstNote)
        return;

    pitch = juce::jlimit (0, 127, pitch);
    const auto t = elapsedTakeTicks();
    const auto u = smoothedUnloopedPosition();

    for (const auto id : recordingTrackIds)
    {
        auto found = heldNotes.find (id);

        if (found == heldNotes.end())
            continue;

        if (const auto it = found->second.find (pitch); it != found->second.end())
        {
            finishNote (id, pitch, it->second, t, u);
            found->second.erase (it);
        }
    }
}

void RecordingManager::virtualAllNotesOff()
{
    if (! takeActive)
        return;

    std::vector<int> pitches;

    for (const auto id : recordingTrackIds)
        if (const auto found = heldNotes.find (id); found != heldNotes.end())
            for (const auto& [pitch, note] : found->second)
                if (std::find (pitches.begin(), pitches.end(), pitch) == pitches.end())
                    pitches.push_back (pitch);

    for (const auto pitch : pitches)
        virtualNoteOff (pitch);
}

juce::var RecordingManager::noteRecordToVar (const NoteRecord& note)
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("pitch", note.pitch);
    o->setProperty ("startTicks", note.startTicks);
    o->setProperty ("durationTicks", note.durationTicks);
    o->setProperty ("velocity", note.velocity);
    o->setProperty ("channel", note.channel);

    if (note.unloopedStartSeconds >= 0.0 && note.unloopedStartSeconds < note.unloopedEndSeconds)
    {
        o->setProperty ("unloopedStartSeconds", note.unloopedStartSeconds);
        o->setProperty ("unloopedEndSeconds", note.unloopedEndSeconds);
    }

    return juce::var (o);
}

juce::var RecordingManager::collectRecordedNotes (std::uint64_t trackId, bool includeHeld)
{
    juce::Array<juce::var> notes;

    if (const auto it = finishedNotes.find (trackId); it != finishedNotes.end())
        for (const auto& note : it->second)
            notes.add (noteRecordToVar (note));

    const auto elapsed = engine.getEdit() != nullptr ? elapsedTakeTicks() : 0.0;

    if (includeHeld)
    {
        if (const auto it = heldNotes.find (trackId); it != heldNotes.end())
        {
            const auto unloopedNow = smoothedUnloopedPosition();

            for (const auto& [pitch, held] : it->second)
                notes.add (noteRecordToVar ({ pitch, held.startTicks, std::max (0.0, elapsed - held.startTicks),
                                              held.velocity, held.channel, held.unloopedStartSeconds, unloopedNow }));
        }
    }

    // The hardware note that started the take reached the engine before it recorded, so
    // the take's commit adds it; a note of no length is not one.
    if (firstNote.pending && isMidiRecordingTrack (trackId))
    {
        const auto duration = firstNote.durationTicks >= 0.0 ? firstNote.durationTicks : std::max (elapsed, 0.0);

        if (duration > 0.0)
        {
            auto* o = new juce::DynamicObject();
            o->setProperty ("pitch", firstNote.pitch);
            o->setProperty ("startTicks", 0);
            o->setProperty ("durationTicks", duration);
            o->setProperty ("velocity", firstNote.velocity);
            o->setProperty ("channel", firstNote.channel);
            o->setProperty ("addToRecording", true);
            notes.add (juce::var (o));
        }
    }

    return notes;
}

juce::var RecordingManager::collectRecordedNotes (juce::int64 trackKey)
{
    // The live rows show what has been played so far, held notes included.
    return collectRecordedNotes (static_cast<std::uint64_t> (trackKey), true);
}

} // namespace ostrevane
