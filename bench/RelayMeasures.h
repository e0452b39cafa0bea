#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace ostrevane::bench
{

/** How many times the calling thread has called the global operator new so far (the
    bench program replaces it once, in host_bench.cpp, to count). */
std::uint64_t allocationsOnThisThread() noexcept;

/** Sorts the delays (ms) of a relay run and sets the counters "delay_mean_ms",
    "delay_p99_ms" and "delay_max_ms" (0 when nothing arrived). */
inline void setDelayCounters (benchmark::State& state, std::vector<double>& delays)
{
    std::sort (delays.begin(), delays.end());
    double sum = 0.0;

    for (auto d : delays)
        sum += d;

    state.counters["delay_mean_ms"] = delays.empty() ? 0.0 : sum / (double) delays.size();
    state.counters["delay_p99_ms"] = delays.empty() ? 0.0 : delays[(size_t) ((double) delays.size() * 0.99)];
    state.counters["delay_max_ms"] = delays.empty() ? 0.0 : delays.back();
}

} // namespace ostrevane::bench
