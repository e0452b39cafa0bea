/*
 * Turns a snapshot of the preview players into the state the page shows, and decides whether to
 * send it and whether to stop the player. Both the payload and the stop decision start from the
 * same Fields, filled from the stream or the file side of the snapshot. Between calls only the
 * last sent text and whether something was playing are remembered, so update must see the
 * snapshots in order.
 */
#include "render/PreviewState.h"

namespace ostrevane::render
{

namespace
{
    struct Fields
    {
        bool requested = false, playing = false, ended = false, buffering = false;
        double currentTimeSec = 0, durationSec = 0;
    };

    Fields streamingFields (const PreviewSnapshot& s)
    {
        Fields f;
        // Zero stands for an unusable rate, so neither division below can divide by zero.
        const auto rate = s.hasStreamBuffer && s.streamRate > 0 ? s.streamRate : 0.0;
        f.requested = s.streamRequested;
        f.ended = s.streamEnded;
        f.playing = (f.requested && ! f.ended) || ! s.hasStreamBuffer;
        f.currentTimeSec = rate > 0 ? (double) s.samplesPlayed / rate : 0.0;
        f.durationSec = rate > 0 && s.durationKnown ? (double) s.samplesAvailable / rate : 0.0;
        // One sample beyond the current one must be there: with 1000 available, 998 played is not
        // buffering and 999 is, unless the download is complete.
        f.buffering = ! f.ended && (! s.hasStreamBuffer
                                    || (f.requested && ! s.downloadComplete && s.samplesPlayed + 1 >= s.samplesAvailable));
        return f;
    }

    Fields fileFields (const PreviewSnapshot& s)
    {
        Fields f;
        f.ended = s.fileLoaded && s.fileFinished;
        f.requested = s.filePlaying;
        f.playing = s.filePlaying && ! f.ended;
        f.currentTimeSec = s.fileRate > 0 ? s.fileReadPosition / s.fileRate : 0.0;
        f.durationSec = s.fileDurationSec;
        return f;
    }

    Fields fieldsOf (const PreviewSnapshot& s)
    {
        return s.streaming ? streamingFields (s) : fileFields (s);
    }
}

juce::var PreviewStatePush::payload (const PreviewSnapshot& s)
{
    const auto f = fieldsOf (s);
    auto* state = new juce::DynamicObject();
    state->setProperty ("playing", f.playing);
    state->setProperty ("currentTimeSec", f.currentTimeSec);
    state->setProperty ("durationSec", f.durationSec);
    state->setProperty ("ended", f.ended);
    state->setProperty ("buffering", f.buffering);
    return juce::var (state);
}

PreviewStatePush::Outcome PreviewStatePush::update (const PreviewSnapshot& s, bool force)
{
    Outcome outcome;
    const auto state = payload (s);
    // Each payload is a new object, so two vars would differ even with equal contents; their text
    // is compared instead.
    const auto text = juce::JSON::toString (state);

    if (force || text != lastText)
    {
        lastText = text;
        outcome.send = state;
    }

    const auto f = fieldsOf (s);

    // Stops only on the step from playing to ended. A second ended snapshot takes the other
    // branch, which leaves the flag false.
    if (f.ended && previewWasPlaying)
    {
        outcome.stopPlayer = true;
        previewWasPlaying = false;
    }
    else
    {
        previewWasPlaying = (f.requested || s.filePlaying) && ! f.ended;
    }

    return outcome;
}

} // namespace ostrevane::render
