#include "../BenchTiming.h"
#include "../te/GraphBenchSupport.h"
#include "processors/BuiltInProcessorTypes.h"

#include "te/Edit.h"
#include "te/Engine.h"
#include "te/Identifiers.h"
#include "te/plugins/PluginCache.h"
#include "te/render/EditRenderer.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstdlib>

// An offline render of 8 tracks x 3 minutes, each track carrying the EQ, compressor,
// gate, expander, limiter, delay and reverb, on one thread (no helper pool) at 48 kHz and
// 512-frame blocks. Counters: the real-time factor by wall clock and by the render
// thread's CPU time. Beside it, what each of the seven costs per 512-frame block of that
// render's signal, in the chain (each one fed what the ones before it give): by the wall
// clock as the manual time, and by the thread's CPU time as "cpu_us" (which includes
// about a tenth of a microsecond of the clock's own reading and is what to compare on a
// loaded machine, where the wall clock also counts waits for a core).

namespace
{
    using namespace ostrevane::bench;

    const char* const sevenTypes[] = { "EQ", "COMPRESSOR", "GATE", "EXPANDER", "LIMITER", "DELAY", "REVERB" };

    struct EffectsSession
    {
        EffectsSession (int numTracks, double seconds, std::unique_ptr<te::EngineBehaviour> behaviour = std::make_unique<Threads> (0))
            : engine (nullptr, nullptr, std::move (behaviour))
        {
            ostrevane::processors::registerBuiltInPluginTypes (engine.getPluginManager());
            edit = te::Edit::createEmptyEdit ({ engine, {}, {} });

            // Two sources shared by the tracks keep the files at 100 MB.
            const juce::File sources[] { writeSource (folder.root.getChildFile ("src0.wav"), 0, seconds, 0.3f),
                                         writeSource (folder.root.getChildFile ("src1.wav"), 1, seconds, 0.3f) };

            for (int i = 0; i < numTracks; ++i)
            {
                const auto& file = sources[i % 2];
                auto t = edit->insertNewAudioTrack ({ nullptr, te::getAudioTracks (*edit).getLast() });
                t->insertWaveClip ("c", file, { { te::TimePosition(), te::TimeDuration::fromSeconds (seconds) }, {} });

                for (int p = 0; p < (int) std::size (sevenTypes); ++p)
                    t->getPluginList().insertPlugin (juce::ValueTree (te::IDs::PLUGIN, { { te::IDs::type, sevenTypes[p] } }), p);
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

// 16 tracks x 20 s of the same seven effects, where each track's work per block is large:
// on one thread, with the render's helpers as the engine chooses them, and with the
// helpers always taking part.
namespace
{
    struct HelpersAlways : Threads
    {
        using Threads::Threads;
        int getMinimumJobsForRenderHelpers() override   { return 0; }
    };
}

static void BM_RenderSixteenTracksOfSevenEffects (benchmark::State& state)
{
    constexpr double seconds = 20.0;
    const auto helpers = (int) state.range (0);
    EffectsSession session (16, seconds, state.range (1) != 0 ? std::make_unique<HelpersAlways> (helpers)
                                                                : std::make_unique<Threads> (helpers));
    double elapsed = 0.0;

    for (auto _ : state)
        elapsed = renderAndWait (*session.edit, session.folder.root.getChildFile ("out.wav"), seconds, helpers > 0).wallSeconds;

    state.counters["realtime_x"] = seconds / elapsed;
}
BENCHMARK (BM_RenderSixteenTracksOfSevenEffects)->ArgNames ({ "threads", "always" })
    ->Args ({ 0, 0 })->Args ({ 7, 0 })->Args ({ 7, 1 })->Unit (benchmark::kMillisecond)->Iterations (1);

static void BM_SevenEffectsPerBlock (benchmark::State& state)
{
    const int timed = (int) state.range (0);

    juce::ScopedJuceInitialiser_GUI juce;
    Folder folder;
    ::setenv ("XDG_CONFIG_HOME", folder.root.getChildFile ("config").getFullPathName().toRawUTF8(), 1);
    te::Engine engine (nullptr, nullptr, std::make_unique<Threads> (0));
    ostrevane::processors::registerBuiltInPluginTypes (engine.getPluginManager());
    auto edit = te::Edit::createEmptyEdit ({ engine, {}, {} });

    std::vector<te::Plugin::Ptr> chain;
    for (const char* type : sevenTypes)
    {
        chain.push_back (edit->getPluginCache().createNewPlugin (type, {}));
        chain.back()->initialise ({ {}, 48000.0, 512 });
    }

    // The first render track's source: a 0.3 sine at 0.01 radians a sample.
    constexpr int sourceLength = 10 * 48000;
    juce::AudioBuffer<float> source (2, sourceLength);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < sourceLength; ++i)
            source.setSample (ch, i, 0.3f * (float) std::sin (0.01 * i + ch));

    juce::AudioBuffer<float> buffer (2, 512);
    te::PluginRenderContext rc;
    rc.destBuffer = &buffer;
    rc.bufferNumSamples = 512;
    rc.isRendering = true;
    int offset = 0;
    double time = 0.0, cpuMs = 0.0;

    for (auto _ : state)
    {
        for (int ch = 0; ch < 2; ++ch)
            buffer.copyFrom (ch, 0, source, ch, offset, 512);
        offset = (offset + 512) % (sourceLength - 512);
        rc.editTime = te::TimeRange (te::TimePosition::fromSeconds (time), te::TimePosition::fromSeconds (time + 512 / 48000.0));
        time += 512 / 48000.0;

        for (int p = 0; p < (int) chain.size(); ++p)
        {
            if (p != timed)
            {
                chain[(size_t) p]->applyToBuffer (rc);
                continue;
            }

            const double cpuStart = threadCpuMs();
            const auto start = std::chrono::steady_clock::now();
            chain[(size_t) p]->applyToBuffer (rc);
            const auto end = std::chrono::steady_clock::now();
            cpuMs += threadCpuMs() - cpuStart;
            state.SetIterationTime (std::chrono::duration<double> (end - start).count());
        }

        benchmark::DoNotOptimize (buffer.getReadPointer (0));
    }

    state.SetLabel (sevenTypes[timed]);
    state.counters["cpu_us"] = benchmark::Counter (cpuMs * 1.0e3, benchmark::Counter::kAvgIterations);

    for (auto& p : chain)
        p->deinitialise();
}
BENCHMARK (BM_SevenEffectsPerBlock)->DenseRange (0, 6)->UseManualTime()->Unit (benchmark::kMicrosecond);
