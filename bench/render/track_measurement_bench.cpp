#include "../BenchTiming.h"
#include "../te/GraphBenchSupport.h"
#include "engine/EngineManager.h"
#include "engine/OstrevanePropertyStorage.h"
#include "engine/ProgramIdentifiers.h"
#include "render/LoudnessRenderer.h"
#include "render/TrackBandAnalyser.h"
#include "te/AudioTrack.h"
#include "te/Edit.h"

#include <benchmark/benchmark.h>
#include <chrono>

using namespace ostrevane;
using namespace ostrevane::render;
using ostrevane::engine::EngineManager;

namespace
{
    /** `count` tracks, each with one `seconds`-long 48 kHz stereo clip, ids "t0", "t1"...;
        in a private home. */
    struct MeasuredSession
    {
        MeasuredSession (int count, double secondsToUse) : seconds (secondsToUse)
        {
            home.root.getChildFile ("config").createDirectory();
            ::setenv ("XDG_CONFIG_HOME", home.root.getChildFile ("config").getFullPathName().toRawUTF8(), 1);
            engine = std::make_unique<EngineManager> (std::make_unique<settings::OstrevanePropertyStorage> (false));
            engine->replaceWithEmptyEdit();
            auto& edit = *engine->getEdit();

            for (int i = 0; i < count; ++i)
            {
                const auto file = bench::writeSource (folder.root.getChildFile ("src" + juce::String (i) + ".wav"), i, seconds, 0.3f);
                auto t = edit.insertNewAudioTrack ({ nullptr, te::getAudioTracks (edit).getLast() });
                t->state.setProperty (ids::ovAppTrackId, "t" + juce::String (i), nullptr);
                t->insertWaveClip ("c", file, { { te::TimePosition(), te::TimeDuration::fromSeconds (seconds) }, {} });
                trackIds.add ("t" + juce::String (i));
            }

            renderer = std::make_unique<LoudnessRenderer> (*engine);
        }

        ~MeasuredSession()
        {
            renderer.reset();
            engine.reset();
        }

        /** One measurement end to end: copy, render, finishing step, delivery. */
        double measureSeconds (bool spectrum)
        {
            juce::var result;
            const auto start = std::chrono::steady_clock::now();
            const auto done = [&result] (const juce::var& r) { result = r; };

            if (spectrum)
                renderer->measureTrackSpectrum (trackIds, 0.0, seconds, done, nullptr);
            else
                renderer->measureTrackLoudness (trackIds, 0.0, seconds, 100.0, done, nullptr, false);

            while (result.isVoid())
                juce::MessageManager::getInstance()->runDispatchLoopUntil (1);

            if (! result.isObject())
                std::cerr << result.toString() << std::endl;

            return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        }

        const double seconds;
        juce::ScopedJuceInitialiser_GUI juceInit;
        bench::Folder home, folder;
        juce::StringArray trackIds;
        std::unique_ptr<EngineManager> engine;
        std::unique_ptr<LoudnessRenderer> renderer;
    };
} // namespace

// "metering.measureTrackSpectrum" of 4 tracks x 60 s end to end (aim: under 5 s).
static void BM_SpectrumMeasurement4Tracks60s (benchmark::State& state)
{
    MeasuredSession session (4, 60.0);

    for (auto _ : state)
    {
        const auto elapsed = session.measureSeconds (true);
        state.counters["x_real_time"] = 60.0 / elapsed;
        state.SetIterationTime (elapsed);
    }
}
BENCHMARK (BM_SpectrumMeasurement4Tracks60s)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (3);

// "metering.measureTrackLoudness" of 8 tracks x 3 min end to end (aim: 20x real time).
static void BM_LoudnessMeasurement8Tracks3Min (benchmark::State& state)
{
    MeasuredSession session (8, 180.0);

    for (auto _ : state)
    {
        const auto elapsed = session.measureSeconds (false);
        state.counters["x_real_time"] = 180.0 / elapsed;
        state.SetIterationTime (elapsed);
    }
}
BENCHMARK (BM_LoudnessMeasurement8Tracks3Min)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (3);

// The analyser's own share: 60 s of one track pushed sample by sample, then its report.
static void BM_SpectrumAnalyser60s (benchmark::State& state)
{
    const auto samples = (juce::int64) 60 * 44100;

    for (auto _ : state)
    {
        TrackSpectrumAnalyser analyser (44100.0, samples);

        for (juce::int64 n = 0; n < samples; ++n)
            analyser.push (0.3 * std::sin (0.01 * (double) n), 0.3 * std::sin (0.013 * (double) n));

        benchmark::DoNotOptimize (analyser.buildResult ("t"));
    }

    state.counters["x_real_time"] = benchmark::Counter (60.0 * (double) state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK (BM_SpectrumAnalyser60s)->Unit (benchmark::kMillisecond)->Iterations (3);

// The message thread's share of measuring one track of a 200-track session: finding the
// tracks it needs, the trimmed state copy and the rendering Edit made from it (aim:
// 50 ms). The render itself runs on its worker afterwards and is not counted.
static void BM_TrimmedCopyOf200TrackSession (benchmark::State& state)
{
    MeasuredSession session (200, 1.0);
    const juce::StringArray one { "t0" };

    for (auto _ : state)
    {
        juce::var result;
        const auto cpuStart = bench::threadCpuMs();
        const auto start = std::chrono::steady_clock::now();
        session.renderer->measureTrackLoudness (one, 0.0, 1.0, 100.0, [&result] (const juce::var& r) { result = r; }, nullptr, false);
        const auto elapsed = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        state.counters["message_thread_cpu_ms"] = bench::threadCpuMs() - cpuStart;
        state.SetIterationTime (elapsed);

        while (result.isVoid())
            juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
    }
}
BENCHMARK (BM_TrimmedCopyOf200TrackSession)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (5);
