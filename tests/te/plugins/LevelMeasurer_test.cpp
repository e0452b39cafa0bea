/*
 * Feeds buffers of known level to a measurer and reads the results back through its clients. Each
 * attached client keeps its own maximum until it is read, so readers at different rates do not
 * disturb each other. A client takes one of sixteen slots when added, gives it back on removal or
 * destruction, and can outlive the measurer.
 */
#include "te/plugins/LevelMeasurer.h"

#include <gtest/gtest.h>
#include <array>
#include <cmath>
#include <memory>

namespace
{
using te::LevelMeasurer;

// One cycle is 48 samples, so numSamples has to stay a multiple of 48 for the RMS to hold. Sample
// 12 falls on the crest, so the sampled peak reaches the requested level.
juce::AudioBuffer<float> sine (float peakDb, int numChannels = 2, int numSamples = 4800)
{
    juce::AudioBuffer<float> buffer (numChannels, numSamples);
    const auto amplitude = std::pow (10.0f, peakDb / 20.0f);

    // 100 whole cycles of 1 kHz at 48 kHz, so the block RMS is exactly peak / sqrt 2.
    for (int ch = 0; ch < numChannels; ++ch)
        for (int i = 0; i < numSamples; ++i)
            buffer.setSample (ch, i, amplitude * std::sin (juce::MathConstants<float>::twoPi * 1000.0f * (float) i / 48000.0f));

    return buffer;
}

TEST (LevelMeasurer, PeakAndRmsOfASineThenSilenceAfterARead)
{
    struct Case { LevelMeasurer::Mode mode; float expected; };
    // A sine's RMS lies 3.01 dB under its peak, so -6 dB reads as about -9 dB, inside the 0.1 dB
    // tolerance.
    const Case cases[] = { { LevelMeasurer::Mode::peak, -6.0f }, { LevelMeasurer::Mode::RMS, -9.0f } };

    for (const auto& c : cases)
    {
        LevelMeasurer measurer;
        measurer.setMode (c.mode);
        LevelMeasurer::Client client;
        ASSERT_TRUE (measurer.addClient (client));

        const auto block = sine (-6.0f);
        measurer.processBuffer (block, 0, block.getNumSamples());

        for (int ch = 0; ch < 2; ++ch)
        {
            EXPECT_NEAR (client.getAndClearAudioLevel (ch), c.expected, 0.1f) << ch;
            EXPECT_EQ (client.getAndClearAudioLevel (ch), -100.0f) << "a read clears";
        }
    }
}

TEST (LevelMeasurer, EachClientKeepsItsOwnMaximumSinceItsLastRead)
{
    LevelMeasurer measurer;
    LevelMeasurer::Client fast, slow;
    ASSERT_TRUE (measurer.addClient (fast));
    ASSERT_TRUE (measurer.addClient (slow));

    // The fast client reads between the two blocks and the slow one does not, so only the slow one
    // still holds -3 dB at the end.
    const auto loud = sine (-3.0f), quiet = sine (-20.0f);
    measurer.processBuffer (loud, 0, loud.getNumSamples());
    EXPECT_NEAR (fast.getAndClearAudioLevel (0), -3.0f, 0.1f);

    measurer.processBuffer (quiet, 0, quiet.getNumSamples());
    EXPECT_NEAR (fast.getAndClearAudioLevel (0), -20.0f, 0.1f);
    EXPECT_NEAR (slow.getAndClearAudioLevel (0), -3.0f, 0.1f) << "the loudest block since its last read";

    // Only the given range counts; a mono buffer feeds both channels.
    fast.getAndClearAudioLevel (1);
    // The single non-zero sample, at 90, is outside the first range (0 to 49) and inside the
    // second (50 to 99). Its 0.5 is 20 * log10 (0.5) = -6.02 dB.
    juce::AudioBuffer<float> mono (1, 100);
    mono.clear();
    mono.setSample (0, 90, 0.5f);
    measurer.processBuffer (mono, 0, 50);
    EXPECT_EQ (fast.getAndClearAudioLevel (1), -100.0f);
    measurer.processBuffer (mono, 50, 50);
    EXPECT_NEAR (fast.getAndClearAudioLevel (1), -6.02f, 0.01f);
    EXPECT_EQ (fast.getAndClearAudioLevel (2), -100.0f) << "no such channel";

    // The slow client has not read since the mono blocks, so there is a held level here for
    // clear() to wipe.
    measurer.clear();
    EXPECT_EQ (slow.getAndClearAudioLevel (0), -100.0f);
}

TEST (LevelMeasurer, SixteenSlotsAreReusedAndOutliveTheMeasurer)
{
    // Held by pointer so that the test can destroy it while clients are still attached.
    auto measurer = std::make_unique<LevelMeasurer>();
    std::array<LevelMeasurer::Client, 16> clients;

    for (auto& c : clients)
        ASSERT_TRUE (measurer->addClient (c));

    LevelMeasurer::Client extra;
    EXPECT_FALSE (measurer->addClient (extra)) << "17th";

    measurer->removeClient (clients[3]);
    EXPECT_FALSE (clients[3].isAttached());
    EXPECT_TRUE (measurer->addClient (extra));
    EXPECT_EQ (extra.getAndClearAudioLevel (0), -100.0f) << "a reused slot starts silent";

    {
        LevelMeasurer::Client shortLived;
        measurer->removeClient (clients[4]);
        ASSERT_TRUE (measurer->addClient (shortLived));
    }
    // Sixteen clients, with slots 3 and 4 freed and both refilled, make sixteen again; the
    // short-lived one then leaves fifteen.
    EXPECT_EQ (measurer->getNumClients(), 15) << "a destroyed client gives its slot back";

    // The refusal must also leave the client attached to its first measurer, since the block below
    // is read through it.
    LevelMeasurer other;
    EXPECT_FALSE (other.addClient (extra)) << "one measurer per client";

    const auto block = sine (-6.0f);
    measurer->processBuffer (block, 0, block.getNumSamples());
    measurer.reset();
    EXPECT_NEAR (extra.getAndClearAudioLevel (0), -6.0f, 0.1f) << "still readable after the measurer has gone";
}

} // namespace
