#pragma once

#include <optional>

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_formats/juce_audio_formats.h>

namespace ostrevane::engine { class EngineManager; }

namespace ostrevane::render
{

/** Plays one local audio file for the page's file browser, straight to the engine's
    output device and outside the edit's playback. The file is read ahead on the
    player's own thread ("PreviewRead", running from construction so that the first
    preview starts without waiting), so the audio thread never touches the disk. A
    saved multipart download plays its audio part. The player is registered with the
    device only between a successful play and the next stop. Message thread. */
class AudioFilePreviewPlayer
{
public:
    explicit AudioFilePreviewPlayer (engine::EngineManager& engineManager);
    ~AudioFilePreviewPlayer();

    /** Stops any preview, then plays the file from startSeconds (clamped to the file);
        false when no reader opens it. Opens the file on the calling thread. */
    bool play (const juce::File& file, double startSeconds);

    /** Stops any preview, then plays a decoder opened with openReader(); false for null. */
    bool play (std::unique_ptr<juce::AudioFormatReader> reader, double startSeconds);

    /** The file's decoder (a saved multipart download: its audio part), or null. Never
        blocks on a FIFO, a terminal or a device, which it refuses, so that a worker can
        open a preview while the message thread goes on; any thread, one at a time per
        format manager. */
    static std::unique_ptr<juce::AudioFormatReader> openReader (juce::AudioFormatManager& formats, const juce::File& file);

    /** The formats a worker opens previews with: only that worker uses them. */
    juce::AudioFormatManager& getWorkerFormats() noexcept   { return *workerFormats; }

    /** A preview whose file is being opened elsewhere: play() of its decoder is only
        wanted while no later open came and no one asked for the preview to stop
        (cancelPendingOpen). Message thread. */
    juce::uint64 beginOpen() noexcept                        { return ++generation; }
    bool isLatestOpen (juce::uint64 ticket) const noexcept   { return ticket == generation; }
    void cancelPendingOpen() noexcept                        { ++generation; }

    void pause();
    void resume();
    void seek (double seconds);

    /** Makes sure a device will play the next preview (the Headless device while none
        is open); the text to answer when nothing can. */
    std::optional<juce::String> prepareDevice();

    /** Stops a preview, detaches from the device and drops the source and its file;
        a Headless device opened for the preview is closed again. */
    void stop();

    /** A file is loaded and its read position reached its end. */
    bool hasFinished() const;

    bool isLoaded() const noexcept                   { return readerSource != nullptr; }
    bool isPlaying() const                           { return transport.isPlaying(); }
    double getDurationSeconds() const noexcept       { return duration; }
    double getSourceRate() const noexcept            { return sourceRate; }

    /** The read position in samples of the file. */
    double getReadPosition() const;

    juce::TimeSliceThread& getReadAheadThread() noexcept { return readAhead; }
    engine::EngineManager& getEngineManager() noexcept       { return engine; }

    /** The read-ahead buffer, in samples. */
    static constexpr int readAheadSamples = 32768;

private:
    juce::AudioDeviceManager& devices();

    engine::EngineManager& engine;
    juce::TimeSliceThread readAhead { "PreviewRead" };
    juce::AudioTransportSource transport;
    juce::AudioSourcePlayer devicePlayer;
    std::unique_ptr<juce::AudioFormatReaderSource> readerSource;
    bool attached = false, openedDevice = false;
    double duration = 0, sourceRate = 0;
    juce::uint64 generation = 0;
    std::unique_ptr<juce::AudioFormatManager> workerFormats;

    JUCE_DECLARE_NON_COPYABLE (AudioFilePreviewPlayer)
};

} // namespace ostrevane::render
