/*
 * Opens, reopens and closes the audio device a session plays on, and tracks whether it is ready
 * and runs at the session's sample rate. Requests become DeviceActions in a queue. The open itself
 * is applyDeviceCreationPlan, which passes one SessionOpen through its steps: resolve names, pick
 * a buffer size, reuse or open the device, try the output alone, then bring up MIDI and the
 * playback context. A step that wants another attempt returns a result with a retry flag, which
 * the request's completion turns into a new request. The steps share sessionDeviceOpen,
 * sessionReady and manager.inputUnavailable, so their order matters.
 */
#include "engine/SessionAudio.h"
#include "engine/EngineManagerDeviceCallbacks.h"
#include "engine/DriverChoice.h"
#include "base/ValueReading.h"

#include "engine/AudioDropoutMonitor.h"
#include "engine/AudioDropoutPoller.h"
#include "engine/DeviceLogLine.h"
#include "engine/DeviceTexts.h"
#include "engine/DriverNames.h"
#include "engine/ScopedDeviceInitErrorCapture.h"
#include "te/devices/StallSafeDevice.h"

namespace ostrevane::engine
{

namespace
{
    double nowMs()  { return juce::Time::getMillisecondCounterHiRes(); }

    // Recognises two general errors by their opening words. An earlier, more telling error is kept
    // in preference to one of these, and openOutputAlone does not try a second rate after one.
    bool isFrameworkOpenError (const juce::String& error)
    {
        return error.startsWith ("Can't open the audio device!") || error.startsWith ("No such device: ");
    }

    // Strictly less than 1 Hz apart counts as equal: 44100 and 44100.5 match, 44100 and 44101 do
    // not.
    bool ratesMatch (double a, double b)  { return std::abs (a - b) < 1.0; }

    bool offersRate (juce::AudioIODevice& device, double rate)
    {
        for (auto r : device.getAvailableSampleRates())
            if (ratesMatch (r, rate))
                return true;

        return false;
    }

    /** The named, timed steps of one apply step, for its summary line. */
    struct StepTimes
    {
        juce::StringArray entries;

        template <typename Fn>
        auto run (const char* name, Fn&& fn)
        {
            const auto start = nowMs();

            // decltype does not call fn, so the step still runs once. The two branches are needed
            // because a void result cannot be held in a variable while the time is noted.
            if constexpr (std::is_void_v<decltype (fn())>)
            {
                fn();
                entries.add (juce::String (name) + " " + formatElapsedMs (nowMs() - start));
            }
            else
            {
                auto result = fn();
                entries.add (juce::String (name) + " " + formatElapsedMs (nowMs() - start));
                return result;
            }
        }
    };

    // Answers the queue's questions from the live state of the session audio and the manager, at
    // the moment the queue asks. It holds plain references, so both must outlive it.
    struct SessionQueueHost final : DeviceActionQueue::Host
    {
        explicit SessionQueueHost (SessionAudio& a, EngineManager& m) : audio (a), manager (m) {}

        int currentEditGeneration() const override   { return manager.getEditGeneration(); }
        bool isEditRecording() const override        { return audio.isEditRecording(); }
        bool isOpenDeviceMissing() const override    { return audio.isOpenDeviceMissing(); }
        bool isPickerMode() const override           { return audio.isPickerMode(); }
        bool isShuttingDown() const override         { return audio.isShuttingDown(); }
        bool takeOver (DeviceAction& action) override { return audio.createSessionDevices (action); }

        SessionAudio& audio;
        EngineManager& manager;
    };
} // namespace

// Members are initialised in the order the class declares them, whatever the order written here.
// The queue is built from *deviceQueueHost, so the host has to be declared before it.
SessionAudio::SessionAudio (EngineManager& owner)
    : manager (owner),
      deviceQueueHost (std::make_unique<SessionQueueHost> (*this, owner)),
      deviceActions (std::make_unique<DeviceActionQueue> (*deviceQueueHost)),
      driverChoice (std::make_unique<DriverChoice> (owner))
{
}

// Defined here because std::unique_ptr needs the complete type to delete what it holds, and the
// types built in the constructor are complete at this point.
SessionAudio::~SessionAudio() = default;

//==============================================================================
void SessionAudio::runDeviceAction (DeviceAction action)
{
    deviceActions->run (std::move (action));
}

// Leaves the action's options, output name and sample rate at their defaults. A caller that needs
// session scope or a recording check fills in a DeviceAction itself, as setSessionSampleRateAsync
// does.
void SessionAudio::queueDeviceAction (const juce::String& kind, const juce::String& inputName, std::function<juce::var()> apply,
                                       DeviceAction::Completion completion)
{
    DeviceAction action;
    action.kind = kind;
    action.inputName = inputName;
    action.apply = std::move (apply);
    action.completions.push_back (std::move (completion));
    runDeviceAction (std::move (action));
}

void SessionAudio::cancelSessionScopedActions (const juce::String& reason)
{
    dropLateCreation();

    // Standby devices are released just for an in-flight action that is session-scoped and has a
    // wrapper, by that action's creation tag. Its wrapper and tag are read before the queue is
    // told to cancel.
    if (auto* inFlight = deviceActions->getInFlight(); inFlight != nullptr && inFlight->options.sessionScoped && inFlight->wrapper != nullptr)
        inFlight->wrapper->releaseStandbyDevices (inFlight->creationTag);

    deviceActions->cancelSessionScoped (reason);
}

bool SessionAudio::isEditRecording() const
{
    // What the page was told: a take counts from the moment the recording service
    // started it (a MIDI take waiting for its first note included), not from when the
    // audio thread first records.
    return edit() != nullptr
        && (edit()->getTransport().isRecording() || isRecordingServiceRecording());
}

// No open device counts as missing. Otherwise the names in the current set-up are looked up in the
// driver type's list, which dates from its last scan, as nothing is scanned here. An empty name is
// not looked up, so an output-only set-up is judged by its output alone. Without a type to ask,
// the answer is false.
bool SessionAudio::isOpenDeviceMissing() const
{
    auto& devices = engine().getDeviceManager().deviceManager;

    if (devices.getCurrentAudioDevice() == nullptr)
        return true;

    auto* type = devices.getCurrentDeviceTypeObject();

    if (type == nullptr)
        return false;

    const auto setup = devices.getAudioDeviceSetup();

    if (setup.inputDeviceName.isNotEmpty() && ! type->getDeviceNames (true).contains (setup.inputDeviceName))
        return true;

    return setup.outputDeviceName.isNotEmpty() && ! type->getDeviceNames (false).contains (setup.outputDeviceName);
}

//==============================================================================
bool SessionAudio::audioReady() const
{
    // Both halves are needed: the flag says that the session's open succeeded, and the device
    // check notices when that device has gone since.
    return sessionDeviceOpen && engine().getDeviceManager().getCurrentAudioDevice() != nullptr;
}

juce::var SessionAudio::getReadiness() const
{
    auto* o = new juce::DynamicObject();
    // Stricter than audioReady, because sessionReady also needs a MIDI input to have been listed
    // at the end of the open. With a device open and no MIDI input, audioReady is true and ready
    // is false.
    o->setProperty ("ready", sessionReady && audioReady());
    o->setProperty ("audioReady", audioReady());
    o->setProperty ("midiScanComplete", engine().getDeviceManager().getNumMidiInDevices() > 0);
    o->setProperty ("preparing", deviceActions->isActionInFlight());
    return juce::var (o);
}

//==============================================================================
void SessionAudio::prepareSessionAudioDevicesAsync (const juce::String& input, const juce::String& output, double rate,
                                                     DeviceAction::Completion completion)
{
    DeviceAction action;
    action.kind = "session";
    action.inputName = input;
    action.outputName = output;
    // A negative rate becomes 0, which the steps below read as "no session rate": they then leave
    // the rate of the set-up alone and no mismatch is reported.
    action.sampleRate = std::max (0.0, rate);
    action.options.sessionScoped = true;
    // Both callbacks hold copies of the arguments, since they may run after this method has
    // returned. The plan is worked out when the builder is called, not when the request is queued.
    action.planBuilder = [this, input, output, rate]
    {
        auto plan = planSessionDeviceOpen (input, output);
        addSessionChannelsToPlan (plan, std::max (0.0, rate));
        return plan;
    };
    action.apply = [this, input, output, rate] { return applyDeviceCreationPlan (input, output, std::max (0.0, rate)); };

    // Retries go back through the queue, so they wait for whatever else is queued.
    action.completions.push_back ([this, output, rate, done = std::move (completion)] (const juce::var& result)
    {
        // The caller's completion travels on with the retry instead of being called here, so the
        // caller hears one answer, that of the last attempt. openOutputWithoutInput asks for this
        // retry just when the open had an input name, so an attempt without one does not ask
        // again.
        if (json::isObject (result) && (bool) result.getProperty ("retryWithoutInput", false))
        {
            prepareSessionAudioDevicesAsync (noInputDeviceName, output, rate, done);
            return;
        }

        if (json::isObject (result) && (bool) result.getProperty ("retryOnPlatformType", false))
        {
            deviceLogLine ("[session-audio] Opening the platform's audio driver through the device queue");
            prepareSessionAudioDevicesAsync ({}, output, rate, done);
            return;
        }

        if (done != nullptr)
            done (result);
    });

    runDeviceAction (std::move (action));
}

namespace
{
    // Once a run is enough: the user cannot change what this machine has.
    bool silentSessionNoted = false;

    /** A session that opened on the silent Headless device because the machine's own
        drivers had no device at all: the page is told once a run. A headless-only run,
        with no driver of the machine's, chose the silent device on purpose. */
    void noteSilentSessionOnce (EngineManager& manager, const juce::String& openedType)
    {
        // Without a notice callback the flag stays down, so a later session in the same run can
        // still tell the page.
        if (openedType != te::HeadlessAudioIODeviceType::typeName || silentSessionNoted || manager.onNotice == nullptr)
            return;

        juce::String platform;

        for (auto* type : manager.getEngine().getDeviceManager().deviceManager.getAvailableDeviceTypes())
            if (type->getTypeName() != te::HeadlessAudioIODeviceType::typeName)
            {
                platform = type->getTypeName();
                break;
            }

        // No type besides the silent one is listed, so there is no driver to name. The flag is
        // left down here too.
        if (platform.isEmpty())
            return;

        silentSessionNoted = true;
        deviceLogLine ("[session-audio] No audio device of '" + platform + "' is available; the session plays on the silent '"
                       + openedType + "' device");
        manager.onNotice ("audio-driver-unavailable", "Audio driver not available", describeDriverUnavailable (platform, openedType));
    }
} // namespace

// Reports what is really open rather than what was asked: the names come from the device manager's
// set-up and the rate from the device, or 0.0 without one. A caller that asked for input A and
// output B may read an empty input and B.
juce::var SessionAudio::makeSessionOpenResult (bool success, const juce::String& error)
{
    auto& devices = engine().getDeviceManager().deviceManager;
    const auto setup = devices.getAudioDeviceSetup();
    auto* device = devices.getCurrentAudioDevice();

    auto* o = new juce::DynamicObject();
    o->setProperty ("success", success);
    o->setProperty ("inputDeviceId", setup.inputDeviceName);
    o->setProperty ("outputDeviceId", setup.outputDeviceName);
    o->setProperty ("sampleRate", device != nullptr ? device->getCurrentSampleRate() : 0.0);
    o->setProperty ("sampleRateMismatch", manager.sampleRateMismatchToVar());
    o->setProperty ("error", error);

    // The refused input is mentioned just when the output did open without one. The check on the
    // set-up keeps a record from being reported while an input is in use.
    if (success && manager.inputUnavailable && device != nullptr && setup.inputDeviceName.isEmpty())
    {
        auto* unavailable = new juce::DynamicObject();
        unavailable->setProperty ("deviceName", manager.inputUnavailable->input);
        unavailable->setProperty ("error", manager.inputUnavailable->error);
        unavailable->setProperty ("title", "Audio input unavailable");
        unavailable->setProperty ("message", describeInputOpenFailure (manager.inputUnavailable->input));
        o->setProperty ("inputUnavailable", juce::var (unavailable));
    }

    return juce::var (o);
}

//==============================================================================
bool servesAskedEndpoints (const juce::String& openType, const juce::String& openInput, const juce::String& openOutput,
                           const juce::String& input, const juce::String& output,
                           const std::optional<EngineManager::InputUnavailableRecord>& refusedInput)
{
    if (openOutput != output)
        return false;

    // An output that was opened alone also serves a request for the input already refused beside
    // it, so asking again does not try that input again. With only output B open, a request for A
    // and B is served if the record holds A and B for the open type; a request for C and B is not.
    return openInput == input
        || (openInput.isEmpty() && refusedInput && refusedInput->type == openType && refusedInput->input == input
            && refusedInput->output == output);
}

/** One open of the session's devices, as its steps share it: the driver type and the
    endpoints resolved on it, the buffer size, the error so far, and the timed steps of
    its summary line. */
struct SessionAudio::SessionOpen
{
    explicit SessionOpen (juce::AudioIODeviceType& t) : type (t), typeName (t.getTypeName()) {}

    juce::AudioIODeviceType& type;
    const juce::String typeName;
    juce::StringArray inputNames, outputNames;
    juce::String input, output, error;
    // 0 means that no size is asked for, and the openers then leave the buffer size of the set-up
    // as it is.
    int bufferSize = 0;
    bool stuckOnWorker = false;
    // startMs is taken before the scan and serves the summary line; openStartMs is set in
    // openSessionDevices, so elapsed() has a meaning only from there on.
    double startMs = 0, openStartMs = 0;
    StepTimes steps;

    /** Since the devices began to open (after the scan and the check of what is open). */
    juce::String elapsed() const    { return formatElapsedMs (nowMs() - openStartMs); }

    // Two conditions: the type is the pre-building wrapper, and the manager has its devices
    // created on a worker. Where both hold, a device that stuck on the worker is not opened here,
    // and the output-only attempt goes back through the queue.
    bool createsOnWorker() const    { return dynamic_cast<PrewarmAudioDeviceType*> (&type) != nullptr && EngineManager::createsDevicesOnWorker (type); }
};

namespace
{
    // An open can fail with no error text, leaving simply no device, and the log lines and records
    // still need words for it.
    juce::String orNoText (const juce::String& error)  { return error.isNotEmpty() ? error : juce::String ("no error text"); }
}

// Second attempt at the same endpoints, for a device that may have refused just the sample rate.
// The returned text is empty on success, and the callers still check that a device is open.
juce::String SessionAudio::retryAtOwnRate (SessionOpen& open)
{
    const auto error = open.steps.run ("retry-own-rate", [&]
    {
        auto& devices = engine().getDeviceManager().deviceManager;
        auto setup = devices.getAudioDeviceSetup();
        setup.inputDeviceName = open.input;
        setup.outputDeviceName = open.output;
        // For JUCE a rate of 0 means that any rate will do, so the device manager picks one the
        // device supports.
        setup.sampleRate = 0;

        // After an output-only set-up the input channel mask is empty. Without this the named
        // input would open with no channels, which closeInputWithoutChannels treats as a failed
        // open.
        if (open.input.isNotEmpty() && setup.inputChannels.isZero())
            setup.useDefaultInputChannels = true;

        // With false, JUCE does not record the set-up as the user's explicit choice of device.
        return devices.setAudioDeviceSetup (setup, false);
    });

    if (error.isNotEmpty())
        deviceLogLine ("[session-audio] Opening '" + open.input + "' / '" + open.output + "' at the device's own rate failed after "
                       + open.elapsed() + ": " + error);

    return error;
}

// A rate or buffer size of 0 leaves that field of the current set-up untouched. An empty return is
// not proof of success: the caller must also check that a device is open.
juce::String SessionAudio::openOutputAlone (const juce::String& output, double rate, int bufferSize, double startMs)
{
    auto& devices = engine().getDeviceManager().deviceManager;
    auto setup = devices.getAudioDeviceSetup();
    setup.inputDeviceName = {};
    setup.outputDeviceName = output;

    if (rate > 0)
        setup.sampleRate = rate;

    if (bufferSize >= 1)
        setup.bufferSize = bufferSize;

    auto error = devices.setAudioDeviceSetup (setup, false);

    // A second try at any rate makes sense only if a rate was asked for. An empty error with no
    // device counts as a failure as well. The general framework errors are excluded and returned
    // as they are.
    if ((error.isNotEmpty() || devices.getCurrentAudioDevice() == nullptr) && rate > 0 && ! isFrameworkOpenError (error))
    {
        deviceLogLine ("[session-audio] Opening '" + output + "' alone at " + describeSampleRate (rate) + " failed after "
                       + formatElapsedMs (nowMs() - startMs) + ": " + orNoText (error));
        setup.sampleRate = 0;
        error = devices.setAudioDeviceSetup (setup, false);
    }

    return error;
}

//==============================================================================
juce::var SessionAudio::applyDeviceCreationPlan (const juce::String& input, const juce::String& output, double rate)
{
    // Readiness is dropped first, so each return below that does not raise it again leaves the
    // session not ready.
    sessionReady = false;
    pickerMode = false;
    sessionSampleRate = std::max (0.0, rate);

    auto* type = driverChoice->chooseDriverType();

    // With no driver type to open, the answer is an object without properties, so it carries
    // neither a success value nor a retry flag.
    if (type == nullptr)
        return juce::var (new juce::DynamicObject());

    SessionOpen open (*type);
    driverChoice->noteRequestMet (open.typeName);
    open.startMs = nowMs();

    // The names must be settled before the buffer size, which is looked up by driver type and
    // resolved output.
    resolveSessionEndpoints (open, input, output);
    chooseSessionBufferSize (open);

    if (reuseOpenSessionDevice (open))
        return makeSessionOpenResult (true, {});

    openSessionDevices (open);
    // Runs before the output-only fallback, so that a device without input channels is handled
    // there like any other failed open.
    closeInputWithoutChannels (open);

    // A value here ends this attempt, and its retry flag makes the request's completion queue the
    // next one. No value means carry on, whether or not a device is open.
    if (auto retry = openOutputWithoutInput (open))
        return *retry;

    // Comes before bringUpOpenedSession, which writes a general error if none is set: the input
    // failure remembered from the previous attempt says more and has to be in place first.
    settleInputUnavailable (open);
    bringUpOpenedSession (open);
    logSessionPrepareSummary (open);

    // Whatever was built or opened ahead for this open and not taken goes now.
    releaseLaunchStandbyDevices();

    if (auto retry = fallBackToPlatformType (open))
        return *retry;

    return makeSessionOpenResult (sessionDeviceOpen, open.error);
}

void SessionAudio::resolveSessionEndpoints (SessionOpen& open, const juce::String& inputArg, const juce::String& outputArg)
{
    auto& type = open.type;
    // JUCE lists the device names found by the last scan, so scanning has to come before the two
    // lists are read.
    open.steps.run ("scan", [&type] { type.scanForDevices(); });

    open.inputNames = type.getDeviceNames (true);
    open.outputNames = type.getDeviceNames (false);
    open.input = resolveDeviceName (type, open.inputNames, inputArg, true);
    open.output = resolveDeviceName (type, open.outputNames, outputArg, false);

    // While the first-run ASIO driver is in use, the asked output may be a name that this driver
    // does not have. If the driver lists the chosen device, that one name is used for both
    // directions. An output that the driver does list is kept as resolved.
    if (driverChoice->isFirstRunAsioInUse() && ! open.outputNames.contains (outputArg))
        if (auto choice = driverChoice->firstRunAsioChoice(); choice && open.outputNames.contains (choice->second))
            open.input = open.output = choice->second;

    // A refusal holds for one combination of type, input and output. If any of the three differs,
    // the record is dropped and the input gets a fresh try.
    if (manager.inputUnavailable && (manager.inputUnavailable->type != open.typeName || manager.inputUnavailable->input != open.input
                                     || manager.inputUnavailable->output != open.output))
        manager.inputUnavailable.reset();
}

void SessionAudio::chooseSessionBufferSize (SessionOpen& open)
{
    // Taking the choice also clears it, so it counts for this open alone, even when it turns out
    // not to fit.
    const auto pending = std::exchange (pendingBufferSizeChoice, {});

    // The chosen size is used only for the driver type and output it was chosen for. A choice of
    // 256 made for output A is not applied when B opens; B gets its saved size, and the line below
    // is logged if that is 0.
    if (pending && pending->size >= 1 && pending->type == open.typeName && pending->output == open.output)
        open.bufferSize = pending->size;
    else
        open.bufferSize = driverChoice->savedBufferSize (open.typeName, open.output);

    if (pending && pending->size > 0 && open.bufferSize == 0)
        deviceLogLine ("[session-audio] The buffer size chosen for '" + pending->output + "' (" + pending->type
                       + ") is dropped: this session opens '" + open.output + "' (" + open.typeName + ")");
}

bool SessionAudio::reuseOpenSessionDevice (SessionOpen& open)
{
    auto& devices = engine().getDeviceManager().deviceManager;
    auto* device = devices.getCurrentAudioDevice();

    // The flag is checked as well as the device, because a device can be open without the session
    // having opened it successfully.
    if (! sessionDeviceOpen || device == nullptr)
        return false;

    const auto setup = devices.getAudioDeviceSetup();
    // Without a session rate, whatever rate the device runs at is accepted.
    const auto rateOk = sessionSampleRate <= 0 || ratesMatch (device->getCurrentSampleRate(), sessionSampleRate);

    // A wrong rate forces a reopen only if the device offers the right one. At 48000 with a
    // session at 44100, a device that lists 44100 is reopened; one that lists just 48000 and 96000
    // is kept, and the mismatch is noted below.
    if (! servesAskedEndpoints (devices.getCurrentAudioDeviceType(), setup.inputDeviceName, setup.outputDeviceName, open.input, open.output,
                                manager.inputUnavailable)
        || ! (rateOk || ! offersRate (*device, sessionSampleRate)))
        return false;

    // Already open as asked: nothing to change.
    runMidiScanNow();
    refreshDeviceListsStep();
    evaluateSampleRateMismatch (true);
    // Set again here because applyDeviceCreationPlan cleared it, and after the scan, whose result
    // it depends on.
    sessionReady = engine().getDeviceManager().getNumMidiInDevices() > 0;
    return true;
}

void SessionAudio::openSessionDevices (SessionOpen& open)
{
    // The playback context uses the open device, so it goes before the device changes. After a
    // successful open, refreshDeviceListsStep brings it back or marks it as pending.
    if (edit() != nullptr)
        edit()->getTransport().freePlaybackContext();

    open.openStartMs = nowMs();

    // The worker's open of this device waited for a first block in vain, its thread stuck
    // in the driver: opening it again here would hold the message thread as long.
    const auto endpoint = open.output.isNotEmpty() ? open.output : open.input;
    open.stuckOnWorker = open.createsOnWorker() && te::StallSafeDevice::takeStartFailure (endpoint);

    if (open.stuckOnWorker)
    {
        open.error = "The audio device \"" + endpoint + "\" stopped responding.";
        deviceLogLine ("[session-audio] '" + endpoint + "' did not start on the worker; not opened again on the message thread");
    }
    else if (sessionDeviceOpen)
    {
        // While the session has a device, only its set-up is changed. Without one, the open goes
        // through the engine's own initialise.
        reopenSessionDeviceInPlace (open);
    }
    else
    {
        initialiseSessionDevice (open);
    }
}

void SessionAudio::reopenSessionDeviceInPlace (SessionOpen& open)
{
    auto& devices = engine().getDeviceManager().deviceManager;
    // Starts from the current set-up, so a rate or buffer size that is not asked for stays as it
    // was.
    auto setup = devices.getAudioDeviceSetup();
    setup.inputDeviceName = open.input;
    setup.outputDeviceName = open.output;

    if (open.input.isNotEmpty() && setup.inputChannels.isZero())
        setup.useDefaultInputChannels = true;

    if (sessionSampleRate > 0)
        setup.sampleRate = sessionSampleRate;

    if (open.bufferSize >= 1)
        setup.bufferSize = open.bufferSize;

    open.error = open.steps.run ("set-device-setup", [&] { return devices.setAudioDeviceSetup (setup, false); });

    if ((open.error.isNotEmpty() || devices.getCurrentAudioDevice() == nullptr) && sessionSampleRate > 0)
    {
        deviceLogLine ("[session-audio] Opening '" + open.input + "' / '" + open.output + "' at " + describeSampleRate (sessionSampleRate)
                       + " failed after " + open.elapsed() + ": " + orNoText (open.error));
        open.error = retryAtOwnRate (open);
    }

    // Needs both signs, since a device can be open after an error and an empty error can come with
    // no device. Either case leaves the session closed, and the output-only fallback may follow.
    sessionDeviceOpen = open.error.isEmpty() && devices.getCurrentAudioDevice() != nullptr;
}

void SessionAudio::initialiseSessionDevice (SessionOpen& open)
{
    auto& devices = engine().getDeviceManager().deviceManager;
    auto& store = engine().getPropertyStorage();
    // Kept as it was, null included, so that the stored property can be put back exactly after the
    // engine has read the request.
    const auto kept = store.getXmlProperty (te::SettingID::deviceSetup);

    // The engine's initialise opens what the saved set-up names: this open's request
    // stands in for it meanwhile, and what was saved comes back after.
    juce::XmlElement request ("DEVICESETUP");
    request.setAttribute ("deviceType", open.typeName);
    request.setAttribute ("audioInputDeviceName", open.input);
    request.setAttribute ("audioOutputDeviceName", open.output);

    // Left out when unset, so that no rate is named in the request. The buffer size below follows
    // the same rule.
    if (sessionSampleRate > 0)
        request.setAttribute ("audioDeviceRate", sessionSampleRate);

    if (open.bufferSize > 0)
        request.setAttribute ("audioDeviceBufferSize", open.bufferSize);

    store.setXmlProperty (te::SettingID::deviceSetup, request);

    open.error = open.steps.run ("te-initialise", [this]
    {
        // The capture lives just for the initialise call, so the previous logger is back in place
        // when this step returns. The text has to be read before that.
        ScopedDeviceInitErrorCapture capture;
        engine().getDeviceManager().initialise (2, 2);
        return capture.getCapturedError();
    });

    // Put back straight after initialise, before any retry. If nothing was stored before, the
    // property is removed, so the request does not stay behind as a saved set-up.
    if (kept != nullptr)
        store.setXmlProperty (te::SettingID::deviceSetup, *kept);
    else
        store.removeXmlProperty (te::SettingID::deviceSetup);

    // An open device is not enough: JUCE may have opened other endpoints than the ones asked for,
    // so the names are compared too.
    const auto matches = [&]
    {
        const auto setup = devices.getAudioDeviceSetup();
        return devices.getCurrentAudioDevice() != nullptr && setup.inputDeviceName == open.input && setup.outputDeviceName == open.output;
    };

    if (sessionSampleRate > 0 && ! matches())
    {
        // True when the asked endpoints are the ones that empty names resolve to, which means the
        // type's defaults.
        const auto isDefaults = resolveDeviceName (open.type, open.inputNames, {}, true) == open.input
                                 && resolveDeviceName (open.type, open.outputNames, {}, false) == open.output;
        const auto openBefore = devices.getCurrentAudioDevice() != nullptr;
        const auto openSetup = devices.getAudioDeviceSetup();

        deviceLogLine ("[session-audio] Opening '" + open.input + "' / '" + open.output + "' at " + describeSampleRate (sessionSampleRate)
                       + " failed after " + open.elapsed() + ": " + orNoText (open.error)
                       + (openBefore ? "; JUCE opened '" + openSetup.inputDeviceName + "' / '" + openSetup.outputDeviceName + "' instead" : juce::String()));

        // Tried again if other endpoints opened instead, or if the asked ones are not the
        // defaults. When nothing opened and the defaults were asked for, the first failure stands.
        if (openBefore || ! isDefaults)
        {
            if (const auto retryError = retryAtOwnRate (open); retryError.isNotEmpty())
            {
                open.error = retryError;

                // The failed retry may have cost the session the device JUCE had opened by itself,
                // so that set-up is asked for again.
                if (openBefore)
                    devices.setAudioDeviceSetup (openSetup, false);
            }
        }
    }

    // Unlike the reopen in place, any open device counts here, even one with other endpoints than
    // asked. The error is then cleared, and makeSessionOpenResult reports the names really in use.
    sessionDeviceOpen = devices.getCurrentAudioDevice() != nullptr;

    if (sessionDeviceOpen)
        open.error.clear();
}

void SessionAudio::closeInputWithoutChannels (SessionOpen& open)
{
    auto& devices = engine().getDeviceManager().deviceManager;

    // A device that opened without the input's channels did not really open it. A JACK
    // device's channels are its port connections, which a server may complete after the
    // open returns (PipeWire's does): its inputs become active as they connect.
    if (auto* device = devices.getCurrentAudioDevice(); sessionDeviceOpen && open.input.isNotEmpty() && device != nullptr
                                                           && device->getActiveInputChannels().isZero()
                                                           && device->getTypeName() != "JACK")
    {
        deviceLogLine ("[session-audio] '" + open.input + "' opened with no input channel; treating it as not opened");
        open.error = describeInputWithoutChannels (open.input);
        // Closing the device and lowering the flag makes this an ordinary failed open, so
        // openOutputWithoutInput can try the output by itself.
        devices.closeAudioDevice();
        sessionDeviceOpen = false;
    }
}

std::optional<juce::var> SessionAudio::openOutputWithoutInput (SessionOpen& open)
{
    auto& devices = engine().getDeviceManager().deviceManager;
    const auto& input = open.input;
    const auto& output = open.output;

    // Dropping the input can only help where the type opens inputs and outputs as separate devices
    // and both were asked for. The device manager must also still be on this type, except after a
    // worker's failed start, where no open was tried here.
    const auto outputAloneMayHelp = ! sessionDeviceOpen && input.isNotEmpty() && output.isNotEmpty() && open.type.hasSeparateInputsAndOutputs()
                                     && (devices.getCurrentAudioDeviceType() == open.typeName || open.stuckOnWorker);

    if (! outputAloneMayHelp)
        return std::nullopt;

    const auto text = orNoText (open.error);

    // A type whose devices are built on workers never builds one here: the output alone
    // goes back through the queue, whose worker builds it off the message thread.
    if (open.createsOnWorker())
    {
        deviceLogLine ("[session-audio] Opening '" + input + "' / '" + output + "' failed after " + open.elapsed() + ": " + text
                       + "; opening '" + output + "' without an audio input through the device queue");
        // Carries the input's own error over to the next attempt, which no longer knows the input.
        // settleInputUnavailable picks it up there.
        pendingInputFailure = EngineManager::InputUnavailableRecord { open.typeName, input, output, text };
        // Released here because the early return skips the release at the end of
        // applyDeviceCreationPlan.
        releaseLaunchStandbyDevices();

        auto* retry = new juce::DynamicObject();
        retry->setProperty ("success", false);
        retry->setProperty ("error", text);
        retry->setProperty ("retryWithoutInput", true);
        return juce::var (retry);
    }

    deviceLogLine ("[session-audio] Opening '" + input + "' / '" + output + "' failed after " + open.elapsed() + ": " + text
                   + "; opening '" + output + "' without an audio input");
    const auto aloneError = open.steps.run ("output-only", [&] { return openOutputAlone (output, sessionSampleRate, open.bufferSize, open.openStartMs); });

    if (aloneError.isEmpty() && devices.getCurrentAudioDevice() != nullptr)
    {
        deviceLogLine ("[session-audio] Opened '" + output + "' without an audio input after " + open.elapsed() + " ('" + input
                       + "' refused to open: " + text + ")");
        // The record lets makeSessionOpenResult tell the page which input is missing, and lets
        // servesAskedEndpoints accept this output for the same request later.
        manager.inputUnavailable = EngineManager::InputUnavailableRecord { open.typeName, input, output, text };
        sessionDeviceOpen = true;
        open.error.clear();
    }
    else
    {
        const auto failure = aloneError.isNotEmpty() ? aloneError
                                                     : "No audio device could be opened (output '" + output + "' without an input).";
        deviceLogLine ("[session-audio] Opening '" + output + "' without an audio input failed after " + open.elapsed() + ": " + failure);

        // A general framework error would hide the more useful reason the first open gave, so that
        // one is kept.
        if (! isFrameworkOpenError (failure))
            open.error = failure;

        manager.inputUnavailable.reset();
    }

    return std::nullopt;
}

void SessionAudio::settleInputUnavailable (SessionOpen& open)
{
    auto& devices = engine().getDeviceManager().deviceManager;

    // An input is open, so an earlier refusal no longer describes the session.
    if (sessionDeviceOpen && devices.getAudioDeviceSetup().inputDeviceName.isNotEmpty())
        manager.inputUnavailable.reset();

    // The input a worker could not open before this open asked for the output alone.
    if (auto failure = std::exchange (pendingInputFailure, {}); failure && failure->type == open.typeName && failure->output == open.output
                                                                  && open.input.isEmpty())
    {
        if (sessionDeviceOpen && devices.getAudioDeviceSetup().inputDeviceName.isEmpty())
        {
            deviceLogLine ("[session-audio] Opened '" + open.output + "' without an audio input after " + open.elapsed() + " ('"
                           + failure->input + "' refused to open: " + failure->error + ")");
            manager.inputUnavailable = *failure;
        }
        else if (! sessionDeviceOpen && (open.error.isEmpty() || isFrameworkOpenError (open.error)))
        {
            open.error = failure->error;
        }
    }
}

void SessionAudio::bringUpOpenedSession (SessionOpen& open)
{
    if (! sessionDeviceOpen)
    {
        // Gives the page and the log a text even when the device manager reported nothing.
        if (open.error.isEmpty())
            open.error = "No audio device could be opened (input '" + open.input + "', output '" + open.output + "').";

        deviceLogLine ("[session-audio] Session audio devices did not open after " + open.elapsed() + ": " + open.error);
        return;
    }

    // The scan comes before the list refresh, which syncs the inputs, and before sessionReady,
    // which depends on the number of MIDI inputs.
    open.steps.run ("midi-scan", [this] { runMidiScanNow(); });
    open.steps.run ("device-lists", [this] { refreshDeviceListsStep(); });
    evaluateSampleRateMismatch (true);
    sessionReady = engine().getDeviceManager().getNumMidiInDevices() > 0;
    noteSilentSessionOnce (manager, open.typeName);
}

void SessionAudio::logSessionPrepareSummary (SessionOpen& open)
{
    juce::String counters ("device creation on the message thread: not measured for this type");

    // Only the pre-building wrapper counts its devices; for other types the line says that this
    // was not measured.
    if (auto* wrapper = dynamic_cast<PrewarmAudioDeviceType*> (&open.type))
    {
        const auto c = wrapper->takeCounters();
        counters = "pre-built devices claimed " + juce::String (c.claimed) + ", devices created on the message thread "
                   + juce::String (c.created) + " (" + juce::String (juce::roundToInt (c.creationMs)) + " ms of the steps above)";
    }

    deviceLogLine ("[session-audio] prepare on the message thread took " + formatElapsedMs (nowMs() - open.startMs) + " ("
                   + open.steps.entries.joinIntoString (", ") + "; " + counters + ")");
}

std::optional<juce::var> SessionAudio::fallBackToPlatformType (SessionOpen& open)
{
    auto* platformType = driverChoice->platformDefaultDeviceType();
    const auto platformName = platformType != nullptr ? platformType->getTypeName() : juce::String();

    if (sessionDeviceOpen)
        return std::nullopt;
    // Falling back makes sense only to a different type. An open that failed on the platform's own
    // type gets no retry flag, so the retries cannot go round in circles.
    const auto otherType = platformType != nullptr && platformType != &open.type;

    // The failure is noted even when there is no other type to turn to. In that case control goes
    // on to the saved-type check and the error is returned to the caller.
    if (driverChoice->isFirstRunAsioInUse())
    {
        driverChoice->noteFirstRunAsioFailed();

        if (otherType)
        {
            const auto choice = driverChoice->firstRunAsioChoice();
            const auto name = choice ? choice->second : open.output;
            deviceLogLine ("[session-audio] First run: the ASIO driver '" + name + "' did not open: " + open.error + "; using '" + platformName + "'");

            if (manager.onNotice != nullptr)
                manager.onNotice ("asio-driver-not-used", "ASIO driver not used",
                          "Ostrevane Pro tried \"" + name + "\", the ASIO driver for your audio interface, but it couldn't be opened, so this session uses \""
                          + platformName + "\". To use ASIO, close any other app that is using the interface, then choose ASIO under Driver Type in File > Session Settings > Audio Driver.");

            return makeRetryOnPlatformTypeResult (open.error);
        }
    }

    if (driverChoice->isSavedTypeInUse())
    {
        driverChoice->noteSavedTypeFailed();

        if (otherType)
        {
            deviceLogLine ("[session-audio] The saved audio driver '" + open.typeName + "' did not open: " + open.error);
            driverChoice->noteSavedDriverUnavailable (open.typeName, platformName);
            return makeRetryOnPlatformTypeResult (open.error);
        }
    }

    return std::nullopt;
}

// Read by the completion in prepareSessionAudioDevicesAsync, which queues a new request instead of
// passing this result to the caller.
juce::var SessionAudio::makeRetryOnPlatformTypeResult (const juce::String& error)
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("success", false);
    o->setProperty ("error", error);
    o->setProperty ("retryOnPlatformType", true);
    return juce::var (o);
}

//==============================================================================
void SessionAudio::runMidiScanNow()
{
    auto& devices = engine().getDeviceManager();

    // The first scan also makes "all_midi_in", so the list is never empty afterwards.
    if (devices.getNumMidiInDevices() == 0)
        devices.scanMidiDevicesNow();

    // Done on each call, also when the scan was skipped.
    manager.attachHardwareMidiListener();
}

int SessionAudio::countMidiInputs() const
{
    // When a counter function is set, its number replaces the device manager's.
    return midiInputCounter != nullptr ? midiInputCounter() : engine().getDeviceManager().getNumMidiInDevices();
}

void SessionAudio::refreshDeviceListsStep()
{
    // Delivers device changes that are still waiting, so the playback context and the inputs below
    // are set up from current lists.
    engine().getDeviceManager().dispatchPendingUpdates();

    if (edit() != nullptr)
    {
        // A busy engine gets no context now; the flag leaves the allocation pending.
        if (manager.isEngineBusy())
            manager.contextAllocationPending = true;
        else
            manager.ensurePlaybackContext();
    }

    // Comes after the context, which holds the edit's input device instances. The argument says
    // that no recording is starting.
    manager.syncInputs (false);
}

void SessionAudio::closeSessionAudio()
{
    // Comes first, so that a session open still in the queue does not bring the device back after
    // it is closed.
    cancelSessionScopedActions ("The session was closed");

    // The open started at "app.enterDaw" may still be waiting for its thread to run: it
    // has not marked itself as opening yet, so only taking the parked device away stops it.
    if (std::exchange (enterDawOpenStarted, false))
        releaseLaunchStandbyDevices();

    // The next session may hear the dropout advice again, and its counting starts afresh.
    manager.dropoutAdviceGiven = false;
    AudioDropoutMonitor::instance().resetDropoutCallbackWindow();

    // Switching back to this driver type later finds the endpoints it had.
    driverChoice->rememberSetupForType();

    if (edit() != nullptr)
        edit()->getTransport().freePlaybackContext();

    engine().getDeviceManager().closeDevices();
    sessionDeviceOpen = false;
    sessionReady = false;
    pickerMode = true;
    manager.inputUnavailable.reset();

    if (pendingSampleRateMismatch)
        pendingSampleRateMismatch.reset();

    // Left to the end because the queue asks its host about picker mode and the open device, and
    // both must already show the closed session.
    deviceActions->runNext();
}

//==============================================================================
void SessionAudio::setSessionSampleRateAsync (double rate, DeviceAction::Completion completion)
{
    const auto r = std::max (0.0, rate);
    DeviceAction action;
    action.kind = "sessionSampleRate";
    action.sampleRate = r;
    action.apply = [this, r] { return setSessionSampleRate (r); };
    action.options.sessionScoped = true;
    action.options.editBound = true;
    // The queue gets the same test that setSessionSampleRate uses, so it can tell a change that
    // would reopen the device from one that just checks for a mismatch. The test runs when called,
    // against the device open at that time.
    action.options.recordingCheck = [this, r] { return needsReopenAtRate (r); };
    action.completions.push_back (std::move (completion));
    runDeviceAction (std::move (action));
}

// True only if reopening would help. With a device at 48000 that offers 44100 and 48000, asking
// for 44100 gives true. 48000 gives false because it already runs at that rate, and 96000 gives
// false because it is not offered. Without a session device, an edit or a rate above 0 there is
// nothing to reopen for.
bool SessionAudio::needsReopenAtRate (double rate) const
{
    auto* device = engine().getDeviceManager().getCurrentAudioDevice();

    if (! sessionDeviceOpen || device == nullptr || edit() == nullptr || rate <= 0)
        return false;

    if (ratesMatch (device->getCurrentSampleRate(), rate))
        return false;

    return offersRate (*device, rate);
}

juce::var SessionAudio::setSessionSampleRate (double rate)
{
    rate = std::max (0.0, rate);
    // Stored before anything else, because the mismatch check compares the device with this value.
    sessionSampleRate = rate;
    juce::String error;

    if (needsReopenAtRate (rate))
    {
        deviceLogLine ("[session-audio] Session sample rate is now " + formatRate (rate) + " Hz; reopening the audio device at it");
        error = recoverAudioDevice (rate, "session sample rate set to " + formatRate (rate) + " Hz");
    }
    else
    {
        evaluateSampleRateMismatch (true);
    }

    auto* device = engine().getDeviceManager().getCurrentAudioDevice();
    auto* o = new juce::DynamicObject();
    // Success means that no reopen failed, not that the device runs at the rate. A rate the device
    // does not offer gives success together with a mismatch, so callers have to read both.
    o->setProperty ("success", error.isEmpty());
    o->setProperty ("sampleRate", device != nullptr ? device->getCurrentSampleRate() : 0.0);
    o->setProperty ("sampleRateMismatch", manager.sampleRateMismatchToVar());
    o->setProperty ("error", error);
    return juce::var (o);
}

void SessionAudio::evaluateSampleRateMismatch (bool)
{
    auto* device = engine().getDeviceManager().getCurrentAudioDevice();

    // Cases with nothing to compare, or with equal rates, end here and clear a held mismatch.
    if (sessionSampleRate <= 0 || device == nullptr || ! device->isOpen() || ratesMatch (device->getCurrentSampleRate(), sessionSampleRate))
    {
        if (pendingSampleRateMismatch)
        {
            deviceLogLine ("[session-audio] The audio device runs at the session's sample rate again; play and record are available");
            pendingSampleRateMismatch.reset();
        }

        return;
    }

    SampleRateMismatch candidate { sessionSampleRate, device->getCurrentSampleRate(), device->getName(), false };
    auto logLine = [&candidate]
    {
        deviceLogLine ("[session-audio] Sample-rate mismatch: session " + formatRate (candidate.sessionSampleRate) + " Hz, '"
                       + candidate.deviceName + "' runs at " + formatRate (candidate.deviceSampleRate) + " Hz; play and record are refused");
    };

    if (pendingSampleRateMismatch)
    {
        auto& held = *pendingSampleRateMismatch;

        // The same mismatch as before: the held record stays, and the log line is not repeated at
        // each check.
        if (ratesMatch (held.sessionSampleRate, candidate.sessionSampleRate) && ratesMatch (held.deviceSampleRate, candidate.deviceSampleRate)
             && held.deviceName == candidate.deviceName)
            return;

        // The rates or the device changed while a mismatch was held. The note that a take was
        // stopped is carried over, and the transport is not stopped a second time.
        candidate.recordingStopped = held.recordingStopped;
        held = candidate;
        logLine();
        return;
    }

    // Stored before the transport is stopped, because stopTransportForMismatch returns without a
    // held mismatch and writes its note into it.
    pendingSampleRateMismatch = candidate;
    logLine();
    stopTransportForMismatch();
}

void SessionAudio::stopTransportForMismatch()
{
    if (edit() == nullptr || ! pendingSampleRateMismatch)
        return;

    auto& transport = edit()->getTransport();

    if (! transport.isPlaying() && ! transport.isRecording())
        return;

    // Read before anything is stopped; afterwards the transport would no longer show that a take
    // was running.
    pendingSampleRateMismatch->recordingStopped = transport.isRecording();

    if (manager.onSampleRateStop != nullptr)
        manager.onSampleRateStop();

    // Asked again because the callback above may already have stopped the transport. The manager
    // pauses it only if it still runs.
    if (transport.isPlaying() || transport.isRecording())
        manager.pause();
}

} // namespace ostrevane::engine
