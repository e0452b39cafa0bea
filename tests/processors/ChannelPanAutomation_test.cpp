/*
 * Plays a constant stereo file through an automated pan and compares each output sample with a
 * value computed directly from the two automation curves. The track is built once, then the same
 * edit is rendered offline and live at four block sizes. The first offline render becomes the
 * reference that later renders of both kinds must match bit for bit. Both render methods read the
 * shared edit, so the track has to exist before either is called.
 */
#include "processors/BuiltInProcessorTypes.h"
#include "processors/effects/StereoEffects.h"
#include "support/te/GraphTestSupport.h"

#include <gtest/gtest.h>
#include <cmath>

using namespace ostrevane;
using namespace ostrevane::processors;
using ostrevane::test::GraphFixture;

namespace
{
// A two-channel track playing a constant level on each side through its pan, the left
// channel's pan sweeping from -1 to 0 and the right's from 1 to -0.5 over a second:
// what is heard follows the lanes at every sample, on the lanes' time, and is the same
// bits at every block size, offline and live.
struct ChannelPanAutomation : testing::Test, GraphFixture
{
    static constexpr double rate = 48000.0;
    static constexpr double seconds = 1.2;
    static constexpr float levelL = 0.5f, levelR = 0.25f;

    // The pan is inserted by its type name, so the built-in types are registered before a test
    // body runs.
    ChannelPanAutomation()  { registerBuiltInPluginTypes (engine.getPluginManager()); }

    void addPannedTrack()
    {
        // 1.2 s at 48 kHz gives 57600 frames, the length both renders must return.
        juce::AudioBuffer<float> audio (2, (int) (seconds * rate));
        juce::FloatVectorOperations::fill (audio.getWritePointer (0), levelL, audio.getNumSamples());
        juce::FloatVectorOperations::fill (audio.getWritePointer (1), levelR, audio.getNumSamples());
        const auto f = files.file ("constant.wav");
        // release() hands the stream to the writer. Levels 0.5 and 0.25 have exact 24-bit values,
        // so the file adds no quantising error.
        std::unique_ptr<juce::AudioFormatWriter> writer (juce::WavAudioFormat().createWriterFor (
            f.createOutputStream().release(), rate, 2, 24, {}, 0));
        ASSERT_NE (writer, nullptr);
        writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
        // Destroying the writer finishes the WAV header and closes the file, which must happen
        // before the clip reads it.
        writer.reset();

        auto track = addTrack();
        addClip (*track, f, 0.0, seconds);
        // Only the type is given, so the depth keeps its default of -3, the figure expected()
        // uses.
        auto pan = track->getPluginList().insertPlugin (juce::ValueTree (te::IDs::PLUGIN, { { te::IDs::type, OstrevaneChannelPan::xmlTypeName } }), -1);
        ASSERT_NE (pan, nullptr);

        auto& left = pan->getAutomatableParameterByID ("panL")->getCurve();
        left.addPoint (te::TimePosition::fromSeconds (0.1), -1.0f, 0.0f, nullptr);
        left.addPoint (te::TimePosition::fromSeconds (1.1), 0.0f, 0.0f, nullptr);
        auto& right = pan->getAutomatableParameterByID ("panR")->getCurve();
        right.addPoint (te::TimePosition::fromSeconds (0.1), 1.0f, 0.0f, nullptr);
        right.addPoint (te::TimePosition::fromSeconds (1.1), -0.5f, 0.0f, nullptr);
    }

    /** What each channel plays at edit sample i, straight from the lanes. */
    static float expected (int ch, int i)
    {
        // The clamp holds the end values outside 0.1 to 1.1 s. Frame 28800 is 0.6 s, so x is 0.5,
        // the left pan -0.5 and the right pan 0.25.
        const auto x = (float) std::clamp ((i / rate - 0.1) / 1.0, 0.0, 1.0);
        // The gains come from the plugin's own function, so this checks how the lanes are
        // followed, not the pan law.
        const auto g = OstrevaneChannelPan::channelPanGains (-1.0f + x, 1.0f - 1.5f * x, -3.0f);
        return ch == 0 ? g.leftToLeft * levelL + g.rightToLeft * levelR
                       : g.leftToRight * levelL + g.rightToRight * levelR;
    }

    juce::AudioBuffer<float> renderOffline (int blockSize)
    {
        te::Renderer::Parameters p (*edit);
        p.destFile = files.file ("render-" + juce::String (blockSize) + ".wav");
        p.sampleRateForAudio = rate;
        p.blockSizeForAudio = blockSize;
        // 32-bit output lets the file be compared bit for bit with the live float buffer.
        p.bitDepth = 32;
        p.time = { te::TimePosition(), te::TimePosition::fromSeconds (seconds) };
        const auto outcome = render (p);
        EXPECT_TRUE (outcome.ok) << outcome.error;
        return readAudio (outcome.file);
    }

    juce::AudioBuffer<float> renderLive (int blockSize)
    {
        te::GraphSettings s;
        s.sampleRate = rate;
        s.blockSize = blockSize;
        auto graph = te::PlaybackGraph::build (*edit, s);
        auto audio = runGraph (*graph, 0.0, seconds, false);
        graph->releaseResources();
        return audio;
    }
};

TEST_F (ChannelPanAutomation, TwoChannelPanFollowsItsLanesAtEveryBlockSize)
{
    addPannedTrack();
    juce::AudioBuffer<float> reference;

    for (auto blockSize : { 64, 256, 512, 2048 })
    {
        SCOPED_TRACE ("block size " + std::to_string (blockSize));
        const auto offline = renderOffline (blockSize);
        const auto live = renderLive (blockSize);
        // Lengths are asserted first because the loops and memcmp below read that many samples.
        ASSERT_EQ (offline.getNumSamples(), (int) (seconds * rate));
        ASSERT_EQ (live.getNumSamples(), offline.getNumSamples());

        float worst = 0.0f;
        int worstAt = 0;

        for (int i = 0; i < offline.getNumSamples(); ++i)
            for (int ch = 0; ch < 2; ++ch)
                if (const auto e = std::abs (offline.getSample (ch, i) - expected (ch, i)); e > worst)
                {
                    worst = e;
                    worstAt = i;
                }

        // Between the steps the gains move in straight lines: far below a 20 ms lag
        // (several 1e-2 here) or a step a block.
        EXPECT_LE (worst, 2.0e-5f) << "at frame " << worstAt;

        // An empty reference marks the first pass, where the offline render is compared with
        // itself and only the live one is really tested.
        if (reference.getNumSamples() == 0)
            reference = offline;

        for (const auto* audio : { &offline, &live })
            for (int ch = 0; ch < 2; ++ch)
                EXPECT_EQ (std::memcmp (audio->getReadPointer (ch), reference.getReadPointer (ch),
                                        sizeof (float) * (size_t) reference.getNumSamples()), 0)
                    << (audio == &live ? "live" : "offline") << ", channel " << ch;
    }
}

} // namespace
