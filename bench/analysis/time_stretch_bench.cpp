#include "analysis/TimeStretch.h"

#include <benchmark/benchmark.h>

#include <cmath>

namespace
{
using namespace ostrevane;

/** 60 s of 48 kHz stereo: a chord with some noise, made once. */
const juce::AudioBuffer<float>& sixtySecondsStereo()
{
    static const juce::AudioBuffer<float> audio = []
    {
        juce::AudioBuffer<float> b (2, 60 * 48000);
        juce::Random random (7);

        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < b.getNumSamples(); ++i)
            {
                const auto t = i / 48000.0;
                b.setSample (c, i, (float) (0.2 * std::sin (juce::MathConstants<double>::twoPi * 220.0 * t)
                                            + 0.2 * std::sin (juce::MathConstants<double>::twoPi * 277.2 * t)
                                            + 0.05 * (random.nextFloat() * 2.0f - 1.0f)));
            }

        return b;
    }();

    return audio;
}

/** Arguments: high quality (0 or 1). Time ratio 1.5, no pitch shift. Reports how many
    times faster than real time the 60 s stretch ran. */
void BM_TimeStretchSixtySeconds (benchmark::State& state)
{
    const auto& input = sixtySecondsStereo();
    const bool high = state.range (0) != 0;

    for (auto _ : state)
    {
        auto out = analysis::timeStretchWithRubberBand (input, 48000.0, 1.5, 0.0, high, nullptr, nullptr);
        benchmark::DoNotOptimize (out.getReadPointer (0));
    }

    state.counters["xRealTime"] = benchmark::Counter (60.0 * (double) state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK (BM_TimeStretchSixtySeconds)->Arg (0)->Arg (1)->Unit (benchmark::kMillisecond)->UseRealTime();

} // namespace
