#include "support/Waiting.h"
#include "support/te/GraphTestSupport.h"
#include "te/plugins/AuxReturnPlugin.h"
#include "te/plugins/AuxSendPlugin.h"

#include <gtest/gtest.h>
#include <cmath>
#include <initializer_list>

namespace
{
using namespace te;
using ostrevane::test::ChannelProbePlugin;
using ostrevane::test::GraphFixture;

struct RenderBlockSizeTest : testing::Test, GraphFixture
{
    static constexpr double rate = 48000.0;

    // Two panned tracks with faded clips, one also sent to a bus that returns on a third.
    void makeMix()
    {
        auto a = addTrack();
        auto b = addTrack();
        auto bus = addTrack();
        auto clipA = addClip (*a, sineFile ("a", rate, 1.0, 440.0, -6.0), 0.1 + 13.0 / rate, 0.8);
        auto clipB = addClip (*b, sineFile ("b", rate, 1.0, 1234.0, -9.0), 0.0, 1.0);
        clipA->setFadeIn (TimeDuration::fromSeconds (0.0101));
        clipB->setFadeOut (TimeDuration::fromSeconds (0.2003));
        clipB->setGainDB (-2.5f);
        a->getVolumePlugin()->panParam->setParameter (-0.4f, juce::dontSendNotification);
        b->getVolumePlugin()->panParam->setParameter (0.7f, juce::dontSendNotification);
        a->getPluginList().insertPlugin (AuxSendPlugin::create (0), -1);
        bus->getPluginList().insertPlugin (AuxReturnPlugin::create (0), 0);
    }

    Renderer::Parameters paramsFor (int blockSize, const juce::String& name)
    {
        Renderer::Parameters p (*edit);
        p.destFile = files.file (name);
        p.sampleRateForAudio = rate;
        p.blockSizeForAudio = blockSize;
        p.bitDepth = 32;
        p.time = { TimePosition(), TimePosition::fromSeconds (1.0) };
        return p;
    }

    juce::AudioBuffer<float> renderAudio (const Renderer::Parameters& p)
    {
        const auto outcome = render (p);
        EXPECT_TRUE (outcome.ok) << outcome.error;
        return readAudio (outcome.file);
    }

    /** The same through a render that builds its larger graph on a later turn of the
        message loop (the test thread's). */
    juce::AudioBuffer<float> renderAudioInTurns (const Renderer::Parameters& p)
    {
        RenderOutcome outcome;
        std::atomic<bool> done { false };
        auto handle = EditRenderer::renderInTurns (p, [&] (const RenderOutcome& o) { outcome = o; done = true; });
        EXPECT_TRUE (ostrevane::test::pumpUntil ([&] { return done.load(); }));
        handle.reset();
        EXPECT_TRUE (outcome.ok) << outcome.error;
        return readAudio (outcome.file);
    }

    juce::AudioBuffer<float> playLive (int blockSize, bool pool)
    {
        GraphSettings s;
        s.sampleRate = rate;
        s.blockSize = blockSize;
        s.useThreadPool = pool;
        auto graph = PlaybackGraph::build (*edit, s);
        EXPECT_TRUE (graph->prepareSources (ostrevane::test::generousTimeoutMs));
        auto out = runGraph (*graph, 0.0, 1.0, true);
        graph->releaseResources();
        return out;
    }

    /** Rendered offline (its graphs built in one turn or two) and played live, with and without helper threads, at each block
        size: every frame equals `reference`. */
    void expectTheSameAtEveryBlockSize (const juce::AudioBuffer<float>& reference, std::initializer_list<int> blockSizes)
    {
        for (auto blockSize : blockSizes)
        {
            for (auto pool : { false, true })
            {
                SCOPED_TRACE ("block " + juce::String (blockSize) + (pool ? ", pool" : ""));
                auto p = paramsFor (blockSize, "out.wav");
                p.useThreadPool = pool;
                EXPECT_EQ (framesThatDiffer (renderAudio (p), reference), 0);
                EXPECT_EQ (framesThatDiffer (renderAudioInTurns (p), reference), 0);
                EXPECT_EQ (framesThatDiffer (playLive (blockSize, pool), reference), 0);
            }
        }
    }

    static int framesThatDiffer (const juce::AudioBuffer<float>& x, const juce::AudioBuffer<float>& y)
    {
        if (x.getNumSamples() != y.getNumSamples())
            return -1;

        int n = 0;

        for (int i = 0; i < x.getNumSamples(); ++i)
            n += (x.getSample (0, i) != y.getSample (0, i) || x.getSample (1, i) != y.getSample (1, i)) ? 1 : 0;

        return n;
    }
};

// A mix of clips, fades, pans, a send and a return renders the same, bit for bit, at
// every block size and with or without helper threads, and the same as live playback
// at that block size.
TEST_F (RenderBlockSizeTest, AMixRendersTheSameAtEveryBlockSize)
{
    makeMix();
    const auto reference = renderAudio (paramsFor (512, "reference.wav"));
    ASSERT_EQ (reference.getNumSamples(), 48000);
    ASSERT_GT (peakDb (reference), -20.0f);

    expectTheSameAtEveryBlockSize (reference, { 64, 500, 512, 700, 4096, 8192 });
}

// Many tracks meeting at the master, where helper threads share out the sum of their
// outputs: the mix is the same, bit for bit, at every block size, with or without the
// helpers, and live.
TEST_F (RenderBlockSizeTest, AWideMixRendersTheSameAtEveryBlockSize)
{
    auto bus = addTrack();
    bus->getPluginList().insertPlugin (AuxReturnPlugin::create (0), 0);

    for (int i = 0; i < 24; ++i)
    {
        auto t = addTrack();
        auto c = addClip (*t, sineFile ("s" + juce::String (i), rate, 1.0, 200.0 + 97.0 * i, -24.0), 0.003 * i, 0.9);
        c->setGainDB (-0.7f * (float) (i % 5));
        t->getVolumePlugin()->panParam->setParameter ((float) i / 24.0f, juce::dontSendNotification);

        if (i % 3 == 0)
            t->getPluginList().insertPlugin (AuxSendPlugin::create (0), -1);
    }

    const auto reference = renderAudio (paramsFor (512, "reference.wav"));
    ASSERT_EQ (reference.getNumSamples(), 48000);
    ASSERT_GT (peakDb (reference), -30.0f);

    expectTheSameAtEveryBlockSize (reference, { 64, 512, 700, 4096 });
}

// Which graphs may be processed in blocks of another size than asked: only those whose
// sound cannot depend on it.
TEST_F (RenderBlockSizeTest, OnlyMixingGraphsSoundTheSameAtAnyBlockSize)
{
    struct Case { const char* name; std::function<void (GraphFixture&)> change; bool anySize; };
    const Case cases[] {
        { "a mix of clips, sends and returns", [] (GraphFixture&) {}, true },
        { "a volume curve", [] (GraphFixture& f)
            {
                auto& curve = te::getAudioTracks (*f.edit)[0]->getVolumePlugin()->volParam->getCurve();
                curve.addPoint (TimePosition(), 0.5f, 0.0f, nullptr);
                curve.addPoint (TimePosition::fromSeconds (1.0), 0.1f, 0.0f, nullptr);
            }, false },
        { "another plug-in", [] (GraphFixture& f) { f.addPlugin<ChannelProbePlugin> (*te::getAudioTracks (*f.edit)[1], 0); }, false },
        { "a clip at another rate", [] (GraphFixture& f)
            {
                auto t = f.addTrack();
                f.addClip (*t, f.sineFile ("other", 44100.0, 1.0, 440.0, -6.0), 0.0, 1.0);
            }, false },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        GraphFixture local;

        auto a = local.addTrack();
        auto b = local.addTrack();
        auto bus = local.addTrack();
        local.addClip (*a, local.sineFile ("a", rate, 1.0, 440.0, -6.0), 0.0, 1.0);
        local.addClip (*b, local.sineFile ("b", rate, 1.0, 880.0, -6.0), 0.0, 1.0);
        a->getPluginList().insertPlugin (AuxSendPlugin::create (0), -1);
        bus->getPluginList().insertPlugin (AuxReturnPlugin::create (0), 0);
        c.change (local);

        GraphSettings s;
        s.sampleRate = rate;
        s.blockSize = 512;
        s.forRendering = true;
        auto graph = PlaybackGraph::build (*local.edit, s);
        EXPECT_EQ (graph->soundsTheSameAtAnyBlockSize(), c.anySize);
        graph->releaseResources();
    }
}

// A plug-in other than the mixing ones is given the block size the render asks for.
TEST_F (RenderBlockSizeTest, OtherPlugInsGetTheRequestedBlocks)
{
    makeMix();
    auto* probe = addPlugin<ChannelProbePlugin> (*te::getAudioTracks (*edit)[1], 0);
    ASSERT_NE (probe, nullptr);
    probe->clear();

    renderAudio (paramsFor (512, "out.wav"));
    EXPECT_EQ (probe->numBlocks.load(), (48000 + 511) / 512);
}

// Past the range, the file grows a requested block at a time while the output sounds,
// even where the graph processes several blocks at once: the length of a file with a
// tail depends on the requested block size alone.
TEST_F (RenderBlockSizeTest, TailsEndOnARequestedBlock)
{
    auto track = addTrack();
    addClip (*track, sineFile ("sine", rate, 1.0, 1000.0, -6.0), 0.0, 1.0);

    for (auto blockSize : { 64, 512, 700, 768, 4096 })
    {
        SCOPED_TRACE ("block " + juce::String (blockSize));
        auto p = paramsFor (blockSize, "tail.wav");
        p.time = { TimePosition(), TimePosition::fromSeconds (0.5) };
        p.endAllowance = 2.0;
        const auto audio = renderAudio (p);

        // The first wholly silent block after the clip ends the file.
        const auto expected = (48000 + blockSize - 1) / blockSize * blockSize;
        EXPECT_EQ (audio.getNumSamples(), expected);
    }
}

} // namespace
