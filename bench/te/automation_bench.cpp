/*
 * Measures what it costs to run a playback graph while the volume and pan of its tracks keep
 * changing. A session object generates the sources and builds the edit with its automation; the
 * benchmark makes one graph from that edit and then feeds it consecutive blocks, so set-up stays
 * outside the timed loop. The graph is released before the session that holds its edit goes away.
 */
#include "GraphBenchSupport.h"
#include "te/Edit.h"
#include "te/Engine.h"
#include "te/graph/PlaybackGraph.h"
#include "te/plugins/VolumeAndPanPlugin.h"

#include <benchmark/benchmark.h>

namespace
{
    using namespace ostrevane::bench;

    /** Tracks with one 48 kHz stereo 24-bit clip, their volume and pan automated from
        start to end, so that the curves move in every block. */
    struct AutomatedSession
    {
        AutomatedSession (int numTracks, int threads, double seconds)
            : engine (nullptr, nullptr, std::make_unique<Threads> (threads))
        {
            edit = te::Edit::createEmptyEdit ({ engine, {}, {} });

            for (int i = 0; i < numTracks; ++i)
            {
                const auto file = writeSource (folder.root.getChildFile ("src" + juce::String (i) + ".wav"), i, seconds, 0.1f);
                auto t = edit->insertNewAudioTrack ({ nullptr, te::getAudioTracks (*edit).getLast() });
                t->insertWaveClip ("c", file, { { te::TimePosition(), te::TimeDuration::fromSeconds (seconds) }, {} });

                auto* volume = t->getVolumePlugin();
                auto& gain = volume->volParam->getCurve();
                gain.addPoint (te::TimePosition(), te::decibelsToVolumeFaderPosition (0.0f), 0.0f, nullptr);
                gain.addPoint (te::TimePosition::fromSeconds (seconds), te::decibelsToVolumeFaderPosition (-40.0f), 0.3f, nullptr);
                auto& pan = volume->panParam->getCurve();
                pan.addPoint (te::TimePosition(), -1.0f, 0.0f, nullptr);
                pan.addPoint (te::TimePosition::fromSeconds (seconds), 1.0f, 0.0f, nullptr);
            }
        }

        // The edit goes first, while the engine it was created with and the source files still
        // exist.
        ~AutomatedSession()  { edit.reset(); }

        // Members are destroyed in reverse order, so JUCE, declared first, outlives the engine and
        // the folder.
        juce::ScopedJuceInitialiser_GUI juce;
        Folder folder;
        te::Engine engine;
        std::unique_ptr<te::Edit> edit;
    };
} // namespace

// One block of 64 tracks whose volume and pan move all the time (48 kHz; the argument is
// the block size): the cost of following the curves within the block.
static void BM_GraphBlock64AutomatedTracks (benchmark::State& state)
{
    const auto block = (int) state.range (0);
    AutomatedSession session (64, 0, 30.0);
    te::GraphSettings settings;
    settings.sampleRate = 48000.0;
    settings.blockSize = block;
    auto graph = te::PlaybackGraph::build (*session.edit, settings);
    juce::AudioBuffer<float> out (2, block);
    juce::int64 pos = 0;

    for (auto _ : state)
    {
        te::GraphBlock b;
        b.editTime = { te::TimePosition::fromSeconds (pos / 48000.0), te::TimePosition::fromSeconds ((pos + block) / 48000.0) };
        b.output = &out;
        b.numSamples = block;
        b.isPlaying = true;
        graph->process (b);
        // Wraps at 25 s, short of the 30 s sources, so no block runs past their end. With 4096
        // frames, block 293 ends at 1,200,128 and the next one starts at 128.
        pos = (pos + block) % (48000 * 25);
        benchmark::DoNotOptimize (out.getReadPointer (0)[0]);
    }

    // Items are frames, so the reported rate can be compared between block sizes, although one
    // iteration takes longer with a larger block.
    state.SetItemsProcessed (state.iterations() * block);
    graph->releaseResources();
}
BENCHMARK (BM_GraphBlock64AutomatedTracks)->Arg (64)->Arg (256)->Arg (512)->Arg (4096)->Unit (benchmark::kMicrosecond);
