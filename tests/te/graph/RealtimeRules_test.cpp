// Counts the allocations, mutex locks and reads made on threads marked real-time (graph
// workers, the blocks of a render, and here the test's own calls into the graph); see
// realtime/RealtimeCounting.h.

#include "realtime/RealtimeCounting.h"
#include "support/te/GraphTestSupport.h"
#include "te/graph/RealtimeThread.h"
#include "te/playback/DeviceCallback.h"
#include "te/playback/EditPlaybackContext.h"
#include "te/playback/TransportControl.h"
#include "te/plugins/AuxReturnPlugin.h"
#include "te/plugins/AuxSendPlugin.h"

#include <gtest/gtest.h>
#include <atomic>
#include <mutex>
#include <cstdlib>
#include <new>


namespace
{
using namespace te;
using ostrevane::test::ChannelProbePlugin;
using ostrevane::test::GraphFixture;
using ostrevane::test::LatencyTestPlugin;
using ostrevane::test::LoggingInstrument;
using ostrevane::test::realtime::Counts;
using ostrevane::test::realtime::Counting;


struct RealtimeRulesTest : testing::Test, GraphFixture
{
    void SetUp() override
    {
       #if ! OSTREVANE_COUNTS_REALTIME_USE
        GTEST_SKIP() << "sanitizer builds count with their own allocator";
       #endif
    }

    AudioTrack::Ptr midiTrack;
    LoggingInstrument* synth = nullptr;
    AudioTrack::Ptr mutedLater;

    /** Something of everything the graph does: clips at the graph's rate and at
        another, a MIDI clip into an instrument, a submix, a send and its return, a key
        wired into a plug-in, latency to line up, automation, a compressed source, and
        sums of many parts. */
    void buildBusyEdit()
    {
        const auto sine = sineFile ("sine", 48000.0, 5.0, 440.0, -20.0);
        const auto other = sineFile ("other", 44100.0, 5.0, 660.0, -20.0);
        const auto flac = files.file ("sine.flac");

        {
            std::unique_ptr<juce::AudioFormatReader> reader (juce::WavAudioFormat().createReaderFor (sine.createInputStream().release(), true));
            auto stream = flac.createOutputStream();
            std::unique_ptr<juce::AudioFormatWriter> writer (juce::FlacAudioFormat().createWriterFor (stream.get(), 48000.0, 2, 24, {}, 0));
            stream.release();
            writer->writeFromAudioReader (*reader, 0, -1);
        }

        auto bus = addTrack();
        bus->getPluginList().insertPlugin (AuxReturnPlugin::create (0), 0);

        auto keySource = addTrack();
        addClip (*keySource, other, 0.0, 5.0);
        keySource->getOutput().setOutputToTrack (bus.get());

        auto a = addTrack();
        addClip (*a, sine, 0.0, 5.0);
        a->getPluginList().insertPlugin (AuxSendPlugin::create (0), -1);
        auto* probe = addPlugin<ChannelProbePlugin> (*a, 0);
        probe->setSidechainSourceID (keySource->itemID);
        probe->makeConnection (0, 0, nullptr);
        probe->makeConnection (2, 1, nullptr);
        addPlugin<LatencyTestPlugin> (*a, 1);

        auto& curve = a->getVolumePlugin()->volParam->getCurve();
        curve.addPoint (TimePosition(), 0.7f, 0.0f, nullptr);
        curve.addPoint (TimePosition::fromSeconds (4.0), 0.2f, 0.5f, nullptr);

        midiTrack = addTrack();
        synth = addPlugin<LoggingInstrument> (*midiTrack, 0);
        auto clip = midiTrack->insertMIDIClip ("MIDI Region", { TimePosition(), TimePosition::fromSeconds (5.0) });

        for (int i = 0; i < 40; ++i)
            clip->getSequence().addNote (48 + i % 24, BeatPosition::fromBeats (i * 0.25), BeatDuration::fromBeats (0.2), 100, 0, nullptr);

        mutedLater = addTrack();
        addClip (*mutedLater, flac, 0.0, 5.0);

        // Enough tracks that the master's inputs and the return's sends are summed in groups.
        for (int i = 0; i < 18; ++i)
        {
            auto t = addTrack();
            addClip (*t, sine, 0.01 * i, 4.0);
            t->getPluginList().insertPlugin (AuxSendPlugin::create (0), -1);
        }
    }

    /** Blocks from `start`, as the audio side runs them; live MIDI and a mute arrive
        from the message side in between, and a curve is edited and published. */
    void runBlocks (PlaybackGraph& graph, double start, int numBlocks, bool rendering)
    {
        const auto block = graph.getSettings().blockSize;
        const auto rate = graph.getSettings().sampleRate;
        juce::AudioBuffer<float> out (2, block);

        for (int i = 0; i < numBlocks; ++i)
        {
            if (i % 10 == 0)
                midiTrack->injectLiveMidiMessage (juce::MidiMessage::noteOn (1, 60 + i % 12, (juce::uint8) 90));

            if (i == numBlocks / 2)
            {
                mutedLater->setMute (true);
                auto& curve = mutedLater->getVolumePlugin()->volParam->getCurve();
                curve.addPoint (TimePosition(), 0.5f, 0.0f, nullptr);
                graph.publishAutomationNow();
            }

            GraphBlock b;
            b.editTime = { TimePosition::fromSeconds (start + i * block / rate), TimePosition::fromSeconds (start + (i + 1) * block / rate) };
            b.output = &out;
            b.numSamples = block;
            b.isPlaying = true;
            b.isRendering = rendering;

            const RealtimeThread::Scope realtime;
            graph.process (b);
        }
    }
};

TEST_F (RealtimeRulesTest, GraphBlocksNeitherAllocateNorLock)
{
    buildBusyEdit();

    struct Case { const char* name; bool rendering, pool; };
    const Case cases[] {
        { "live, one thread",     false, false },
        { "live, pooled",         false, true },
        { "render, one thread",   true,  false },
        { "render, pooled",       true,  true },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        mutedLater->setMute (false);
        mutedLater->getVolumePlugin()->volParam->getCurve().clear (nullptr);

        GraphSettings s;
        s.sampleRate = 48000.0;
        s.blockSize = 256;
        s.forRendering = c.rendering;
        s.useThreadPool = c.pool;
        auto graph = PlaybackGraph::build (*edit, s);

        if (c.rendering)
            graph->prepareSources (30000);

        runBlocks (*graph, 0.0, 20, c.rendering);    // warm up: first touches of pages and pools

        Counting counting;
        runBlocks (*graph, 0.2, 400, c.rendering);
        const auto counts = counting.stop();

        EXPECT_EQ (counts.allocations, 0);
        EXPECT_EQ (counts.frees, 0);
        EXPECT_EQ (counts.locks, 0);
        EXPECT_FALSE (synth->log.empty());

        // Renders may read their files with system calls; live blocks read only maps
        // and what the file cache has decoded.
        if (! c.rendering)
        {
            EXPECT_EQ (counts.reads, 0);
        }
        graph->releaseResources();
    }
}

TEST_F (RealtimeRulesTest, RenderBlocksNeitherAllocateNorLock)
{
    buildBusyEdit();

    for (bool pool : { false, true })
    {
        SCOPED_TRACE (pool ? "pooled" : "one thread");
        Renderer::Parameters p (*edit);
        p.destFile = files.file (pool ? "pooled.wav" : "inline.wav");
        p.sampleRateForAudio = 48000.0;
        p.blockSizeForAudio = 512;
        p.time = { TimePosition(), TimePosition::fromSeconds (3.0) };
        p.useThreadPool = pool;

        Counting counting;
        const auto outcome = render (p);
        const auto counts = counting.stop();
        ASSERT_TRUE (outcome.ok) << outcome.error;

        EXPECT_EQ (counts.allocations, 0);
        EXPECT_EQ (counts.frees, 0);
        EXPECT_EQ (counts.locks, 0);
    }
}

TEST_F (RealtimeRulesTest, DeviceCallbacksNeitherAllocateNorLock)
{
    buildBusyEdit();
    edit->setClickTrackEnabled (true);

    auto& callback = engine.getDeviceManager().getDeviceCallback();
    callback.prepare (48000.0, 256);
    juce::AudioBuffer<float> out (2, 256);

    const auto runCallbacks = [&] (int count)
    {
        for (int i = 0; i < count; ++i)
            callback.process (nullptr, 0, out.getArrayOfWritePointers(), 2, 256);
    };

    auto& transport = edit->getTransport();
    ASSERT_TRUE (transport.play (false));
    runCallbacks (40);    // warm up: the graph installed, first touches of pages and pools

    // Playing and a seek: commands applied and state published on the way.
    Counting counting;
    runCallbacks (200);
    transport.setPosition (TimePosition::fromSeconds (0.5));
    runCallbacks (200);
    const auto counts = counting.stop();

    EXPECT_TRUE (transport.isPlaying());
    EXPECT_EQ (counts.allocations, 0);
    EXPECT_EQ (counts.frees, 0);
    EXPECT_EQ (counts.locks, 0);
    EXPECT_EQ (counts.reads, 0);

    transport.stop (false, true);
    callback.audioDeviceStopped();
}

// The counting itself works: a marked thread that allocates and locks is caught.
int* volatile escapedAllocation = nullptr;

TEST_F (RealtimeRulesTest, TheCountersSeeMarkedThreadsOnly)
{
    std::mutex m;
    Counting counting;

    {
        escapedAllocation = new int (1);
        delete escapedAllocation;
        const std::lock_guard<std::mutex> sl (m);
    }

    {
        const RealtimeThread::Scope realtime;
        escapedAllocation = new int (2);
        delete escapedAllocation;
        const std::lock_guard<std::mutex> sl (m);
    }

    const auto counts = counting.stop();
    EXPECT_EQ (counts.allocations, 1);
    EXPECT_EQ (counts.frees, 1);
    EXPECT_EQ (counts.locks, 1);
}

} // namespace
