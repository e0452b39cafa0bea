#include "bridge/BridgeSnapshotStore.h"

#include <benchmark/benchmark.h>

#include <string>

namespace bridge = ostrevane::bridge;

namespace
{

/*  One store into a full store, so that every store also evicts the oldest snapshot.
    The count bound is the argument: the time per store should not grow with it.
*/
void BM_SnapshotStoreWithEviction (benchmark::State& state)
{
    const auto bound = (size_t) state.range (0);
    bridge::BridgeSnapshotStore store ({ bound, 268435456 });
    const std::string text (1024, 'x');

    for (size_t i = 0; i < bound; ++i)
        store.store (text);

    for (auto _ : state)
        benchmark::DoNotOptimize (store.store (text));

    state.SetItemsProcessed (state.iterations());
}

BENCHMARK (BM_SnapshotStoreWithEviction)->Arg (128)->Arg (4096)->Arg (65536);

/*  The resource provider serving the same 1 MB snapshot again and again: a copy of the
    text under the lock, so this should run at memory-copy speed.
*/
void BM_SnapshotReadOneMegabyte (benchmark::State& state)
{
    bridge::BridgeSnapshotStore store;
    const auto path = store.store (std::string (1 << 20, 'x'))["resourcePath"].toString();

    for (auto _ : state)
        benchmark::DoNotOptimize (store.read (path));

    state.SetBytesProcessed (state.iterations() * (1 << 20));
}

BENCHMARK (BM_SnapshotReadOneMegabyte)->Iterations (10000);

} // namespace
