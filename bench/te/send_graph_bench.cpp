#include "GraphBenchSupport.h"
#include "te/Edit.h"
#include "te/Engine.h"
#include "te/graph/PlaybackGraph.h"
#include "te/plugins/AuxReturnPlugin.h"
#include "te/plugins/AuxSendPlugin.h"

#include <benchmark/benchmark.h>

// What sends cost the live callback: one 512-frame block of 128 playing tracks, each
// with 0 or 4 sends to four buses that return on their own tracks. The difference of
// the two runs divided by 512 sends is one send and its share of the returns.

namespace
{
    using namespace ostrevane::bench;

    struct SendSession
    {
        SendSession (int numTracks, int sendsPerTrack, double seconds)
            : engine (nullptr, nullptr, std::make_unique<Threads> (0))
        {
            edit = te::Edit::createEmptyEdit ({ engine, {}, {} });

            constexpr int numBuses = 4;
            for (int b = 0; b < numBuses; ++b)
            {
                auto bus = edit->insertNewAudioTrack ({ nullptr, te::getAudioTracks (*edit).getLast() });
                bus->getPluginList().insertPlugin (te::AuxReturnPlugin::create (b), 0);
            }

            // A handful of sources shared by the tracks keeps the page cache out of it.
            for (int i = 0; i < 8; ++i)
                sources.add (writeSource (folder.root.getChildFile ("src" + juce::String (i) + ".wav"), i, seconds, 0.05f));

            for (int i = 0; i < numTracks; ++i)
            {
                auto t = edit->insertNewAudioTrack ({ nullptr, te::getAudioTracks (*edit).getLast() });
                t->insertWaveClip ("c", sources[i % sources.size()], { { te::TimePosition(), te::TimeDuration::fromSeconds (seconds) }, {} });

                for (int s = 0; s < sendsPerTrack; ++s)
                    t->getPluginList().insertPlugin (te::AuxSendPlugin::create (s % numBuses), -1);
            }
        }

        ~SendSession()  { edit.reset(); }

        juce::ScopedJuceInitialiser_GUI juce;
        Folder folder;
        te::Engine engine;
        std::unique_ptr<te::Edit> edit;
        juce::Array<juce::File> sources;
    };
} // namespace

static void BM_GraphBlock128TracksWithSends (benchmark::State& state)
{
    const auto sendsPerTrack = (int) state.range (0);
    SendSession session (128, sendsPerTrack, 10.0);

    te::GraphSettings settings;
    settings.sampleRate = 48000.0;
    settings.blockSize = 512;
    settings.useThreadPool = false;
    auto graph = te::PlaybackGraph::build (*session.edit, settings);
    juce::AudioBuffer<float> out (2, 512);
    juce::int64 pos = 0;

    for (auto _ : state)
    {
        te::GraphBlock b;
        b.editTime = { te::TimePosition::fromSeconds (pos / 48000.0), te::TimePosition::fromSeconds ((pos + 512) / 48000.0) };
        b.output = &out;
        b.numSamples = 512;
        b.isPlaying = true;
        graph->process (b);
        pos = (pos + 512) % (48000 * 8);
        benchmark::DoNotOptimize (out.getReadPointer (0)[0]);
    }

    state.counters["sends"] = 128.0 * sendsPerTrack;
    graph->releaseResources();
}
BENCHMARK (BM_GraphBlock128TracksWithSends)->ArgName ("sendsPerTrack")->Arg (0)->Arg (4)->Unit (benchmark::kMicrosecond);
