// The bounded lock-free queue every real-time hand-over in the engine goes through
// (MIDI input, live MIDI, parameter changes, transport commands, retired graphs): one
// push and one pop on one thread, and a producer thread against a consumer thread.

#include "te/LockFreeQueue.h"
#include "te/playback/AudioTransport.h"

#include <benchmark/benchmark.h>
#include <atomic>
#include <thread>

namespace
{
void BM_LockFreeQueuePushPop (benchmark::State& state)
{
    te::LockFreeQueue<te::TransportCommand, 64> queue;
    te::TransportCommand command, out;

    for (auto _ : state)
    {
        queue.push (command);
        queue.pop (out);
        benchmark::DoNotOptimize (out);
    }

    state.SetItemsProcessed (state.iterations());
}

// Items per second through the queue with a producer and a consumer on their own threads.
void BM_LockFreeQueueAcrossThreads (benchmark::State& state)
{
    constexpr int items = 1 << 20;

    for (auto _ : state)
    {
        te::LockFreeQueue<std::uint64_t, 1024> queue;

        std::thread producer ([&queue]
        {
            for (std::uint64_t i = 0; i < (std::uint64_t) items; ++i)
                while (! queue.push (i))
                    std::this_thread::yield();
        });

        std::uint64_t value = 0, sum = 0;

        for (int received = 0; received < items;)
        {
            if (queue.pop (value))
            {
                sum += value;
                ++received;
            }
        }

        producer.join();
        benchmark::DoNotOptimize (sum);
    }

    state.SetItemsProcessed (state.iterations() * items);
}
} // namespace

BENCHMARK (BM_LockFreeQueuePushPop);
BENCHMARK (BM_LockFreeQueueAcrossThreads)->Unit (benchmark::kMillisecond)->UseRealTime();
