/*
 * Runs a recording take from the request to the stop. A start checks what would prevent recording,
 * lists the armed tracks and asks the transport to record; when the settings wait for a first
 * note, that last step is put off until the note arrives. The active flag and the list of track
 * ids tell the note, peak and count-in code whether and where a take runs, so they are set before
 * the transport starts and cleared after the clean-up. Keyboard notes are kept in ticks from the
 * take start, beside the engine's own recording, until they are collected.
 */
#include "recording/RecordingManager.h"
#include "engine/InputHealthWatch.h"
#include "base/ValueReading.h"
#include "engine/LiveMidi.h"
#include "engine/Transport.h"

#include "base/MonotonicClock.h"
#include "te/EngineBehaviour.h"
#include "te/Identifiers.h"
#include "te/devices/EditInputDevices.h"
#include "te/playback/EditPlaybackContext.h"
#include "te/playback/TransportControl.h"

#include <cmath>
#include <sstream>

namespace ostrevane::recording
{
using engine::EngineManager;

namespace
{
    constexpr double defaultPeakIntervalMs = 20.0;

    // A smoothed position re-anchors when the prediction drifts further than this from
    // what the transport reports.
    constexpr double anchorToleranceSeconds = 0.075;

    // Between anchors the position advances with the clock, one second per second, so a position
    // reported in steps reads as even motion. With an anchor of 10.0 s at 1000 ms, a call at 1040
    // ms predicts 10.04; a reported 10.02 is within the tolerance and 10.04 is returned. A
    // reported 12.0 becomes the new anchor and is returned as it is.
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

    // Any other text leaves the track to be treated as an audio one, which gives it a peak
    // collector in a take.
    bool isMidiTrackState (const te::AudioTrack& track)
    {
        return json::textOf (track.state[te::IDs::ovTrackType]) == "midi";
    }

    /** The engine ends a stopped take on its audio thread with the next device block,
        its writer thread then closes the files, and only then can the take become clips,
        which the context's own timer does some 50 ms later. Waiting here for those few
        blocks lets the finalisation find every new clip at its first attempt instead of
        100 ms later. The wait is bounded by a few device periods: a device that does not
        call back (stalled, or not started) is not waited for, and the clips then come
        through the context's timer and the finalisation's retries as before. */
    void completeStoppedTake (EngineManager& engine, te::EditPlaybackContext& context)
    {
        // Stands in for a device that is missing or reports no usable figures: about 46 ms.
        auto periodMs = 1000.0 * 2048.0 / 44100.0;

        if (auto* device = engine.getEngine().getDeviceManager().deviceManager.getCurrentAudioDevice();
            device != nullptr && device->getCurrentSampleRate() > 0.0 && device->getCurrentBufferSizeSamples() > 0)
            periodMs = 1000.0 * device->getCurrentBufferSizeSamples() / device->getCurrentSampleRate();

        // Four periods plus 10 ms, held between 20 and 100. A block of 512 frames at 48000 Hz
        // lasts 10.7 ms and gives about 53 ms; the fallback period would give 196 and is cut to
        // 100.
        const auto boundMs = juce::jlimit (20.0, 100.0, 4.0 * periodMs + 10.0);
        const auto deadline = clock::nowMs() + boundMs;

        // Sleeps on the calling thread in steps of 1 ms. Past the deadline it returns without
        // completing the recordings.
        while (context.hasUnfinishedRecording())
        {
            if (clock::nowMs() >= deadline)
                return;

            juce::Thread::sleep (1);
        }

        // Passes on what is left of the bound, but at least 1 ms, so a loop that ended right at
        // the deadline does not hand over 0 or less.
        context.completeFinishedRecordings (juce::roundToInt (std::max (1.0, deadline - clock::nowMs())));
    }
} // namespace

RecordingManager::RecordingManager (EngineManager& engineManager, juce::File captureFolder)
    : engine (engineManager),
      capture (std::make_unique<AuxiliaryInputCapture> (engineManager.getEngine().getDeviceManager().deviceManager,
                                                        std::move (captureFolder)))
{
    // The hook holds a raw pointer to this object, so the destructor has to clear it.
    engine.seekHook = [this] (te::TimePosition target) { return seekHook (target); };
}

RecordingManager::~RecordingManager()
{
    // The timers and the seek hook run code of this object, so they go before the state they use.
    countInTimer.stopTimer();
    engine.seekHook = nullptr;
    tickTimer.stopTimer();
    engine.takeMidiRecordSettings.reset();

    // Nothing may call back into the window once the manager is going.
    onLiveMidiChanged = nullptr;

    // The collectors go with the manager: no input may call them after this.
    detachLivePeakCollectors();

    // A capture still running ends as a cancel, and its writer thread stops.
    capture.reset();
}

std::vector<juce::int64> RecordingManager::getRecordingTrackKeys() const
{
    return { recordingTrackIds.begin(), recordingTrackIds.end() };
}

// A take keeps track ids instead of pointers and looks them up at each use. Callers must test for
// null, as a track can go while the take runs.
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
juce::String RecordingManager::describeLoopTooShort (double minimumSeconds)
{
    // The singular needs its own text. Other lengths go through a stream, which prints 2.0 as "2"
    // and 0.5 as "0.5", without trailing zeros.
    juce::String duration ("1 second");

    if (minimumSeconds != 1.0)
    {
        std::ostringstream text;
        text << minimumSeconds;
        duration = juce::String (text.str()) + " seconds";
    }

    return "The loop is shorter than " + duration + ". Make the loop at least " + duration + " long to loop record.";
}

bool RecordingManager::waitsForFirstNote() const
{
    return engine.getLiveMidi().getRecordSettings().waitForNote;
}

// The count-in watch polls this to learn when the engine has let go of a take, so it must stay
// true for the whole time an unfinished recording exists, not just while the transport's flag is
// set.
bool RecordingManager::transportRecords() const
{
    auto* edit = engine.getEdit();

    if (edit == nullptr)
        return false;

    // The audio thread publishes the recording flag with its next block; a take the
    // engine has prepared and not yet ended records already.
    auto& transport = edit->getTransport();
    auto* context = transport.getCurrentPlaybackContext();
    return transport.isRecording() || (context != nullptr && context->hasUnfinishedRecording());
}

// Up to the input sync the checks change nothing but the error state, so a refused start leaves
// the previous take's data alone. A false result without a problem text means there is no edit,
// the transport already records or no track is armed. A true result can also mean that the take is
// only waiting for its first note.
bool RecordingManager::startRecording (double intervalMs)
{
    const auto refuse = [this] (const juce::String& text)
    {
        engine.recordInputProblem = text;
        return false;
    };

    // Every flag starts clear: a refusal before the bounce check must not carry the
    // busy flag of an earlier start into its error code.
    engine.recordInputProblem.clear();
    lastStartFailedLoopTooShort = false;
    lastStartFailedInputUnavailable = false;
    lastStartFailedEngineBusy = false;

    if (takeActive)
        return refuse ("A recording take is already active");

    if (capture->isActive())
        return refuse ("Finish the active Sylphane input capture before recording to the timeline");

    auto* edit = engine.getEdit();

    if (edit == nullptr)
        return false;

    if (edit->isRendering())
    {
        lastStartFailedEngineBusy = true;
        return refuse ("A bounce is still finishing. Try again in a moment.");
    }

    if (engine.isSampleRateMismatched())
        return refuse ("Cannot record: " + engine.describeSampleRateMismatch());

    if (engine.isDeviceActionPending())
        return refuse ("Cannot record while the audio device is being changed. Try again in a moment.");

    if (const auto refusal = engine.getInputHealthWatch().getInputHealth().checkBeforeRecording())
        return refuse (*refusal);

    if (const auto refusal = engine.checkRecordInputs())
    {
        lastStartFailedInputUnavailable = true;
        return refuse (*refusal);
    }

    auto& transport = edit->getTransport();

    if (transport.isRecording())
        return false;

    // The length is absolute, so the order of the loop's ends does not matter, and a loop of
    // exactly the minimum passes. With a minimum of 1 second, a loop from 4.0 to 4.5 is refused.
    if (transport.isLooping())
    {
        const auto range = transport.getLoopRange();
        const auto length = std::abs (range.getEnd().inSeconds() - range.getStart().inSeconds());
        const auto minimum = edit->engine.getEngineBehaviour().getMinimumLengthOfLoopRecording().inSeconds();

        if (minimum > length)
        {
            lastStartFailedLoopTooShort = true;
            return refuse (describeLoopTooShort (minimum));
        }
    }

    lastCommittedPass.clear();
    lastLiveUpdateMs.clear();
    liveUpdateCount = 0;

    // The sync can leave a text in recordInputProblem, which is tested below. That test relies on
    // the clear at the top: an old text would refuse this take.
    engine.syncInputs (true);

    // The exchange empties the remembered position, so it is used once. The playhead has to move
    // before collectTakeTracks, which reads the take start from it.
    if (const auto remembered = std::exchange (engine.rememberedTransportPosition, std::nullopt))
        transport.setPosition (te::TimePosition::fromSeconds (*remembered));

    if (engine.recordInputProblem.isNotEmpty())
        return false;

    if (! collectTakeTracks())
        return false;

    // The take counts as active from here although the transport has not started. The interval is
    // stored because beginTakeOnFirstNote passes it on to beginTake.
    if (waitsForFirstNote())
    {
        peakIntervalMs = intervalMs > 0.0 ? intervalMs : defaultPeakIntervalMs;
        waitingForFirstNote = true;
        engine.getLiveMidi().setWaitingForNote (true);
        return true;
    }

    return beginTake (intervalMs, true);
}

// Takes the snapshot a take is built on: its start, the armed tracks and the clip ids each of them
// holds now, so a clip with another id must have come later. It also drops the notes of the
// previous take, which stay readable until then.
bool RecordingManager::collectTakeTracks()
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

    // Set before the transport is asked to record, so a start that fails later has to clear it
    // again, as refuseByEngine does.
    takeActive = ! recordingTrackIds.empty();
    return takeActive;
}

// Expects the track list and the take start to be set. Only a fresh start allows a count-in; the
// first-note start and the restart after a seek pass false. A refusal by the transport takes back
// the whole take, while the count-in mode is restored whether or not the request was accepted.
bool RecordingManager::beginTake (double intervalMs, bool allowCountIn)
{
    auto* edit = engine.getEdit();

    if (edit == nullptr)
        return false;

    auto& transport = edit->getTransport();
    // A count-in needs a transport at rest: recording started during playback begins where the
    // playhead is.
    const auto countIn = allowCountIn && ! transport.isPlaying() && edit->getCountInMode() != te::Edit::CountIn::none
                         && edit->getNumCountInBeats() > 0;
    const auto countInBeats = countIn ? edit->getNumCountInBeats() : 0;

    if (countIn)
        engine.getTransport().startCountIn (transport.getPosition().inSeconds());

    // Clears what an earlier watch left behind. It has to come before the flag is set below,
    // because it resets that flag too.
    endCountInWatch();

    if (countIn)
    {
        countInWatchActive = true;
        countInTimer.startTimer (2);
    }

    // A deferred start or a restart records at once: the Edit's count-in is off for
    // this one request, and its own setting (or the lack of one) comes back after.
    auto transportState = edit->state.getChildWithName (te::IDs::TRANSPORT);
    // Read as the raw property, so a mode that was never set comes back as void and can be told
    // from one set to none.
    const auto savedCountInMode = transportState[te::IDs::countInMode];

    if (! allowCountIn && edit->getCountInMode() != te::Edit::CountIn::none)
        edit->setCountInMode (te::Edit::CountIn::none);

    engine.takeMidiRecordSettings = engine.getLiveMidi().getRecordSettings();
    // Throws away any older warning, so that refuseByEngine reads one raised by this request.
    engine.takeEngineWarning();

    // The collectors listen before the take can begin: they see its every frame from
    // the first, the first one the engine captures with no count-in included.
    peakIntervalMs = intervalMs > 0.0 ? intervalMs : defaultPeakIntervalMs;
    createLivePeakCollectors();
    attachLivePeakCollectors();

    const auto recordAccepted = transport.record (false, false);

    // A void value is removed instead of written, which leaves an edit without the property as it
    // was. The null undo manager keeps the restore out of the undo history.
    if (savedCountInMode.isVoid())
        transportState.removeProperty (te::IDs::countInMode, nullptr);
    else
        transportState.setProperty (te::IDs::countInMode, savedCountInMode, nullptr);

    if (! recordAccepted)
    {
        detachLivePeakCollectors();
        refuseByEngine();
        return false;
    }

    engine.syncInputs (false);

    auto recordsFromDevice = false;

    for (const auto id : recordingTrackIds)
        if (auto* track = findTrack (id); track != nullptr && engine.usesDeviceAudioInput (*track))
            recordsFromDevice = true;

    engine.getInputHealthWatch().getInputHealth().noteTakeStarted (recordsFromDevice);

    prerollStartSeconds = takeStartSeconds;

    if (countIn)
    {
        // Counted back in beats, not seconds, so tempo changes before the take are respected. At a
        // constant 120 bpm a take at 8.0 s starts on beat 16; four count-in beats and the extra
        // half give beat 11.5, which is 5.75 s.
        const auto& tempo = edit->tempoSequence;
        const auto beats = tempo.toBeats (te::TimePosition::fromSeconds (takeStartSeconds));
        prerollStartSeconds = tempo.toTime (beats - te::BeatDuration::fromBeats (countInBeats + 0.5)).inSeconds();
    }

    // The engine may have moved the track to another instance of its input.
    attachLivePeakCollectors();

    if (regionManager != nullptr)
        tickTimer.startTimer (10);

    return true;
}

// Undoes what collectTakeTracks and beginTake set up, then picks the text to show. The count-in
// goes as well, since beginTake starts it before the transport is asked.
void RecordingManager::refuseByEngine()
{
    takeActive = false;
    recordingTrackIds.clear();
    endCountInWatch();
    engine.getTransport().clearCountIn();

    const auto warning = engine.takeEngineWarning();
    // The cause is recognised by how the engine's warning begins, so this text must match the
    // engine's wording. Other warnings are shown as they are, and an empty one gets a general
    // text.
    const auto replaced = warning.startsWith ("Recording is only possible");
    const auto message = replaced ? juce::String ("No armed track has an input to record from. Choose an input for the armed "
                                                  "track in I/O Settings, then press Record again.")
                                  : warning;

    lastStartFailedInputUnavailable = replaced;
    engine.recordInputProblem = message.isNotEmpty() ? message : juce::String ("The audio engine refused to start recording");
}

// Makes one collector for each recording track that is not MIDI. It reads peakIntervalMs, so
// callers store the interval first, and the collectors receive nothing until
// attachLivePeakCollectors runs.
void RecordingManager::createLivePeakCollectors()
{
    auto* edit = engine.getEdit();

    if (edit == nullptr)
        return;

    // Used when no device is open; an open device that reports no rate counts as 48000.
    double rate = 44100.0;
    deviceLatencyMs = 0.0;

    if (auto* device = edit->engine.getDeviceManager().getCurrentAudioDevice())
    {
        rate = device->getCurrentSampleRate() > 0.0 ? device->getCurrentSampleRate() : 48000.0;
        // Input and output latency together: 256 samples each at 48000 Hz make 10.7 ms.
        deviceLatencyMs = std::max (0.0, (device->getInputLatencyInSamples() + device->getOutputLatencyInSamples()) * 1000.0 / rate);
    }

    // The old collectors must leave their inputs before the clear destroys them, or an input would
    // keep a pointer to a deleted consumer.
    detachLivePeakCollectors();
    livePeaks.clear();

    for (const auto id : recordingTrackIds)
    {
        auto* track = findTrack (id);

        if (track == nullptr || isMidiTrackState (*track))
            continue;

        LivePeakEntry entry;
        entry.collector = std::make_unique<recording::LivePeakCollector> (id);
        // Only a track fed by the device's audio input is delayed by the round trip.
        entry.latencyMs = engine.usesDeviceAudioInput (*track) ? deviceLatencyMs : 0.0;

        // The take's clip starts where the device's round trip ends; so do its bins.
        const auto leadSeconds = edit->engine.getDeviceManager().getRecordAdjustmentMs() / 1000.0 + entry.latencyMs / 1000.0;
        // At 48000 Hz an interval of 20 ms gives bins of 960 frames, and a lead of 10 ms passes
        // over 480 frames.
        entry.collector->resetForTake (recording::LivePeakCollector::samplesPerBinFor (peakIntervalMs, rate),
                                       std::llround (leadSeconds * rate));
        entry.collector->setActive (true);
        livePeaks.emplace (id, std::move (entry));
    }
}

// Returns false when no take was waiting or the edit has gone, and the note then starts nothing.
// The waiting flag is cleared before the start, so a second note cannot start the take again.
bool RecordingManager::beginTakeOnFirstNote()
{
    if (! waitingForFirstNote)
        return false;

    waitingForFirstNote = false;
    engine.getLiveMidi().setWaitingForNote (false);

    if (engine.getEdit() == nullptr)
    {
        takeActive = false;
        recordingTrackIds.clear();
        return false;
    }

    // Read again because the playhead may have moved since the tracks were collected.
    takeStartSeconds = getTransportPositionSeconds();
    return beginTake (peakIntervalMs, false);
}

//==============================================================================
void RecordingManager::endCountInWatch()
{
    // Leaves restartPending alone: the tick sets that flag itself after calling this, and
    // stopRecording clears it separately.
    countInTimer.stopTimer();
    countInWatchActive = prerollSeen = seekPending = false;
}

// True means that the target is kept and the watch will act on it near the end of the count-in.
// Another seek before then simply replaces the target.
bool RecordingManager::seekHook (te::TimePosition target)
{
    if (! takeActive || ! countInWatchActive)
        return false;

    seekPending = true;
    seekTargetSeconds = target.inSeconds();
    engine.getTransport().holdCountInAt (seekTargetSeconds);
    return true;
}

// Runs every 2 ms and moves through stages: wait for the playhead to appear before the take start,
// follow it through the count-in, and, if a seek came in, discard the take near its start and wait
// to begin again at the target. Without a seek the watch ends when the playhead reaches the take
// start.
void RecordingManager::countInWatchTick()
{
    auto* edit = engine.getEdit();

    // A restart at a seek target waits until the engine has let go of the discarded
    // take: a record request while it still records would be taken for the old take.
    if (restartPending)
    {
        // An edit or take that has gone ends the wait too; the restart is then dropped below.
        if (edit != nullptr && takeActive && transportRecords())
            return;

        restartPending = false;
        countInTimer.stopTimer();

        // The restart is a new take and arms its inputs as a start does: an input sync
        // run while the stopped transport still played (arming during playback waits)
        // may have left them unable to record, and the engine would refuse the take.
        if (edit != nullptr && takeActive)
        {
            engine.syncInputs (true);
            beginTake (peakIntervalMs, false);
        }

        return;
    }

    if (edit == nullptr || ! takeActive || ! countInWatchActive || ! transportRecords())
    {
        endCountInWatch();
        return;
    }

    auto& transport = edit->getTransport();
    const auto p = transport.getPosition().inSeconds();
    const auto s = takeStartSeconds;

    // The playhead must first be seen before the take start.
    if (! prerollSeen)
    {
        // Just after the request the transport can still report the take start itself. Without
        // this stage that would look like a finished count-in and end the watch at once.
        if (p < s - 0.001)
            prerollSeen = true;

        return;
    }

    if (! seekPending)
    {
        if (p >= s)
            endCountInWatch();

        return;
    }

    // Lets the count-in run almost to its end before acting on the seek. With a take start of 8.0
    // s, 7.98 still waits and 7.99 goes on.
    if (p < s - 0.012)
        return;

    // A seek taken during the count-in: the count-in's take goes, and a new one starts
    // at the target without another count-in.
    endCountInWatch();
    // The target outlives endCountInWatch, which resets only the flags. takeActive and the track
    // list stay set as well, so the restart records the same tracks.
    tickTimer.stopTimer();
    transport.stop (true, false);
    engine.getInputHealthWatch().getInputHealth().forgetTake();
    engine.getTransport().clearCountIn();
    transport.setPosition (te::TimePosition::fromSeconds (seekTargetSeconds));
    takeStartSeconds = seekTargetSeconds;
    // These notes are timed from the old take start and would be misplaced in the new take.
    finishedNotes.clear();
    heldNotes.clear();
    // Set after endCountInWatch, which also stopped the timer; the timer runs again to poll for
    // the restart.
    restartPending = true;
    countInTimer.startTimer (2);
}

//==============================================================================
void RecordingManager::stopRecording (bool discard)
{
    auto* edit = engine.getEdit();

    if (edit == nullptr)
        return;

    // Ends the held notes while the transport still runs and takeActive is set; the note lengths
    // depend on both.
    virtualAllNotesOff();

    lastStopLoop = {};
    stopPositionSeconds = getTransportPositionSeconds();

    auto& transport = edit->getTransport();

    if (takeActive && transport.isLooping())
    {
        const auto range = transport.getLoopRange();
        const auto start = std::min (range.getStart().inSeconds(), range.getEnd().inSeconds());
        const auto end = std::max (range.getStart().inSeconds(), range.getEnd().inSeconds());

        // Has to be read before the stop. The unlooped position counts on where the transport
        // jumps back, so a value past the loop's end means it has wrapped: in a loop from 4 to 8
        // s, 9.5 lies in the second pass.
        if (auto* context = transport.getCurrentPlaybackContext(); context != nullptr && context->getSampleRate() > 0.0)
        {
            const auto unlooped = static_cast<double> (context->getUnloopedPosition()) / context->getSampleRate();
            lastStopLoop = { unlooped > end, engine.timeToTicks (start), engine.timeToTicks (end), unlooped };
        }
    }

    tickTimer.stopTimer();
    endCountInWatch();
    restartPending = false;
    lastStopWasDiscard = discard;

    // A take still waiting for its first note never started the transport.
    if (waitingForFirstNote)
    {
        waitingForFirstNote = false;
        engine.getLiveMidi().setWaitingForNote (false);
        takeActive = false;
        recordingTrackIds.clear();
        lastStopLoop = {};
        return;
    }

    if (transportRecords() || transport.isPlaying())
        transport.stop (discard, false);

    // A discarded take leaves no clips to wait for.
    if (takeActive && ! discard)
        if (auto* context = transport.getCurrentPlaybackContext())
            completeStoppedTake (engine, *context);

    if (takeActive)
        engine.getInputHealthWatch().getInputHealth().checkTakeNotSilent (discard, stopPositionSeconds - takeStartSeconds);

    // Only detaches: the collectors stay in livePeaks, so their bins can still be read until the
    // next take creates new ones.
    detachLivePeakCollectors();
    engine.syncInputs (false);
    // Cleared this late because the steps above test it.
    takeActive = false;
    recordingTrackIds.clear();

    // A stop during the count-in returns the playhead to the take start, or to the
    // target of a seek taken during it.
    if (engine.getTransport().isCountInRunning())
        transport.setPosition (te::TimePosition::fromSeconds (engine.getTransport().getCountInTargetSeconds()));

    // Comes after the playhead has moved, since the target is read from the count-in.
    engine.getTransport().clearCountIn();
}

//==============================================================================
bool RecordingManager::setUpTake (double intervalMs)
{
    // Sets up the state of a take as a start does, but never asks the transport to record. endTake
    // is the counterpart.
    if (! collectTakeTracks())
        return false;

    peakIntervalMs = intervalMs > 0.0 ? intervalMs : defaultPeakIntervalMs;

    if (waitsForFirstNote())
    {
        waitingForFirstNote = true;
        engine.getLiveMidi().setWaitingForNote (true);
        return true;
    }

    createLivePeakCollectors();
    attachLivePeakCollectors();
    return true;
}

// Clears the take without stopping the transport. The finished notes stay until collectTakeTracks
// runs again, so they can be collected afterwards.
void RecordingManager::endTake()
{
    if (engine.getEdit() == nullptr)
        return;

    // Does nothing once takeActive is false, so it has to run before the flag is cleared below.
    virtualAllNotesOff();

    // A first note still held at the stop lasts until now.
    if (! waitingForFirstNote && firstNote.pending && firstNote.durationTicks < 0.0)
        firstNote.durationTicks = std::max (0.0, elapsedTakeTicks());

    stopPositionSeconds = getTransportPositionSeconds();
    waitingForFirstNote = false;
    engine.getLiveMidi().setWaitingForNote (false);
    detachLivePeakCollectors();
    takeActive = false;
    recordingTrackIds.clear();
}

bool RecordingManager::beginInputCapture (juce::String& errorOut)
{
    // A take and an input capture exclude each other; startRecording makes the opposite check.
    if (takeActive)
    {
        errorOut = "Stop timeline recording before capturing an Sylphane sample";
        return false;
    }

    return capture->begin (errorOut);
}

//==============================================================================
bool RecordingManager::isAttachedInstanceAlive (const te::InputDeviceInstance* instance) const
{
    // The instance may have been deleted since it was stored, so the pointer is only compared with
    // the existing ones and not followed.
    if (instance == nullptr)
        return false;

    for (auto* device : engine.getEngine().getDeviceManager().getAllInputDevices())
        if (const auto* instances = device->getInstancesForAudioThread())
            for (auto* candidate : *instances)
                if (candidate == instance)
                    return true;

    return false;
}

// beginTake calls this before and after the record request. The second call changes something only
// where the track's input instance has become another one.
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

        // With no audio input found, the collector stays where it is.
        if (found == nullptr || found == entry.attachedTo)
            continue;

        // Leaves the old instance first, so that two inputs never feed the same collector.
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
        // Switched off before it is removed, so a block arriving in between is not taken.
        entry.collector->setActive (false);

        // An instance that has gone no longer calls its consumers.
        if (isAttachedInstanceAlive (entry.attachedTo))
            entry.attachedTo->removeConsumer (entry.collector.get());

        entry.attachedTo = nullptr;
    }
}

// Null for a MIDI track, which has no collector, and for a track outside the last take.
const recording::LivePeakCollector* RecordingManager::findCollector (std::uint64_t trackId) const
{
    const auto it = livePeaks.find (trackId);
    return it != livePeaks.end() ? it->second.collector.get() : nullptr;
}

const regions::LivePeakBuffer* RecordingManager::findLivePeaks (juce::int64 trackKey) const
{
    return findCollector (static_cast<std::uint64_t> (trackKey));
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
        // The next playback then starts from a freshly reported position, not from a prediction
        // across the pause.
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

    // -1 stands for no unlooped time, so users of the value test for 0 or more. The anchor is
    // dropped for the same reason as above.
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

    // Both times are converted before subtracting, because the length of a tick depends on the
    // tempo at each place. During a count-in the playhead is before the start, and the result is
    // held at 0.
    return std::max (0.0, engine.timeToTicks (smoothedTransportPosition()) - engine.timeToTicks (takeStartSeconds));
}

// In a loop the end can lie on an earlier tick than the start, which gives a length of 0 here. The
// unlooped times keep the real order of the two.
void RecordingManager::finishNote (std::uint64_t trackId, int pitch, const HeldNote& held, double endTicks, double unloopedEnd)
{
    finishedNotes[trackId].push_back ({ pitch, held.startTicks, std::max (0.0, endTicks - held.startTicks),
                                        held.velocity, held.channel, held.unloopedStartSeconds, unloopedEnd });
}

void RecordingManager::virtualNoteOn (int pitch, int velocity)
{
    pitch = juce::jlimit (0, 127, pitch);
    // A velocity of 0 must not get through, because captureKeyboardNote receives 0 for a note-off.
    velocity = velocity <= 0 ? 1 : std::min (velocity, 127);

    // Without a take a keyboard note is heard, and kept for a later retrospective take.
    if (! takeActive)
    {
        captureKeyboardNote (pitch, velocity);
        return;
    }

    // The first note starts a take that waited for it, at its own time 0.
    const auto started = waitingForFirstNote;

    // If the take cannot start, the note is dropped.
    if (started && ! beginTakeOnFirstNote())
        return;

    const auto t = started ? 0.0 : elapsedTakeTicks();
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
    pitch = juce::jlimit (0, 127, pitch);

    if (! takeActive)
        captureKeyboardNote (pitch, 0);

    // While the take waits for its first note, no note is held that could be ended.
    if (! takeActive || waitingForFirstNote)
        return;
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

// The pitches are gathered first because virtualNoteOff erases from the maps walked here. Each
// pitch is listed once, as one note-off ends it on all recording tracks.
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

    // Leaves the pair out when the note did not start in a loop or has no later unlooped end, as
    // when looping stopped before the note ended.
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

    // Read once, so that all held notes, and a first note still down, end at the same moment.
    const auto elapsed = engine.getEdit() != nullptr ? elapsedTakeTicks() : 0.0;

    if (includeHeld)
    {
        if (const auto it = heldNotes.find (trackId); it != heldNotes.end())
        {
            const auto unloopedNow = smoothedUnloopedPosition();

            // The held notes are reported with their length so far and stay in heldNotes, so a
            // later call returns them longer.
            for (const auto& [pitch, held] : it->second)
                notes.add (noteRecordToVar ({ pitch, held.startTicks, std::max (0.0, elapsed - held.startTicks),
                                              held.velocity, held.channel, held.unloopedStartSeconds, unloopedNow }));
        }
    }

    // The hardware note that started the take reached the engine before it recorded, so
    // the take's commit adds it; a note of no length is not one.
    if (firstNote.pending && isMidiRecordingTrack (trackId))
    {
        // A negative duration means that the note is still down and lasts until now.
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

} // namespace ostrevane::recording
