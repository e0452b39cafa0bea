#pragma once

#include "engine/EngineManager.h"
#include "recording/AuxiliaryInputCapture.h"
#include "recording/LivePeakCollector.h"
#include "recording/PlayedMidiBuffer.h"
#include "regions/MidiTakes.h"
#include "regions/RegionListPush.h"

#include <deque>
#include <map>
#include <memory>
#include <string>

namespace ostrevane::recording
{

/** A live note event as the page's "midiInput" object:
    {"type": "noteOn" | "noteOff", "pitch", "velocity" (0 for a note-off), "channel"}. */
juce::var liveMidiEventToVar (const engine::LiveMidiEvent&);

/** Appends the page event that carries a live note, the text the event channel sends for
    "midiInput" with liveMidiEventToVar's object, written straight from the event:
    {"event": "midiInput", "data": {"type": ..., "pitch": ..., "velocity": ..., "channel": ...}}.
    A player's burst can fill the whole live queue in one heartbeat, so the page text is
    made without an object per note. */
void appendMidiInputEventText (std::string& out, const engine::LiveMidiEvent&);

/** Records takes onto the timeline: decides whether a take may start (a fixed chain of
    refusals, each with its text and flag), arms the engine and starts the transport
    recording (at once, after a count-in, or on the first MIDI note), and stops or
    discards the take. While a take runs it keeps what others read: the recording
    tracks, the notes played on the on-screen keyboard, the live waveform peaks, and at
    the stop the stop position and the loop facts the finalisation turns into regions.
    It also owns the auxiliary input capture.

    Message thread only (its two timers and the engine's seek hook included), except
    the collectors' and the capture's audio callbacks.

    Why one class of this size: a take's start, its running state and its stop are one
    state machine; its members are the page's recording operations, the region list's
    live-recording questions (regions::LiveRecordingSource) and the facts the
    finalisation reads at the stop, all over that one state. What has state of its own
    is a class already (AuxiliaryInputCapture, LivePeakCollector, PlayedMidiBuffer). */
class RecordingManager final : public regions::LiveRecordingSource
{
public:
    /** `captureFolder` overrides where input captures go (tests). */
    explicit RecordingManager (engine::EngineManager&, juce::File captureFolder = {});
    ~RecordingManager() override;

    /** Set by the main window; not owned. */
    regions::RegionManager* regionManager = nullptr;

    /** Set by the main window: the live regions changed (it pushes the region list with
        live rows). */
    std::function<void()> onLiveMidiChanged;

    /** Set by the main window: the file of a take could not be written (a full disk).
        It stops the take; the manager tells it once per take. */
    std::function<void (const juce::File&)> onTakeWriteFailed;

    //==============================================================================
    bool isRecording() const override                        { return takeActive; }
    bool isWaitingForFirstNote() const noexcept              { return waitingForFirstNote; }

    double getTakeStartSeconds() const override              { return takeStartSeconds; }
    double getPeakIntervalMs() const override                { return peakIntervalMs; }
    double getStopPositionSeconds() const noexcept           { return stopPositionSeconds; }

    /** Item ids of the armed tracks of this take, in the Edit's track order. */
    const std::vector<std::uint64_t>& getRecordingTrackIds() const noexcept   { return recordingTrackIds; }
    std::vector<juce::int64> getRecordingTrackKeys() const override;

    /** Item ids of the clips each recording track held when the take was set up. */
    const std::map<std::uint64_t, std::vector<std::uint64_t>>& getClipIdsAtTakeStart() const noexcept { return clipIdsAtTakeStart; }

    //==============================================================================
    // The take lifecycle

    /** The refusal chain and the take set-up. False leaves the reason in the three
        flags below and in the engine manager's recordInputProblem. */
    bool startRecording (double peakIntervalMs);

    /** Arms the engine and starts the transport recording, with a count-in when allowed
        and the Edit asks for one. False when the engine refused. */
    bool beginTake (double peakIntervalMs, bool allowCountIn);

    /** The deferred start of a take that waited for its first MIDI note. */
    bool beginTakeOnFirstNote();

    /** Ends the take; with discard the engine drops what it recorded. */
    void stopRecording (bool discard);

    /** Why the last start failed. */
    bool lastStartFailedLoopTooShort = false, lastStartFailedEngineBusy = false, lastStartFailedInputUnavailable = false;

    double getPrerollStartSeconds() const noexcept           { return prerollStartSeconds; }
    double getDeviceLatencyMs() const noexcept               { return deviceLatencyMs; }
    const regions::LoopDescription& getLastStopLoop() const noexcept { return lastStopLoop; }
    bool wasLastStopDiscard() const noexcept                 { return lastStopWasDiscard; }
    bool isCountInWatchActive() const noexcept               { return countInWatchActive; }

    /** Offered every seek the engine receives while the transport records: during a
        count-in it takes the seek (true) and restarts the take there once the count-in
        would have reached the take start. */
    bool seekHook (te::TimePosition target);

    /** One run of the 2 ms count-in watch (its timer calls it; tests may too). */
    void countInWatchTick();

    /** The loop-recording commit tick (its 10 ms timer calls it): while a looping take
        records MIDI with "merge" on, each completed pass goes to its regions within a
        tick of the playhead (less the input lag) crossing the loop end, and the pass in
        progress is shown at most every 250 ms. Whether a region changed. */
    bool liveMidiTick();

    /** Run by the same tick before it: a take's file that could not be written is
        handed to onTakeWriteFailed at once. Whether it was. */
    bool checkTakeWriteFailure();
    bool isLiveMidiTickRunning() const noexcept              { return tickTimer.isTimerRunning(); }
    int getLiveUpdateCount() const noexcept                  { return liveUpdateCount; }

    /** The monotonic clock in milliseconds the tick paces itself by (tests replace it). */
    std::function<double()> liveTickClockMs;

    /** "The loop is shorter than ...": the refusal text for a minimum in seconds. */
    static juce::String describeLoopTooShort (double minimumSeconds);

    //==============================================================================
    // The auxiliary input capture

    /** Refused (errorOut filled) while a timeline take runs. */
    bool beginInputCapture (juce::String& errorOut);
    juce::var endInputCapture (bool cancel)                  { return capture->finish (cancel); }
    AuxiliaryInputCapture& getInputCapture() noexcept        { return *capture; }

    //==============================================================================
    /** Sets up a take at the transport's position on every armed track: forgets the
        previous take's notes and collectors, gives each recording audio track a live
        peak collector with bins of `intervalMs` (20 ms when not above 0) and attaches
        it. Answers whether a take now runs, which needs an Edit and an armed track. */
    bool setUpTake (double intervalMs);

    /** Ends the take: finishes the held keyboard notes, detaches the collectors and
        forgets the recording tracks. Notes and peaks stay readable until the next take. */
    void endTake();

    //==============================================================================
    /** Points every collector at the input that feeds its track now, so that a change
        of the track's input is followed. */
    void attachLivePeakCollectors() override;

    /** Takes every collector off its input; the bins stay readable. */
    void detachLivePeakCollectors();

    const recording::LivePeakCollector* findCollector (std::uint64_t trackId) const;
    const regions::LivePeakBuffer* findLivePeaks (juce::int64 trackKey) const override;

    //==============================================================================
    /** The note objects recorded for a track so far, finished notes first; with
        includeHeld also the notes still held, as long as they are now. */
    juce::var collectRecordedNotes (std::uint64_t trackId, bool includeHeld);
    juce::var collectRecordedNotes (juce::int64 trackKey) override;

    void virtualNoteOn (int pitch, int velocity);
    void virtualNoteOff (int pitch);
    void virtualAllNotesOff();

    /** Drains the engine's live MIDI queue (message thread, every heartbeat): each note-on
        and note-off, of either source, goes to onNoteEvent (which makes the page's object
        or its text, see liveMidiEventToVar and appendMidiInputEventText), and a hardware
        note-on starts a take that waits for its first note. True when a take started
        during this call. */
    bool pollHardwareMidi (engine::LiveMidiEventQueue&, const std::function<void (const engine::LiveMidiEvent&)>& onNoteEvent);

    /** The hardware note that started the take, while the take keeps it. */
    struct FirstNote
    {
        bool pending = false;
        int pitch = 0, velocity = 1, channel = 0;
        double durationTicks = -1.0;   ///< -1 while still held
    };

    const FirstNote& getFirstNote() const noexcept          { return firstNote; }

    /** The transport position, advancing smoothly with the clock while playing instead
        of jumping with the audio blocks. */
    double smoothedTransportPosition();

    /** The playhead as if the loop never wrapped; -1 unless the transport plays a loop. */
    double smoothedUnloopedPosition();

    /** Ticks since the take start, not below 0. */
    double elapsedTakeTicks();

    bool isMidiRecordingTrack (std::uint64_t trackId) const;
    double getTransportPositionSeconds() const override;

    //==============================================================================
    // Retrospective MIDI: the last 30 s of MIDI played while the transport plays
    // without recording and a MIDI track is armed, to be put on a track afterwards.
    bool shouldCaptureRetrospectiveMidi() const;
    void appendRetrospectiveEvent (const engine::LiveMidiEvent&, double ticks);

    /** Keeps a note of the on-screen keyboard (velocity 0: its release) or a hardware
        event for a later retrospective take, while one may be applied. */
    void captureKeyboardNote (int pitch, int velocity);
    void captureHardwareEvent (const engine::LiveMidiEvent&);
    void pruneRetrospectiveEvents (double nowMs);

    /** Puts what is remembered on a MIDI track ({"createdRegionIds", "changedRegionIds"},
        both empty for another track) or answers {"empty": true}; forgets it either way. */
    juce::var applyRetrospective (const juce::String& trackId);
    size_t getRetrospectiveEventCount() const noexcept       { return retrospectiveBuffer.size(); }

    /** The monotonic clock in milliseconds the retrospective buffer reads (tests replace it). */
    std::function<double()> retrospectiveClockMs;

private:
    struct NoteRecord
    {
        int pitch = 0;
        double startTicks = 0.0, durationTicks = 0.0;
        int velocity = 0, channel = 0;
        double unloopedStartSeconds = -1.0, unloopedEndSeconds = -1.0;
    };

    struct HeldNote
    {
        double startTicks = 0.0;
        int velocity = 0, channel = 0;
        double unloopedStartSeconds = -1.0;
    };

    struct LivePeakEntry
    {
        std::unique_ptr<recording::LivePeakCollector> collector;
        te::InputDeviceInstance* attachedTo = nullptr;
        double latencyMs = 0.0;
    };

    struct Anchor
    {
        double position = 0.0, timeMs = 0.0;
        bool valid = false;
    };

    struct CallbackTimer final : juce::Timer
    {
        explicit CallbackTimer (std::function<void()> f) : callback (std::move (f)) {}
        void timerCallback() override   { callback(); }
        std::function<void()> callback;
    };

    engine::EngineManager& engine;
    std::unique_ptr<AuxiliaryInputCapture> capture;

    bool takeActive = false, waitingForFirstNote = false;
    double peakIntervalMs = 20.0, takeStartSeconds = 0.0, stopPositionSeconds = 0.0;
    double prerollStartSeconds = 0.0, deviceLatencyMs = 0.0;
    std::vector<std::uint64_t> recordingTrackIds;
    std::map<std::uint64_t, std::vector<std::uint64_t>> clipIdsAtTakeStart;

    std::map<std::uint64_t, std::vector<NoteRecord>> finishedNotes;
    std::map<std::uint64_t, std::map<int, HeldNote>> heldNotes;
    FirstNote firstNote;
    Anchor transportAnchor, unloopedAnchor;

    std::map<std::uint64_t, LivePeakEntry> livePeaks;

    std::deque<recording::RetrospectiveEntry> retrospectiveBuffer;
    int retrospectiveEditGeneration = -1;
    double retrospectiveNowMs() const;
    regions::LoopDescription lastStopLoop;
    bool lastStopWasDiscard = false;
    bool countInWatchActive = false, prerollSeen = false, seekPending = false, restartPending = false;
    double seekTargetSeconds = 0.0;
    std::map<std::uint64_t, int> lastCommittedPass;
    std::map<std::uint64_t, double> lastLiveUpdateMs;
    int liveUpdateCount = 0;
    CallbackTimer countInTimer { [this] { countInWatchTick(); } };
    CallbackTimer tickTimer { [this] { if (! checkTakeWriteFailure()) liveMidiTick(); } };

    bool collectTakeTracks();
    void createLivePeakCollectors();
    void refuseByEngine();
    void endCountInWatch();
    bool transportRecords() const;
    bool waitsForFirstNote() const;

    te::AudioTrack* findTrack (std::uint64_t trackId) const;
    bool isAttachedInstanceAlive (const te::InputDeviceInstance*) const;
    void finishNote (std::uint64_t trackId, int pitch, const HeldNote&, double endTicks, double unloopedEnd);
    static juce::var noteRecordToVar (const NoteRecord&);

    JUCE_DECLARE_NON_COPYABLE (RecordingManager)
};

} // namespace ostrevane::recording
