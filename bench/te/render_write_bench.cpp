#include "te/render/IntegerSamples.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <benchmark/benchmark.h>
#include <random>
#include <vector>

/*  Writing one second of 48 kHz stereo output to a 24-bit WAV in memory: arg 0 hands the
    floats to the writer (which drops the bits below 24), arg 1 rounds them to 24-bit
    steps first, as renders do.
*/
static void BM_Write24BitSecond (benchmark::State& state)
{
    constexpr int frames = 48000;
    std::vector<float> left (frames), right (frames);
    std::mt19937 random (2);
    std::uniform_real_distribution<float> noise (-0.9f, 0.9f);

    for (int i = 0; i < frames; ++i)
    {
        left[(size_t) i] = noise (random);
        right[(size_t) i] = noise (random);
    }

    const float* chans[2] { left.data(), right.data() };
    std::vector<int> rounded ((size_t) frames * 2);
    const int* ints[3] { rounded.data(), rounded.data() + frames, nullptr };
    juce::WavAudioFormat wav;

    for (auto _ : state)
    {
        auto stream = std::make_unique<juce::MemoryOutputStream> ((size_t) frames * 6 + 1024);
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), 48000.0, 2, 24, {}, 0));
        stream.release();

        for (int start = 0; start < frames; start += 512)
        {
            const auto num = std::min (512, frames - start);

            if (state.range (0) == 0)
            {
                const float* at[2] { chans[0] + start, chans[1] + start };
                writer->writeFromFloatArrays (at, 2, num);
            }
            else
            {
                te::toRoundedIntegerSamples (chans[0] + start, rounded.data(), num, 24);
                te::toRoundedIntegerSamples (chans[1] + start, rounded.data() + frames, num, 24);
                writer->write (ints, num);
            }
        }

        benchmark::DoNotOptimize (writer.get());
    }
}
BENCHMARK (BM_Write24BitSecond)->Arg (0)->Arg (1)->Unit (benchmark::kMicrosecond);
