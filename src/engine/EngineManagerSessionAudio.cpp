/*
 * Passes the engine manager's device, rate and driver calls on to the session audio object, or to
 * the device-action queue and driver choice reached through it. What is worked out here is the
 * part that needs the manager's own state: attaching the inputs again after a device change, and
 * shutting down. A change message or a scheduled reattach starts the manager's one timer; its
 * callback waits for a MIDI input, reattaches and then marks the session ready. Shutdown ends that
 * cycle, lets go of the Edit and closes the devices last.
 */
#include "engine/EngineManager.h"
#include "engine/EngineManagerDeviceCallbacks.h"
#include "engine/InputHealthWatch.h"
#include "engine/SessionAudio.h"
#include "engine/DriverChoice.h"
#include "engine/LiveMidi.h"
#include "engine/MidiPreviewSynth.h"
#include "engine/Tracks.h"
#include "engine/Transport.h"

#include "engine/OstrevaneEngineBehaviour.h"
#include "engine/TransportAppStateFollower.h"

namespace ostrevane::engine
{

//==============================================================================
// The engine manager's operations on the session's audio, handed on to SessionAudio.

void EngineManager::runDeviceAction (DeviceAction action)                        { sessionAudio->runDeviceAction (std::move (action)); }
void EngineManager::queueDeviceAction (const juce::String& kind, const juce::String& inputName, std::function<juce::var()> apply, DeviceAction::Completion completion)
                                                                                  { sessionAudio->queueDeviceAction (kind, inputName, std::move (apply), std::move (completion)); }
// The returned token is what endDeviceLease takes, so the holder has to keep it. The callback is
// moved on as the lease's way of asking whether its holder still exists.
int EngineManager::beginDeviceLease (std::function<bool()> holderAlive)          { return sessionAudio->getDeviceActions().takeLease (std::move (holderAlive)); }
void EngineManager::endDeviceLease (int token)                                    { sessionAudio->getDeviceActions().endLease (token); }
int EngineManager::currentLeaseToken()                                            { return sessionAudio->getDeviceActions().currentLeaseToken(); }
void EngineManager::cancelSessionScopedActions (const juce::String& reason)       { sessionAudio->cancelSessionScopedActions (reason); }
bool EngineManager::isDeviceActionPending() const                                 { return sessionAudio->isDeviceActionPending(); }

juce::var EngineManager::getReadiness() const                                     { return sessionAudio->getReadiness(); }
bool EngineManager::audioReady() const                                            { return sessionAudio->audioReady(); }
bool EngineManager::isOpenDeviceMissing() const                                   { return sessionAudio->isOpenDeviceMissing(); }

void EngineManager::prepareSessionAudioDevicesAsync (const juce::String& input, const juce::String& output, double rate, DeviceAction::Completion completion)
                                                                                  { sessionAudio->prepareSessionAudioDevicesAsync (input, output, rate, std::move (completion)); }
juce::var EngineManager::applyDeviceCreationPlan (const juce::String& input, const juce::String& output, double rate)
                                                                                  { return sessionAudio->applyDeviceCreationPlan (input, output, rate); }
bool EngineManager::openSessionDeviceOnWorker()                                   { return sessionAudio->openSessionDeviceOnWorker(); }
void EngineManager::closeSessionAudio()                                           { sessionAudio->closeSessionAudio(); }
bool EngineManager::prebuildSessionDeviceAtLaunch()                               { return sessionAudio->prebuildSessionDeviceAtLaunch(); }
void EngineManager::closeLeftoverStandbyDevices()                                 { sessionAudio->closeLeftoverStandbyDevices(); }
void EngineManager::releaseLaunchStandbyDevices()                                 { sessionAudio->releaseLaunchStandbyDevices(); }

bool EngineManager::createSessionDevices (DeviceAction& action)                   { return sessionAudio->createSessionDevices (action); }
std::optional<DeviceCreationPlan> EngineManager::planSessionDeviceOpen (const juce::String& input, const juce::String& output)
                                                                                  { return sessionAudio->planSessionDeviceOpen (input, output); }
void EngineManager::addSessionChannelsToPlan (std::optional<DeviceCreationPlan>& plan, double rate) { sessionAudio->addSessionChannelsToPlan (plan, rate); }
void EngineManager::settleThenApply (DeviceAction& action, const DeviceCreationPlan& plan) { sessionAudio->settleThenApply (action, plan); }
void EngineManager::armSessionPrepareDeadline (int tag)                           { sessionAudio->armSessionPrepareDeadline (tag); }
void EngineManager::failSlowSessionPrepare (int tag)                              { sessionAudio->failSlowSessionPrepare (tag); }
void EngineManager::onWorkerDeviceCreated (int tag, PrewarmAudioDeviceType& wrapper, double elapsedMs)
                                                                                  { sessionAudio->onWorkerDeviceCreated (tag, wrapper, elapsedMs); }
void EngineManager::dropLateCreation()                                            { sessionAudio->dropLateCreation(); }
void EngineManager::installAsioDefaultDeviceRule()                                { sessionAudio->getDriverChoice().installAsioDefaultDeviceRule(); }

void EngineManager::suggestLargerBufferAfterDropouts (bool recording)             { sessionAudio->suggestLargerBufferAfterDropouts (recording); }
void EngineManager::cancelDeviceWork()                                            { sessionAudio->cancelDeviceWork(); }
bool EngineManager::hasDeviceWorkerRunning() const                                { return sessionAudio->hasDeviceWorkerRunning(); }

void EngineManager::setSessionSampleRateAsync (double rate, DeviceAction::Completion completion) { sessionAudio->setSessionSampleRateAsync (rate, std::move (completion)); }
juce::var EngineManager::setSessionSampleRate (double rate)                       { return sessionAudio->setSessionSampleRate (rate); }
bool EngineManager::needsReopenAtRate (double rate) const                         { return sessionAudio->needsReopenAtRate (rate); }
void EngineManager::evaluateSampleRateMismatch (bool force)                       { sessionAudio->evaluateSampleRateMismatch (force); }
void EngineManager::stopTransportForMismatch()                                    { sessionAudio->stopTransportForMismatch(); }

juce::String EngineManager::recoverAudioDevice (double rate, const juce::String& reason) { return sessionAudio->recoverAudioDevice (rate, reason); }
void EngineManager::wireDeviceChangeReporting()                                   { sessionAudio->wireDeviceChangeReporting(); }
void EngineManager::restartAfterDeviceInvalidation (DeviceInvalidation kind, const juce::String& detail) { sessionAudio->restartAfterDeviceInvalidation (kind, detail); }
void EngineManager::onDeviceRateChangedByAnotherApp (double rate, const juce::String& deviceName) { sessionAudio->onDeviceRateChangedByAnotherApp (rate, deviceName); }
void EngineManager::runMidiScanNow()                                              { sessionAudio->runMidiScanNow(); }

// The calls from here to rememberedSetups go to the driver choice object, one step further than
// the device calls above, so their rules are to be looked for there.
juce::AudioIODeviceType* EngineManager::chooseDriverType()                        { return sessionAudio->getDriverChoice().chooseDriverType(); }
juce::String EngineManager::effectiveDriverTypeName()                             { return sessionAudio->getDriverChoice().effectiveDriverTypeName(); }
juce::AudioIODeviceType* EngineManager::platformDefaultDeviceType()               { return sessionAudio->getDriverChoice().platformDefaultDeviceType(); }
std::optional<std::pair<juce::String, juce::String>> EngineManager::firstRunAsioChoice() { return sessionAudio->getDriverChoice().firstRunAsioChoice(); }
void EngineManager::noteSavedDriverUnavailable (const juce::String& savedName, const juce::String& usedName) { sessionAudio->getDriverChoice().noteSavedDriverUnavailable (savedName, usedName); }
void EngineManager::persistChosenDriverType (const juce::String& name)            { sessionAudio->getDriverChoice().persistChosenDriverType (name); }
int EngineManager::savedBufferSize (const juce::String& typeName, const juce::String& deviceName) const { return sessionAudio->getDriverChoice().savedBufferSize (typeName, deviceName); }
void EngineManager::saveBufferSize (const juce::String& typeName, const juce::String& deviceName, int size) { sessionAudio->getDriverChoice().saveBufferSize (typeName, deviceName, size); }
bool EngineManager::resetSavedSetupForType (const juce::String& name)             { return sessionAudio->getDriverChoice().resetSavedSetupForType (name); }
bool EngineManager::keepDriverTypeForNextOpen (const juce::String& name)          { return sessionAudio->getDriverChoice().keepDriverTypeForNextOpen (name); }
void EngineManager::rememberSetupForType()                                        { sessionAudio->getDriverChoice().rememberSetupForType(); }
// Hands out a reference rather than a copy, so a caller that needs the values after the map
// changes must copy them first.
const std::map<juce::String, std::pair<juce::String, juce::String>>& EngineManager::rememberedSetups() const noexcept { return sessionAudio->getDriverChoice().rememberedSetups(); }

//==============================================================================
// Reattachment: after a device (re)open the engine's inputs are attached again once the
// change has settled and the engine lists a MIDI input.

void EngineManager::changeListenerCallback (juce::ChangeBroadcaster*)
{
    // Closing a device can send a change message too. The open check keeps that from starting a
    // reattach with no device, and the shutdown check keeps the timer from being started again
    // while the Edit is being taken down.
    if (sessionAudio->isSessionDeviceOpen() && ! sessionAudio->isShuttingDown())
    {
        wireDeviceChangeReporting();
        // Starting a running JUCE timer begins its interval again, so a burst of change messages
        // leads to one reattach, counted from the last of them.
        startTimer (SessionAudio::reattachDelayMs);
    }
}

// Runs some time after the change that started it, so it checks everything afresh instead of
// relying on what was true then.
void EngineManager::timerCallback()
{
    // JUCE timers repeat until stopped. Stopping first makes this a single shot, and the MIDI wait
    // below is the one path that starts it again.
    stopTimer();

    // The device may have closed, or the Edit gone, during the delay. Nothing is rescheduled here;
    // a later change message or scheduleDeviceReattach starts the cycle again.
    if (! sessionAudio->isSessionDeviceOpen() || edit == nullptr)
        return;

    // With no MIDI input listed the session is held as not ready and the same check runs again
    // after midiWaitRetryMs. There is no limit on the tries: the wait ends when an input appears,
    // the device closes or the Edit goes.
    if (sessionAudio->countMidiInputs() == 0)
    {
        sessionAudio->setSessionReady (false);
        startTimer (SessionAudio::midiWaitRetryMs);
        return;
    }

    // Ready is set after the reattachment has returned, so that nobody reading the flag starts
    // work while the inputs are still unattached.
    reattachAfterDeviceChange();
    sessionAudio->setSessionReady (true);
}

// Used when the caller knows where the transport should stand after the reopen. The position is
// stored even with no Edit loaded, and readiness is withdrawn at once instead of when the timer
// fires, so the delay itself counts as not ready.
void EngineManager::scheduleDeviceReattach (double positionSeconds)
{
    rememberedTransportPosition = positionSeconds;
    sessionAudio->setSessionReady (false);

    // The transport is moved straight away as well, so it shows the wanted position during the
    // wait.
    if (edit != nullptr)
        edit->getTransport().setPosition (te::TimePosition::fromSeconds (positionSeconds));

    if (! sessionAudio->isShuttingDown())
        startTimer (SessionAudio::reattachDelayMs);
}

//==============================================================================
bool EngineManager::shutdown()
{
    // If the session audio declines to begin, nothing below runs. A result of true therefore means
    // that this very call carried out the teardown.
    if (! sessionAudio->beginShutdown())
        return false;

    // Work that could still reach the devices or the Edit is halted before either is taken down.
    sessionAudio->stopDropoutPolling();
    cancelDeviceWork();
    inputWatch->shutdown();

    // This drops a reattach that is already waiting. Removing the listener just after it means
    // that closing the devices at the end cannot call back into this object.
    stopTimer();
    auto& audioDevices = engine->getDeviceManager().deviceManager;
    audioDevices.removeChangeListener (this);

    // The note is ended while the synth is still registered. Once removeAudioCallback returns, the
    // device no longer calls the synth.
    liveMidi->getPreviewSynth().stopNote (liveMidi->getPreviewSynth().getNote());
    audioDevices.removeAudioCallback (&liveMidi->getPreviewSynth());

    if (edit != nullptr)
    {
        // Notes are released while the playback context still exists; it is freed at the end of
        // this block, and after that there is nothing left to carry the note-offs.
        virtualAllNotesOff();
        silenceMidiTracks();

        if (edit->getLowLatencyMonitoring())
            edit->setLowLatencyMonitoring (false, {});

        releaseBulkEditHold ("engine shutdown");

        auto& transport = edit->getTransport();

        // Stopping comes before the context is freed, because a running take depends on that
        // context. The helper is used in place of a plain stop so that takes in progress are kept.
        if (transport.isPlaying() || transport.isRecording())
            Transport::stopKeepingRecordings (transport);

        transport.freePlaybackContext();
    }

    // Stands outside the Edit check, so the follower is detached even when no Edit was loaded.
    transportFollower->detach();

    // The cache is told to drop its Edit before the Edit is destroyed below, or it would be left
    // with a reference to a dead object. The cast is needed because the engine hands back the base
    // type; with another behaviour this step is skipped.
    if (auto* behaviour = dynamic_cast<OstrevaneEngineBehaviour*> (&engine->getEngineBehaviour()))
        behaviour->getMidiPlaybackSequenceCache().setEdit (nullptr);

    // The teardown has let go of every service that held parts of the Edit (its reset
    // of the session runs first), so the Edit goes now, before the devices close: its
    // plug-ins are released while the engine that hosts them still stands.
    if (edit != nullptr)
    {
        // unwatch takes the Edit by reference, so it has to come before reset. After the reset the
        // pointer is null, and the checks for a null Edit elsewhere in the manager take effect.
        bulkEdit.end();
        trackIndex->unwatch (*edit);
        edit.reset();
    }

    // Runs with or without an Edit, and last, since the steps above still use the device manager.
    sessionAudio->closeDevicesForShutdown();
    return true;
}

} // namespace ostrevane::engine
