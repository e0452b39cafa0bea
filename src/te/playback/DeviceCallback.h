#pragma once

#include <juce_audio_devices/juce_audio_devices.h>
#include <array>
#include <atomic>

namespace te
{

class EditPlaybackContext;
class InputFeed;

/** The one audio callback the engine registers with JUCE's AudioDeviceManager.

    Each callback clears the outputs, then lets every registered playback context
    apply its transport commands, take up a newly built graph and add its output.
    It never allocates, locks, logs or waits: contexts are found through a fixed
    array of atomic pointers, and a context the message thread is busy with is
    skipped for that block (silence).

    Tests may drive it directly as a stepped headless device: prepare() once, then
    process() (or the JUCE callback) with buffers of their own.
*/
class DeviceCallback : public juce::AudioIODeviceCallback
{
public:
    DeviceCallback();
    ~DeviceCallback() override;

    //==============================================================================
    /** What audioDeviceAboutToStart() does: records the rate and block size that
        graphs are built for. Contexts built for other settings stay silent until the
        message thread has rebuilt them. */
    void prepare (double sampleRate, int blockSize);

    /** One device block. `outputs` are overwritten. Audio thread. */
    void process (const float* const* inputs, int numInputs,
                  float* const* outputs, int numOutputs, int numSamples) noexcept;

    /** Live input handed to the input devices at the start of every callback, before
        any graph runs, so it reaches the graphs in the same block. Set before the
        device starts. */
    void setInputFeed (InputFeed*) noexcept;

    /** The current device's settings (44100 Hz and 256 frames before any device). */
    double getSampleRate() const noexcept   { return sampleRate.load (std::memory_order_acquire); }
    int getBlockSize() const noexcept       { return blockSize.load (std::memory_order_acquire); }

    /** Counts device starts and stops; a context compares it to notice them. */
    juce::uint32 getDeviceGeneration() const noexcept   { return deviceGeneration.load (std::memory_order_acquire); }

    /** True when a callback has started within `numBlockPeriods` block periods of the
        current settings. False once the device has stopped. Any thread. */
    bool hasRunRecently (double numBlockPeriods) const noexcept;

    //==============================================================================
    /** Message thread. At most `maxNumContexts` at a time; false when full. */
    bool addContext (EditPlaybackContext&);

    /** Message thread. Once this returns true the audio thread no longer sees the
        context. Waits, at most `timeoutMs`, for a callback that may still be using it
        to finish; false when that wait ran out. */
    bool removeContext (EditPlaybackContext&, int timeoutMs = 2000);

    static constexpr int maxNumContexts = 8;

    //==============================================================================
    struct CpuStatistics
    {
        double meanCallbackSeconds = 0.0, maxCallbackSeconds = 0.0;
        juce::int64 numCallbacks = 0;
    };

    /** A consistent picture of the callback times since the last reset. Any thread. */
    CpuStatistics getCpuStatistics() const noexcept;

    /** Asks the callback to start counting afresh; the statistics read as empty until
        it has. Any thread. */
    void resetCpuStatistics() noexcept;

    /** Time spent in the last callbacks as a share of the time they had (0..1+). */
    double getCpuUsage() const noexcept     { return cpuUsage.load (std::memory_order_relaxed); }

    /** Callbacks that took longer than the audio they produced lasts. */
    juce::int64 getNumCallbackOverruns() const noexcept     { return numOverruns.load (std::memory_order_relaxed); }

    //==============================================================================
    void audioDeviceIOCallbackWithContext (const float* const* inputChannelData, int numInputChannels,
                                           float* const* outputChannelData, int numOutputChannels,
                                           int numSamples, const juce::AudioIODeviceCallbackContext&) override;
    void audioDeviceAboutToStart (juce::AudioIODevice*) override;
    void audioDeviceStopped() override;

private:
    std::array<std::atomic<EditPlaybackContext*>, maxNumContexts> contexts {};
    std::atomic<InputFeed*> inputFeed { nullptr };

    // Odd while a callback is inside process(): lets removeContext() know when the
    // audio thread can no longer hold a context it has just unlinked.
    std::atomic<juce::uint64> callbackEpoch { 0 };

    std::atomic<double> sampleRate { 44100.0 };
    std::atomic<int> blockSize { 256 };
    std::atomic<juce::uint32> deviceGeneration { 0 };
    std::atomic<bool> deviceRunning { false };
    std::atomic<juce::int64> lastCallbackStartTicks { 0 };

    // Seqlock-protected statistics: the callback is the only writer.
    std::atomic<juce::uint32> statsSequence { 0 };
    std::atomic<double> statsSumSeconds { 0.0 }, statsMaxSeconds { 0.0 };
    std::atomic<juce::int64> statsCount { 0 };
    std::atomic<bool> statsResetRequested { false };
    std::atomic<double> cpuUsage { 0.0 };
    std::atomic<juce::int64> numOverruns { 0 };

    void recordCallbackTime (double seconds, double periodSeconds) noexcept;

    JUCE_DECLARE_NON_COPYABLE (DeviceCallback)
};

} // namespace te
