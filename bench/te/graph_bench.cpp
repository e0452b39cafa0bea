#include "GraphBenchSupport.h"
#include "te/Edit.h"
#include "te/Engine.h"
#include "te/graph/PlaybackGraph.h"
#include "te/plugins/AuxReturnPlugin.h"
#include "te/plugins/AuxSendPlugin.h"
#include "te/render/EditRenderer.h"

#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdlib>

namespace
{
    using namespace ostrevane::bench;

    /** Tracks with one 48 kHz stereo 24-bit clip, volume and pan, meter and a send to one
        bus; the bus returns on its own track. */
    struct Session
    {
        Session (int numTracks, int threads, double seconds)
            : engine (nullptr, nullptr, std::make_unique<Threads> (threads))
        {
            edit = te::Edit::createEmptyEdit ({ engine, {}, {} });
            auto bus = edit->insertNewAudioTrack ({ nullptr, nullptr });
            bus->getPluginList().insertPlugin (te::AuxReturnPlugin::create (0), 0);

            for (int i = 0; i < numTracks; ++i)
            {
                const auto file = writeSource (folder.root.getChildFile ("src" + juce::String (i) + ".wav"), i, seconds, 0.1f);
                sources.add (file);
                auto t = edit->insertNewAudioTrack ({ nullptr, te::getAudioTracks (*edit).getLast() });
                t->insertWaveClip ("c", file, { { te::TimePosition(), te::TimeDuration::fromSeconds (seconds) }, {} });
                t->getPluginList().insertPlugin (te::AuxSendPlugin::create (0), -1);
            }
        }

        ~Session()  { edit.reset(); }

        juce::ScopedJuceInitialiser_GUI juce;
        Folder folder;
        te::Engine engine;
        std::unique_ptr<te::Edit> edit;
        juce::Array<juce::File> sources;
    };
} // namespace

// One live block of 64 tracks (48 kHz, 256 frames): the callback's share of the graph.
static void BM_GraphBlock64Tracks (benchmark::State& state)
{
    Session session (64, (int) state.range (0), 30.0);
    te::GraphSettings settings;
    settings.sampleRate = 48000.0;
    settings.blockSize = 256;
    settings.useThreadPool = state.range (0) > 0;
    auto graph = te::PlaybackGraph::build (*session.edit, settings);
    juce::AudioBuffer<float> out (2, 256);
    juce::int64 pos = 0;

    for (auto _ : state)
    {
        te::GraphBlock b;
        b.editTime = { te::TimePosition::fromSeconds (pos / 48000.0), te::TimePosition::fromSeconds ((pos + 256) / 48000.0) };
        b.output = &out;
        b.numSamples = 256;
        b.isPlaying = true;
        graph->process (b);
        pos = (pos + 256) % (48000 * 25);
        benchmark::DoNotOptimize (out.getReadPointer (0)[0]);
    }

    graph->releaseResources();
}
BENCHMARK (BM_GraphBlock64Tracks)->Arg (0)->Arg (7)->Unit (benchmark::kMicrosecond);

// 64 tracks, 20 s to a 24-bit WAV at 512-frame blocks; the counter is the real-time factor.
static void BM_Render64Tracks (benchmark::State& state)
{
    const double seconds = 20.0;
    Session session (64, (int) state.range (0), seconds);
    double factor = 0.0;

    for (auto _ : state)
    {
        te::Renderer::Parameters p (*session.edit);
        p.destFile = session.folder.root.getChildFile ("out.wav");
        p.sampleRateForAudio = 48000.0;
        p.blockSizeForAudio = 512;
        p.time = { te::TimePosition(), te::TimePosition::fromSeconds (seconds) };
        p.useThreadPool = state.range (0) > 0;

        juce::WaitableEvent done;
        const auto start = juce::Time::getMillisecondCounterHiRes();
        auto handle = te::EditRenderer::render (p, [&] (const te::RenderOutcome&) { done.signal(); });
        done.wait();
        handle.reset();
        factor = seconds / ((juce::Time::getMillisecondCounterHiRes() - start) / 1000.0);
    }

    state.counters["realtime_x"] = factor;
}
BENCHMARK (BM_Render64Tracks)->Arg (0)->Arg (7)->Unit (benchmark::kMillisecond)->Iterations (2);

// The floor: read the same 64 files, sum them and write the result, in a plain loop.
static void BM_PlainMixLoop64Files (benchmark::State& state)
{
    const double seconds = 20.0;
    Session session (64, 0, seconds);
    double factor = 0.0;

    for (auto _ : state)
    {
        const auto start = juce::Time::getMillisecondCounterHiRes();
        juce::OwnedArray<juce::AudioFormatReader> readers;

        for (auto& f : session.sources)
            readers.add (juce::WavAudioFormat().createMemoryMappedReader (f));

        for (auto* r : readers)
            static_cast<juce::MemoryMappedAudioFormatReader*> (r)->mapEntireFile();

        auto out = session.folder.root.getChildFile ("plain.wav");
        out.deleteFile();
        auto stream = out.createOutputStream();
        std::unique_ptr<juce::AudioFormatWriter> w (juce::WavAudioFormat().createWriterFor (stream.get(), 48000.0, 2, 24, {}, 0));
        stream.release();

        juce::AudioBuffer<float> mix (2, 512), one (2, 512);
        const auto total = (juce::int64) (seconds * 48000.0);

        for (juce::int64 pos = 0; pos < total; pos += 512)
        {
            mix.clear();

            for (auto* r : readers)
            {
                r->read (&one, 0, 512, pos, true, true);
                mix.addFrom (0, 0, one, 0, 0, 512);
                mix.addFrom (1, 0, one, 1, 0, 512);
            }

            w->writeFromAudioSampleBuffer (mix, 0, 512);
        }

        w.reset();
        factor = seconds / ((juce::Time::getMillisecondCounterHiRes() - start) / 1000.0);
    }

    state.counters["realtime_x"] = factor;
}
BENCHMARK (BM_PlainMixLoop64Files)->Unit (benchmark::kMillisecond)->Iterations (2);
