#include "support/Waiting.h"
#include "support/te/GraphTestSupport.h"

#include <gtest/gtest.h>

namespace
{
using namespace te;
using ostrevane::test::GraphFixture;

constexpr double rate = 48000.0;

std::unique_ptr<PlaybackGraph> graphAt (Edit& edit, int block, bool forRendering, bool pool)
{
    GraphSettings s;
    s.sampleRate = rate;
    s.blockSize = block;
    s.forRendering = forRendering;
    s.useThreadPool = pool;
    return PlaybackGraph::build (edit, s);
}

int countNonZero (const juce::AudioBuffer<float>& b)
{
    int num = 0;

    for (int ch = 0; ch < b.getNumChannels(); ++ch)
        for (int i = 0; i < b.getNumSamples(); ++i)
            num += b.getSample (ch, i) != 0.0f ? 1 : 0;

    return num;
}

// Blocks that start billions of samples after a clip's end hear nothing of it, whatever
// the clip is (plain, faded, looping, at another rate, the block's only sound) and
// however far out the block is: 2^31 and 2^32 samples past the end (where a count of
// one int wraps to a small positive one) and far beyond.
TEST (FarPositionsTest, BlocksFarAfterAClipAreSilent)
{
    struct Clip { const char* name; double fileRate; bool loop, fade; };
    const Clip clips[] {
        { "plain",          rate,    false, false },
        { "faded",          rate,    false, true  },
        { "looping",        rate,    true,  false },
        { "other rate",     44100.0, false, false },
        { "looping, other", 44100.0, true,  false },
    };

    const juce::int64 clipEnd = 2 * (juce::int64) rate;
    const juce::int64 starts[] {
        clipEnd + ((juce::int64) 1 << 31),
        ((juce::int64) 1 << 32),                     // end - start wraps to exactly the clip's length
        ((juce::int64) 1 << 32) + 4096,
        ((juce::int64) 1 << 32) + clipEnd - 300,     // wraps to 300 frames, inside a block
        ((juce::int64) 1 << 33) + 17,
        ((juce::int64) 1 << 40),
        ((juce::int64) 1 << 50),
    };

    for (const auto& c : clips)
    {
        GraphFixture fixture;
        auto track = fixture.addTrack (false);
        auto clip = fixture.addClip (*track, fixture.sineFile ("tone", c.fileRate, 2.0, 441.0, -6.0), 0.0, 2.0);

        if (c.loop)
            clip->setLoopRange ({ TimePosition::fromSeconds (0.25), TimePosition::fromSeconds (0.75) });

        if (c.fade)
        {
            clip->setFadeIn (TimeDuration::fromSeconds (0.1));
            clip->setFadeOut (TimeDuration::fromSeconds (0.1));
        }

        for (auto [block, pool] : { std::pair { 512, false }, { 256, true } })
        {
            auto graph = graphAt (*fixture.edit, block, true, pool);
            ASSERT_TRUE (graph->prepareSources (ostrevane::test::generousTimeoutMs));

            // The clip plays where it is, so silence below is the position's doing.
            ASSERT_GT (countNonZero (GraphFixture::runGraph (*graph, 0.5, 0.05, true)), 0) << c.name;

            for (auto start : starts)
            {
                SCOPED_TRACE (juce::String (c.name) + ", block " + juce::String (block) + (pool ? ", pool" : "")
                              + ", from sample " + juce::String (start));
                const auto out = GraphFixture::runGraph (*graph, (double) start / rate, 4.0 * block / rate, true);
                EXPECT_EQ (countNonZero (out), 0);
            }

            graph->releaseResources();
        }
    }
}

// A clip placed far out on the timeline plays its file's samples there exactly, live and
// offline, its edges inside blocks.
TEST (FarPositionsTest, AClipFarOutPlaysItsSamples)
{
    GraphFixture fixture;
    const auto source = fixture.sineFile ("tone", rate, 0.5, 441.0, -3.0);
    const auto file = GraphFixture::readAudio (source);
    auto track = fixture.addTrack (false);
    const int length = 12000;

    for (const juce::int64 at : { ((juce::int64) 1 << 31) + 13, ((juce::int64) 1 << 32) - 7, ((juce::int64) 1 << 41) + 5 })
    {
        const auto previous = track->getClips();

        for (auto* c : previous)
            c->removeFromParent();

        fixture.addClip (*track, source, (double) at / rate, length / rate);

        for (auto [block, rendering] : { std::pair { 512, true }, { 700, false } })
        {
            SCOPED_TRACE ("at " + juce::String (at) + ", block " + juce::String (block));
            auto graph = graphAt (*fixture.edit, block, rendering, false);
            ASSERT_TRUE (graph->prepareSources (ostrevane::test::generousTimeoutMs));
            const juce::int64 from = at - 1000;
            const auto out = GraphFixture::runGraph (*graph, (double) from / rate, (length + 2000) / rate, rendering);
            graph->releaseResources();
            int wrong = 0;

            for (int i = 0; i < out.getNumSamples(); ++i)
                for (int ch = 0; ch < 2; ++ch)
                {
                    const auto k = i - 1000;
                    const auto expected = k >= 0 && k < length ? file.getSample (ch, k) : 0.0f;
                    wrong += out.getSample (ch, i) != expected ? 1 : 0;
                }

            EXPECT_EQ (wrong, 0);
        }
    }
}

} // namespace
