/*
 * Closes the session's audio device and opens it again, then restores the playback context, the
 * inputs, the position and playback. closeForRecovery() and reopenAfterRecovery() share a
 * DeviceRecovery record: the direct path runs them back to back, while the queued path closes in
 * the plan's prepare step and reopens in the action's apply step. The teardown functions cut off
 * pending device work, close the devices and end the process if a worker is still busy.
 */
#include "engine/SessionAudio.h"
#include "engine/EngineManagerDeviceCallbacks.h"

#include "engine/AudioDropoutMonitor.h"
#include "engine/AudioDropoutPoller.h"
#include "engine/DeviceLogLine.h"
#include "engine/DeviceTexts.h"
#include "engine/OstrevaneEngineBehaviour.h"
#include "engine/LiveMidi.h"
#include "engine/MidiPreviewSynth.h"
#include "engine/Tracks.h"
#include "engine/Transport.h"
#include "engine/TransportAppStateFollower.h"

#include <iostream>
#include <unistd.h>

namespace ostrevane::engine
{

//==============================================================================
// Reattachment: after a device (re)open the engine's inputs are attached again once the
// change has settled and the engine lists a MIDI input.

void SessionAudio::wireDeviceChangeReporting()
{
    // A device that doesn't implement DeviceChangeReporter gives null here and stays unwired. The
    // callbacks belong to this one device object, so a newly created device has to be wired again.
    auto* reporter = dynamic_cast<DeviceChangeReporter*> (engine().getDeviceManager().deviceManager.getCurrentAudioDevice());

    if (reporter == nullptr)
        return;

    // The callbacks hold a weak reference instead of this, because the device may still report
    // when the manager is already gone.
    auto self = manager.getWeakReference();
    reporter->setDeviceChangeReporters (
        [self] (DeviceInvalidation kind, const juce::String& detail)
        {
            postToMessageThread<EngineManager> (self, [kind, detail] (EngineManager& e) { e.restartAfterDeviceInvalidation (kind, detail); });
        },
        [self] (double rate, const juce::String& name)
        {
            postToMessageThread<EngineManager> (self, [rate, name] (EngineManager& e) { e.onDeviceRateChangedByAnotherApp (rate, name); });
        });
}

// The kind of invalidation makes no difference: each leads to the same full close and reopen.
void SessionAudio::restartAfterDeviceInvalidation (DeviceInvalidation, const juce::String& detail)
{
    deviceLogLine ("[wake-recovery] The audio device asked for a restart: " + detail);

    if (! sessionDeviceOpen || shuttingDown)
        return;

    // Rate 0 asks for no particular rate, so closeForRecovery() falls back to the session's rate.
    if (const auto error = recoverAudioDevice (0, "the audio device asked for a restart"); error.isNotEmpty())
        deviceLogLine ("[wake-recovery] The audio device did not restart: " + error);
}

void SessionAudio::onDeviceRateChangedByAnotherApp (double rate, const juce::String& deviceName)
{
    deviceLogLine ("[session-audio] '" + deviceName + "' was set to " + juce::String (rate) + " Hz by another app");
    evaluateSampleRateMismatch (true);
    stopTransportForMismatch();
}

//==============================================================================
/** What a device recovery keeps between closing the device and opening it again. */
struct SessionAudio::DeviceRecovery
{
    // 0 means that no rate was asked for.
    double rate = 0;
    juce::String reason;
    juce::AudioDeviceManager::AudioDeviceSetup setup;
    // wasPlaying and position hold real values only once closeForRecovery() has run past its
    // checks; closed tells the apply step that the prepare step already did the closing.
    bool wasPlaying = false, closed = false;
    double position = 0;
};

// Returns an empty string when the device was closed, otherwise an error text. The checks that can
// fail come before the first change, so after an error the transport and the device are as they
// were.
juce::String SessionAudio::closeForRecovery (DeviceRecovery& recovery)
{
    auto& devices = engine().getDeviceManager().deviceManager;

    if (! sessionDeviceOpen || edit() == nullptr)
        return "No active session audio device to recover";

    if (devices.getCurrentAudioDevice() == nullptr)
        return "The active audio device is unavailable";

    auto& setup = recovery.setup;
    setup = devices.getAudioDeviceSetup();

    // A rate asked for wins, then the session's, then the one in the setup. With no rate asked
    // for, a session at 48000 and a setup at 44100, the device reopens at 48000.
    if (recovery.rate > 0)
        setup.sampleRate = recovery.rate;
    else if (sessionSampleRate > 0)
        setup.sampleRate = sessionSampleRate;

    auto& transport = edit()->getTransport();
    // Both are read before the transport is stopped below; afterwards isPlaying() would no longer
    // tell whether to resume.
    recovery.wasPlaying = transport.isPlaying();
    recovery.position = transport.getPosition().inSeconds();

    int tracks = 0, clips = 0;

    for (auto* track : te::getAudioTracks (*edit()))
    {
        ++tracks;
        clips += track->getClips().size();
    }

    const auto& reason = recovery.reason;
    deviceLogLine ("[wake-recovery] Reopening '" + setup.inputDeviceName + "' + '" + setup.outputDeviceName + "' at "
                   + juce::String (setup.sampleRate) + " Hz, buffer " + juce::String (setup.bufferSize) + " (reason: "
                   + (reason.isNotEmpty() ? reason : juce::String ("unspecified")) + "; " + juce::String (tracks) + " tracks, "
                   + juce::String (clips) + " regions)");

    if (recovery.wasPlaying)
        Transport::stopKeepingRecordings (transport);

    // The playback context runs on the device, so it is freed before the device closes;
    // ensurePlaybackContext() brings it back after the reopening.
    transport.freePlaybackContext();
    manager.removeVirtualKeyboardDevice();

    devices.closeAudioDevice();
    recovery.closed = true;
    return {};
}

// Returns an empty string when the device is open and running again. After a failure
// sessionDeviceOpen is false and nothing further is restored, so closeForRecovery() refuses
// another attempt until the device has been opened some other way.
juce::String SessionAudio::reopenAfterRecovery (DeviceRecovery& recovery)
{
    auto& devices = engine().getDeviceManager().deviceManager;
    // The false keeps JUCE from recording this setup as one the user chose.
    auto error = devices.setAudioDeviceSetup (recovery.setup, false);

    if (error.isEmpty())
    {
        // An empty error text isn't taken as proof of success: the device must also exist, be open
        // and be playing. Its own last error is preferred to the general text.
        if (auto* device = devices.getCurrentAudioDevice(); device == nullptr)
            error = "CoreAudio did not recreate the device";
        else if (! device->isOpen() || ! device->isPlaying())
            error = device->getLastError().isNotEmpty() ? device->getLastError() : juce::String ("CoreAudio recreated the device but did not start it");
    }

    sessionDeviceOpen = error.isEmpty();
    // Stays false after a successful reopening too, since the inputs are attached again only after
    // the delay started at the end.
    sessionReady = false;

    if (error.isNotEmpty())
    {
        deviceLogLine ("[session-audio] Reopening the audio device (" + recovery.reason + ") failed: " + error);
        return error;
    }

    // The engine handles device changes asynchronously; handling them now lets the steps below
    // work with the reopened device.
    engine().getDeviceManager().dispatchPendingUpdates();
    manager.configureRecordingFolder();
    manager.prepareInputDevices();
    manager.ensurePlaybackContext();
    manager.syncInputs (false);
    edit()->getTransport().setPosition (te::TimePosition::fromSeconds (recovery.position));
    // Checked before the restart of playback, because a mismatch that is still pending keeps the
    // transport stopped.
    evaluateSampleRateMismatch (true);

    // Playback goes on where it was.
    if (recovery.wasPlaying && ! pendingSampleRateMismatch)
        manager.play();

    manager.startTimer (reattachDelayMs);
    return {};
}

// Runs both halves on the calling thread, which waits until the device is open again or has
// failed.
juce::String SessionAudio::recoverAudioDevice (double rate, const juce::String& reason)
{
    DeviceRecovery recovery;
    recovery.rate = rate;
    recovery.reason = reason;

    if (auto error = closeForRecovery (recovery); error.isNotEmpty())
        return error;

    return reopenAfterRecovery (recovery);
}

// Queues the recovery as a device action, so that the new device can be built on a worker. done
// gets an empty string on success and the error text otherwise; it isn't called when the action
// was cancelled.
void SessionAudio::recoverAudioDeviceAsync (const juce::String& reason, std::function<void (const juce::String&)> done)
{
    // The plan and apply steps can run after this function has returned, so they own the record
    // together.
    auto recovery = std::make_shared<DeviceRecovery>();
    recovery->reason = reason;

    auto& devices = engine().getDeviceManager().deviceManager;
    const auto setup = devices.getAudioDeviceSetup();

    DeviceAction action;
    action.kind = "recovery";
    action.inputName = setup.inputDeviceName;
    action.outputName = setup.outputDeviceName;
    action.options.sessionScoped = true;

    // The close runs as the action starts (the plan's first step), so the worker builds
    // the device again with nothing of the old one open; the old one, when its thread is
    // stuck in the driver, is let go of rather than waited on.
    auto closeError = std::make_shared<juce::String>();
    action.planBuilder = [this, recovery, closeError]() -> std::optional<DeviceCreationPlan>
    {
        auto* device = engine().getDeviceManager().deviceManager.getCurrentAudioDevice();
        auto* type = engine().getDeviceManager().deviceManager.getCurrentDeviceTypeObject();

        // Without a plan nothing has been closed yet; apply then finds closed still false and
        // closes the device itself.
        if (device == nullptr || type == nullptr || ! EngineManager::createsDevicesOnWorker (*type))
            return std::nullopt;

        const auto current = engine().getDeviceManager().deviceManager.getAudioDeviceSetup();
        DeviceCreationPlan plan;
        plan.audioDeviceType = type;
        plan.inputDeviceName = current.inputDeviceName;
        plan.outputDeviceName = current.outputDeviceName;
        plan.targetDeviceName = current.inputDeviceName.isNotEmpty() ? current.inputDeviceName : current.outputDeviceName;
        // This becomes openOnWorker in createSessionDevices(), so the worker opens the device as
        // well as building it.
        plan.hasChannelSetup = true;
        // The channels it runs with; a JACK device's inputs may still be connecting.
        plan.inputChannels = ! device->getActiveInputChannels().isZero() ? device->getActiveInputChannels() : current.inputChannels;
        plan.outputChannels = ! device->getActiveOutputChannels().isZero() ? device->getActiveOutputChannels() : current.outputChannels;
        // The same choice closeForRecovery() makes when no rate was asked for, so the worker's
        // device and the saved setup agree on the rate.
        plan.openSampleRate = sessionSampleRate > 0 ? sessionSampleRate : current.sampleRate;
        // A prepare step returns nothing, so closeError carries the outcome of the close over to
        // apply.
        plan.prepareStep = [this, recovery, closeError] { *closeError = closeForRecovery (*recovery); };
        return plan;
    };

    action.apply = [this, recovery, closeError]
    {
        // An error from the prepare step is reported as it is, and both the second close and the
        // reopening are skipped.
        auto error = *closeError;

        if (error.isEmpty() && ! recovery->closed)
            error = closeForRecovery (*recovery);

        if (error.isEmpty())
            error = reopenAfterRecovery (*recovery);

        auto* o = new juce::DynamicObject();
        o->setProperty ("success", error.isEmpty());
        o->setProperty ("error", error);
        return juce::var (o);
    };

    action.completions.push_back ([done = std::move (done)] (const juce::var& result)
    {
        // Called off because the session closed: there is nothing left to report.
        if ((bool) result.getProperty ("cancelled", false))
            return;

        if (done != nullptr)
            done ((bool) result.getProperty ("success", false) ? juce::String() : result.getProperty ("error", "").toString());
    });

    runDeviceAction (std::move (action));
}

//==============================================================================
// Teardown

std::shared_ptr<std::atomic<bool>> SessionAudio::addWorkerRunningFlag()
{
    // Flags of finished workers are removed here, so the list doesn't grow with each device
    // opened. The new flag starts as true, before its thread exists, so hasDeviceWorkerRunning()
    // counts the worker from the outset.
    workerRunningFlags.erase (std::remove_if (workerRunningFlags.begin(), workerRunningFlags.end(),
                                              [] (const auto& flag) { return ! flag->load(); }),
                              workerRunningFlags.end());

    return workerRunningFlags.emplace_back (std::make_shared<std::atomic<bool>> (true));
}

bool SessionAudio::hasDeviceWorkerRunning() const
{
    return std::any_of (workerRunningFlags.begin(), workerRunningFlags.end(), [] (const auto& flag) { return flag->load(); });
}

void SessionAudio::cancelDeviceWork()
{
    dropLateCreation();
    releaseLaunchStandbyDevices();

    // Reports and timers of work started before this point find no manager from now on,
    // and a worker that finishes releases what it built.
    if (auto token = std::exchange (prepareToken, nullptr))
    {
        // Jobs poll cancelled, while posted reports and timers look up manager. The token has
        // already left prepareToken, so work started later gets a fresh one that isn't cancelled.
        token->cancelled.store (true);
        token->manager.store (nullptr);
    }

    // Destroying a juce::Timer stops it, so pending deadlines and settle delays don't fire at all.
    deviceWorkTimers.clear();

    if (auto* inFlight = deviceActions->getInFlight(); inFlight != nullptr && inFlight->wrapper != nullptr)
        inFlight->wrapper->releaseStandbyDevices (inFlight->creationTag);

    // Waiting actions are forgotten unanswered: the page that asked is going away.
    deviceActions->dropAll();
}

// The monitor is a shared instance that can outlive this object, so its callbacks are cleared once
// the poller has stopped.
void SessionAudio::stopDropoutPolling()
{
    dropoutPoller->stop();
    AudioDropoutMonitor::instance().setReportContextProvider ({});
    AudioDropoutMonitor::instance().setDropoutCallback ({});
}

// A second call finds sessionDeviceOpen false and closes nothing.
void SessionAudio::closeDevicesForShutdown()
{
    if (sessionDeviceOpen)
    {
        engine().getDeviceManager().closeDevices();
        engine().getDeviceManager().deviceManager.closeAudioDevice();
    }

    sessionDeviceOpen = false;
    sessionReady = false;
}

// Doesn't return while a worker's flag is set: _exit() ends the process without running
// destructors, so the objects the worker uses stay in place.
void SessionAudio::exitIfDeviceWorkerRuns()
{
    if (! hasDeviceWorkerRunning())
        return;

    // A device worker may be blocked inside a driver: destroying what it uses would
    // crash, and waiting may never end.
    deviceLogLine ("[session-audio] Exiting with a device-creating worker still running");
    // _exit() doesn't write out buffered output, so without these flushes the last log lines could
    // be lost.
    std::cout.flush();
    std::fflush (stdout);
    ::_exit (0);
}

} // namespace ostrevane::engine
