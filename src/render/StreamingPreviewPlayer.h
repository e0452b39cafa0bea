#pragma once

#include "render/LiveAudioBuffer.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <atomic>
#include <memory>

namespace ostrevane::render
{

/** Plays one live stream's buffer on the output device while it arrives, resampling
    linearly to the device rate. At the end of the received audio of an unfinished
    stream it waits (buffering); at the end of a finished one it stops. Control runs
    on the message thread; seeks reach the audio thread through one atomic slot. */
class StreamingPreviewPlayer : public juce::AudioIODeviceCallback
{
public:
    static constexpr double kNoSeek = -1.0;

    StreamingPreviewPlayer (juce::AudioDeviceManager& devices, double rate);
    ~StreamingPreviewPlayer() override;

    /** Plays buffer from startSeconds (limited to the audio received, at least 0). */
    void start (std::shared_ptr<LiveAudioBuffer> buffer, double startSeconds);

    void pause()                                     { playing = false; }
    void resume();
    void seek (double seconds);

    /** Stops and forgets the buffer; afterwards the audio thread no longer reads it. */
    void detach();

    bool isPlaying() const noexcept                  { return playing.load(); }
    bool hasReachedEnd() const noexcept              { return reachedEnd.load(); }
    bool hasBuffer() const noexcept                  { return buffer != nullptr; }
    const std::shared_ptr<LiveAudioBuffer>& getBuffer() const noexcept { return buffer; }

    /** The playing position in seconds of the buffer (0 without one). */
    double getPositionSeconds() const noexcept;

    double getSampleRate() const noexcept            { return deviceRate.load(); }
    juce::AudioDeviceManager& getDeviceManager() noexcept { return deviceManager; }

    void audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs, float* const* outputs, int numOutputs,
                                           int numSamples, const juce::AudioIODeviceCallbackContext&) override;
    void audioDeviceAboutToStart (juce::AudioIODevice*) override;
    void audioDeviceStopped() override {}
    void audioDeviceError (const juce::String&) override {}

private:
    juce::AudioDeviceManager& deviceManager;
    std::shared_ptr<LiveAudioBuffer> buffer;
    std::atomic<LiveAudioBuffer*> audioBuffer { nullptr };
    std::atomic<bool> playing { false }, reachedEnd { false };
    std::atomic<double> position { 0.0 }, pendingSeek { kNoSeek }, deviceRate;
    bool attached = false;

    JUCE_DECLARE_NON_COPYABLE (StreamingPreviewPlayer)
};

} // namespace ostrevane::render
