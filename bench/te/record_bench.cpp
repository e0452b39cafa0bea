// Recording hot paths: capture of many inputs on the audio thread into the take FIFOs
// while the writer thread encodes them, and handing out MIDI loop passes.

#include "te/recording/RecordingTakes.h"

#include <benchmark/benchmark.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

namespace
{
using namespace te;

/** Takes the bytes of a WAV file and drops them, so the benchmark measures the
    pipeline rather than the disk (32 files of 10 minutes are 2.7 GB). */
struct DiscardingStream : juce::OutputStream
{
    void flush() override                               {}
    bool setPosition (juce::int64 p) override           { position = p; return true; }
    juce::int64 getPosition() override                  { return position; }
    bool write (const void*, size_t n) override         { position += (juce::int64) n; written += (juce::int64) n; return true; }

    juce::int64 position = 0, written = 0;
};

// 32 mono inputs at 48 kHz, 24-bit, 128-frame blocks, driven 10x faster than real time
// for 10 simulated minutes (OV_RECORD_BENCH_MINUTES changes the length). Counters:
// capture time per block (mean and worst), FIFO overflows, frames the writer wrote.
void RecordCapture32Inputs (benchmark::State& state)
{
    constexpr int numInputs = 32, blockSize = 128;
    constexpr double rate = 48000.0, speed = 10.0;
    const double minutes = std::getenv ("OV_RECORD_BENCH_MINUTES") != nullptr ? std::atof (std::getenv ("OV_RECORD_BENCH_MINUTES")) : 10.0;
    const auto numBlocks = (juce::int64) (minutes * 60.0 * rate / blockSize);
    const auto blockPeriod = std::chrono::nanoseconds ((juce::int64) (1.0e9 * blockSize / rate / speed));

    juce::AudioBuffer<float> input (numInputs, blockSize);

    for (int ch = 0; ch < numInputs; ++ch)
        for (int i = 0; i < blockSize; ++i)
            input.setSample (ch, i, 0.5f * (float) std::sin (0.05 * (i + ch)));

    for (auto _ : state)
    {
        auto set = std::make_shared<TakeSet>();
        juce::WavAudioFormat wav;

        for (int i = 0; i < numInputs; ++i)
        {
            auto* stream = new DiscardingStream();
            std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream, rate, 1, 24, {}, 0));
            set->audio.push_back (std::make_shared<AudioTake> (nullptr, EditItemID::fromRawID ((juce::uint64) i + 1), juce::File(),
                                                               std::move (writer), 1, (int) (rate * 2.0)));
        }

        set->clock.started = true;
        TakeWriterThread writer;
        writer.add (set);

        double totalCapture = 0.0, worstCapture = 0.0;
        std::vector<float> perBlock ((size_t) numBlocks);
        auto next = std::chrono::steady_clock::now();

        for (juce::int64 b = 0; b < numBlocks; ++b)
        {
            const auto start = std::chrono::steady_clock::now();

            for (int i = 0; i < numInputs; ++i)
            {
                const float* channel = input.getReadPointer (i);
                set->audio[(size_t) i]->push (&channel, 1, 0, blockSize);
            }

            const auto seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
            totalCapture += seconds;
            worstCapture = std::max (worstCapture, seconds);
            perBlock[(size_t) b] = (float) seconds;

            next += blockPeriod;
            std::this_thread::sleep_until (next);
        }

        set->clock.finished = true;
        writer.waitUntilIdle (10000);

        juce::int64 overflows = 0, written = 0;

        for (auto& take : set->audio)
        {
            overflows += take->getNumOverflows();
            written += take->getFramesWritten();
        }

        state.counters["capture_us_per_block_mean"] = 1.0e6 * totalCapture / (double) numBlocks;
        state.counters["capture_us_per_block_max"] = 1.0e6 * worstCapture;

        // The worst blocks on a shared machine are preemptions; the percentiles show the
        // capture itself.
        std::sort (perBlock.begin(), perBlock.end());
        state.counters["capture_us_per_block_p99"] = 1.0e6 * perBlock[(size_t) ((double) numBlocks * 0.99)];
        state.counters["capture_us_per_block_p999"] = 1.0e6 * perBlock[(size_t) ((double) numBlocks * 0.999)];
        state.counters["overflows"] = (double) overflows;
        state.counters["frames_written_per_input"] = (double) written / numInputs;
        state.counters["frames_expected_per_input"] = (double) (numBlocks * blockSize);
    }
}

BENCHMARK (RecordCapture32Inputs)->Iterations (1)->Unit (benchmark::kSecond);

// commitLoopPasses over 10,000 captured events in 10 passes of a 2-4 s loop.
void CommitLoopPasses10k (benchmark::State& state)
{
    constexpr double rate = 48000.0;
    const TimeRange loop { TimePosition::fromSeconds (2.0), TimePosition::fromSeconds (4.0) };

    for (auto _ : state)
    {
        state.PauseTiming();
        TakeClock clock;
        clock.sampleRate = rate;
        clock.loopStartSample = (juce::int64) (2.0 * rate);
        clock.loopEndSample = (juce::int64) (4.0 * rate);
        clock.started = true;
        clock.passIndex = 10;
        auto take = std::make_unique<MidiTake> (nullptr, EditItemID::fromRawID (1));

        for (int i = 0; i < 10000; ++i)
        {
            const auto pass = i / 1000;
            const auto within = (juce::int64) ((i % 1000) * (2.0 * rate / 1000.0));
            const std::uint8_t bytes[3] = { (std::uint8_t) ((i & 1) ? 0x80 : 0x90), (std::uint8_t) (36 + (i / 2) % 60), 100 };
            take->add (bytes, 3, clock.loopStartSample + within, pass);
        }

        state.ResumeTiming();

        auto passes = take->commitLoopPasses (clock, loop, 10);
        benchmark::DoNotOptimize (passes);

        state.PauseTiming();
        if (passes.size() != 10)
            state.SkipWithError ("wrong number of passes");
        passes.clear();
        take = nullptr;
        state.ResumeTiming();
    }
}

BENCHMARK (CommitLoopPasses10k)->Unit (benchmark::kMillisecond);

} // namespace
