#include "engine/InputHealthWatch.h"
#include "engine/EngineManager.h"
#include "engine/InputStallWatch.h"
#include "inputhealth/AudioInputHealth.h"
#include "engine/SessionAudio.h"

#include "base/MonotonicClock.h"
#include "engine/DeviceLogLine.h"
#include "engine/Transport.h"

namespace ostrevane::engine
{

InputHealthWatch::InputHealthWatch (EngineManager& m) : manager (m) {}

InputHealthWatch::~InputHealthWatch() = default;

void InputHealthWatch::install()
{
    health = std::make_unique<inputhealth::AudioInputHealth> (nullptr, [] (const juce::String& line) { deviceLogLine (line); });

    health->contextProvider = [&m = manager, this]
    {
        inputhealth::AudioInputHealth::Context context;
        context.inputNeeded = m.needsAudioInput (true);
        context.inputDeviceName = currentInputDeviceName();
        context.inputMissing = m.isAudioInputMissing();

        if (context.inputMissing)
        {
            context.armedTracksNeedInput = m.needsAudioInput (false);
            context.anyTrackNeedsInput = m.needsAudioInput (true);
        }

        return context;
    };

    auto& devices = manager.getEngine().getDeviceManager().deviceManager;
    health->attachToDeviceManager (devices);

    stallWatch = std::make_unique<InputStallWatch> ([this] { checkInputStall(); });
    devices.addAudioCallback (stallWatch.get());
}

void InputHealthWatch::shutdown()
{
    if (stallWatch != nullptr)
        manager.getEngine().getDeviceManager().deviceManager.removeAudioCallback (stallWatch.get());

    stallWatch.reset();

    if (health != nullptr)
        health->detachFromDeviceManager();
}

juce::String InputHealthWatch::currentInputDeviceName() const
{
    auto& devices = manager.getEngine().getDeviceManager().deviceManager;

    if (devices.getCurrentAudioDevice() == nullptr)
        return {};

    return devices.getAudioDeviceSetup().inputDeviceName;
}

void InputHealthWatch::checkInputStall()
{
    if (stallWatch == nullptr)
        return;

    auto* device = manager.getEngine().getDeviceManager().deviceManager.getCurrentAudioDevice();
    auto running = device != nullptr && device->isOpen() && device->isPlaying();

    // A stepped simulated device runs a block only when its driver steps it: standing
    // still is what it does between steps, not a stall.
    if (auto* simulated = dynamic_cast<te::HeadlessAudioIODevice*> (device))
        running = running && simulated->getClock() == te::HeadlessAudioIODeviceType::Clock::realTime;

    if (stallWatch->takeErrorReport() && running)
    {
        onDeviceStalled();
        return;
    }

    // A device of the session that closed by itself (its server went away) is as lost
    // as one that stopped responding; one the program closed is not.
    if (stallWatch->takeStopByItself() && manager.getSessionAudio().isSessionDeviceOpen() && device != nullptr && ! running && ! manager.isDeviceActionPending())
    {
        onDeviceStalled();
        return;
    }

    if (stallWatch->detector.check (clock::nowMs(), health->probe.snapshot().totalSamples, running))
        onDeviceStalled();
}

void InputHealthWatch::onDeviceStalled()
{
    auto* edit = manager.getEdit();
    const auto recording = (edit != nullptr && edit->getTransport().isRecording())
                           || manager.getSessionAudio().isRecordingServiceRecording();

    // The take is kept: it is finalised before the device goes away.
    if (recording)
    {
        if (manager.onInputStallStop != nullptr)
            manager.onInputStallStop();

        if (edit != nullptr)
            Transport::stopKeepingRecordings (edit->getTransport());
    }

    // Without an input it is the output that stopped: say which device it was.
    auto& devices = manager.getEngine().getDeviceManager().deviceManager;
    const auto inputName = currentInputDeviceName();
    const auto deviceName = inputName.isNotEmpty() || devices.getCurrentAudioDevice() == nullptr
                              ? inputName : devices.getAudioDeviceSetup().outputDeviceName;

    const auto givenUpBefore = health->isInputStalled();

    if (! health->onDeviceStoppedResponding (deviceName, recording))
    {
        // Reopened too often: the device is let go of, so nothing waits on it any more.
        if (! givenUpBefore && health->isInputStalled() && manager.getSessionAudio().isSessionDeviceOpen())
            closeLostDevice();

        return;
    }

    resetStallDetector();

    const auto reason = inputName.isNotEmpty() ? "input stopped responding" : "audio device stopped responding";

    // The session's device did not come back: it has none now, and the page is told once.
    const auto afterReopen = [this, deviceName, recording, hadSessionDevice = manager.getSessionAudio().isSessionDeviceOpen()] (const juce::String& error)
    {
        if (! hadSessionDevice || error.isEmpty() || manager.getSessionAudio().isShuttingDown())
            return;

        deviceLogLine ("[session-audio] '" + deviceName + "' could not be opened again: " + error);
        health->onDeviceLost (deviceName, recording);
        closeLostDevice();
    };

    // A driver that builds its devices on a worker is reopened there too: a server that
    // hangs would otherwise hold the message thread in the reopen.
    auto* type = devices.getCurrentDeviceTypeObject();

    if (type != nullptr && EngineManager::createsDevicesOnWorker (*type))
        manager.getSessionAudio().recoverAudioDeviceAsync (reason, afterReopen);
    else
        afterReopen (manager.recoverAudioDevice (0, reason));
}

void InputHealthWatch::closeLostDevice()
{
    if (auto* edit = manager.getEdit())
    {
        auto& transport = edit->getTransport();

        if (transport.isPlaying() || transport.isRecording())
            transport.stop (false, false, true);

        transport.freePlaybackContext();
    }

    // A stalled simulated or JACK device lets go at once; the device's own thread is
    // asked to end, never killed by the program.
    manager.getEngine().getDeviceManager().closeDevices();
    manager.getSessionAudio().setSessionDeviceOpen (false);
    manager.getSessionAudio().setSessionReady (false);

    resetStallDetector();
}

void InputHealthWatch::resetStallDetector()
{
    if (stallWatch != nullptr)
        stallWatch->detector.reset();
}

//==============================================================================
void EngineManager::onInputDeviceStalled()    { inputWatch->onDeviceStalled(); }

} // namespace ostrevane::engine
