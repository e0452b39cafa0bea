#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <memory>

namespace te
{

/** A driver's device whose I/O thread may block inside a write for ever, wrapped so that
    closing it never waits on that thread.

    JUCE's ALSA device ends its thread with a time-out and then kills it, which ends the
    whole process; a PCM that stops taking data (a sound server that is suspended or has
    no session manager, an unplugged interface) blocks that thread in the driver. This
    wrapper stands between the device and its callback from the moment it opens, so it
    knows when the device last ran a block. A device that has run none for a while when
    it is closed is stuck: it is detached from its callback and let go of, not closed
    while its thread is still inside the driver (with the driver's handle), so no thread
    is killed and nothing the thread may still touch is freed. A device let go of is
    handed to a reaper: once its thread comes back and runs a block again (the server
    woke up), the reaper's own thread stops, closes and deletes it; one whose thread
    never comes back stays held.

    An open asked for with the channels, rate and block size the device is already open
    with (a worker opened it ahead) answers at once instead of opening it again. An open
    that fails after waiting longer than a stall (the driver waited for a first block in
    vain, its thread inside the driver) lets the device go too.

    Message thread, except the callbacks, which run on the device's thread.
*/
class StallSafeDevice final : public juce::AudioIODevice,
                              private juce::AudioIODeviceCallback
{
public:
    /** Wraps `inner`; `nowMs` is the clock the stall is judged by (the millisecond
        counter unless a test gives its own). */
    explicit StallSafeDevice (std::unique_ptr<juce::AudioIODevice> inner, juce::uint32 (*nowMs)() = nullptr);
    ~StallSafeDevice() override;

    /** Milliseconds without a block after which an open device counts as stuck: eight
        blocks, and never under a second. */
    static juce::uint32 stuckAfterMs (double sampleRate, int blockSize) noexcept;

    /** Whether the device counts as stuck now (open, and no block for stuckAfterMs). */
    bool isStuck() const;

    /** Whether a stuck device was let go of (it cannot open again). */
    bool wasLetGo() const noexcept                          { return inner == nullptr; }

    /** How many devices were let go of in this process (for tests and the log). */
    static int getNumDevicesLetGo() noexcept;

    /** True once after an open of a device of this name failed with its thread stuck in
        the driver (then let go of): whoever opens the same device next would wait as long
        again. Any thread. */
    static bool takeStartFailure (const juce::String& deviceName);

    /** How many devices let go of were closed and deleted once their thread came back. */
    static int getNumDevicesReaped() noexcept;

    juce::AudioIODevice* getInnerDevice() const noexcept    { return inner.get(); }

    //==============================================================================
    juce::StringArray getOutputChannelNames() override      { return inner != nullptr ? inner->getOutputChannelNames() : juce::StringArray(); }
    juce::StringArray getInputChannelNames() override       { return inner != nullptr ? inner->getInputChannelNames() : juce::StringArray(); }
    juce::Array<double> getAvailableSampleRates() override  { return inner != nullptr ? inner->getAvailableSampleRates() : juce::Array<double>(); }
    juce::Array<int> getAvailableBufferSizes() override     { return inner != nullptr ? inner->getAvailableBufferSizes() : juce::Array<int>(); }
    int getDefaultBufferSize() override                     { return inner != nullptr ? inner->getDefaultBufferSize() : 512; }

    juce::String open (const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels,
                       double sampleRate, int bufferSizeSamples) override;
    void close() override;
    bool isOpen() override                                  { return inner != nullptr && inner->isOpen(); }
    void start (juce::AudioIODeviceCallback*) override;
    void stop() override;
    bool isPlaying() override                               { return inner != nullptr && user.load() != nullptr && inner->isPlaying(); }
    juce::String getLastError() override;

    int getCurrentBufferSizeSamples() override              { return inner != nullptr ? inner->getCurrentBufferSizeSamples() : 0; }
    double getCurrentSampleRate() override                  { return inner != nullptr ? inner->getCurrentSampleRate() : 0.0; }
    int getCurrentBitDepth() override                       { return inner != nullptr ? inner->getCurrentBitDepth() : 0; }
    juce::BigInteger getActiveOutputChannels() const override { return inner != nullptr ? inner->getActiveOutputChannels() : juce::BigInteger(); }
    juce::BigInteger getActiveInputChannels() const override  { return inner != nullptr ? inner->getActiveInputChannels() : juce::BigInteger(); }
    int getOutputLatencyInSamples() override                { return inner != nullptr ? inner->getOutputLatencyInSamples() : 0; }
    int getInputLatencyInSamples() override                 { return inner != nullptr ? inner->getInputLatencyInSamples() : 0; }
    bool hasControlPanel() const override                   { return inner != nullptr && inner->hasControlPanel(); }
    bool showControlPanel() override                        { return inner != nullptr && inner->showControlPanel(); }
    bool setAudioPreprocessingEnabled (bool on) override    { return inner != nullptr && inner->setAudioPreprocessingEnabled (on); }
    int getXRunCount() const noexcept override              { return inner != nullptr ? inner->getXRunCount() : 0; }

private:
    std::unique_ptr<juce::AudioIODevice> inner;
    juce::uint32 (*clock)();

    // The callback the device manager gave (null while stopped: blocks are then silent).
    std::atomic<juce::AudioIODeviceCallback*> user { nullptr };
    std::atomic<juce::uint32> lastBlockMs { 0 };
    bool watching = false;

    struct OpenRequest { juce::BigInteger inputs, outputs; double rate = 0; int block = 0; };
    OpenRequest lastOpen;

    /** Puts this wrapper in as the device's callback (the device then runs silent blocks
        through it while nobody else listens). */
    void watch();
    /** Detaches the device and hands it to the reaper; `openFailed` when it never opened. */
    void letGo (bool openFailed);

    void audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs, float* const* outputs, int numOutputs,
                                           int numSamples, const juce::AudioIODeviceCallbackContext&) override;
    void audioDeviceAboutToStart (juce::AudioIODevice*) override;
    void audioDeviceStopped() override;
    void audioDeviceError (const juce::String&) override;

    JUCE_DECLARE_NON_COPYABLE (StallSafeDevice)
};

} // namespace te
