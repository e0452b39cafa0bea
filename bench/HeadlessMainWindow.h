#pragma once

#include "app/MainWindow.h"
#include "engine/EngineManager.h"
#include "platform/webview/HeadlessPage.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace ostrevane::bench
{

/** One request text handed to a headless main window as its page hands it; the reply text. */
inline juce::String callBridge (MainWindow& window, const juce::String& text)
{
    juce::String reply;
    window.handleBridgeMessage ({ juce::var (text) }, [&reply] (const juce::var& r) { reply = r.toString(); }, {},
                                juce::Component::SafePointer<juce::Component> (&window));
    return reply;
}

/** A headless main window on `page`, its page loaded and ready, on an empty session. */
inline std::unique_ptr<MainWindow> openReadyWindow (platform::HeadlessPage& page)
{
    auto window = std::make_unique<MainWindow> ("Ostrevane Pro", true, &page);
    window->loadFrontend();

    for (int i = 0; i < 3000 && ! page.isTakingInput(); ++i)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);

    window->getWorkstation().getEngineManager().replaceWithEmptyEdit();
    callBridge (*window, R"({"method":"app.frontendReady","id":"r","params":{}})");
    return window;
}

/** The median and the 99th percentile of per-call times, as the benchmark's counters
    (named with prefix before "median_us" and "p99_us"). */
inline void reportPercentiles (benchmark::State& state, std::vector<double>& micros, const std::string& prefix = {})
{
    if (micros.empty())
        return;

    std::sort (micros.begin(), micros.end());
    state.counters[prefix + "median_us"] = micros[micros.size() / 2];
    state.counters[prefix + "p99_us"] = micros[micros.size() * 99 / 100];
}

} // namespace ostrevane::bench
