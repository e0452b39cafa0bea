/*
 * Compares the filter and delay blocks with the same effects rendered by the sox program. Each
 * test makes one noise buffer, runs a copy through a freshly prepared block in calls of up to 512
 * samples, sends the original through sox and compares the two results sample by sample. Both
 * tests are skipped when sox is not found.
 */
#include "ChainBuilding.h"
#include "processors/EffectHarness.h"
#include "processors/SoxRunner.h"

using namespace ostrevane;
using namespace ostrevane::test;
using namespace ostrevane::test::signals;
using namespace ostrevane::test::sox;

// The designer's filter and delay blocks against sox's designs on the same samples.

TEST (DspBlocksAgainstSox, FilterModesMatchSoxsCookbookFilters)
{
    const auto soxProgram = findSox();
    if (soxProgram == juce::File())
        GTEST_SKIP() << "sox is not installed";

    ScratchFolder folder;
    const auto input = noise (2, 10 * 48000, 0.5012f, 13);

    // mode picks the block's filter design and effect holds the sox arguments for the same design.
    // The frequency and Q appear in both, so a changed case must change both. "-2" asks sox for
    // its two-pole version.
    struct Case { int mode; double hz, q; juce::StringArray effect; };
    const Case cases[] = {
        { 0, 5000.0, 0.70710678, { "lowpass", "-2", "5000", "0.70710678q" } },
        { 1, 150.0, 0.70710678, { "highpass", "-2", "150", "0.70710678q" } },
        { 0, 2500.0, 2.5, { "lowpass", "-2", "2500", "2.5q" } },
        { 2, 1000.0, 1.5, { "bandpass", "1000", "1.5q" } },
    };

    for (const auto& c : cases)
    {
        auto block = preparedBlock (moduleOf ("filter", R"({"mode": )" + juce::String (c.mode) + R"(, "frequencyHz": )"
                                                          + juce::String (c.hz) + R"(, "q": )" + juce::String (c.q, 8) + "}"));
        juce::AudioBuffer<float> ours (input);
        runBlock (*block, ours);
        const auto theirs = throughSox (soxProgram, folder, input, c.effect);
        ASSERT_GE (theirs.getNumSamples(), input.getNumSamples()) << c.effect.joinIntoString (" ");

        for (int ch = 0; ch < 2; ++ch)
        {
            // The first 4096 samples are left out, so start-up differences don't count. The
            // largest error is then taken relative to sox's RMS level: -70 dB allows a ratio of
            // about 0.0003.
            double worst = 0.0;
            for (int i = 4096; i < input.getNumSamples(); ++i)
                worst = juce::jmax (worst, (double) std::abs (ours.getSample (ch, i) - theirs.getSample (ch, i)));

            EXPECT_LT (db (worst / rootMeanSquare (theirs, ch, 4096, input.getNumSamples())), -70.0) << c.effect.joinIntoString (" ");
        }
    }
}

// 250 ms and sox's 0.25 s, given once per channel, are both 12000 samples at 48 kHz. Comparison
// starts at sample 0, so the silence before the delayed signal must match too.
TEST (DspBlocksAgainstSox, DelayAtFullMixMatchesSoxSampleForSample)
{
    const auto soxProgram = findSox();
    if (soxProgram == juce::File())
        GTEST_SKIP() << "sox is not installed";

    ScratchFolder folder;
    const auto input = noise (2, 2 * 48000, 0.5f, 17);
    auto block = preparedBlock (moduleOf ("delay", R"({"timeMs": 250, "mix": 1, "feedback": 0})"));
    juce::AudioBuffer<float> ours (input);
    runBlock (*block, ours);
    const auto theirs = throughSox (soxProgram, folder, input, { "delay", "0.25", "0.25" });
    ASSERT_GE (theirs.getNumSamples(), input.getNumSamples());

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < input.getNumSamples(); ++i)
            ASSERT_NEAR (ours.getSample (ch, i), theirs.getSample (ch, i), 1.0e-6f) << ch << " " << i;
}
