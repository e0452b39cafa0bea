/*
 * Checks how a snapshot of the preview becomes the JSON state the page receives, and when that
 * state is sent. The payload depends on the snapshot alone, whereas update compares with what
 * earlier calls left behind, so the order of updates within a test matters. Its result says both
 * what to send and whether the player should now be stopped. Two helpers build stream and file
 * snapshots with round rates, which keeps the expected seconds easy to work out.
 */
#include "render/PreviewState.h"

#include <gtest/gtest.h>

namespace
{
using ostrevane::render::PreviewSnapshot;
using ostrevane::render::PreviewStatePush;

juce::String text (const juce::var& v)   { return juce::JSON::toString (v, true); }

// At a rate of 100, 50 samples played read as 0.5 s and 300 available as 3.0 s.
PreviewSnapshot stream (bool requested, bool ended, double played, double available, bool complete, bool durationKnown)
{
    PreviewSnapshot s;
    s.streaming = true;
    s.hasStreamBuffer = true;
    s.streamRate = 100;
    s.streamRequested = requested;
    s.streamEnded = ended;
    s.samplesPlayed = played;
    s.samplesAvailable = available;
    s.downloadComplete = complete;
    s.durationKnown = durationKnown;
    return s;
}

// At a rate of 1000, position 500 reads as 0.5 s and 2000 is the end of the 2 s file.
PreviewSnapshot file (bool playing, bool finished, double position)
{
    PreviewSnapshot s;
    s.fileLoaded = true;
    s.filePlaying = playing;
    s.fileFinished = finished;
    s.fileReadPosition = position;
    s.fileRate = 1000;
    s.fileDurationSec = 2;
    return s;
}

TEST (PreviewState, PayloadFollowsTheModeThePageHears)
{
    PreviewSnapshot waitingForStream;
    waitingForStream.streaming = true;
    PreviewSnapshot zeroRateFile = file (true, false, 500);
    // Without a rate the position cannot be turned into seconds and is sent as 0.0, while the
    // duration is already in seconds and stays 2.0.
    zeroRateFile.fileRate = 0;

    struct Case { const char* name; PreviewSnapshot snapshot; const char* payload; };
    // Among the incomplete streams, 199 of 200 leaves one sample, 0.01 s, and buffers, while 50 of
    // 200 leaves 1.5 s and does not; a paused one with nothing left does not buffer either. A
    // stream's duration is 300 / 100 = 3.0 only when it is known, and otherwise 0.0 even after the
    // whole download.
    const Case cases[] {
        { "nothing at all", PreviewSnapshot(),
          R"({"playing": false, "currentTimeSec": 0.0, "durationSec": 0.0, "ended": false, "buffering": false})" },
        { "a stream play waiting for its first audio", waitingForStream,
          R"({"playing": true, "currentTimeSec": 0.0, "durationSec": 0.0, "ended": false, "buffering": true})" },
        { "a stream playing ahead of its download", stream (true, false, 50, 200, false, false),
          R"({"playing": true, "currentTimeSec": 0.5, "durationSec": 0.0, "ended": false, "buffering": false})" },
        { "a stream that caught up with its download", stream (true, false, 199, 200, false, false),
          R"({"playing": true, "currentTimeSec": 1.99, "durationSec": 0.0, "ended": false, "buffering": true})" },
        { "a complete stream with a duration", stream (true, false, 199, 300, true, true),
          R"({"playing": true, "currentTimeSec": 1.99, "durationSec": 3.0, "ended": false, "buffering": false})" },
        { "a complete stream without one", stream (true, false, 100, 300, true, false),
          R"({"playing": true, "currentTimeSec": 1.0, "durationSec": 0.0, "ended": false, "buffering": false})" },
        { "a paused stream", stream (false, false, 200, 200, false, false),
          R"({"playing": false, "currentTimeSec": 2.0, "durationSec": 0.0, "ended": false, "buffering": false})" },
        { "an ended stream", stream (false, true, 300, 300, true, true),
          R"({"playing": false, "currentTimeSec": 3.0, "durationSec": 3.0, "ended": true, "buffering": false})" },
        { "a file playing", file (true, false, 500),
          R"({"playing": true, "currentTimeSec": 0.5, "durationSec": 2.0, "ended": false, "buffering": false})" },
        { "a file at its end", file (true, true, 2000),
          R"({"playing": false, "currentTimeSec": 2.0, "durationSec": 2.0, "ended": true, "buffering": false})" },
        { "a file without a rate", zeroRateFile,
          R"({"playing": true, "currentTimeSec": 0.0, "durationSec": 2.0, "ended": false, "buffering": false})" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (text (PreviewStatePush::payload (c.snapshot)), c.payload);
    }
}

TEST (PreviewState, ForcedPushesAlwaysSendAndUnforcedOnlyChanges)
{
    PreviewStatePush push;
    const auto playing = file (true, false, 500);

    EXPECT_TRUE (push.update (playing, false).send.has_value()) << "the first state always goes";
    EXPECT_FALSE (push.update (playing, false).send.has_value());
    // Nothing changed since the last call; the forced flag alone makes this one go out.
    EXPECT_TRUE (push.update (playing, true).send.has_value());
    // Moving from 0.5 s to 0.6 s is enough to count as a change.
    EXPECT_TRUE (push.update (file (true, false, 600), false).send.has_value());
}

TEST (PreviewState, TheEndStopsThePlayerOnceAfterPlayback)
{
    PreviewStatePush push;

    // An end seen without playback before it stops nothing.
    EXPECT_FALSE (push.update (file (false, true, 2000), false).stopPlayer);

    EXPECT_FALSE (push.update (file (true, false, 500), false).stopPlayer);
    EXPECT_TRUE (push.wasPlaying());
    // The snapshot still says the file is playing, but finished wins. The stop comes from having
    // played before and being ended now, and the same update clears wasPlaying, so a repeated end
    // stops nothing.
    EXPECT_TRUE (push.update (file (true, true, 2000), false).stopPlayer);
    EXPECT_FALSE (push.wasPlaying());
    EXPECT_FALSE (push.update (file (true, true, 2000), true).stopPlayer) << "only once";

    // New playback after an end arms the stop again, here for a stream whose play request is still
    // set when it ends.
    EXPECT_FALSE (push.update (stream (true, false, 10, 300, false, false), false).stopPlayer);
    EXPECT_TRUE (push.update (stream (true, true, 300, 300, true, true), false).stopPlayer);
}

} // namespace
