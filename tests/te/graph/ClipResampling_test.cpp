#include "support/te/GraphTestSupport.h"

#include <gtest/gtest.h>
#include <cmath>
#include <cstring>

namespace
{
using namespace te;
using ostrevane::test::GraphFixture;

std::unique_ptr<PlaybackGraph> graphAt (Edit& edit, double rate, int block, bool forRendering)
{
    GraphSettings s;
    s.sampleRate = rate;
    s.blockSize = block;
    s.forRendering = forRendering;
    s.useThreadPool = false;
    return PlaybackGraph::build (edit, s);
}

// A -6 dBFS sine file at one rate, played as a clip in a graph at another, against the
// sine itself at the output rate (silence for a tone above the output's Nyquist
// frequency, which must not alias back down). The first and last 50 ms are left out:
// there the clip starts and stops.
TEST (ClipResamplingTest, TonesAtAnotherRateMatchTheAnalyticSine)
{
    struct Case { double sourceRate, outputRate, hz; };
    const Case cases[] {
        { 44100.0, 48000.0,  1000.0 },
        { 44100.0, 48000.0,  3000.0 },
        { 44100.0, 48000.0, 10000.0 },
        { 44100.0, 48000.0, 15000.0 },
        { 44100.0, 48000.0, 16000.0 },
        { 48000.0, 44100.0,  1000.0 },
        { 48000.0, 44100.0, 10000.0 },
        { 48000.0, 44100.0, 16000.0 },
        { 48000.0, 44100.0, 23000.0 },
        { 96000.0, 48000.0,  3000.0 },
        { 96000.0, 48000.0, 16000.0 },
        { 96000.0, 48000.0, 30000.0 },
    };

    constexpr double seconds = 0.5, dBFS = -6.0;
    const auto amplitude = juce::Decibels::decibelsToGain (dBFS);

    for (auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.sourceRate) + " -> " + juce::String (c.outputRate) + " Hz, tone " + juce::String (c.hz));
        GraphFixture fixture;
        auto track = fixture.addTrack (false);
        fixture.addClip (*track, fixture.sineFile ("tone", c.sourceRate, seconds, c.hz, dBFS), 0.0, seconds);

        auto graph = graphAt (*fixture.edit, c.outputRate, 512, true);
        const auto out = GraphFixture::runGraph (*graph, 0.0, seconds, true);
        graph->releaseResources();

        const auto expected = c.hz < c.outputRate / 2 ? amplitude : 0.0;
        const auto skip = (int) (0.05 * c.outputRate);
        double worst = 0.0;

        for (int i = skip; i < out.getNumSamples() - skip; ++i)
        {
            const auto ideal = expected * std::sin (2.0 * juce::MathConstants<double>::pi * c.hz * i / c.outputRate);

            for (int ch = 0; ch < 2; ++ch)
                worst = std::max (worst, std::abs (out.getSample (ch, i) - ideal));
        }

        EXPECT_LE (juce::Decibels::gainToDecibels (worst / amplitude, -400.0), -100.0);
    }
}

// Output samples follow from their place in the timeline alone: a looping clip at
// another rate, played from a point inside it, is the same live and offline and at any
// block size, through every loop wrap.
TEST (ClipResamplingTest, LiveAndOfflineAgreeAtAnyBlockSizeThroughLoops)
{
    GraphFixture fixture;
    auto track = fixture.addTrack();
    auto clip = fixture.addClip (*track, fixture.sineFile ("tone", 44100.0, 1.0, 7000.0, -6.0), 0.1, 3.0);
    clip->setLoopRange ({ TimePosition::fromSeconds (0.2), TimePosition::fromSeconds (0.45) });
    ASSERT_TRUE (clip->isLooping());

    struct Case { int block; bool rendering; };
    const Case cases[] { { 512, true }, { 64, true }, { 4096, true }, { 480, false }, { 17, false } };
    juce::AudioBuffer<float> first;

    for (auto& c : cases)
    {
        SCOPED_TRACE ("block " + juce::String (c.block) + (c.rendering ? ", offline" : ", live"));
        auto graph = graphAt (*fixture.edit, 48000.0, c.block, c.rendering);
        const auto out = GraphFixture::runGraph (*graph, 0.33, 2.0, c.rendering);
        graph->releaseResources();

        if (first.getNumSamples() == 0)
        {
            first = out;
            ASSERT_GT (GraphFixture::peakDb (first), -7.0f);
            continue;
        }

        ASSERT_EQ (out.getNumSamples(), first.getNumSamples());

        for (int ch = 0; ch < 2; ++ch)
            EXPECT_EQ (std::memcmp (out.getReadPointer (ch), first.getReadPointer (ch),
                                    sizeof (float) * (size_t) out.getNumSamples()), 0);
    }
}

} // namespace
