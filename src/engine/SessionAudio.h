#pragma once

#include "engine/EngineManager.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace ostrevane::engine
{

class AudioDropoutPoller;
class DriverChoice;

/** The advice after repeated dropouts at a buffer of `bufferSize` samples (with its
    length in ms when the rate is known). */
juce::String makeDropoutAdviceMessage (int bufferSize, double sampleRate);

/** The session's device, open with `openInput` and `openOutput` on the type `openType`,
    serves an open that asks for `input` and `output`: it has both, or it has the output
    alone because that input refused to open with this type and output (`refusedInput`)
    and the session runs without it. */
bool servesAskedEndpoints (const juce::String& openType, const juce::String& openInput, const juce::String& openOutput,
                           const juce::String& input, const juce::String& output,
                           const std::optional<EngineManager::InputUnavailableRecord>& refusedInput);

//==============================================================================
/** The session's audio devices, the way the engine manager owns them: which driver type
    a session opens on, the device actions that open, change and close its devices (one
    at a time, through a DeviceActionQueue), the devices built or opened ahead on
    workers (standby devices), the recovery that reopens a device in place, and the
    dropout advice.

    It is to the engine manager what an AudioDeviceManager is to a JUCE application:
    the one place that knows whether the session has a device, at which rate, and what
    is being done to it; the driver type is chosen by its DriverChoice. Its members are
    many for the same reason as AudioDeviceManager's: every step of an open, a worker's
    build, a recovery and a teardown reads and changes the one session state kept here. The engine manager hands it out (getSessionAudio()) and keeps
    the operations the rest of the program calls on it as one-line forwards.

    Message thread only, except the worker flags and the prepare token, which device
    workers share.
*/
class SessionAudio
{
public:
    explicit SessionAudio (EngineManager&);
    ~SessionAudio();

    /** The reattachment's waits: after a device change, then while no MIDI input is listed. */
    static constexpr int reattachDelayMs = 100, midiWaitRetryMs = 25;

    //==============================================================================
    // The session's state
    bool isSessionDeviceOpen() const noexcept                 { return sessionDeviceOpen; }
    bool isSessionReady() const noexcept                      { return sessionReady; }
    bool isPickerMode() const noexcept                        { return pickerMode; }
    bool isShuttingDown() const noexcept                      { return shuttingDown; }
    double getSessionSampleRate() const noexcept              { return sessionSampleRate; }

    /** The owner's changes of the state above: the reattachment decides readiness, a
        lost device closes the session's device. */
    void setSessionReady (bool ready) noexcept                { sessionReady = ready; }
    void setSessionDeviceOpen (bool open) noexcept            { sessionDeviceOpen = open; }

    /** Marks the start of the teardown; false when it had started already. */
    bool beginShutdown() noexcept                             { return ! std::exchange (shuttingDown, true); }

    /** The session device is open and the engine has a current device. */
    bool audioReady() const;

    /** {"ready", "audioReady", "midiScanComplete", "preparing"}. */
    juce::var getReadiness() const;

    /** What the page was told: a take counts from the moment the recording service
        started it, not from when the audio thread first records. */
    bool isEditRecording() const;

    /** Whether the recording service has a take running (a MIDI take waiting for its
        first note included); the owner installs the question, without one: no take. */
    void setRecordingServiceQuery (std::function<bool()> query) { recordingServiceQuery = std::move (query); }
    bool isRecordingServiceRecording() const                  { return recordingServiceQuery != nullptr && recordingServiceQuery(); }
    bool isOpenDeviceMissing() const;

    //==============================================================================
    // Device actions: run one at a time; the session's devices open through the
    // "session" action and close when the session picker returns.
    DeviceActionQueue& getDeviceActions() noexcept            { return *deviceActions; }
    bool isDeviceActionPending() const                        { return deviceActions != nullptr && ! deviceActions->isIdle(); }
    void runDeviceAction (DeviceAction);
    void queueDeviceAction (const juce::String& kind, const juce::String& inputName, std::function<juce::var()> apply, DeviceAction::Completion);
    void cancelSessionScopedActions (const juce::String& reason);

    void prepareSessionAudioDevicesAsync (const juce::String& input, const juce::String& output, double rate, DeviceAction::Completion);
    juce::var applyDeviceCreationPlan (const juce::String& input, const juce::String& output, double rate);
    void closeSessionAudio();

    /** The engine's MIDI inputs are known (the first scan runs now when none are), then
        the device lists are applied and the playback context and inputs brought back. */
    void runMidiScanNow();
    void refreshDeviceListsStep();

    /** The MIDI inputs the engine lists, which the reattachment waits for. A test's
        engine double replaces the count (setMidiInputCounter); empty: the engine's own. */
    int countMidiInputs() const;
    void setMidiInputCounter (std::function<int()> counter) { midiInputCounter = std::move (counter); }

    //==============================================================================
    // The session's sample rate: the device is reopened at it when it offers it; a
    // device that runs at another rate holds play and record (the mismatch).
    void setSessionSampleRateAsync (double rate, DeviceAction::Completion);
    juce::var setSessionSampleRate (double rate);
    bool needsReopenAtRate (double rate) const;
    void evaluateSampleRateMismatch (bool force);
    void stopTransportForMismatch();

    /** The mismatch that holds play and record now; none while the rates agree. Set by
        evaluateSampleRateMismatch, cleared with it and when the session closes (the
        setter is for a test that holds them). */
    const std::optional<SampleRateMismatch>& getSampleRateMismatch() const noexcept { return pendingSampleRateMismatch; }
    void setSampleRateMismatch (std::optional<SampleRateMismatch> m) { pendingSampleRateMismatch = std::move (m); }

    //==============================================================================
    // Standby devices: built ahead at launch, or opened on a worker once a session is
    // chosen; an opened one nobody took is closed on a worker, one still parked deleted.
    bool prebuildSessionDeviceAtLaunch();
    bool openSessionDeviceOnWorker();
    void closeLeftoverStandbyDevices();
    void releaseLaunchStandbyDevices();

    //==============================================================================
    // Device creation on workers: a device action on a driver type that is slow to
    // build its devices builds them on a worker, with a deadline, and is applied on the
    // message thread when the worker reports back.
    using SessionPrepareToken = EngineManager::SessionPrepareToken;

    bool createSessionDevices (DeviceAction&);
    std::optional<DeviceCreationPlan> planSessionDeviceOpen (const juce::String& input, const juce::String& output);
    void addSessionChannelsToPlan (std::optional<DeviceCreationPlan>&, double rate);
    void settleThenApply (DeviceAction&, const DeviceCreationPlan&);
    void armSessionPrepareDeadline (int tag);
    void failSlowSessionPrepare (int tag);
    void onWorkerDeviceCreated (int tag, PrewarmAudioDeviceType&, double elapsedMs);
    void dropLateCreation();
    bool holdsLateCreation() const noexcept                   { return lateCreation.has_value(); }

    /** How long a worker may build before its action fails (a test shortens it). */
    void setSessionPrepareDeadlineMs (int ms) noexcept        { sessionPrepareDeadlineMs = ms; }

    /** A device a worker built comes back (EngineManager::onWorkerDeviceCreated) to the
        handler the device code installs; without one, the device is deleted unused. */
    void setWorkerDeviceResultHandler (std::function<void (WorkerDeviceResult)> handler) { workerDeviceResultHandler = std::move (handler); }
    void takeWorkerDeviceResult (WorkerDeviceResult);

    /** Shared with every worker and timer of device creation; cancelDeviceWork lets go. */
    std::shared_ptr<SessionPrepareToken> getPrepareToken();

    /** Runs `work` on the message thread after `ms`, unless cancelDeviceWork comes first. */
    void afterDeviceWorkDelay (int ms, std::function<void()> work);

    //==============================================================================
    /** Which driver type a session opens on, and what is kept per type. */
    DriverChoice& getDriverChoice() noexcept                  { return *driverChoice; }

    /** A buffer size chosen for the type and output open at that moment, for the next open. */
    struct PendingBufferSize { int size = 0; juce::String type, output; };
    std::optional<PendingBufferSize> pendingBufferSizeChoice;

    //==============================================================================
    // Recovery: the device closed and opened again with its set-up.
    juce::String recoverAudioDevice (double rate, const juce::String& reason);
    void recoverAudioDeviceAsync (const juce::String& reason, std::function<void (const juce::String&)> done);

    struct DeviceRecovery;
    juce::String closeForRecovery (DeviceRecovery&);
    juce::String reopenAfterRecovery (DeviceRecovery&);

    void wireDeviceChangeReporting();
    void restartAfterDeviceInvalidation (DeviceInvalidation, const juce::String& detail);
    void onDeviceRateChangedByAnotherApp (double rate, const juce::String& deviceName);

    //==============================================================================
    // Dropouts: once per session (never while recording) the advice of a larger buffer.
    void startDropoutPolling();
    void stopDropoutPolling();
    void suggestLargerBufferAfterDropouts (bool recording);
    AudioDropoutPoller* getDropoutPoller() noexcept           { return dropoutPoller.get(); }

    //==============================================================================
    // Device workers and teardown
    /** A running flag for a new device worker thread: finished ones are forgotten first.
        The thread clears the flag as its last act. */
    std::shared_ptr<std::atomic<bool>> addWorkerRunningFlag();
    bool hasDeviceWorkerRunning() const;

    /** Lets go of device work in progress: parked devices, the in-flight and the queued
        actions (their completions are not called). */
    void cancelDeviceWork();

    /** The session's devices close for the teardown. */
    void closeDevicesForShutdown();

    /** Ends the process when a device worker still runs: it may be blocked inside a
        driver, and destroying what it uses would crash. */
    void exitIfDeviceWorkerRuns();

private:
    EngineManager& manager;

    te::Engine& engine() const noexcept                       { return manager.getEngine(); }
    te::Edit* edit() const noexcept                           { return manager.getEdit(); }

    std::unique_ptr<DeviceActionQueue::Host> deviceQueueHost;
    std::unique_ptr<DeviceActionQueue> deviceActions;
    bool sessionDeviceOpen = false, sessionReady = false, pickerMode = true, shuttingDown = false;
    bool enterDawOpenStarted = false;
    double sessionSampleRate = 0;
    std::optional<EngineManager::InputUnavailableRecord> pendingInputFailure;
    std::optional<SampleRateMismatch> pendingSampleRateMismatch;
    std::function<bool()> recordingServiceQuery;
    std::function<int()> midiInputCounter;
    std::function<void (WorkerDeviceResult)> workerDeviceResultHandler;
    std::vector<std::shared_ptr<std::atomic<bool>>> workerRunningFlags;

    struct LateCreation
    {
        juce::String kind, inputName, outputName, displayName;
        double sampleRate = 0;
        int creationTag = 0;
        PrewarmAudioDeviceType* wrapper = nullptr;
        bool finished = false;
    };
    int creationTagCounter = 0, sessionPrepareDeadlineMs = 60000;
    std::optional<LateCreation> lateCreation;
    std::shared_ptr<SessionPrepareToken> prepareToken;

    // The deadlines and settle waits of device work, dropped with it (cancelDeviceWork).
    std::vector<std::unique_ptr<juce::Timer>> deviceWorkTimers;
    std::unique_ptr<AudioDropoutPoller> dropoutPoller;

    std::unique_ptr<DriverChoice> driverChoice;

    juce::var makeSessionOpenResult (bool success, const juce::String& error);
    static juce::var makeRetryOnPlatformTypeResult (const juce::String& error);
    // The steps of applyDeviceCreationPlan, in the order it takes them.
    struct SessionOpen;
    void resolveSessionEndpoints (SessionOpen&, const juce::String& input, const juce::String& output);
    void chooseSessionBufferSize (SessionOpen&);
    bool reuseOpenSessionDevice (SessionOpen&);
    void openSessionDevices (SessionOpen&);
    void reopenSessionDeviceInPlace (SessionOpen&);
    void initialiseSessionDevice (SessionOpen&);
    juce::String retryAtOwnRate (SessionOpen&);
    void closeInputWithoutChannels (SessionOpen&);
    std::optional<juce::var> openOutputWithoutInput (SessionOpen&);
    juce::String openOutputAlone (const juce::String& output, double rate, int bufferSize, double startMs);
    void settleInputUnavailable (SessionOpen&);
    void bringUpOpenedSession (SessionOpen&);
    void logSessionPrepareSummary (SessionOpen&);
    std::optional<juce::var> fallBackToPlatformType (SessionOpen&);

    JUCE_DECLARE_NON_COPYABLE (SessionAudio)
};

} // namespace ostrevane::engine
