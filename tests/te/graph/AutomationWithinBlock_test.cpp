#include "support/te/GraphTestSupport.h"
#include "te/graph/PlaybackGraphImpl.h"
#include "te/plugins/AuxReturnPlugin.h"
#include "te/plugins/AuxSendPlugin.h"
#include "te/plugins/VolumeAndPanPlugin.h"

#include <gtest/gtest.h>
#include <cmath>

namespace
{
using namespace te;
using ostrevane::test::GraphFixture;

//==============================================================================
TEST (AutomationSteps, EndOnTheEditSampleGridOrTheBlockEnd)
{
    struct Case { juce::int64 blockStart; int from, numSamples, expectedEnd; };
    const Case cases[] = {
        { 0,     0,  512,  32 },     // on the grid: whole steps
        { 0,     32, 512,  64 },
        { 0,     480, 512, 512 },
        { 0,     0,  20,   20 },     // a block shorter than a step
        { 10,    0,  512,  22 },     // a block off the grid meets it at the next multiple
        { 10,    22, 512,  54 },
        { 4090,  0,  100,  6 },
        { 4090,  96, 100,  100 },    // the last step ends with the block
        { -5,    0,  64,   5 },      // before the edit's start (pre-roll)
        { -64,   0,  64,   32 },
    };

    for (const auto& c : cases)
        EXPECT_EQ (graph::automationStepEnd (c.blockStart, c.from, c.numSamples), c.expectedEnd)
            << "block at " << c.blockStart << ", from " << c.from;
}

TEST (AutomationSteps, ACurveIsConstantOnlyWhereNoPointChangesIt)
{
    graph::AutomatedParameter ap;
    ap.points = { { 1.0, 0.5f }, { 2.0, 0.5f }, { 3.0, 1.0f }, { 4.0, 0.0f }, { 4.0, 0.25f } };

    struct Case { double b0, b1; bool constant; };
    const Case cases[] = {
        { 0.0, 0.9,  true  },      // before the first point
        { 0.0, 2.0,  true  },      // into a flat segment
        { 1.2, 1.8,  true  },
        { 1.5, 3.0,  false },      // up to the end of a ramp
        { 2.0, 2.0,  true  },
        { 1.5, 2.5,  false },      // into a ramp
        { 2.1, 2.2,  false },      // inside a ramp
        { 3.9, 4.1,  false },      // across a step
        { 4.0, 9.0,  true  },      // after the last point
        { 5.0, 6.0,  true  },
    };

    for (const auto& c : cases)
        EXPECT_EQ (ap.isConstantBetween (c.b0, c.b1), c.constant) << c.b0 << " .. " << c.b1;
}

//==============================================================================
// A track playing a constant level, its fader falling from 0 to -20 dB and its pan
// sweeping from -0.5 to 0.5 over a second: what is heard must follow the curves at
// every sample, whatever the block size, offline or live.
struct AutomationWithinBlockTest : testing::Test, GraphFixture
{
    static constexpr double rate = 48000.0;
    static constexpr float level = 0.5f;
    static constexpr double seconds = 1.2;

    const float startPosition = decibelsToVolumeFaderPosition (0.0f);
    const float endPosition = decibelsToVolumeFaderPosition (-20.0f);

    /** A track playing the constant level, its fader falling and, if asked, its pan
        sweeping. */
    AudioTrack::Ptr addAutomatedTrack (bool sweepPan)
    {
        auto track = addTrack();
        addClip (*track, constantFile(), 0.0, seconds);
        auto* volume = track->getVolumePlugin();
        auto& gain = volume->volParam->getCurve();
        gain.addPoint (TimePosition::fromSeconds (0.1), startPosition, 0.0f, nullptr);
        gain.addPoint (TimePosition::fromSeconds (1.1), endPosition, 0.0f, nullptr);

        if (sweepPan)
        {
            auto& pan = volume->panParam->getCurve();
            pan.addPoint (TimePosition::fromSeconds (0.1), -0.5f, 0.0f, nullptr);
            pan.addPoint (TimePosition::fromSeconds (1.1), 0.5f, 0.0f, nullptr);
        }

        return track;
    }

    double curveAt (int i) const
    {
        return std::clamp ((i / rate - 0.1) / 1.0, 0.0, 1.0);
    }

    /** The fader's gain at edit sample `i`, straight from its curve. */
    double faderGain (int i) const
    {
        const auto position = startPosition + (endPosition - startPosition) * curveAt (i);
        return juce::Decibels::decibelsToGain (20.0 * std::log (position) + 6.0);
    }

    juce::File constantFile()
    {
        juce::AudioBuffer<float> audio (2, (int) (seconds * rate));
        for (int ch = 0; ch < 2; ++ch)
            juce::FloatVectorOperations::fill (audio.getWritePointer (ch), level, audio.getNumSamples());

        const auto f = files.file ("constant.wav");
        std::unique_ptr<juce::AudioFormatWriter> writer (juce::WavAudioFormat().createWriterFor (
            f.createOutputStream().release(), rate, 2, 24, {}, 0));
        EXPECT_NE (writer, nullptr);
        writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
        return f;
    }

    /** The level each channel should have at edit sample `i`, straight from the curves. */
    void expectedGains (int i, float& left, float& right) const
    {
        getPanLawGains (0, (float) (-0.5 + curveAt (i)), left, right);
        left = (float) (faderGain (i) * left * level);
        right = (float) (faderGain (i) * right * level);
    }

    juce::AudioBuffer<float> renderOffline (int blockSize)
    {
        Renderer::Parameters p (*edit);
        p.destFile = files.file ("render-" + juce::String (blockSize) + ".wav");
        p.sampleRateForAudio = rate;
        p.blockSizeForAudio = blockSize;
        p.bitDepth = 32;
        p.time = { TimePosition(), TimePosition::fromSeconds (seconds) };
        const auto outcome = render (p);
        EXPECT_TRUE (outcome.ok) << outcome.error;
        return readAudio (outcome.file);
    }

    juce::AudioBuffer<float> renderLive (int blockSize)
    {
        GraphSettings s;
        s.sampleRate = rate;
        s.blockSize = blockSize;
        auto graph = PlaybackGraph::build (*edit, s);
        auto audio = runGraph (*graph, 0.0, seconds, false);
        graph->releaseResources();
        return audio;
    }

    /** The largest difference in dB from what `expected` says for each channel and sample. */
    template <typename Expected>
    static double worstErrorDb (const juce::AudioBuffer<float>& audio, Expected&& expected)
    {
        double worst = 0.0;

        for (int i = 0; i < audio.getNumSamples(); ++i)
            for (int ch = 0; ch < 2; ++ch)
                worst = std::max (worst, std::abs (juce::Decibels::gainToDecibels ((double) audio.getSample (ch, i), -200.0)
                                                    - juce::Decibels::gainToDecibels (expected (ch, i), -200.0)));

        return worst;
    }

    double worstErrorDb (const juce::AudioBuffer<float>& audio) const
    {
        return worstErrorDb (audio, [this] (int ch, int i)
        {
            float expected[2];
            expectedGains (i, expected[0], expected[1]);
            return (double) expected[ch];
        });
    }

    static float largestDifference (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
    {
        float worst = 0.0f;

        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < a.getNumSamples(); ++i)
                worst = std::max (worst, std::abs (a.getSample (ch, i) - b.getSample (ch, i)));

        return worst;
    }
};

TEST_F (AutomationWithinBlockTest, GainAndPanFollowTheCurvesAtEveryBlockSize)
{
    addAutomatedTrack (true);
    const int equalSizes[] = { 64, 512, 4096 };
    const int otherSizes[] = { 100, 480 };      // off the grid: the curves still hold
    juce::AudioBuffer<float> reference;

    auto check = [&] (int blockSize, bool sameAsReference)
    {
        SCOPED_TRACE ("block size " + std::to_string (blockSize));
        const auto offline = renderOffline (blockSize);
        const auto live = renderLive (blockSize);
        ASSERT_EQ (offline.getNumSamples(), (int) (seconds * rate));
        ASSERT_EQ (live.getNumSamples(), offline.getNumSamples());

        EXPECT_LE (worstErrorDb (offline), 0.01);
        EXPECT_EQ (largestDifference (live, offline), 0.0f) << "live playback and the offline render differ";

        if (reference.getNumSamples() == 0)
        {
            reference = offline;
        }
        else if (sameAsReference)
        {
            EXPECT_LE (juce::Decibels::gainToDecibels (largestDifference (offline, reference), -200.0f), -100.0f);
        }
    };

    for (auto size : equalSizes)
        check (size, true);

    for (auto size : otherSizes)
        check (size, false);
}

// A send ahead of the fader that follows it takes the fader's level as the curve
// moves it, not as it stood at the start of each block.
TEST_F (AutomationWithinBlockTest, ASendFollowingTheFaderFollowsItsCurve)
{
    auto track = addAutomatedTrack (false);
    track->getOutput().setOutputToDeviceID ("(no output)");
    auto send = track->getPluginList().insertPlugin (AuxSendPlugin::create (0), 0);
    auto* aux = dynamic_cast<AuxSendPlugin*> (send.get());
    ASSERT_NE (aux, nullptr);
    aux->setGainDb (0.0f);
    aux->setSendFollowsTrackFader (true);
    addTrack()->getPluginList().insertPlugin (AuxReturnPlugin::create (0), 0);

    // What the bus hears with the fader held at 0 dB.
    auto& curve = track->getVolumePlugin()->volParam->getCurve();
    curve.setBypass (true);
    const auto held = renderOffline (512);
    curve.setBypass (false);
    ASSERT_GT (held.getMagnitude (0, held.getNumSamples()), 0.1f);

    juce::AudioBuffer<float> reference;

    for (auto blockSize : { 64, 512, 4096 })
    {
        SCOPED_TRACE ("block size " + std::to_string (blockSize));
        const auto offline = renderOffline (blockSize);
        ASSERT_EQ (offline.getNumSamples(), held.getNumSamples());

        // The very first frames may start flat: nothing had played through the send.
        juce::AudioBuffer<float> settled (2, offline.getNumSamples() - graph::automationStepFrames);
        for (int ch = 0; ch < 2; ++ch)
            settled.copyFrom (ch, 0, offline, ch, graph::automationStepFrames, settled.getNumSamples());

        EXPECT_LE (worstErrorDb (settled, [&] (int ch, int i)
                   {
                       const auto at = i + graph::automationStepFrames;
                       return held.getSample (ch, at) * faderGain (at);
                   }), 0.01);

        if (reference.getNumSamples() == 0)
        {
            reference = offline;
        }
        else
        {
            EXPECT_LE (juce::Decibels::gainToDecibels (largestDifference (offline, reference), -200.0f), -100.0f);
        }
    }
}

} // namespace
