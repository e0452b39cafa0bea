#include "../BenchTiming.h"
#include "../HeadlessMainWindow.h"
#include "app/MainWindow.h"
#include "bridge/commands/InsertCommands.h"
#include "engine/EngineManager.h"
#include "inserts/InsertManager.h"
#include "platform/webview/HeadlessPage.h"

#include <benchmark/benchmark.h>
#include <algorithm>
#include <chrono>

// The page's two most frequent insert requests, on the message thread of a headless
// window: a built-in's queued creation step up to its "insertCreationSucceeded"
// (the graph rebuild it schedules is coalesced by the engine and not counted), and
// "inserts.setParameter" from request text to reply text, snapshot included.

using namespace ostrevane;

namespace
{
    struct HeadlessWindow
    {
        HeadlessWindow()
        {
            window = std::make_unique<MainWindow> ("Ostrevane Pro", true, &page);
            // A main window starts without a session; the track needs one.
            window->getWorkstation().getEngineManager().replaceWithEmptyEdit();
            call (R"({"method":"tracks.create","id":"t","params":{"id":"1","name":"Bass"}})");
        }

        ~HeadlessWindow()   { window.reset(); }

        juce::String call (const juce::String& text)    { return bench::callBridge (*window, text); }

        juce::ScopedJuceInitialiser_GUI juceInit;
        platform::HeadlessPage page { -1, [] (const std::string&) {}, nullptr };
        std::unique_ptr<MainWindow> window;
    };

}

// With `turnLoop` the message loop turns between creations, as it does between a page's
// requests: the deleted insert is let go by the engine's plug-in cache and the coalesced
// graph rebuild runs, outside the measured step. Without the turns every deleted EQ
// stays in the cache for the whole run, and each creation takes fresh pages.
static void measureInsertCreations (benchmark::State& state, bool turnLoop)
{
    HeadlessWindow w;
    auto& inserts = w.window->getWorkstation().getInsertManager();
    std::vector<double> micros, cpuMicros;
    int n = 0;

    for (auto _ : state)
    {
        for (int i = 0; i < 1000; ++i)
        {
            bridge::InsertCreationRequest request;
            request.editGeneration = w.window->getWorkstation().getEngineManager().getEditGeneration();
            request.trackId = "1";
            request.pluginType = "EQ";
            request.insertId = "eq-" + juce::String (++n);

            const auto start = std::chrono::steady_clock::now();
            const auto cpuStart = bench::threadCpuMs();
            w.window->createInsertAndAnnounce (request);
            cpuMicros.push_back (1000.0 * (bench::threadCpuMs() - cpuStart));
            micros.push_back (std::chrono::duration<double, std::micro> (std::chrono::steady_clock::now() - start).count());

            if (! inserts.deleteInsert (request.insertId))
                state.SkipWithError ("the insert was not created");

            if (turnLoop)
                juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
        }
    }

    bench::reportPercentiles (state, micros);

    // The thread's own CPU time beside the wall clock: a tail that shows only in the
    // wall clock is time spent waiting for a core, not work.
    bench::reportPercentiles (state, cpuMicros, "cpu_");
}

static void BM_InsertCreateQueuedStep (benchmark::State& state)                     { measureInsertCreations (state, false); }
static void BM_InsertCreateQueuedStepBetweenLoopTurns (benchmark::State& state)     { measureInsertCreations (state, true); }
BENCHMARK (BM_InsertCreateQueuedStep)->Iterations (1)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_InsertCreateQueuedStepBetweenLoopTurns)->Iterations (1)->Unit (benchmark::kMillisecond);

static void BM_InsertSetParameterRequest (benchmark::State& state)
{
    HeadlessWindow w;
    bridge::InsertCreationRequest request;
    request.editGeneration = w.window->getWorkstation().getEngineManager().getEditGeneration();
    request.trackId = "1";
    request.pluginType = "EQ";
    request.insertId = "eq";
    w.window->createInsertAndAnnounce (request);

    if (w.window->getWorkstation().getInsertManager().findInsert ("eq") == nullptr)
    {
        state.SkipWithError ("the insert was not created");
        return;
    }

    std::vector<double> micros;
    micros.reserve (10000);
    juce::String reply;

    for (auto _ : state)
    {
        for (int i = 0; i < 10000; ++i)
        {
            const auto text = R"({"method":"inserts.setParameter","id":"p","params":{"insertId":"eq","paramId":"band1Gain","value":)"
                                + juce::String ((i % 48) - 24) + "}}";
            const auto start = std::chrono::steady_clock::now();
            reply = w.call (text);
            micros.push_back (std::chrono::duration<double, std::micro> (std::chrono::steady_clock::now() - start).count());
        }

        benchmark::DoNotOptimize (reply);
    }

    bench::reportPercentiles (state, micros);
}
BENCHMARK (BM_InsertSetParameterRequest)->Iterations (1)->Unit (benchmark::kMillisecond);
