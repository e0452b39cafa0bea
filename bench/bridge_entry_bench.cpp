#include "app/MainWindow.h"
#include "platform/webview/HeadlessPage.h"

#include <benchmark/benchmark.h>
#include <algorithm>
#include <chrono>

// One trivial synchronous request through the bridge entry to its reply text: size
// check, parse, registry, dispatch, routing and the reply's JSON text. Reported as the
// median and 99th percentile of 100,000 single calls.
static void BM_BridgeTrivialRequest (benchmark::State& state)
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    ostrevane::platform::HeadlessPage page (-1, [] (const std::string&) {}, nullptr);
    auto window = std::make_unique<ostrevane::MainWindow> ("Ostrevane Pro", true, &page);

    const juce::Array<juce::var> args { juce::var (R"({"method":"app.log","id":"1","params":{"message":""}})") };
    std::vector<double> micros;
    micros.reserve (100000);
    juce::String reply;

    for (auto _ : state)
    {
        micros.clear();

        for (int i = 0; i < 100000; ++i)
        {
            const auto start = std::chrono::steady_clock::now();
            window->handleBridgeMessage (args, [&reply] (const juce::var& r) { reply = r.toString(); }, {},
                                         juce::Component::SafePointer<juce::Component> (window.get()));
            micros.push_back (std::chrono::duration<double, std::micro> (std::chrono::steady_clock::now() - start).count());
        }

        benchmark::DoNotOptimize (reply);
    }

    std::sort (micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    state.SetItemsProcessed (state.iterations() * 100000);

    window.reset();
}
BENCHMARK (BM_BridgeTrivialRequest)->Iterations (1)->Unit (benchmark::kMillisecond);
