#pragma once

#include <optional>

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_formats/juce_audio_formats.h>

namespace ostrevane
{

class EngineManager;

/** Plays one local audio file for the page's file browser, straight to the engine's
    output device and outside the edit's playback. The file is read ahead on the
    player's own thread ("PreviewRead", running from construction so that the first
    preview starts without waiting), so the audio thread never touches the disk. A
    saved multipart download plays its audio part. The player is registered with the
    device only between a successful play and the next stop. Message thread. */
class AudioFilePreviewPlayer
{
public:
    explicit AudioFilePreviewPlayer (EngineManager& engineManager);
    ~AudioFilePreviewPlayer();

    /** Stops any preview, then plays the file from startSeconds (clamped to the file);
        false when no reader opens it. */
    bool play (const juce::File& file, double startSeconds);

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
    EngineManager& getEngineManager() noexcept       { return engine; }

    /** The read-ahead buffer, in samples. */
    static constexpr int readAheadSamples = 32768;

private:
    std::unique_ptr<juce::AudioFormatReader> openReader (const juce::File& file);
    juce::AudioDeviceManager& devices();

    EngineManager& engine;
    juce::TimeSliceThread readAhead { "PreviewRead" };
    juce::AudioTransportSource transport;
    juce::AudioSourcePlayer devicePlayer;
    std::unique_ptr<juce::AudioFormatReaderSource> readerSource;
    bool attached = false, openedDevice = false;
    double duration = 0, sourceRate = 0;

    JUCE_DECLARE_NON_COPYABLE (AudioFilePreviewPlayer)
};

} // namespace ostrevane
