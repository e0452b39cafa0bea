/*
 * Records the current audio device's input to a WAV file, with a FIFO between the audio callback
 * and a writer thread. begin() opens the file, wraps it in a Take, publishes that through
 * activeTake and only then registers the callback. finish() goes the other way: callback off,
 * pointer cleared, remaining frames drained, file closed. The member take owns the object, while
 * activeTake is the raw pointer that the callback and the writer thread read.
 */
#include "recording/AuxiliaryInputCapture.h"

#include "base/DenormalGuard.h"
#include "base/PrivateTemp.h"

#include <sys/stat.h>

namespace ostrevane::recording
{

//==============================================================================
AuxiliaryInputCapture::Take::Take (std::unique_ptr<juce::AudioFormatWriter> w, int channels, int capacityFrames)
    : numChannels (channels), fifo (capacityFrames), buffer (channels, capacityFrames), writer (std::move (w))
{
}

// Expects numChannels non-null channel pointers; the device callback checks this before it calls.
bool AuxiliaryInputCapture::Take::push (const float* const* channels, int numFrames) noexcept
{
    if (numFrames <= 0)
        return true;

    // AbstractFifo keeps one slot empty, so a capacity of 131072 holds at most 131071 frames.
    // Checking first keeps a block from being stored in part.
    if (fifo.getFreeSpace() < numFrames)
    {
        droppedBlocks.fetch_add (1, std::memory_order_relaxed);
        return false;
    }

    // The frames become readable when this scope object is destroyed, after the copies below. A
    // block that meets the buffer's end is split: 512 frames starting at 131000 of 131072 go in as
    // 72 and 440.
    const auto scope = fifo.write (numFrames);

    for (int c = 0; c < numChannels; ++c)
    {
        if (scope.blockSize1 > 0)
            buffer.copyFrom (c, scope.startIndex1, channels[c], scope.blockSize1);

        if (scope.blockSize2 > 0)
            buffer.copyFrom (c, scope.startIndex2, channels[c] + scope.blockSize1, scope.blockSize2);
    }

    // Only accepted frames count, so dropped blocks add nothing to the reported duration.
    framesPushed.fetch_add (numFrames, std::memory_order_release);
    return true;
}

int AuxiliaryInputCapture::Take::drain()
{
    const juce::ScopedLock sl (writerLock);
    const auto ready = fifo.getNumReady();

    if (ready <= 0)
        return 0;

    // The space is given back when the scope ends, after the file writes, so push() cannot
    // overwrite frames still being written.
    const auto scope = fifo.read (ready);

    if (writer != nullptr)
    {
        if (scope.blockSize1 > 0)
            writer->writeFromAudioSampleBuffer (buffer, scope.startIndex1, scope.blockSize1);

        if (scope.blockSize2 > 0)
            writer->writeFromAudioSampleBuffer (buffer, scope.startIndex2, scope.blockSize2);
    }

    return ready;
}

// The drain must come first, because without a writer the frames are consumed and lost. Destroying
// the writer completes the WAV file and closes the stream it owns.
void AuxiliaryInputCapture::Take::close()
{
    drain();
    const juce::ScopedLock sl (writerLock);
    writer.reset();
}

//==============================================================================
/** Drains the running capture every few milliseconds. The audio thread never signals
    it, so handing over audio takes no lock there. */
class AuxiliaryInputCapture::WriterThread final : public juce::Thread
{
public:
    explicit WriterThread (std::atomic<Take*>& source) : juce::Thread ("AuxInputWriter"), take (source)
    {
        startThread();
    }

    ~WriterThread() override
    {
        stopThread (3000);
    }

    void run() override
    {
        while (! threadShouldExit())
        {
            int written = 0;

            {
                // Held from loading the pointer until the drain is over. finish() clears the
                // pointer under the same lock, so it cannot destroy a take that is in use here.
                const juce::ScopedLock sl (serving);

                if (auto* t = take.load (std::memory_order_acquire))
                    written = t->drain();
            }

            // Sleeps only when the FIFO was empty. At 48 kHz, 5 ms brings about 240 frames, a
            // small part of the FIFO.
            if (written == 0)
                wait (5);
        }
    }

    /** Held while the thread works on a take: whoever takes the take away waits on it. */
    juce::CriticalSection serving;

private:
    std::atomic<Take*>& take;
};

//==============================================================================
AuxiliaryInputCapture::AuxiliaryInputCapture (juce::AudioDeviceManager& device, juce::File folder)
    : deviceManager (device), folderOverride (std::move (folder)),
      writerThread (std::make_unique<WriterThread> (activeTake))
{
}

AuxiliaryInputCapture::~AuxiliaryInputCapture()
{
    // A capture still running ends as a cancel: its partial file goes.
    finish (true);
    // Goes after finish(), which locks the writer thread's serving section.
    writerThread.reset();
}

juce::File AuxiliaryInputCapture::getFolder() const
{
    if (folderOverride != juce::File())
        return folderOverride;

    return PrivateTemp::folder().getChildFile ("Ostrevane Pro").getChildFile ("Input Captures");
}

juce::int64 AuxiliaryInputCapture::getDroppedBlocks() const noexcept
{
    const auto* t = activeTake.load (std::memory_order_acquire);
    return t != nullptr ? t->getDroppedBlocks() : 0;
}

namespace
{
    /** Creates the folder and the folders above it that are missing, each private to the user. */
    bool createPrivateFolder (const juce::File& folder)
    {
        // Ends the recursion at the nearest folder that exists, whose mode is left as it is.
        if (folder.isDirectory())
            return true;

        if (! createPrivateFolder (folder.getParentDirectory()))
            return false;

        // The second test accepts a folder that something else created in the meantime, when mkdir
        // fails although the folder is there.
        return ::mkdir (folder.getFullPathName().toRawUTF8(), 0700) == 0 || folder.isDirectory();
    }
} // namespace

bool AuxiliaryInputCapture::begin (juce::String& errorOut)
{
    const auto fail = [&errorOut] (const char* text)
    {
        errorOut = text;
        return false;
    };

    if (isActive())
        return fail ("An input capture is already active");

    auto* device = deviceManager.getCurrentAudioDevice();

    if (device == nullptr || device->getCurrentSampleRate() <= 0.0)
        return fail ("No active native audio input device is available");

    sampleRate = device->getCurrentSampleRate();
    const auto activeInputs = device->getActiveInputChannels().countNumberOfSetBits();
    // Eight active inputs give 2 channels and one gives 1. Zero is raised to 1 here but refused
    // just below.
    channelCount = juce::jlimit (1, 2, activeInputs);

    if (activeInputs <= 0)
        return fail ("The active native audio device has no enabled input channels");

    const auto folder = getFolder();

    if (! createPrivateFolder (folder))
        return fail ("Could not create the native input capture directory");

    filePath = folder.getNonexistentChildFile ("input-capture", ".wav", false);

    auto stream = std::make_unique<juce::FileOutputStream> (filePath);

    if (! stream->openedOk())
    {
        filePath = juce::File();
        return fail ("Could not create the native input capture file");
    }

    std::unique_ptr<juce::AudioFormatWriter> writer (juce::WavAudioFormat().createWriterFor (stream.get(), sampleRate,
                                                                                              static_cast<unsigned int> (channelCount),
                                                                                              24, {}, 0));

    if (writer == nullptr)
    {
        // The stream is still owned here, so it is closed before its file is deleted.
        stream.reset();
        filePath.deleteFile();
        filePath = juce::File();
        return fail ("Could not create the native WAV writer");
    }

    stream.release();   // the writer owns it now
    take = std::make_unique<Take> (std::move (writer), channelCount, fifoFrames);
    // Published before the callback is registered, so the first block already finds its take.
    activeTake.store (take.get(), std::memory_order_release);
    deviceManager.addAudioCallback (this);
    callbackRegistered = true;
    return true;
}

juce::var AuxiliaryInputCapture::finish (bool cancel)
{
    // The exchange makes a repeated call, or one without a capture, skip the removal.
    if (std::exchange (callbackRegistered, false))
        deviceManager.removeAudioCallback (this);   // waits for a callback in progress

    juce::int64 frames = 0;

    if (take != nullptr)
    {
        {
            // The writer thread lets go of the take before it is closed here.
            const juce::ScopedLock sl (writerThread->serving);
            activeTake.store (nullptr, std::memory_order_release);
        }

        // Neither thread can reach the take any more. Closing it before the size is read below
        // lets sizeBytes cover the finished file.
        take->close();
        frames = take->getFramesPushed();
        take.reset();
    }

    const auto file = std::exchange (filePath, juce::File());

    if (cancel)
    {
        if (file != juce::File())
            file.deleteFile();

        return {};
    }

    if (file == juce::File() || ! file.existsAsFile())
        return {};

    auto* result = new juce::DynamicObject();
    result->setProperty ("filePath", file.getFullPathName());
    // For example, 96000 frames at 48000 Hz give 2000 ms.
    result->setProperty ("durationMs", sampleRate > 0.0 ? static_cast<double> (frames) * 1000.0 / sampleRate : 0.0);
    result->setProperty ("sampleRate", sampleRate);
    result->setProperty ("channelCount", channelCount);
    result->setProperty ("sizeBytes", file.getSize());
    result->setProperty ("mimeType", "audio/wav");
    result->setProperty ("fileName", file.getFileName());
    return juce::var (result);
}

void AuxiliaryInputCapture::audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs,
                                                              float* const* outputs, int numOutputs, int numSamples,
                                                              const juce::AudioIODeviceCallbackContext&)
{
    const ScopedFlushDenormals noDenormals;

    // Cleared ahead of the early returns, so this callback adds no sound of its own whether or not
    // it captures.
    for (int c = 0; c < numOutputs; ++c)
        if (outputs[c] != nullptr)
            juce::FloatVectorOperations::clear (outputs[c], numSamples);

    auto* t = activeTake.load (std::memory_order_acquire);

    if (t == nullptr || numInputs < channelCount || inputs == nullptr)
        return;

    // push() copies without checking pointers, so a block with a missing channel is left out
    // whole.
    for (int c = 0; c < channelCount; ++c)
        if (inputs[c] == nullptr)
            return;

    t->push (inputs, numSamples);
}

} // namespace ostrevane::recording
