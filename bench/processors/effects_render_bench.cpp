#include "../BenchTiming.h"
#include "../te/GraphBenchSupport.h"
#include "processors/BuiltInProcessorTypes.h"

#include "te/Edit.h"
#include "te/Engine.h"
#include "te/Identifiers.h"
#include "te/render/EditRenderer.h"

#include <benchmark/benchmark.h>
#include <cstdlib>

// An offline render of 8 tracks x 3 minutes, each track carrying the EQ, compressor,
// gate, expander, limiter, delay and reverb, on one thread (no helper pool) at 48 kHz and
// 512-frame blocks. Counters: the real-time factor by wall clock and by the render
// thread's CPU time.

namespace
{
    using namespace ostrevane::bench;

    struct EffectsSession
    {
        EffectsSession (int numTracks, double seconds) : engine (nullptr, nullptr, std::make_unique<Threads> (0))
        {
            ostrevane::registerBuiltInPluginTypes (engine.getPluginManager());
            edit = te::Edit::createEmptyEdit ({ engine, {}, {} });

            const char* types[] = { "EQ", "COMPRESSOR", "GATE", "EXPANDER", "LIMITER", "DELAY", "REVERB" };

            // Two sources shared by the tracks keep the files at 100 MB.
            const juce::File sources[] { writeSource (folder.root.getChildFile ("src0.wav"), 0, seconds, 0.3f),
                                         writeSource (folder.root.getChildFile ("src1.wav"), 1, seconds, 0.3f) };

            for (int i = 0; i < numTracks; ++i)
            {
                const auto& file = sources[i % 2];
                auto t = edit->insertNewAudioTrack ({ nullptr, te::getAudioTracks (*edit).getLast() });
                t->insertWaveClip ("c", file, { { te::TimePosition(), te::TimeDuration::fromSeconds (seconds) }, {} });

                for (int p = 0; p < (int) std::size (types); ++p)
                    t->getPluginList().insertPlugin (juce::ValueTree (te::IDs::PLUGIN, { { te::IDs::type, types[p] } }), p);
            }
        }

        ~EffectsSession()  { edit.reset(); }

        juce::ScopedJuceInitialiser_GUI juce;
        Folder folder;
        bool privateConfig = ::setenv ("XDG_CONFIG_HOME", folder.root.getChildFile ("config").getFullPathName().toRawUTF8(), 1) == 0;
        te::Engine engine;
        std::unique_ptr<te::Edit> edit;
    };
}

static void BM_RenderEightTracksOfSevenEffects (benchmark::State& state)
{
    constexpr double seconds = 180.0;
    EffectsSession session (8, seconds);
    double elapsed = 0.0, renderCpu = 0.0;

    for (auto _ : state)
    {
        const auto times = renderAndWait (*session.edit, session.folder.root.getChildFile ("out.wav"), seconds, false);
        elapsed = times.wallSeconds;
        renderCpu = times.renderThreadCpuSeconds;
    }

    state.counters["realtime_x"] = seconds / elapsed;
    state.counters["cpu_realtime_x"] = seconds / renderCpu;
}
BENCHMARK (BM_RenderEightTracksOfSevenEffects)->Unit (benchmark::kMillisecond)->Iterations (1);
