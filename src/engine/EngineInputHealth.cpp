#include "engine/EngineManager.h"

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

    const auto inputName = currentInputDeviceName();

    if (! inputHealth->onDeviceStoppedResponding (inputName, recording))
        return;

    if (stallWatch != nullptr)
        stallWatch->detector.reset();

    recoverAudioDevice (0, "input stopped responding");
}

} // namespace ostrevane
