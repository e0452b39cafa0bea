#pragma once

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <memory>

namespace ostrevane::engine { class EngineManager; }

namespace ostrevane::recording
{

/** Captures the open audio device's input straight into a WAV file, beside the
    timeline: a short sample the page asks for, returned with its path, name, length
    and format.

    While a capture runs the object is an extra callback of the engine's device
    manager. The audio callback copies the first one or two input channels into a
    lock-free FIFO, or drops the whole block when the FIFO cannot take it; it never
    waits, allocates or locks. The "AuxInputWriter" thread drains the FIFO into a
    24-bit WAV file. Captures lie in "Ostrevane Pro/Input Captures" inside the
    program's private temporary folder (mode 0700).

    begin() and finish() run on the message thread. */
class AuxiliaryInputCapture final : public juce::AudioIODeviceCallback
{
public:
    static constexpr int fifoFrames = 131072;

    /** `device` gives the device manager whose current device is captured; `folder`
        overrides where captures go (tests). */
    explicit AuxiliaryInputCapture (juce::AudioDeviceManager& device, juce::File folder = {});
    ~AuxiliaryInputCapture() override;

    /** False, with the reason in errorOut, when no capture could start. */
    bool begin (juce::String& errorOut);

    /** Ends the capture: with cancel the file is deleted and the answer is void; else
        the result object, or void when no capture ran. */
    juce::var finish (bool cancel);

    bool isActive() const noexcept           { return activeTake.load (std::memory_order_acquire) != nullptr; }

    /** The folder captures are written to. */
    juce::File getFolder() const;

    /** Blocks the audio side dropped because the FIFO was full. Any thread. */
    juce::int64 getDroppedBlocks() const noexcept;

    void audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs,
                                           float* const* outputs, int numOutputs, int numSamples,
                                           const juce::AudioIODeviceCallbackContext&) override;
    void audioDeviceAboutToStart (juce::AudioIODevice*) override {}
    void audioDeviceStopped() override {}

    /** One capture's FIFO and file writer; public for the benchmarks. */
    class Take;

private:
    class WriterThread;

    juce::AudioDeviceManager& deviceManager;
    const juce::File folderOverride;
    std::unique_ptr<Take> take;
    std::atomic<Take*> activeTake { nullptr };
    juce::File filePath;
    double sampleRate = 0.0;
    int channelCount = 1;
    bool callbackRegistered = false;

    // Last: the thread starts in its constructor and reads the take from then on.
    std::unique_ptr<WriterThread> writerThread;

    JUCE_DECLARE_NON_COPYABLE (AuxiliaryInputCapture)
};

//==============================================================================
class AuxiliaryInputCapture::Take
{
public:
    Take (std::unique_ptr<juce::AudioFormatWriter>, int numChannels, int capacityFrames);

    /** Audio thread: the whole block or nothing (false, counted as dropped). */
    bool push (const float* const* channels, int numFrames) noexcept;

    /** Writer thread: writes what the FIFO holds; the number of frames written. */
    int drain();

    /** Message thread, after the audio side has let go: writes the rest and closes. */
    void close();

    juce::int64 getFramesPushed() const noexcept    { return framesPushed.load (std::memory_order_acquire); }
    juce::int64 getDroppedBlocks() const noexcept   { return droppedBlocks.load (std::memory_order_relaxed); }

private:
    const int numChannels;
    juce::AbstractFifo fifo;
    juce::AudioBuffer<float> buffer;
    std::unique_ptr<juce::AudioFormatWriter> writer;
    juce::CriticalSection writerLock;   // writer thread and close() only, never the audio thread
    std::atomic<juce::int64> framesPushed { 0 }, droppedBlocks { 0 };
};

} // namespace ostrevane::recording
