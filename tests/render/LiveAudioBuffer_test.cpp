/*
 * Checks the buffer that keeps received audio as 16-bit frames, and the player that reads from it
 * while it may still be growing. The buffer tests cover the limits on rate and channels, the
 * mapping of input channels to left and right, the conversion from float and the fixed capacity.
 * The player tests use ramps whose sample values give the frame number, and call the device
 * callback themselves, so playback advances only by the blocks a test asks for.
 */
#include "render/LiveAudioBuffer.h"
#include "render/StreamingPreviewPlayer.h"

#include <vector>

#include <gtest/gtest.h>

namespace
{
using namespace ostrevane;
using namespace ostrevane::render;

TEST (LiveAudioBuffer, ClampsRateAndChannels)
{
    // A rate of 0 or below falls back to 44100, and the channel count is held between 1 and 2.
    struct Case { double rate; int channels; double expectedRate; int expectedChannels; };
    const Case cases[] { { 0, 0, 44100, 1 }, { -5, 1, 44100, 1 }, { 48000, 2, 48000, 2 }, { 22050, 3, 22050, 2 }, { 44100, 6, 44100, 2 } };

    for (const auto& c : cases)
    {
        const LiveAudioBuffer buffer (c.rate, c.channels);
        EXPECT_EQ (buffer.getSampleRate(), c.expectedRate);
        EXPECT_EQ (buffer.getNumChannels(), c.expectedChannels);
    }
}

TEST (LiveAudioBuffer, MonoGoesToBothSidesAndExtraChannelsAreSkipped)
{
    LiveAudioBuffer buffer (44100, 2);
    const std::int16_t mono[] { 100, -200 };
    const std::int16_t six[] { 1, 2, 3, 4, 5, 6, 11, 12, 13, 14, 15, 16 };

    // The second argument counts frames, not samples: the twelve values of the next call are two
    // frames of six channels.
    ASSERT_TRUE (buffer.append (mono, 2, 1));
    ASSERT_TRUE (buffer.append (six, 2, 6));
    ASSERT_EQ (buffer.readable(), 4);

    const std::int16_t expected[][2] { { 100, 100 }, { -200, -200 }, { 1, 2 }, { 11, 12 } };
    for (int f = 0; f < 4; ++f)
    {
        EXPECT_EQ (buffer.left (f), expected[f][0]) << f;
        EXPECT_EQ (buffer.right (f), expected[f][1]) << f;
    }
}

TEST (LiveAudioBuffer, FloatInputIsClampedAndTruncated)
{
    LiveAudioBuffer buffer (44100, 2);
    // Three interleaved stereo frames. The scale is 32767, so 0.5 becomes 16383.5 and is cut to
    // 16383, and 0.99999 becomes 32766.67 and is cut to 32766. The clamp to -1 gives -32767, not
    // -32768.
    const float samples[] { 1.5f, -1.5f, 0.5f, -0.5f, std::numeric_limits<float>::quiet_NaN(), 0.99999f };
    ASSERT_TRUE (buffer.appendFloat (samples, 3, 2));

    EXPECT_EQ (buffer.left (0), 32767);
    EXPECT_EQ (buffer.right (0), -32767);
    EXPECT_EQ (buffer.left (1), 16383) << "truncated toward zero, not rounded";
    EXPECT_EQ (buffer.right (1), -16383);
    EXPECT_EQ (buffer.left (2), 0) << "a NaN is stored as silence";
    EXPECT_EQ (buffer.right (2), 32766);
}

TEST (LiveAudioBuffer, TheLastFrameFitsAndTheNextOverflows)
{
    LiveAudioBuffer buffer (44100, 2);
    // One full chunk of stereo frames, appended again and again until the capacity is reached
    // exactly.
    std::vector<std::int16_t> second (2 * LiveAudioBuffer::kChunkFrames, 7);

    for (int i = 0; i < LiveAudioBuffer::kMaxChunks; ++i)
        ASSERT_TRUE (buffer.append (second.data(), LiveAudioBuffer::kChunkFrames, 2));

    EXPECT_EQ (buffer.readable(), LiveAudioBuffer::capacity);
    EXPECT_FALSE (buffer.hasOverflowed());
    // A single frame too many is refused: the flag is set and the readable count stays where it
    // was.
    EXPECT_FALSE (buffer.append (second.data(), 1, 2));
    EXPECT_TRUE (buffer.hasOverflowed());
    EXPECT_EQ (buffer.readable(), LiveAudioBuffer::capacity);
}

/** The player driven block by block, as the device would, without a device. */
struct Player : ::testing::Test
{
    // Declared before the player, which is built from it, and so destroyed after it.
    juce::AudioDeviceManager devices;
    StreamingPreviewPlayer player { devices, 44100.0 };
    std::vector<float> left, right;

    // Frame f holds f on the left and -f on the right, so an output value tells which frame it
    // came from. Past 32767 the cast wraps, but the frames compared lie well below that.
    static std::shared_ptr<LiveAudioBuffer> ramp (double rate, int frames)
    {
        auto buffer = std::make_shared<LiveAudioBuffer> (rate, 2);
        std::vector<std::int16_t> samples;
        for (int f = 0; f < frames; ++f)
            samples.insert (samples.end(), { (std::int16_t) f, (std::int16_t) -f });
        buffer->append (samples.data(), frames, 2);
        return buffer;
    }

    void block (int samples, int outputs = 2)
    {
        // The filler -9 lies outside the range of audio, so a sample the callback failed to write
        // would stand out.
        left.assign ((size_t) samples, -9.0f);
        right.assign ((size_t) samples, -9.0f);
        float* channels[] { left.data(), right.data() };
        player.audioDeviceIOCallbackWithContext (nullptr, 0, channels, outputs, samples, {});
    }
};

TEST_F (Player, StartsWithinTheReceivedAudioAndSeeksClamp)
{
    auto buffer = ramp (1000, 4000);   // 4 s received
    player.start (buffer, 10.0);
    EXPECT_DOUBLE_EQ (player.getPositionSeconds(), 4.0);
    player.start (buffer, -1.0);
    EXPECT_DOUBLE_EQ (player.getPositionSeconds(), 0.0);

    player.pause();
    // A start may lie at the very end of the received audio, 4000 frames / 1000 Hz = 4.0 s, but a
    // seek stops at the last frame, 3999 / 1000 = 3.999 s.
    player.seek (100.0);
    EXPECT_DOUBLE_EQ (player.getPositionSeconds(), 3.999) << "the last readable frame, at once while paused";

    player.resume();
    player.seek (1.0);
    EXPECT_DOUBLE_EQ (player.getPositionSeconds(), 3.999) << "while playing, at the next block";
    // The block takes up the waiting seek before it renders: 1 s at 1000 Hz is frame 1000, and its
    // 16-bit value reaches the output divided by 32768.
    block (1);
    EXPECT_NEAR (left[0] * 32768.0f, 1000.0f, 1e-3f);
}

TEST_F (Player, ResamplesLinearlyAndMixesToOneOutput)
{
    auto buffer = ramp (48000, 48000);
    player.start (buffer, 0.0);
    // 100 output samples advance the position by 100 * 48000 / 44100, about 108.8 frames. Sample 1
    // falls at frame 1.088, between the ramp values 1 and 2, so interpolation gives 1.088.
    block (100);
    EXPECT_NEAR (player.getPositionSeconds() * 48000.0 / 100.0, 48000.0 / 44100.0, 1e-9) << "about 1.088 frames a sample";
    EXPECT_NEAR (left[1] * 32768.0f, 48000.0f / 44100.0f, 1e-3f);
    EXPECT_NEAR (right[1] * 32768.0f, -48000.0f / 44100.0f, 1e-3f);

    block (4, 1);
    EXPECT_NEAR (left[0], 0.0f, 1e-6f) << "the mean of left and right";
}

TEST_F (Player, BuffersAtTheEdgeThenEndsWhenTheFetchFinished)
{
    auto buffer = ramp (44100, 10);
    player.start (buffer, 0.0);
    // The ten frames run out inside this block. The position holds at frame 9, the last one
    // received, and the player stays in its playing state because the buffer is not marked
    // finished.
    block (16);
    EXPECT_TRUE (player.isPlaying()) << "waiting for more audio";
    EXPECT_EQ (left[10], 0.0f);
    EXPECT_DOUBLE_EQ (player.getPositionSeconds() * 44100.0, 9.0);

    // Now no frame can follow frame 9, so the next block plays it without a neighbour to
    // interpolate towards, fills up with silence and ends playback.
    buffer->markFinished();
    block (16);
    EXPECT_NEAR (left[0] * 32768.0f, 9.0f, 1e-3f) << "the last frame once, as it is";
    EXPECT_EQ (left[1], 0.0f);
    EXPECT_FALSE (player.isPlaying());
    EXPECT_TRUE (player.hasReachedEnd());

    player.resume();
    EXPECT_FALSE (player.isPlaying()) << "only a new start restarts an ended stream";
    player.detach();
    EXPECT_FALSE (player.hasBuffer());
}

} // namespace
