#pragma once

#include <juce_core/juce_core.h>

#include <optional>

namespace ostrevane::render
{

/** What the two preview players report at one moment. */
struct PreviewSnapshot
{
    /** A stream buffer exists or a stream id is set: the streaming player is the one
        the page hears; otherwise the file preview. */
    bool streaming = false;

    // Streaming player
    bool streamRequested = false, streamEnded = false, hasStreamBuffer = false, downloadComplete = false;
    /** The download is complete and the stream's request reports its duration. */
    bool durationKnown = false;
    double streamRate = 0;
    double samplesPlayed = 0, samplesAvailable = 0;

    // File preview
    bool fileLoaded = false, fileFinished = false, filePlaying = false;
    double fileReadPosition = 0, fileRate = 0, fileDurationSec = 0;
};

/** Builds the "previewState" payload {"playing", "currentTimeSec", "durationSec",
    "ended", "buffering"} and decides when it goes out (forced, or changed since the last
    one sent) and when the player of the current mode is stopped: once, at the first
    state that sees the end of something that was playing. */
class PreviewStatePush
{
public:
    struct Outcome
    {
        std::optional<juce::var> send;
        bool stopPlayer = false;
    };

    Outcome update (const PreviewSnapshot&, bool force);

    static juce::var payload (const PreviewSnapshot&);

    bool wasPlaying() const noexcept              { return previewWasPlaying; }

private:
    juce::String lastText;
    bool previewWasPlaying = false;
};

} // namespace ostrevane::render
