#pragma once

#include "app/MainWindow.h"

#include <benchmark/benchmark.h>

#include <algorithm>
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

/** The median and the 99th percentile of per-call times, as the benchmark's counters. */
inline void reportPercentiles (benchmark::State& state, std::vector<double>& micros)
{
    if (micros.empty())
        return;

    std::sort (micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

} // namespace ostrevane::bench
