#include "../HeadlessMainWindow.h"
#include "app/MainWindow.h"
#include "engine/EngineManager.h"
#include "platform/webview/HeadlessPage.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

// "tracks.create" through the bridge as the page sends it (dispatch, the engine, the
// track list push, the reply), k times on a new session, each create timed on its own:
// the median and 99th percentile of the ten up to the k-th. The Edit holds at most 400
// tracks, so k = 1000 is not asked for.

using namespace ostrevane;

namespace
{
    struct BridgeSession
    {
        BridgeSession() : window (bench::openReadyWindow (page)) {}

        ~BridgeSession()    { window.reset(); }

        juce::String call (const juce::String& text)    { return bench::callBridge (*window, text); }

        juce::String create (int id)
        {
            return call (R"({"method":"tracks.create","id":"t","params":{"id":")" + juce::String (id) + R"(","name":"T)"
                         + juce::String (id) + R"("}})");
        }

        juce::ScopedJuceInitialiser_GUI juceInit;
        platform::HeadlessPage page { -1, [] (const std::string&) {}, nullptr };
        std::unique_ptr<MainWindow> window;
    };
}

static void BM_TracksCreateKthThroughTheBridge (benchmark::State& state)
{
    const auto k = (int) state.range (0);
    std::vector<double> micros;

    for (auto _ : state)
    {
        BridgeSession session;

        for (int i = 1; i <= k; ++i)
        {
            const auto start = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize (session.create (i));
            const auto took = std::chrono::duration<double, std::micro> (std::chrono::steady_clock::now() - start).count();

            // The ten creates up to the k-th.
            if (i > k - 10)
                micros.push_back (took);
        }
    }

    bench::reportPercentiles (state, micros);
}

BENCHMARK (BM_TracksCreateKthThroughTheBridge)->ArgNames ({ "k" })->Arg (10)->Arg (100)->Arg (400)
    ->Iterations (3)->Unit (benchmark::kMillisecond);
