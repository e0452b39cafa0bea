/*
 * Carries out queued device actions with the slow driver work off the message thread.
 * createSessionDevices() turns an action's plan into a worker job or a timed settle, or returns
 * false to leave the creation to the message thread. Each creation has a tag that the worker's
 * report and the deadline timer carry; whichever comes first takes the action from the queue and
 * completes it. A creation that missed its deadline is remembered, so that the same request can
 * use it later. A shared token cuts off work that was cancelled.
 */
#include "engine/SessionAudio.h"
#include "engine/EngineManagerDeviceCallbacks.h"
#include "engine/DriverChoice.h"

#include "engine/DeviceLogLine.h"
#include "engine/DeviceTexts.h"
#include "engine/DeviceWorkerThreads.h"
#include "engine/DriverNames.h"
#include "te/graph/ClipResampler.h"

namespace ostrevane::engine
{

namespace
{
    double nowMs()  { return juce::Time::getMillisecondCounterHiRes(); }

    juce::String wholeMs (double ms)  { return juce::String (juce::roundToInt (ms)); }

    /** Runs `work` on the message thread with the manager the token still names. */
    void postWhileTokenHolds (std::shared_ptr<SessionAudio::SessionPrepareToken> token, std::function<void (EngineManager&)> work)
    {
        // The manager is looked up when the message is handled, not when it is posted, so a
        // cancellation in between drops the work.
        juce::MessageManager::callAsync ([token = std::move (token), work = std::move (work)]
        {
            if (auto* manager = token->manager.load())
                work (*manager);
        });
    }
}

// Work shares one token until cancelDeviceWork() takes it away; the next call makes a new one, so
// old work stays cut off while new work can report.
std::shared_ptr<SessionAudio::SessionPrepareToken> SessionAudio::getPrepareToken()
{
    if (prepareToken == nullptr)
    {
        prepareToken = std::make_shared<SessionPrepareToken>();
        prepareToken->manager.store (&manager);
    }

    return prepareToken;
}

void SessionAudio::afterDeviceWorkDelay (int ms, std::function<void()> work)
{
    struct OneShot final : juce::Timer
    {
        explicit OneShot (std::function<void()> w) : work (std::move (w)) {}

        void timerCallback() override
        {
            // A stopped timer counts as finished, and the next afterDeviceWorkDelay() erases it.
            // The timer can't simply delete itself here while its own callback is running.
            stopTimer();

            // The work may drop this timer; it runs from a copy.
            if (auto w = std::exchange (work, nullptr))
                w();
        }

        std::function<void()> work;
    };

    deviceWorkTimers.erase (std::remove_if (deviceWorkTimers.begin(), deviceWorkTimers.end(),
                                            [] (const auto& t) { return ! t->isTimerRunning(); }),
                            deviceWorkTimers.end());

    auto& timer = deviceWorkTimers.emplace_back (std::make_unique<OneShot> (std::move (work)));
    // A delay of 0 becomes 1 ms, so the work still runs later from the message loop and not inside
    // this call.
    timer->startTimer (std::max (1, ms));
}

//==============================================================================
std::optional<DeviceCreationPlan> SessionAudio::planSessionDeviceOpen (const juce::String& inputArg, const juce::String& outputArg)
{
    auto* type = driverChoice->chooseDriverType();

    // No plan means no worker: either the driver type is handled on the message thread, or,
    // further down, the open device already serves the endpoints asked for.
    if (type == nullptr || ! EngineManager::createsDevicesOnWorker (*type) || dynamic_cast<PrewarmAudioDeviceType*> (type) == nullptr)
        return std::nullopt;

    const auto scanStart = nowMs();
    // JUCE requires a scan before getDeviceNames(), and the names resolved below depend on its
    // result. It runs on the calling thread, so its time is measured and logged.
    type->scanForDevices();
    const auto scanMs = nowMs() - scanStart;

    const auto input = resolveDeviceName (*type, type->getDeviceNames (true), inputArg, true);
    const auto output = resolveDeviceName (*type, type->getDeviceNames (false), outputArg, false);

    auto& devices = engine().getDeviceManager().deviceManager;

    if (sessionDeviceOpen && devices.getCurrentAudioDevice() != nullptr)
    {
        const auto setup = devices.getAudioDeviceSetup();

        if (servesAskedEndpoints (devices.getCurrentAudioDeviceType(), setup.inputDeviceName, setup.outputDeviceName, input, output,
                                  manager.inputUnavailable))
            return std::nullopt;
    }

    deviceLogLine ("[session-audio] Device scan on the message thread took " + wholeMs (scanMs) + " ms");

    DeviceCreationPlan plan;
    plan.audioDeviceType = type;
    plan.inputDeviceName = input;
    plan.outputDeviceName = output;
    plan.targetDeviceName = output;
    return plan;
}

// Channels make the worker open the device as well as build it. Driver types that may not be
// opened on a worker keep their plan unchanged.
void SessionAudio::addSessionChannelsToPlan (std::optional<DeviceCreationPlan>& plan, double rate)
{
    if (! plan || plan->audioDeviceType == nullptr || ! EngineManager::canOpenOnWorkerAtEnterDaw (*plan->audioDeviceType))
        return;

    plan->hasChannelSetup = true;
    plan->inputChannels.clear();
    plan->outputChannels.clear();

    if (plan->inputDeviceName.isNotEmpty())
        plan->inputChannels.setRange (0, 2, true);

    if (plan->outputDeviceName.isNotEmpty())
        plan->outputChannels.setRange (0, 2, true);

    plan->openSampleRate = rate;
}

//==============================================================================
bool SessionAudio::createSessionDevices (DeviceAction& action)
{
    // True means the action is taken care of: it waits for a worker or a settle delay, or has
    // already been completed. False leaves the device to be created on the message thread.
    auto& queue = *deviceActions;

    if (queue.refusalFor (action) || (! action.options.sessionScoped && action.options.rememberOnly != nullptr && pickerMode))
        return false;

    // The record is taken out whatever follows, so a late creation is considered for one request
    // only. If that request is for something else, the device it built is released.
    if (auto record = std::exchange (lateCreation, std::nullopt); record && record->wrapper != nullptr)
    {
        // Rates are doubles, so less than 1 Hz apart counts as equal: 44100 and 44100.4 match,
        // 44100 and 48000 don't.
        const auto same = record->kind == action.kind && record->inputName == action.inputName
                           && record->outputName == action.outputName && std::abs (record->sampleRate - action.sampleRate) < 1.0;

        if (same && ! record->finished)
        {
            deviceLogLine ("[session-audio] Opening '" + action.outputName + "' again: waiting for the device creation that is still running");
            // With the old tag, the report of the worker that is still running will match this
            // action in onWorkerDeviceCreated(), so no second worker is started on the same
            // device.
            action.wrapper = record->wrapper;
            action.creationTag = record->creationTag;
            action.displayName = record->displayName;
            action.editGenerationAtStart = manager.getEditGeneration();
            action.startTime = nowMs();

            if (action.kind == "session")
                sessionReady = false;

            // The first deadline has already fired for this tag, so the repeated request gets a
            // full new one.
            armSessionPrepareDeadline (record->creationTag);
            return true;
        }

        if (same && record->wrapper->holdsStandbyDevice (record->creationTag))
        {
            deviceLogLine ("[session-audio] Opening '" + action.outputName + "' again: using the device the late creation built");
            // The action leaves the queue before it is applied; from here on the wrapper and the
            // tag come from the record.
            auto taken = queue.takeInFlight();
            const auto result = queue.applyAction (*taken);
            queue.completeWith (*taken, result);
            // Lets go of whatever the apply step didn't take from the wrapper.
            record->wrapper->releaseStandbyDevices (record->creationTag);
            return true;
        }

        if (! same)
            record->wrapper->releaseStandbyDevices (record->creationTag);
    }

    // Set before the plan is built, so the device scan counts towards the total time in the log.
    action.startTime = nowMs();
    auto plan = action.planBuilder != nullptr ? action.planBuilder() : std::nullopt;

    if (plan && plan->settleOnly)
    {
        settleThenApply (action, *plan);
        return true;
    }

    auto* wrapper = plan ? dynamic_cast<PrewarmAudioDeviceType*> (plan->audioDeviceType) : nullptr;

    if (wrapper == nullptr || (plan->inputDeviceName.isEmpty() && plan->outputDeviceName.isEmpty()) || ! EngineManager::createsDevicesOnWorker (*wrapper))
        return false;

    // A second device can't be opened on endpoints that the current one holds exclusively. A plan
    // with a prepare step is let through, since that step can close the current device first, as a
    // recovery does.
    if (EngineManager::holdsEndpointsExclusively (*wrapper) && plan->prepareStep == nullptr
         && engine().getDeviceManager().deviceManager.getCurrentAudioDevice() != nullptr)
    {
        deviceLogLine ("[session-audio] '" + wrapper->getTypeName() + "' holds its endpoints exclusively and a device is open: "
                       "the new device is created on the message thread, after the open one is closed");
        return false;
    }

    // The job gets its own copies, because the plan ends with this function while the worker may
    // run on.
    PrewarmAudioDeviceType::SessionCreationJob job;
    job.outputName = plan->outputDeviceName;
    job.inputName = plan->inputDeviceName;
    job.comparisons = plan->prebuildDevices;
    job.settleMs = std::max (0, plan->settleMs);
    job.openOnWorker = plan->hasChannelSetup;
    job.inputChannels = plan->inputChannels;
    job.outputChannels = plan->outputChannels;
    job.sampleRate = plan->openSampleRate;

    // Runs on this thread, before the worker starts. If the worker then fails to start, the step
    // has already happened, and the action's apply has to allow for that, as a recovery does with
    // its closed flag.
    if (plan->prepareStep != nullptr)
        plan->prepareStep();

    // A new tag for each creation keeps a late report or deadline from being taken for that of a
    // newer one.
    const auto tag = ++creationTagCounter;
    action.wrapper = wrapper;
    // Compared again when the device is there; a difference is only logged, as the device is then
    // prepared for the current Edit.
    action.editGenerationAtStart = manager.getEditGeneration();
    action.creationTag = tag;
    action.displayName = plan->targetDeviceName;

    if (action.kind == "session")
        sessionReady = false;

    auto token = getPrepareToken();
    deviceLogLine ("[session-audio] Creating '" + job.inputName + "' / '" + job.outputName + "' (" + wrapper->getTypeName()
                   + ") on a worker for " + action.kind);

    job.generation = tag;
    // Called from the worker, hence the atomic flag. The job shares ownership of the token, so the
    // flag stays readable after the session has let go of it.
    job.isCancelled = [token] { return token->cancelled.load(); };
    job.report = [token, tag, wrapper] (double elapsed)
    {
        postWhileTokenHolds (token, [tag, wrapper, elapsed] (EngineManager& m) { m.onWorkerDeviceCreated (tag, *wrapper, elapsed); });
    };

    auto running = addWorkerRunningFlag();

    const auto startThread = [running] (std::function<void()> work)
    {
        return startDeviceWorker (running, [work = std::move (work)]
                                  {
                                      // The playback context built when the device opens needs the
                                      // resampling table for the click sounds: built here, not there.
                                      te::ClipResampler::prepareUpsampling();
                                      work();
                                  });
    };

    if (! PrewarmAudioDeviceType::startSessionCreationWorker (*wrapper, std::move (job), running, startThread))
    {
        // No worker: the device is built here, as for the other driver types.
        action.wrapper = nullptr;
        // Gives up the tag, so nothing that belongs to the failed start can claim this action.
        action.creationTag = 0;
        return false;
    }

    // Armed only once the worker has started; the fallback on the message thread has no deadline.
    armSessionPrepareDeadline (tag);
    return true;
}

// The timer isn't stopped when the device is ready in time. It still fires, but
// failSlowSessionPrepare() no longer finds an action with this tag and does nothing.
void SessionAudio::armSessionPrepareDeadline (int tag)
{
    auto token = getPrepareToken();
    afterDeviceWorkDelay (sessionPrepareDeadlineMs, [token, tag]
    {
        if (auto* owner = token->manager.load())
            owner->failSlowSessionPrepare (tag);
    });
}

// Answers the waiting action with an error but leaves the worker running, because a thread stuck
// in a driver can't be stopped from here.
void SessionAudio::failSlowSessionPrepare (int tag)
{
    auto* inFlight = deviceActions->getInFlight();

    if (inFlight == nullptr || inFlight->creationTag != tag)
        return;

    // Once the action is out of the queue, the worker's later report can't match it and is treated
    // as that of a late creation.
    auto action = std::move (*deviceActions->takeInFlight());
    const auto name = action.displayName.isNotEmpty() ? action.displayName : action.outputName;
    const auto quoted = name.isEmpty() ? juce::String() : " \"" + name + "\"";
    const auto message = action.kind == "session"
                           ? "the audio device" + quoted + " is taking unusually long to start. Try opening the session again."
                           : "The audio device" + quoted + " is taking unusually long to start. Try again.";

    deviceLogLine ("[session-audio] Device creation still running after " + formatElapsedMs (nowMs() - action.startTime)
                   + "; failing this prepare (the worker is left to finish; what it builds is kept for a retry)");

    // At most one late creation is kept, so the device of an earlier one is released first.
    dropLateCreation();
    // Recorded before the action is completed, since whoever gets the error may ask for the same
    // device again at once. The final false says that the worker hasn't finished.
    lateCreation = LateCreation { action.kind, action.inputName, action.outputName, action.displayName,
                                  action.sampleRate, action.creationTag, action.wrapper, false };

    deviceActions->completeWith (action, DeviceActionQueue::makeRefusal (message, false));
    deviceActions->runNext();
}

void SessionAudio::takeWorkerDeviceResult (WorkerDeviceResult result)
{
    // Without a handler the result is dropped.
    if (workerDeviceResultHandler != nullptr)
        workerDeviceResultHandler (std::move (result));
}

// Sorts a worker's report by its tag: the waiting action is applied and completed, a late creation
// is kept for a retry, and a device that nobody waits for is released.
void SessionAudio::onWorkerDeviceCreated (int tag, PrewarmAudioDeviceType& wrapper, double elapsedMs)
{
    if (auto* inFlight = deviceActions->getInFlight(); inFlight != nullptr && inFlight->creationTag == tag && inFlight->wrapper != nullptr)
    {
        auto action = std::move (*deviceActions->takeInFlight());

        if (action.editGenerationAtStart != manager.getEditGeneration())
            deviceLogLine ("[session-audio] The Edit was replaced while the devices were created; preparing them for the current Edit");

        deviceLogLine ("[session-audio] Device creation on a worker took " + wholeMs (elapsedMs) + " ms; opening on the message thread");
        // Applied before the release below, because the apply step opens the device that the
        // wrapper holds under this tag.
        const auto result = deviceActions->applyAction (action);
        wrapper.releaseStandbyDevices (tag);
        deviceLogLine ("[session-audio] Device action " + action.kind + " finished in " + formatElapsedMs (nowMs() - action.startTime) + " in all");
        deviceActions->completeWith (action, result);
        deviceActions->runNext();
        return;
    }

    if (lateCreation && lateCreation->creationTag == tag && wrapper.holdsStandbyDevice (tag))
    {
        // Tells createSessionDevices() to use the stored device instead of waiting for another
        // report, which won't come.
        lateCreation->finished = true;
        deviceLogLine ("[session-audio] The late device creation finished after " + wholeMs (elapsedMs)
                       + " ms; kept for the next open of '" + lateCreation->displayName + "'");
        return;
    }

    // The late worker ended without leaving a device, so the record goes and a retry starts from
    // the beginning.
    if (lateCreation && lateCreation->creationTag == tag)
        lateCreation.reset();

    wrapper.releaseStandbyDevices (tag);
}

// The record is cleared before the release, so nothing can find a late creation whose device is
// already gone.
void SessionAudio::dropLateCreation()
{
    if (auto record = std::exchange (lateCreation, std::nullopt); record && record->wrapper != nullptr)
        record->wrapper->releaseStandbyDevices (record->creationTag);
}

// Waits out the plan's settle time on a timer and then applies the action on the message thread,
// with no worker and no deadline. The action stays in the queue meanwhile, marked by its tag and a
// null wrapper.
void SessionAudio::settleThenApply (DeviceAction& action, const DeviceCreationPlan& plan)
{
    const auto tag = ++creationTagCounter;
    action.creationTag = tag;
    action.wrapper = nullptr;
    action.editGenerationAtStart = manager.getEditGeneration();
    action.displayName = plan.targetDeviceName;

    auto token = getPrepareToken();

    // Runs before the timer starts, so the full settle time passes after whatever this step did.
    if (plan.prepareStep != nullptr)
        plan.prepareStep();

    const auto settle = std::max (0, plan.settleMs);
    deviceLogLine ("[session-audio] Settling " + juce::String (settle) + " ms off the message thread before the '"
                   + (plan.audioDeviceType != nullptr ? plan.audioDeviceType->getTypeName() : juce::String()) + "' device opens");

    afterDeviceWorkDelay (settle, [token, tag]
    {
        auto* owner = token->manager.load();

        if (owner == nullptr)
            return;

        auto& queue = owner->getSessionAudio().getDeviceActions();

        // The action may have been dropped during the delay; the tag and the null wrapper confirm
        // that the one in flight is still the one that was settling.
        if (auto* inFlight = queue.getInFlight(); inFlight != nullptr && inFlight->creationTag == tag && inFlight->wrapper == nullptr)
        {
            auto settled = std::move (*queue.takeInFlight());
            const auto result = queue.applyAction (settled);
            queue.completeWith (settled, result);
        }

        // Called even when the action is gone, so that waiting actions aren't held up.
        queue.runNext();
    });
}

} // namespace ostrevane::engine
