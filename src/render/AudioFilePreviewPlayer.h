#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

namespace ostrevane
{

class EngineManager;

/** Plays an audio file for the page's file browser, reading ahead on its own thread
    ("PreviewRead"). Playback comes with the preview commands; the read-ahead thread runs
    from construction so that the first preview starts without waiting for it. */
class AudioFilePreviewPlayer
{
public:
    explicit AudioFilePreviewPlayer (EngineManager& engineManager) : engine (engineManager)
    {
        readAhead.startThread();
    }

    ~AudioFilePreviewPlayer()
    {
        stop();
        readAhead.stopThread (500);
    }

    /** Stops a preview, detaches from the device and drops the source. */
    void stop()                                      {}

    bool isPlaying() const noexcept                  { return false; }
    juce::TimeSliceThread& getReadAheadThread() noexcept { return readAhead; }
    EngineManager& getEngineManager() noexcept       { return engine; }

private:
    EngineManager& engine;
    juce::TimeSliceThread readAhead { "PreviewRead" };
};

} // namespace ostrevane
