#include "GraphBenchSupport.h"
#include "te/Edit.h"
#include "te/Engine.h"
#include "te/Identifiers.h"
#include "te/graph/PlaybackGraph.h"
#include "te/plugins/AuxReturnPlugin.h"
#include "te/plugins/AuxSendPlugin.h"

#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdlib>

namespace
{
    using namespace ostrevane::bench;

    /** `numTracks` tracks, each with its own 48 kHz stereo 24-bit clip (one second, or
        one shared file), volume and pan, meter and a send to one bus returned on a
        track of its own; optionally a fourth plug-in per track and MIDI clips. */
    struct BigSession
    {
        BigSession (int numTracks, int threads, bool ownFiles, bool fourPlugins, int numMidiClips, int notesPerClip)
            : engine (nullptr, nullptr, std::make_unique<Threads> (threads))
        {
            edit = te::Edit::createEmptyEdit ({ engine, {}, {} });
            auto bus = edit->insertNewAudioTrack ({ nullptr, nullptr });
            bus->getPluginList().insertPlugin (te::AuxReturnPlugin::create (0), 0);
            const auto shared = ownFiles ? juce::File() : writeSource (folder.root.getChildFile ("shared.wav"), 0, 1.0, 0.05f);

            for (int i = 0; i < numTracks; ++i)
            {
                const auto file = ownFiles ? writeSource (folder.root.getChildFile ("src" + juce::String (i) + ".wav"), i, 1.0, 0.05f) : shared;
                auto t = edit->insertNewAudioTrack ({ nullptr, te::getAudioTracks (*edit).getLast() });
                t->insertWaveClip ("c", file, { { te::TimePosition(), te::TimeDuration::fromSeconds (1.0) }, {} });
                t->getPluginList().insertPlugin (te::AuxSendPlugin::create (0), -1);

                if (fourPlugins)
                    t->getPluginList().insertPlugin (juce::ValueTree (te::IDs::PLUGIN, { { te::IDs::type, "volume" } }), 0);

                if (i < numMidiClips)
                {
                    auto clip = t->insertMIDIClip ("MIDI Region", { te::TimePosition::fromSeconds (1.0), te::TimePosition::fromSeconds (61.0) });
                    auto& list = clip->getSequence();

                    for (int n = 0; n < notesPerClip; ++n)
                        list.addNote (36 + n % 48, te::BeatPosition::fromBeats (n * 0.1), te::BeatDuration::fromBeats (0.08), 100, 0, nullptr);
                }
            }
        }

        ~BigSession()   { edit.reset(); }

        juce::ScopedJuceInitialiser_GUI juce;
        Folder folder;
        te::Engine engine;
        std::unique_ptr<te::Edit> edit;
    };
} // namespace

// One live block of 400 tracks (48 kHz, 256 frames, a 5.33 ms period); argument: graph
// threads (0 = on the calling thread alone). The counter is the share of the period used.
static void BM_GraphBlock400Tracks (benchmark::State& state)
{
    BigSession session (399, (int) state.range (0), true, false, 0, 0);   // with the bus: 400, the limit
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
        b.editTime = { te::TimePosition::fromSeconds ((double) pos / 48000.0), te::TimePosition::fromSeconds ((double) (pos + 256) / 48000.0) };
        b.output = &out;
        b.numSamples = 256;
        b.isPlaying = true;
        graph->process (b);
        pos = (pos + 256) % (48000 - 512);
        benchmark::DoNotOptimize (out.getReadPointer (0)[0]);
    }

    state.counters["period_share"] = benchmark::Counter ((double) state.iterations() * (256.0 / 48000.0),
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    graph->releaseResources();
}
BENCHMARK (BM_GraphBlock400Tracks)->Arg (0)->Arg (7)->Unit (benchmark::kMicrosecond)->UseRealTime();

// Building a live graph for 400 tracks × 4 plug-ins with 200 MIDI clips of 1,000 notes:
// snapshot of the Edit (MIDI sequences exported), compile (order, PDC, buffers) and
// plug-in initialisation, on the message thread.
static void BM_GraphRebuild400Tracks (benchmark::State& state)
{
    BigSession session (399, 7, false, true, 200, 1000);
    te::GraphSettings settings;
    settings.sampleRate = 48000.0;
    settings.blockSize = 256;

    // Keeps the plug-ins initialised and the live pool running, as a playing context does.
    auto playing = te::PlaybackGraph::build (*session.edit, settings);

    for (auto _ : state)
    {
        auto graph = te::PlaybackGraph::build (*session.edit, settings);
        benchmark::DoNotOptimize (graph.get());

        state.PauseTiming();
        graph->releaseResources();
        graph.reset();
        state.ResumeTiming();
    }

    playing->releaseResources();
}
BENCHMARK (BM_GraphRebuild400Tracks)->Unit (benchmark::kMillisecond)->Iterations (10);
