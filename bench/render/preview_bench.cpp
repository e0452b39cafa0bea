#include "render/LiveAudioBuffer.h"
#include "render/StreamingPreviewPlayer.h"

#include <benchmark/benchmark.h>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace ostrevane;

// One 512-frame output block of the streaming player at 44.1 kHz, reading a 48 kHz
// stream (so through the linear resampler) while a feeder thread appends far faster
// than real time. The first 240 s are there before the player starts (more than the
// measured blocks play), so every block plays received audio while the feeder appends. The counters are the
// mean block's share of its 11.6 ms period in per cent (aim: at most 5) and the
// slowest block.
static void BM_StreamingPlayerBlock512 (benchmark::State& state)
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    juce::AudioDeviceManager devices;   // no device opened: the benchmark calls the callback itself
    StreamingPreviewPlayer player (devices, 44100.0);
    auto buffer = std::make_shared<LiveAudioBuffer> (48000.0, 2);

    std::vector<std::int16_t> chunk (2 * 4800);
    for (size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = (std::int16_t) ((int) (i * 37 % 20000) - 10000);

    for (int i = 0; i < 2400; ++i)      // 240 s
        buffer->append (chunk.data(), 4800, 2);

    std::atomic<bool> stop { false };
    std::thread feeder ([&]
    {
        // Up to 60 s more, 0.1 s at a time, as fast as it goes.
        for (int i = 0; i < 600 && ! stop.load(); ++i)
            buffer->append (chunk.data(), 4800, 2);
    });

    player.start (buffer, 0.0);
    juce::AudioBuffer<float> out (2, 512);
    const juce::AudioIODeviceCallbackContext context {};
    double totalUs = 0.0, worstUs = 0.0;

    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        player.audioDeviceIOCallbackWithContext (nullptr, 0, out.getArrayOfWritePointers(), 2, 512, context);
        const auto us = std::chrono::duration<double, std::micro> (std::chrono::steady_clock::now() - start).count();
        totalUs += us;
        worstUs = std::max (worstUs, us);
        benchmark::DoNotOptimize (out.getReadPointer (0)[0]);
    }

    stop = true;
    feeder.join();
    player.detach();

    const auto periodUs = 512.0 / 44100.0 * 1.0e6;
    state.counters["pct_of_period"] = 100.0 * totalUs / ((double) state.iterations() * periodUs);
    state.counters["worst_us"] = worstUs;
}
// 20,000 blocks play about 232 s of the stream: never past what was there first.
BENCHMARK (BM_StreamingPlayerBlock512)->Iterations (20000)->Unit (benchmark::kMicrosecond);
