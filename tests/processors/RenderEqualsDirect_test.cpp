/*
 * Renders a track of effects through the engine and compares it, sample by sample, with a direct
 * run. Noise is written to a file and placed on the track as a clip, while the same buffer goes
 * block by block through a second set of plugins. Both sets pass through setUp and share order,
 * sample rate and block size, so a difference comes from how the graph feeds the processors.
 */
#include "processors/BuiltInProcessorTypes.h"
#include "processors/OstrevanePlugin.h"
#include "processors/fxdesigner/OstrevaneFxDesigner.h"
#include "support/te/GraphTestSupport.h"

#include <gtest/gtest.h>
#include <random>

using namespace ostrevane;
using namespace ostrevane::processors;
using ostrevane::test::GraphFixture;

// A track carrying the built-in effects and a designed chain renders offline exactly
// what the same samples give fed through fresh instances of the same processors.

namespace
{
    struct RenderEqualsDirect : testing::Test, GraphFixture
    {
        RenderEqualsDirect()    { registerBuiltInPluginTypes (engine.getPluginManager()); }

        juce::File noiseFile (const juce::AudioBuffer<float>& audio)
        {
            const auto file = files.file ("noise.wav");
            auto stream = file.createOutputStream();
            std::unique_ptr<juce::AudioFormatWriter> writer (juce::WavAudioFormat().createWriterFor (stream.get(), 48000.0, 2, 32, {}, 0));
            // The writer owns the stream from here on and deletes it. Its own destruction on
            // return completes the file before a caller opens it.
            stream.release();
            writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
            return file;
        }
    };

    const char* chain = R"([{"id": "a", "modules": [{"type": "eq", "params": {"midGainDb": 6}}, {"type": "delay", "params": {"timeMs": 120}},
                                                   {"type": "chorus", "params": {"tempoSync": 1}}]},
                            {"id": "b", "volumeDb": -3, "pan": 0.3, "modules": [{"type": "compressor", "params": {}}, {"type": "reverb", "params": {}}]}])";

    // The order matters: both runs insert or call the effects in this sequence, each working on
    // the output of the one before.
    const char* effectTypes[] = { "EQ", "COMPRESSOR", "GATE", "EXPANDER", "DELAY", "REVERB", "LIMITER", "OSTREVANE_FX_DESIGNER" };

    // Gives a plugin the settings both runs must share. The designer gets the chain above, and a
    // plugin with a "threshold" parameter gets -30; others keep their defaults.
    void setUp (te::Plugin& plugin)
    {
        if (auto* designer = dynamic_cast<OstrevaneFxDesigner*> (&plugin))
        {
            juce::String error;
            EXPECT_TRUE (designer->setChainJson (chain, error, false)) << error;
        }
        if (auto p = plugin.getAutomatableParameterByID ("threshold"))
            p->setParameter (-30.0f, juce::sendNotificationSync);
    }
}

TEST_F (RenderEqualsDirect, ATrackOfEffectsRendersWhatTheProcessorsGiveDirectly)
{
    constexpr int length = 2 * 48000;
    juce::AudioBuffer<float> input (2, length);
    std::mt19937 random (21);
    std::uniform_real_distribution<float> uniform (-0.5f, 0.5f);
    // The first second peaks near 0.5 (about -6 dB) and the second near 0.025 (about -32 dB), so
    // the input lies on both sides of the -30 threshold and level-dependent effects have to change
    // state midway.
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < length; ++i)
            input.setSample (ch, i, uniform (random) * (i < length / 2 ? 1.0f : 0.05f));

    auto track = addTrack (false);
    addClip (*track, noiseFile (input), 0.0, 2.0);

    for (int i = 0; i < (int) std::size (effectTypes); ++i)
    {
        auto p = track->getPluginList().insertPlugin (juce::ValueTree (te::IDs::PLUGIN, { { te::IDs::type, effectTypes[i] } }), i);
        ASSERT_NE (p, nullptr) << effectTypes[i];
        setUp (*p);
    }

    te::Renderer::Parameters params (*edit);
    params.destFile = files.file ("out.wav");
    params.sampleRateForAudio = 48000.0;
    params.blockSizeForAudio = 512;
    params.bitDepth = 32;
    params.time = { te::TimePosition(), te::TimePosition::fromSeconds (2.0) };
    const auto outcome = render (params);
    ASSERT_TRUE (outcome.ok) << outcome.error;
    const auto rendered = readAudio (outcome.file);
    // The render may run longer than the input; only the first `length` samples are compared.
    ASSERT_GE (rendered.getNumSamples(), length);

    // The same samples, block by block, through fresh processors in the same order.
    std::vector<te::Plugin::Ptr> direct;
    for (auto* type : effectTypes)
    {
        // New instances, since those on the track may still hold delay lines and envelopes from
        // the render.
        direct.push_back (edit->getPluginCache().createNewPlugin (type, {}));
        setUp (*direct.back());
        direct.back()->initialise ({ {}, 48000.0, 512 });
    }

    juce::AudioBuffer<float> expected (input);
    for (int start = 0; start < length; start += 512)
    {
        // 96000 samples make 187 blocks of 512 and a last one of 256, so a short block is covered
        // too.
        const int n = juce::jmin (512, length - start);
        te::PluginRenderContext rc;
        rc.destBuffer = &expected;
        rc.bufferStartSample = start;
        rc.bufferNumSamples = n;
        rc.isPlaying = true;
        rc.isRendering = true;
        // The block's place in the Edit follows from its sample position, so anything synced to
        // the timeline sees the times a render from zero would give.
        rc.editTime = te::TimeRange (te::TimePosition::fromSeconds (start / 48000.0), te::TimePosition::fromSeconds ((start + n) / 48000.0));
        for (auto& p : direct)
            p->applyToBuffer (rc);
    }

    double worst = 0.0;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < length; ++i)
            worst = juce::jmax (worst, (double) std::abs (rendered.getSample (ch, i) - expected.getSample (ch, i)));

    EXPECT_LT (worst, 1.0e-6) << "the render and the direct run differ";
    // Two silent outputs would agree perfectly, so the result must also contain a signal.
    EXPECT_GT (expected.getMagnitude (0, 0, length), 0.01f);
}
