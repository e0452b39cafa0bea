#include "support/Waiting.h"
#include "support/te/GraphTestSupport.h"

#include <gtest/gtest.h>
#include <cmath>

namespace
{
using namespace te;
using ostrevane::test::GraphFixture;

struct ClipGainTest : testing::Test, GraphFixture
{
    static constexpr double rate = 48000.0;

    juce::AudioBuffer<float> play (int blockSize, bool pool)
    {
        GraphSettings s;
        s.sampleRate = rate;
        s.blockSize = blockSize;
        s.forRendering = true;
        s.useThreadPool = pool;
        auto graph = PlaybackGraph::build (*edit, s);
        EXPECT_TRUE (graph->prepareSources (ostrevane::test::generousTimeoutMs));
        auto out = runGraph (*graph, 0.0, 1.5, true);
        graph->releaseResources();
        return out;
    }
};

// A clip's gain at every frame: the clip gain times each fade's share, worked out per
// frame in double precision. Fades of fractional length, fades that meet, and clip
// edges that fall inside blocks must all land on the same frames as this rule.
TEST_F (ClipGainTest, FadesAndGainFollowTheFrameRuleAtAnyBlockSize)
{
    struct Case { const char* name; double fadeIn, fadeOut, gainDb; };   // fades in frames
    const Case cases[] {
        { "no fades, unity",          0.0,     0.0,      0.0f },
        { "no fades, -6 dB",          0.0,     0.0,     -6.0f },
        { "fractional fade in",     100.5,     0.0,     -6.0f },
        { "fractional fade out",      0.0,    99.5,      0.0f },
        { "whole-frame fades",      480.0,   480.0,     -3.0f },
        { "fractional both",       1000.25, 1000.75,    -6.0f },
        { "fades that meet",      30000.0, 30000.0,      0.0f },
    };

    const auto source = sineFile ("sine", rate, 1.0, 997.0, -6.0);
    const auto clipStart = 0.25 + 37.0 / rate;     // an edge inside a block at every size below
    const auto clipLength = 1.0;

    // The clip alone, with no gain or fade, as the reference the rule is applied to.
    auto track = addTrack (false);
    auto clip = addClip (*track, source, clipStart, clipLength);
    const auto plain = play (512, false);

    for (auto& c : cases)
    {
        clip->setGainDB ((float) c.gainDb);
        clip->setFadeIn (TimeDuration::fromSeconds (c.fadeIn / rate));
        clip->setFadeOut (TimeDuration::fromSeconds (c.fadeOut / rate));

        const auto first = std::llround (clipStart * rate);
        const auto last = first + std::llround (clipLength * rate);
        const auto fadeIn = clip->getFadeIn().inSeconds() * rate, fadeOut = clip->getFadeOut().inSeconds() * rate;
        const auto gain = juce::Decibels::decibelsToGain ((double) c.gainDb, -100.0);

        for (auto [blockSize, pool] : { std::pair { 64, false }, { 512, true }, { 700, false }, { 4096, true } })
        {
            SCOPED_TRACE (juce::String (c.name) + ", block " + juce::String (blockSize) + (pool ? ", pool" : ""));
            const auto out = play (blockSize, pool);
            int wrong = 0, firstWrong = -1;

            for (int i = 0; i < out.getNumSamples(); ++i)
            {
                auto g = 0.0;

                if (i >= first && i < last)
                {
                    g = gain;
                    const auto fromStart = (double) (i - first), toEnd = (double) (last - i);

                    if (fromStart < fadeIn)
                        g *= fromStart / fadeIn;

                    if (toEnd < fadeOut)
                        g *= toEnd / fadeOut;
                }

                for (int ch = 0; ch < 2; ++ch)
                {
                    const auto expected = (float) g * plain.getSample (ch, i);

                    if (std::abs (out.getSample (ch, i) - expected) > 1.0e-6f)
                    {
                        ++wrong;
                        firstWrong = firstWrong < 0 ? i : firstWrong;
                    }
                }
            }

            EXPECT_EQ (wrong, 0) << "first wrong frame " << firstWrong;
        }
    }
}

} // namespace

// A clip at unity with no fades is its file's samples from its offset on, exactly, on
// the frames where it lies and silence elsewhere: whether its edges fall on a block
// boundary or inside one, at any block size, on one thread or the pool.
TEST_F (ClipGainTest, AClipAtUnityIsItsFilesSamplesExactly)
{
    const auto source = sineFile ("sine", rate, 1.0, 441.0, -3.0);
    const auto file = readAudio (source);
    auto track = addTrack (false);
    auto clip = addClip (*track, source, 0.0, 0.5);
    const int length = 24000;

    struct Case { int start, offset; };

    for (const auto c : { Case { 0, 0 }, Case { 512 * 37, 0 }, Case { 512 * 37 + 13, 4801 } })
    {
        const auto start = TimePosition::fromSeconds (c.start / rate);
        clip->setPosition ({ { start, start + TimeDuration::fromSeconds (length / rate) }, TimeDuration::fromSeconds (c.offset / rate) });

        for (auto [blockSize, pool] : { std::pair { 64, false }, { 512, true }, { 700, false }, { 4096, false }, { 4096, true } })
        {
            SCOPED_TRACE ("start " + juce::String (c.start) + ", offset " + juce::String (c.offset) + ", block "
                          + juce::String (blockSize) + (pool ? ", pool" : ""));
            const auto out = play (blockSize, pool);
            int wrong = 0, firstWrong = -1;

            for (int i = 0; i < out.getNumSamples(); ++i)
                for (int ch = 0; ch < 2; ++ch)
                {
                    const auto k = i - c.start;
                    const auto expected = k >= 0 && k < length ? file.getSample (ch, k + c.offset) : 0.0f;

                    if (out.getSample (ch, i) != expected && wrong++ == 0)
                        firstWrong = i;
                }

            EXPECT_EQ (wrong, 0) << "first at frame " << firstWrong;
        }
    }
}
