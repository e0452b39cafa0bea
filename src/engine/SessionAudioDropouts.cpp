/*
 * Turns reports of audio dropouts into a notice that suggests a larger buffer. Polling starts once
 * a callback is registered with the shared monitor; the callback passes on whether the dropouts
 * came during recording, and the text is built from the open device's buffer size and rate. A flag
 * on the manager holds back further notices after one was given.
 */
#include "engine/SessionAudio.h"

#include "engine/AudioDropoutPoller.h"
#include "engine/DeviceLogLine.h"

namespace ostrevane::engine
{

juce::String makeDropoutAdviceMessage (int bufferSize, double sampleRate)
{
    juce::String text ("Ostrevane Pro can't keep up with the audio device at a buffer of " + juce::String (bufferSize) + " samples");

    // A rate of 0 would divide by zero, so the time is left out then; 512 samples at 48000 Hz give
    // 512 / 48000 * 1000 = 10.7 ms.
    if (sampleRate > 0)
        text << " (" << juce::String (bufferSize / sampleRate * 1000.0, 1) << " ms)";

    return text + ", so playback and recording are dropping out. Choose a larger Buffer Size in File > Session Settings > Audio Driver "
                  "or in Settings > Audio (256 or 512 samples is a good start), or turn off plug-ins you don't need while you record.";
}

void SessionAudio::startDropoutPolling()
{
    dropoutPoller = std::make_unique<AudioDropoutPoller> (engine(), [this] { return edit(); });
    // The callback captures this, so stopDropoutPolling() has to clear it before this object goes
    // away.
    AudioDropoutMonitor::instance().setDropoutCallback ([this] (AudioDropoutMonitor::Transport transport)
    {
        suggestLargerBufferAfterDropouts (transport == AudioDropoutMonitor::Transport::recording);
    });
    dropoutPoller->start();
}

void SessionAudio::suggestLargerBufferAfterDropouts (bool recording)
{
    if (recording || manager.dropoutAdviceGiven || ! audioReady())
        return;

    if (edit() != nullptr && edit()->getTransport().isRecording())
        return;

    auto* device = engine().getDeviceManager().getCurrentAudioDevice();

    if (device == nullptr)
        return;

    manager.dropoutAdviceGiven = true;
    const auto bufferSize = device->getCurrentBufferSizeSamples();
    deviceLogLine ("[dropouts] Repeated dropouts at a " + juce::String (bufferSize) + "-sample buffer: suggesting a larger one");

    if (manager.onNotice != nullptr)
        manager.onNotice ("audio-dropouts", "Audio is breaking up", makeDropoutAdviceMessage (bufferSize, device->getCurrentSampleRate()));
}

} // namespace ostrevane::engine
