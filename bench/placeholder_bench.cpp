/*
 * Times a loop that only keeps a constant alive, so the result is roughly the harness's own
 * per-iteration cost.
 */
#include <benchmark/benchmark.h>
static void BM_Nothing (benchmark::State& s) { for (auto _ : s) benchmark::DoNotOptimize (0); }
BENCHMARK (BM_Nothing);
