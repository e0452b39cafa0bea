/*
 * Times small pieces of the shell's periodic and window work in isolation: turning track levels
 * into meter frames, a heartbeat tick, a hit test and an activation decision. Each benchmark
 * builds its own objects before its timing loop, so none depends on another having run. The first
 * two meter benchmarks use the same level formula, one through MeterFramePublisher and one through
 * nlohmann::json, while the third takes its levels from an engine holding created tracks.
 */
#include "app/Heartbeat.h"
#include "engine/EngineManager.h"
#include "engine/OstrevanePropertyStorage.h"
#include "jobs/MeterFramePublisher.h"
#include "jobs/TrackMeterService.h"
#include "platform/window/ActivationGate.h"
#include "platform/window/WindowChromeRules.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

using namespace ostrevane;
using ostrevane::engine::EngineManager;
using namespace ostrevane::jobs;

namespace
{

/*  A levels object of n moving tracks, as the meter service reads it. */
juce::var movingLevels (int n, int frame)
{
    juce::Array<juce::var> tracks;
    for (int i = 0; i < n; ++i)
    {
        auto* e = new juce::DynamicObject();
        // The remainder keeps levels between 0.1 and 0.1996 and changes every track's value on
        // each new frame. Track index 2 in frame 1 gives 15, so its level is 0.1015.
        const auto level = 0.1 + 0.0001 * ((i * 7 + frame) % 997);
        e->setProperty ("trackId", i + 1);
        e->setProperty ("peakL", level);
        e->setProperty ("peakR", level * 0.9);
        e->setProperty ("rmsL", level * 0.7);
        e->setProperty ("rmsR", level * 0.6);
        e->setProperty ("audible", true);
        // The var takes a counted reference to the new object, so nothing here deletes it.
        tracks.add (juce::var (e));
    }

    auto* levels = new juce::DynamicObject();
    levels->setProperty ("tracks", tracks);
    levels->setProperty ("preFader", false);
    return juce::var (levels);
}

/*  The publisher's cost for one moving frame of n tracks (rounding, two texts). */
void BM_MeterPublishMovingFrame (benchmark::State& state)
{
    const auto n = (int) state.range (0);
    MeterFramePublisher publisher;
    int frame = 0;

    // Building the levels is inside the timed expression, as building the JSON tree is in the
    // nlohmann run.
    for (auto _ : state)
        benchmark::DoNotOptimize (publisher.publish (movingLevels (n, ++frame)));
}

BENCHMARK (BM_MeterPublishMovingFrame)->Arg (64)->Arg (256);

/*  The same frame built and dumped by nlohmann::json, for comparison. */
void BM_MeterFrameNlohmann (benchmark::State& state)
{
    const auto n = (int) state.range (0);
    int frame = 0;

    for (auto _ : state)
    {
        ++frame;
        nlohmann::json tracks = nlohmann::json::array();
        for (int i = 0; i < n; ++i)
        {
            // Must stay the same formula as in movingLevels, or the two benchmarks would format
            // different numbers.
            const auto level = 0.1 + 0.0001 * ((i * 7 + frame) % 997);
            tracks.push_back ({ { "trackId", i + 1 }, { "peakL", level }, { "peakR", level * 0.9 },
                                { "rmsL", level * 0.7 }, { "rmsR", level * 0.6 }, { "audible", true } });
        }
        nlohmann::json f = { { "tracks", tracks }, { "preFader", false }, { "seq", frame } };
        benchmark::DoNotOptimize (f.dump());
    }
}

BENCHMARK (BM_MeterFrameNlohmann)->Arg (64)->Arg (256);

/*  The meter service reading n real tracks, then the publisher. */
void BM_MeterServiceAndPublish (benchmark::State& state)
{
    // Declared first so that it is destroyed last, after the engine and the meter objects.
    juce::ScopedJuceInitialiser_GUI gui;
    EngineManager engine { std::make_unique<settings::OstrevanePropertyStorage> (false) };
    engine.replaceWithEmptyEdit();

    for (int i = 0; i < (int) state.range (0); ++i)
        engine.createTrack ("audio", "T" + juce::String (i), -1, juce::String (100 + i), {}, {}, 1);

    TrackMeterService meters { engine };
    MeterFramePublisher publisher;
    // One read before the loop keeps the cost of a first call out of the timing.
    meters.getLevels();

    for (auto _ : state)
        benchmark::DoNotOptimize (publisher.publish (meters.getLevels()));
}

BENCHMARK (BM_MeterServiceAndPublish)->Arg (64)->Arg (256)->Unit (benchmark::kMicrosecond);

/*  A heartbeat tick with nothing due: every counter short of its threshold. */
void BM_HeartbeatTickNothingDue (benchmark::State& state)
{
    // The callbacks return constants or do nothing, so the time is that of the tick's own logic
    // and its calls into them.
    Heartbeat::Owners o;
    o.isTearingDown = [] { return false; };
    o.hasEdit = [] { return true; };
    o.isBulkEditOpen = [] { return false; };
    o.isHydrating = [] { return false; };
    o.pushWindowChromeState = [] {};
    o.checkSelectionEnd = [] {};
    o.isCountInRunning = [] { return false; };
    o.pushTransportState = [] {};
    o.isRecording = [] { return false; };
    Heartbeat heartbeat (std::move (o), { [] { return (juce::int64) 0; }, [] { return 0.0; } });

    for (auto _ : state)
        heartbeat.tick();
}

BENCHMARK (BM_HeartbeatTickNothingDue);

/*  The chrome's hit test and the activation gate's decision. */
void BM_HitTest (benchmark::State& state)
{
    const juce::Rectangle<int> window (0, 0, 1920, 1080);
    int x = 0;
    // 97 shares no factor with 1920, so x visits every column once before repeating: 1843 is
    // followed by 20.
    for (auto _ : state)
        benchmark::DoNotOptimize (platform::windowchrome::hitTest (window, { (x = (x + 97) % 1920), 5 }, 8, 8));
}

BENCHMARK (BM_HitTest);

void BM_ActivationGateDecision (benchmark::State& state)
{
    platform::ActivationGate gate;
    // Window 5, asked about below, is one of the eight registered here.
    for (platform::ActivationGate::WindowId w = 1; w <= 8; ++w)
        gate.registerFloatingWindow (w, true);
    gate.addActivationEntry (5);

    platform::ActivationGate::Request request;
    request.window = 5;
    request.threadHasActiveWindow = true;

    for (auto _ : state)
        benchmark::DoNotOptimize (gate.mayActivate (request));
}

BENCHMARK (BM_ActivationGateDecision);

} // namespace
