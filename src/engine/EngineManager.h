#pragma once

#include "engine/AutomationLaneStore.h"
#include "engine/BulkEditHold.h"
#include "engine/DeviceActionQueue.h"
#include "engine/DeviceChangeReporter.h"
#include "engine/LiveMidiEvents.h"
#include "engine/MidiPreviewSynth.h"
#include "engine/MidiRecordSettings.h"
#include "engine/RoutingTable.h"
#include "te/Edit.h"
#include "te/Engine.h"
#include "te/playback/TransportControl.h"

#include <atomic>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace te { class AuxSendPlugin; class InputDevice; class InputDeviceInstance; class MidiInputDevice; }
namespace ostrevane::settings { class OstrevanePropertyStorage; }

namespace ostrevane::engine
{

class TransportAppStateFollower;

// The session-wide automation switches (AutomationState.h)
class AutomationState;

// Device creation on workers (EngineManagerDeviceCallbacks.h)
class PrewarmAudioDeviceType;
struct WorkerDeviceResult;

// The input health checks and the stall watch (InputHealthWatch.h)
class InputHealthWatch;

// Which tracks are armed and monitoring (TrackSwitches.h)
class TrackSwitches;

// Session audio collaborators
class SessionAudio;
class EngineHolds;

// Track collaborators (EngineManager owns them; see its block of the same name).
class LiveMidi;
class TrackInputReport;
class Tracks;
class Transport;

/** The session's rate and the other one the open device runs at. */
struct SampleRateMismatch
{
    double sessionSampleRate = 0, deviceSampleRate = 0;
    juce::String deviceName;
    bool recordingStopped = false;
};

/** The device sample rate to ask for: the requested one when it is listed, else the
    lowest listed rate of at least 44100 Hz, else the first; 0 for no rates. */
double chooseDeviceSampleRate (const juce::Array<double>& rates, double requested);

/** Writes a metronome click (44.1 kHz mono 16-bit WAV, 1809 samples: a 1 ms attack to
    0.5, then an exponential fall to 0.001 over 30 ms) into folder/fileName, replacing
    any file there. Answers the full path, or the empty text (and no file) on failure. */
juce::String writeClickFile (const juce::File& folder, const juce::String& fileName, double frequencyHz);

//==============================================================================
/** Owns the audio engine and the current edit, and is the program's one way to both.

    It keeps what the engine does not, in collaborators it owns and hands out: the
    track index with its bus set (Tracks), which tracks are armed or monitoring
    (TrackSwitches), their routings (RoutingTable), stored automation lanes
    (AutomationLaneStore), the transport's remembered range and count-in (Transport),
    live MIDI, the input replacement report, the input health checks and stall watch
    (InputHealthWatch), the session's devices (SessionAudio) and what holds the engine
    (EngineHolds). Per-track state is keyed by the decimal text of the track's
    EditItemID, never by the page's id.

    Message thread only, except where a member says otherwise.
*/
class EngineManager : public juce::ChangeListener,
                      private juce::Timer,
                      private RoutingTable::Host,
                      private AutomationLaneStore::Host
{
public:
    explicit EngineManager (std::unique_ptr<te::PropertyStorage> storage);
    ~EngineManager() override;

    te::Engine& getEngine() noexcept { return *engine; }

    // Track collaborators: the track index and the track list's revisions, the
    // transport's own state, and live MIDI. Each has its own header.
private:
    std::unique_ptr<Tracks> trackIndex;
    std::unique_ptr<Transport> transportState;
    std::unique_ptr<LiveMidi> liveMidi;
    std::unique_ptr<TrackInputReport> inputReport;
public:
    Tracks& getTracks() noexcept                  { return *trackIndex; }
    Transport& getTransport() noexcept            { return *transportState; }
    LiveMidi& getLiveMidi() noexcept              { return *liveMidi; }
    TrackInputReport& getTrackInputReport() noexcept { return *inputReport; }

    //==============================================================================
    // Session audio collaborators: the session's devices and the actions on them
    // (SessionAudio), and what holds the engine back from playing (EngineHolds).
    SessionAudio& getSessionAudio() noexcept                  { return *sessionAudio; }
    const SessionAudio& getSessionAudio() const noexcept      { return *sessionAudio; }
    EngineHolds& getHolds() noexcept                          { return *holds; }
    const EngineHolds& getHolds() const noexcept              { return *holds; }

private:
    // The session's audio restarts the reattach timer after a recovery, stops the
    // transport for one and sets the dropout advice flag kept here.
    friend class SessionAudio;
    std::unique_ptr<EngineHolds> holds;
    std::unique_ptr<SessionAudio> sessionAudio;

public:

    //==============================================================================
    // Owner callbacks, set by the main window; called only when set.
    std::function<bool (te::TimePosition)> seekHook;

    /** A notice for the page that concerns no one track: code, title, message. */
    std::function<void (const juce::String&, const juce::String&, const juce::String&)> onNotice;
    /** A notice about one track's input: app track id, code, message. */
    std::function<void (const juce::String&, const juce::String&, const juce::String&)> onTrackNotice;
    /** The transport is about to pause: another program changed the device's rate, or an
        input device stalled during a recording. */
    std::function<void()> onSampleRateStop, onInputStallStop;
    /** A seek while recording is about to stop, move and restart the transport. */
    std::function<void()> onSeekStop;
    /** The tracks' inputs changed (a substitute input came or went, or the audio input
        went missing or came back): the track list must be pushed again. */
    std::function<void()> onTrackListChanged;
    /** Tracks were disarmed for want of an audio input. */
    std::function<void()> onTracksDisarmed;

    //==============================================================================
    // The edit
    /** Replaces the current edit (none at start) with an empty one. */
    void replaceWithEmptyEdit();
    bool hasEdit() const noexcept                 { return edit != nullptr; }
    te::Edit* getEdit() const noexcept override   { return edit.get(); }
    int getEditGeneration() const noexcept        { return editGeneration; }

    /** Builds the chosen driver type's default devices on a worker at launch (types
        whose devices are created on workers), so the first session does not wait for the
        driver; nothing is opened until a session asks. True when a worker started. */
    bool prebuildSessionDeviceAtLaunch();

    /** The last warning the engine showed, taken (cleared) by this call. */
    juce::String takeEngineWarning();

    juce::AudioFormatManager& getFormatManager() noexcept { return formatManager; }

    //==============================================================================
    // Ticks (960 per quarter note) and seconds through the edit's tempo map; 0 without
    // an edit.
    double ticksToTime (double ticks) const;
    double timeToTicks (double seconds) const;

    //==============================================================================
    // Tracks
    juce::String getAppTrackId (te::AudioTrack&) override;
    juce::String generateAppTrackId() const;
    te::AudioTrack* findTrackById (const juce::String& id) override;
    te::AudioTrack* findTrackByItemId (const std::string& key) const override;
    te::Track* findTrackByRoutingId (const juce::String& id);
    juce::String getRoutingTrackId (te::Track&);

    static std::string keyFor (const te::Track& t)   { return t.itemID.toString().toStdString(); }

    /** The track's stored type (Tracks::storedTrackType), for callers that do not see the
        track index. */
    juce::String storedTrackType (const te::AudioTrack&) const;

    bool isBusTrack (const te::AudioTrack&) const override;
    bool isSoloSafe (const te::AudioTrack&) const;

    juce::var trackToVar (te::AudioTrack&) override;
    juce::var masterTrackToVar() override;
    juce::var getTracksVar();

    juce::var createTrack (const juce::String& type, const juce::String& name, int index, const juce::String& id,
                           const juce::String& colour, const juce::String& timeBase, int channelCount);
    bool deleteTrack (const juce::String& id);
    juce::var setTrackName (const juce::String& id, const juce::String& name);
    juce::var setTrackMute (const juce::String& id, bool muted) override;
    juce::var setTrackSolo (const juce::String& id, bool soloed);
    juce::var setTrackSoloSafe (const juce::String& id, bool soloSafe);
    juce::var setTrackPanLink (const juce::String& id, const juce::var& link, const juce::var& inverse);
    juce::var setTrackArm (const juce::String& id, bool armed);
    juce::var setTrackGain (const juce::String& id, double gainDb) override;
    juce::var setTrackAutomationMode (const juce::String& id, const juce::String& mode);
    juce::var setTrackAutomationTrim (const juce::String& id, bool trim);
    juce::var setTrackPan (const juce::String& id, double pan, int channelIndex) override;
    juce::var setTrackInputMonitor (const juce::String& id, bool enabled);

    juce::String getMasterAutomationMode() const override;

    //==============================================================================
    // Input arming queries
    bool isTrackArmed (const std::string& key) const override;
    bool isInputMonitoring (const std::string& key) const override;
    bool canTakeAudioInput (const te::AudioTrack&) const override;
    bool usesDeviceAudioInput (const te::AudioTrack&) const;
    bool needsAudioInput (bool countMonitoring) const;
    bool needsAudioInputForRecording() const      { return needsAudioInput (false); }
    bool isAudioInputMissing() const;
    juce::String getRecordEnableRefusal (const te::AudioTrack&) const;
    void disarmTracksWithoutAudioInput (bool startingToRecord);

    /** Makes the engine's input assignments agree with the tracks' arming, monitoring
        and routings (EngineManagerInputs.cpp). A track asking for an audio input that is
        not open records from the open one instead; problems become notices, and while
        a take starts (startingToRecord) the first one lands in recordInputProblem. */
    void syncInputs (bool startingToRecord) override;

    //==============================================================================
    // Track inputs (EngineManagerInputs.cpp)
    /** The engine's default wave input when it is there and enabled, else the first
        enabled device-channel wave input; empty for none. */
    juce::String defaultAudioInputName() const;
    /** The engine's default MIDI input when it is an enabled hardware source, else the
        first enabled hardware source; empty for none. */
    juce::String defaultMidiInputName() const;

    /** Points the track at the named input (a device-channel wave input, or a hardware
        MIDI source) and answers the instance now feeding it; null when it cannot. */
    te::InputDeviceInstance* assignAudioInput (te::AudioTrack&, const juce::String& inputName);
    te::InputDeviceInstance* assignMidiInput (te::AudioTrack&, const juce::String& inputName);

    /** Tells the page about a track's input problem once, until it goes away or changes. */
    void raiseTrackInputNotice (te::AudioTrack&, const std::string& key, const juce::String& code, const juce::String& message);

    /** The session's one report of substituted inputs: reset when a session opens, run
        once when the page is ready or a hydration ends. */
    void resetTrackInputReport();
    void reportTrackInputChanges();

    /** The first input problem of the last run that started a take; empty for none. */
    juce::String recordInputProblem;
    /** Runs that got past the hold for a render or a device change. */
    int getInputSyncCount() const noexcept        { return inputSyncCount; }
    /** Set while play() starts the transport. */
    bool playStarting = false;
    /** Set around the reattachment's run, so assignments are made afresh. */
    bool reattachingInputs = false;

    //==============================================================================
    // The Edit's inputs (EngineManagerInputs.cpp)
    /** Every audio track and the master get a level meter when they have none. */
    void ensureLevelMeters();
    /** Take names and folder on every wave input; enables those the device opens. */
    void configureRecordingFolder();
    /** Enables the hardware MIDI sources and gives every MIDI input the record flags. */
    void prepareInputDevices();
    /** The engine's record flags of one MIDI input from the active MIDI record settings. */
    void applyMidiRecordFlags (te::InputDevice&);
    /** Deletes the first virtual input "Ostrevane Virtual Keyboard". */
    void removeVirtualKeyboardDevice();

    /** The file of the current session's Edit; empty for none. Takes go beside it. */
    void setEditFile (const juce::File& f)        { editFile = f; }
    const juce::File& getEditFile() const noexcept { return editFile; }

    /** Stored routings by item-id key (the routing commands write them). */
    void setStoredInputRouting (const std::string& key, const juce::var& routing);
    void setStoredOutputRouting (const std::string& key, const juce::var& routing);

    /** The stored automation lanes (by track key or "master") and what the last
        application of one did: the lane store itself, for callers beside the bridge. */
    AutomationLaneStore& getLaneStore() noexcept  { return laneStore; }

    //==============================================================================
    // Automation lanes: the page's lanes, stored under their track's key ("master" for
    // the master) and written into the curves of the parameters they target. Whenever a
    // change stops a lane driving a control, the control keeps the value the lane gave
    // it (a handback) instead of jumping back to its own old setting. The lanes live in
    // an AutomationLaneStore (see there); these forward to it.
    using DrivenAutomationControl = automation::DrivenAutomationControl;
    using AutomationSnapshot = automation::AutomationSnapshot;

    juce::var getAutomationLanes (const juce::String& trackId)     { return laneStore.getAutomationLanes (trackId); }
    juce::var setAutomationLane (const juce::var& lane)             { return laneStore.setAutomationLane (lane); }
    juce::var setAutomationLaneDuringWrite (const juce::var& lane, std::optional<double> previewValue)
                                                                    { return laneStore.setAutomationLaneDuringWrite (lane, previewValue); }
    juce::var writeAutomationLane (const juce::var& lane, bool duringWrite) { return laneStore.writeAutomationLane (lane, duringWrite); }

    bool deleteAutomationLane (const juce::String& laneId)          { return laneStore.deleteAutomationLane (laneId); }
    juce::var setAutomationBypass (const juce::String& laneId, bool bypassed) { return laneStore.setAutomationBypass (laneId, bypassed); }
    void setAutomationSuspended (bool suspended);

    te::AutomatableParameter::Ptr resolveAutomationParameter (const juce::var& lane) { return laneStore.resolveAutomationParameter (lane); }
    te::AuxSendPlugin* findSendById (const juce::String& sendId) const  { return laneStore.findSendById (sendId); }
    void applyAutomationLane (const juce::var& lane)                { laneStore.applyAutomationLane (lane); }
    void clearAutomationParameterCurve (const juce::var& lane)      { laneStore.clearAutomationParameterCurve (lane); }
    void applyMuteLaneEffects (const juce::var& lane)               { laneStore.applyMuteLaneEffects (lane); }
    void applyTrackMuteState (te::Track& track)                     { laneStore.applyTrackMuteState (track); }
    void applySendEnabledState (te::AuxSendPlugin& send)            { laneStore.applySendEnabledState (send); }
    bool isTrackMuteAutomated (te::Track& track) const              { return laneStore.isTrackMuteAutomated (track); }
    bool isSendMuteAutomated (const juce::String& sendId) const     { return laneStore.isSendMuteAutomated (sendId); }
    void reapplySendAutomationLanes (const juce::String& sendId)    { laneStore.reapplySendAutomationLanes (sendId); }
    void reapplyInsertAutomationLanes (const juce::String& insertId) { laneStore.reapplyInsertAutomationLanes (insertId); }
    int dropInsertAutomationLanes (const juce::String& insertId)    { return laneStore.dropInsertAutomationLanes (insertId); }

    AutomationSnapshot snapshotDrivenAutomationControls()           { return laneStore.snapshotDrivenAutomationControls(); }
    void commitAutomationHandbacks (const AutomationSnapshot& before) { laneStore.commitAutomationHandbacks (before); }

    /** The master's automation mode, the suspension and the wrapper handbacks to
        plug-in parameters run through (AutomationState). */
    AutomationState& getAutomationState() noexcept            { return *automationState; }

    /** Marks the manager's own per-track state as changed for the track list (every
        entry; noteEntryChanged marks one). */
    void noteStateChanged() noexcept override;

    //==============================================================================
    // Routing, feedback checks, buses and track order

    // The stored routings and their rules live in a RoutingTable (see there); these
    // forward to it.

    /** Stores a track's output routing and points its engine output there; refuses
        (changing nothing) a route that would feed back. A void routing resets it. */
    juce::var setTrackOutputRouting (const juce::String& id, const juce::var& routing) { return routes.setOutputRouting (id, routing); }

    /** Stores a track's input routing; a track or bus source becomes the source's
        output. Refuses (changing nothing) a source the track already feeds. */
    juce::var setTrackInputRouting (const juce::String& id, const juce::var& routing)  { return routes.setInputRouting (id, routing); }

    /** The stored routings and their rules. A session restore calls its setters with
        RoutingTable::Answer::none (nobody waits for the track object); while a batch is
        open (beginBatch) its setters only note the work, done once at the outermost end. */
    RoutingTable& getRoutingTable() noexcept      { return routes; }

    /** Routing changes made in this scope are applied together when it ends, and the
        Edit works out who is audible once, after them, not once per change. */
    struct ScopedRoutingBatch
    {
        explicit ScopedRoutingBatch (EngineManager& m) : manager (m)
        {
            if (auto* e = manager.getEdit())
                audibleFlags.emplace (*e);

            manager.getRoutingTable().beginBatch();
        }

        ~ScopedRoutingBatch()                                           { manager.getRoutingTable().endBatch(); }

        EngineManager& manager;
        std::optional<te::Edit::MuteSoloUpdateHold> audibleFlags;   // released after the batch is applied
        JUCE_DECLARE_NON_COPYABLE (ScopedRoutingBatch)
    };

    /** Makes every audio track's engine output agree with the stored routings, then
        refreshes the input gating (asking for a new graph when it changed). */
    void applyOutputRoutings()                    { routes.applyOutputRoutings(); }
    bool applyTrackInputGating()                  { return routes.applyTrackInputGating(); }
    bool connectOutputToTrack (te::AudioTrack& track, te::AudioTrack& target) { return routes.connectOutputToTrack (track, target); }
    void disconnectOutput (te::AudioTrack& track) { routes.disconnectOutput (track); }

    /** Whether audio of `from` reaches `to` through outputs, input routings, sends and
        (when asked) key inputs. A track reaches itself. */
    bool routeReaches (te::AudioTrack& from, te::AudioTrack& to, bool includeKeyInputs) { return routes.routeReaches (from, to, includeKeyInputs); }
    juce::String describeRoute (te::AudioTrack& from, te::AudioTrack& to)               { return routes.describeRoute (from, to); }
    std::optional<juce::String> checkSendFeedback (te::AudioTrack& source, te::AudioTrack& destination)
                                                  { return routes.checkSendFeedback (source, destination); }
    std::optional<juce::String> checkRecordInputs() { return routes.checkRecordInputs(); }
    juce::Array<te::AudioTrack*> getInputConsumers (const te::AudioTrack& track) { return routes.getInputConsumers (track); }

    juce::var createBus (const juce::String& name, const juce::String& id, int channelCount);
    bool isBusTrack (const juce::String& appTrackId);
    juce::var getBusesVar();
    juce::var reorderTrack (const juce::String& id, int newIndex);
    void reorderTracks (const juce::StringArray& ids);

    //==============================================================================
    // Pan depth and holds
    bool setPanDepth (double depthDb);
    double getPanDepth() const noexcept override  { return panDepthDb; }
    void applyPanDepth (te::AudioTrack&);

    // Bulk edits: while the page applies many changes in a row, the engine holds back
    // the playback graph rebuilds it would otherwise redo after each one.
    void beginBulkEdit (juce::int64 nowMs);
    void endBulkEdit();

    /** The bulk-edit hold itself: whether it is held, its activity and start times, the
        rebuilds it held back. */
    BulkEditHold& getBulkEdit() noexcept                      { return bulkEdit; }
    const BulkEditHold& getBulkEdit() const noexcept          { return bulkEdit; }

    /** Ends a hold that a page left open (for example across a reload). */
    void releaseBulkEditHold (const juce::String& reason);

    //==============================================================================
    // Transport
    juce::var getTransportState();
    static juce::var getTransportPushState (const juce::var& fullState, bool includePosition);

    bool ensurePlaybackContext();
    bool play();
    void pause();
    void stop();
    void seek (double ticks);
    void setTempo (double bpm);
    void setTimeSignature (int numerator, int denominator);
    void setLoopRange (double startTicks, double endTicks);
    void setSelectionRange (double startTicks, double endTicks);
    void setLoopEnabled (bool);
    void clearLoop();
    void setMetronomeEnabled (bool);
    void setCountInEnabled (bool);
    void silenceMidiTracks();
    void retimeTempoDependentLanes();

    /** A device runs at another rate than the session's (SessionAudio holds the mismatch). */
    bool isSampleRateMismatched() const noexcept;
    juce::String describeSampleRateMismatch() const;
    juce::var sampleRateMismatchToVar() const;
    bool isEngineBusy() const;

    /** Set where a hold (getHolds()) kept the playback context from being allocated. */
    bool contextAllocationPending = false;
    std::optional<double> rememberedTransportPosition;

    //==============================================================================
    // MIDI record settings: the current ones live with live MIDI
    // (LiveMidi::getRecordSettings: "recording.setMidiRecordSettings", the transport
    // state's "midiRecord"); the copy a take started with is kept here. Once a take has
    // copied them, the copy is in force, so a change reaches the next take, not this one.
    std::optional<MidiRecordSettings> takeMidiRecordSettings;
    const MidiRecordSettings& getEffectiveMidiRecordSettings() const noexcept;

    /** Parses params over the current settings, hands the settings in force to the MIDI
        inputs and answers {"success": true}; nothing is refused. */
    juce::var setMidiRecordSettings (const juce::var& params);

    /** Every MIDI input's record flags from the settings in force. */
    void applyMidiRecordSettingsToInputs();

    //==============================================================================
    // Input health (InputHealthWatch): the silent, missing and stalled input checks.
    InputHealthWatch& getInputHealthWatch() noexcept          { return *inputWatch; }
    bool isDeviceActionPending() const;

    /** The open device stopped delivering audio (or closed by itself): a running
        recording is stopped (onInputStallStop), the input health decides, and the device
        is reopened when it allows. A device that cannot come back is closed and the page
        told once. */
    void onInputDeviceStalled();

    //=======================================================================
    //==============================================================================

    //==============================================================================
    // Live MIDI (EngineLiveMidi.cpp): hardware inputs and the on-screen keyboard feed one
    // queue that the recording service drains; the thru track; virtual and preview notes.

    /** Adds the listener to every physical MIDI input that does not have it yet. */
    void attachHardwareMidiListener();

    /** An empty id clears the thru track; another must name a MIDI track (else false and
        nothing changes). The inputs are synchronised afterwards. */
    bool setMidiThruTrack (const juce::String& trackId);
    bool isMidiThruTrack (const te::AudioTrack&) const;

    /** The on-screen keyboard: reaches every armed, monitoring or thru MIDI track as live
        MIDI, and the queue with source 0. */
    void virtualNoteOn (int note, int velocity);
    void virtualNoteOff (int note);
    void virtualAllNotesOff();

    /** One preview note at a time: on the track's instrument, or on the preview synth when
        the MIDI track has none. */
    void previewNoteOn (const juce::String& trackId, int note, int velocity);
    void previewNoteOff (const juce::String& trackId, int note);
    void releasePreviewNote();

    //==============================================================================
    /** The fixed feature switches answered by "getCapabilities". */
    static juce::var getCapabilities();

    //==============================================================================
    // Devices built on worker threads come back here on the message thread
    // (postWorkerDeviceBuilt), to the handler the device code installs on the session's
    // audio (SessionAudio::setWorkerDeviceResultHandler); without one, the device is
    // deleted unused.
    void onWorkerDeviceCreated (WorkerDeviceResult);

    /** For posting to the manager from other threads; take it on the message thread. */
    juce::WeakReference<EngineManager> getWeakReference()    { return this; }

    /** A change broadcast by the device manager: the engine is reattached 100 ms later,
        once the change has settled. */
    void changeListenerCallback (juce::ChangeBroadcaster*) override;

    /** The reattach timer (100 ms after a change, then every 25 ms until the engine lists
        a MIDI input, as SessionAudio::countMidiInputs counts them). Public so that tests
        can step it. */
    void timerCallback() override;
    bool isReattachTimerRunning() const noexcept              { return isTimerRunning(); }
    int getReattachTimerIntervalMs() const noexcept           { return getTimerInterval(); }

    //==============================================================================
    // Session audio (SessionAudio, which these hand on to): device actions run one at a time;
    // the session's devices open through the "session" action and close when the
    // session picker returns.
    void runDeviceAction (DeviceAction);
    void queueDeviceAction (const juce::String& kind, const juce::String& inputName, std::function<juce::var()> apply, DeviceAction::Completion);
    int beginDeviceLease (std::function<bool()> holderAlive);
    void endDeviceLease (int token);
    int currentLeaseToken();
    void cancelSessionScopedActions (const juce::String& reason);

    /** {"ready", "audioReady", "midiScanComplete", "preparing"}. */
    juce::var getReadiness() const;
    bool audioReady() const;
    bool isOpenDeviceMissing() const;

    void prepareSessionAudioDevicesAsync (const juce::String& input, const juce::String& output, double rate, DeviceAction::Completion);
    juce::var applyDeviceCreationPlan (const juce::String& input, const juce::String& output, double rate);
    bool openSessionDeviceOnWorker();
    void closeSessionAudio();

    /** The standby devices (SessionAudio): an opened one nobody took is closed
        on a worker; one built ahead at launch and still parked is deleted. */
    void closeLeftoverStandbyDevices();
    void releaseLaunchStandbyDevices();

    //==============================================================================
    // Device creation on workers (SessionAudio): a device action on a
    // driver type that is slow to build its devices builds them on a worker, with a
    // deadline, and is applied on the message thread when the worker reports back.
    using DeviceCreationPlan = ostrevane::engine::DeviceCreationPlan;

    /** Shared with every worker and timer of device creation: once the manager lets go
        (cancelDeviceWork), their reports do nothing and what workers build is released. */
    struct SessionPrepareToken
    {
        std::atomic<EngineManager*> manager { nullptr };
        std::atomic<bool> cancelled { false };
    };

    /** The queue's start of an action: true when it stays in flight for a worker or a
        settle wait, or was completed here; false applies it now. */
    bool createSessionDevices (DeviceAction&);
    std::optional<DeviceCreationPlan> planSessionDeviceOpen (const juce::String& input, const juce::String& output);
    void addSessionChannelsToPlan (std::optional<DeviceCreationPlan>&, double rate);
    void settleThenApply (DeviceAction&, const DeviceCreationPlan&);
    void armSessionPrepareDeadline (int tag);
    void failSlowSessionPrepare (int tag);
    void onWorkerDeviceCreated (int tag, PrewarmAudioDeviceType&, double elapsedMs);
    void dropLateCreation();

    /** Makes every wrapped type's default device follow the ASIO rule (asioDefaultDeviceIndex);
        the manager's destructor takes the rule away again. */
    void installAsioDefaultDeviceRule();

    static bool createsDevicesOnWorker (const juce::AudioIODeviceType&);
    static bool canOpenOnWorkerAtEnterDaw (const juce::AudioIODeviceType&);
    static bool holdsEndpointsExclusively (const juce::AudioIODeviceType&);

    /** The dropout monitor's callback: once per session (never while recording), the
        "audio-dropouts" notice suggesting a larger buffer. */
    void suggestLargerBufferAfterDropouts (bool recording);

    /** Teardown (SessionAudio). cancelDeviceWork lets go of device
        work in progress: parked devices, the in-flight and the queued actions (their
        completions are not called). shutdown refuses every later device action and
        closes the Edit and the devices; it runs once and answers true that time. */
    void cancelDeviceWork();
    bool shutdown();

    /** Some device worker thread still runs. */
    bool hasDeviceWorkerRunning() const;

    void setSessionSampleRateAsync (double rate, DeviceAction::Completion);
    juce::var setSessionSampleRate (double rate);
    bool needsReopenAtRate (double rate) const;
    void evaluateSampleRateMismatch (bool force);
    void stopTransportForMismatch();

    /** Closes the device and opens it again with its set-up (at `rate` when above 0);
        answers the error text, empty on success. */
    juce::String recoverAudioDevice (double rate, const juce::String& reason);

    /** Gives the open device, when it tells of changes made behind its back, the two
        reporters that bring them to the handlers below (on the message thread). */
    void wireDeviceChangeReporting();

    /** The device asked for a restart: the session's device is reopened in place. */
    void restartAfterDeviceInvalidation (DeviceInvalidation, const juce::String& detail);

    /** Another program set the device's rate: the transport stops and play and record
        are refused while the rate differs from the session's. */
    void onDeviceRateChangedByAnotherApp (double rate, const juce::String& deviceName);

    /** The engine's MIDI inputs are known, then the inputs and wave devices rebuilt and
        the Edit's playback context brought back after a device change. */
    void runMidiScanNow();
    void reattachAfterDeviceChange();

    /** Puts the transport back at `positionSeconds` once the engine is attached to the
        changed device again. */
    void scheduleDeviceReattach (double positionSeconds);

    /** Re-decides the Edit's low-latency monitoring from "autoLowLatencyMonitoring". */
    void applyAutoLowLatencyMonitoring();

    /** An open that succeeded without its input: which one refused, and why. */
    struct InputUnavailableRecord { juce::String type, input, output, error; };
    std::optional<InputUnavailableRecord> inputUnavailable;

    //==============================================================================
    // Driver type choice (SessionAudio)
    juce::AudioIODeviceType* chooseDriverType();
    juce::String effectiveDriverTypeName();
    juce::AudioIODeviceType* platformDefaultDeviceType();
    std::optional<std::pair<juce::String, juce::String>> firstRunAsioChoice();
    void noteSavedDriverUnavailable (const juce::String& savedName, const juce::String& usedName);
    void persistChosenDriverType (const juce::String& name);
    int savedBufferSize (const juce::String& typeName, const juce::String& deviceName) const;
    void saveBufferSize (const juce::String& typeName, const juce::String& deviceName, int size);

    /** The saved device set-up rewritten for a type's default endpoints, the type kept
        for the next open and persisted; false for a type this machine lacks. */
    bool resetSavedSetupForType (const juce::String& name);
    bool keepDriverTypeForNextOpen (const juce::String& name);

    /** The endpoints last open with each driver type, so switching back finds them. */
    void rememberSetupForType();
    const std::map<juce::String, std::pair<juce::String, juce::String>>& rememberedSetups() const noexcept;

    /** The application settings file (a fresh object each call) and its one writer. */
    std::unique_ptr<juce::PropertiesFile> settingsFile() const;
    void writeSetting (const juce::String& key, const juce::var& value);

private:
    bool dropoutAdviceGiven = false;

    std::unique_ptr<te::Engine> engine;

    std::unique_ptr<te::Edit> edit;
    int editGeneration = 0;

    // Declared after the Edit, so that it goes first.
    BulkEditHold bulkEdit;

    // Per-track state by item-id key
    std::unique_ptr<TrackSwitches> switches;
    RoutingTable routes { *this };
    // Track inputs: substitutes by track key, the last notice code per track key, and
    // the session's one-shot report of replaced inputs.
    std::unordered_map<std::string, juce::String> inputSubstitutes, lastTrackInputNotice;
    int inputSyncCount = 0;
    juce::File editFile;

    juce::AudioFormatManager formatManager;

    std::unique_ptr<InputHealthWatch> inputWatch;

    std::unique_ptr<AutomationState> automationState;
    AutomationLaneStore laneStore { *this };
    bool masterAutomationTrim = false;

    bool isAutomationSuspended() const noexcept override;
    void runParameterChange (std::function<void()> change) override;

    double panDepthDb = -3.0;

    void disarmStoredTrack (const std::string& key) override;

    std::unique_ptr<TransportAppStateFollower> transportFollower;


    void noteEntryChanged (const std::string& key) override;

    JUCE_DECLARE_WEAK_REFERENCEABLE (EngineManager)
    JUCE_DECLARE_NON_COPYABLE (EngineManager)
};

} // namespace ostrevane::engine
