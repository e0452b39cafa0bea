#include "engine/EngineManager.h"
#include "engine/SessionAudio.h"

#include "base/MonotonicClock.h"
#include "engine/DeviceLogLine.h"

namespace ostrevane
{

void EngineManager::installInputHealth()
{
    inputHealth = std::make_unique<AudioInputHealth> (nullptr, [] (const juce::String& line) { deviceLogLine (line); });

    inputHealth->contextProvider = [this]
    {
        AudioInputHealth::Context context;
        context.inputNeeded = needsAudioInput (true);
        context.inputDeviceName = currentInputDeviceName();
        context.inputMissing = isAudioInputMissing();

        if (context.inputMissing)
        {
            context.armedTracksNeedInput = needsAudioInput (false);
            context.anyTrackNeedsInput = needsAudioInput (true);
        }

        return context;
    };

    auto& devices = engine->getDeviceManager().deviceManager;
    inputHealth->attachToDeviceManager (devices);

    stallWatch = std::make_unique<InputStallWatch> ([this] { checkInputStall(); });
    devices.addAudioCallback (stallWatch.get());
}

void EngineManager::shutdownInputHealth()
{
    if (stallWatch != nullptr)
        engine->getDeviceManager().deviceManager.removeAudioCallback (stallWatch.get());

    stallWatch.reset();

    if (inputHealth != nullptr)
        inputHealth->detachFromDeviceManager();
}

juce::String EngineManager::currentInputDeviceName() const
{
    auto& devices = engine->getDeviceManager().deviceManager;

    if (devices.getCurrentAudioDevice() == nullptr)
        return {};

    return devices.getAudioDeviceSetup().inputDeviceName;
}

void EngineManager::checkInputStall()
{
    if (stallWatch == nullptr)
        return;

    auto* device = engine->getDeviceManager().deviceManager.getCurrentAudioDevice();
    auto running = device != nullptr && device->isOpen() && device->isPlaying();

    // A stepped simulated device runs a block only when its driver steps it: standing
    // still is what it does between steps, not a stall.
    if (auto* simulated = dynamic_cast<te::HeadlessAudioIODevice*> (device))
        running = running && simulated->getClock() == te::HeadlessAudioIODeviceType::Clock::realTime;

    if (stallWatch->takeErrorReport() && running)
    {
        onInputDeviceStalled();
        return;
    }

    // A device of the session that closed by itself (its server went away) is as lost
    // as one that stopped responding; one the program closed is not.
    if (stallWatch->takeStopByItself() && sessionAudio->isSessionDeviceOpen() && device != nullptr && ! running && ! isDeviceActionPending())
    {
        onInputDeviceStalled();
        return;
    }

    if (stallWatch->detector.check (clock::nowMs(), inputHealth->probe.snapshot().totalSamples, running))
        onInputDeviceStalled();
}

void EngineManager::onInputDeviceStalled()
{
    const auto recording = (edit != nullptr && edit->getTransport().isRecording())
                           || (isRecordingServiceRecording != nullptr && isRecordingServiceRecording());

    // The take is kept: it is finalised before the device goes away.
    if (recording)
    {
        if (onInputStallStop != nullptr)
            onInputStallStop();

        if (edit != nullptr)
            stopTransportKeepingRecordings();
    }

    // Without an input it is the output that stopped: say which device it was.
    auto& devices = engine->getDeviceManager().deviceManager;
    const auto inputName = currentInputDeviceName();
    const auto deviceName = inputName.isNotEmpty() || devices.getCurrentAudioDevice() == nullptr
                              ? inputName : devices.getAudioDeviceSetup().outputDeviceName;

    const auto givenUpBefore = inputHealth->isInputStalled();

    if (! inputHealth->onDeviceStoppedResponding (deviceName, recording))
    {
        // Reopened too often: the device is let go of, so nothing waits on it any more.
        if (! givenUpBefore && inputHealth->isInputStalled() && sessionAudio->isSessionDeviceOpen())
            closeLostDevice();

        return;
    }

    if (stallWatch != nullptr)
        stallWatch->detector.reset();

    const auto reason = inputName.isNotEmpty() ? "input stopped responding" : "audio device stopped responding";

    // The session's device did not come back: it has none now, and the page is told once.
    const auto afterReopen = [this, deviceName, recording, hadSessionDevice = sessionAudio->isSessionDeviceOpen()] (const juce::String& error)
    {
        if (! hadSessionDevice || error.isEmpty() || sessionAudio->isShuttingDown())
            return;

        deviceLogLine ("[session-audio] '" + deviceName + "' could not be opened again: " + error);
        inputHealth->onDeviceLost (deviceName, recording);
        closeLostDevice();
    };

    // A driver that builds its devices on a worker is reopened there too: a server that
    // hangs would otherwise hold the message thread in the reopen.
    auto* type = devices.getCurrentDeviceTypeObject();

    if (type != nullptr && createsDevicesOnWorker (*type))
        sessionAudio->recoverAudioDeviceAsync (reason, afterReopen);
    else
        afterReopen (recoverAudioDevice (0, reason));
}

void EngineManager::closeLostDevice()
{
    if (edit != nullptr)
    {
        auto& transport = edit->getTransport();

        if (transport.isPlaying() || transport.isRecording())
            transport.stop (false, false, true);

        transport.freePlaybackContext();
    }

    // A stalled simulated or JACK device lets go at once; the device's own thread is
    // asked to end, never killed by the program.
    engine->getDeviceManager().closeDevices();
    sessionAudio->setSessionDeviceOpen (false);
    sessionAudio->setSessionReady (false);

    if (stallWatch != nullptr)
        stallWatch->detector.reset();
}

} // namespace ostrevane
