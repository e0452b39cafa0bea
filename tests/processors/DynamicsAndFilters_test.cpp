/*
 * Drives the built-in effects with known signals and compares the output with figures worked out
 * beforehand: filter gains, compression curves, echo positions, decay times and gate gains. The
 * usual order is make, set, prepare, then run or process; a set after prepare tests a change made
 * during playback. An effect carries its state from one run to the next, so the loops that render
 * several cases build a new effect for each. A few checks call the DSP helpers directly.
 */
#include "EffectHarness.h"

#include "processors/effects/DelayAndLimiter.h"
#include "processors/effects/EffectDsp.h"
#include "processors/effects/GateAndExpander.h"
#include "processors/effects/OstrevaneCompressor.h"
#include "processors/effects/OstrevaneReverb.h"

using namespace ostrevane;
using namespace ostrevane::processors;
using namespace ostrevane::test::signals;
using ostrevane::test::EffectHarness;

//==============================================================================
TEST_F (EffectHarness, EqAtItsDefaultsPassesTheInput)
{
    make ("EQ");
    prepare();
    const auto input = noise (2, 48000, 0.5f);
    const auto output = process (input);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < input.getNumSamples(); ++i)
            ASSERT_NEAR (output.getSample (ch, i), input.getSample (ch, i), 1.0e-5f) << ch << " " << i;
}

// Negation is compared exactly, so no filter arithmetic may touch the samples. Bands 0 and 6 are
// left alone, which means the test also relies on them being off by default.
TEST_F (EffectHarness, EqPolarityWithEveryBandOffNegatesExactly)
{
    make ("EQ");
    for (int b = 1; b <= 5; ++b)
        set (("band" + std::to_string (b) + "Enabled").c_str(), 0.0f);
    set ("phaseInvert", 1.0f);
    prepare();

    const auto input = noise (2, 4096, 0.5f);
    const auto output = process (input);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < input.getNumSamples(); ++i)
            ASSERT_EQ (output.getSample (ch, i), -input.getSample (ch, i));
}

TEST_F (EffectHarness, EqBellAndSteepLowCutMeasureAsDesigned)
{
    struct Case { const char* what; std::vector<std::pair<const char*, float>> settings; double hz, expectDb, tolerance; };

    // The corner cases expect half power, 10 log10(0.5) = -3.01 dB. Three octaves below the
    // corner, a slope of 24 dB per octave gives about 72 dB of loss.
    const std::vector<Case> cases {
        { "bell +12 dB at its centre", { { "band3Gain", 12.0f }, { "band3Q", 1.0f } }, 1000.0, 12.0, 0.05 },
        { "24 dB low cut at its corner", { { "band0Enabled", 1.0f }, { "band0Freq", 1000.0f }, { "band0Slope", 3.0f } }, 1000.0, -3.01, 0.05 },
        { "24 dB low cut three octaves down", { { "band0Enabled", 1.0f }, { "band0Freq", 1000.0f }, { "band0Slope", 3.0f } }, 125.0, -72.2, 0.3 },
        { "12 dB high cut at its corner", { { "band6Enabled", 1.0f }, { "band6Freq", 2000.0f } }, 2000.0, -3.01, 0.05 },
        { "notch at its centre", { { "band0Enabled", 1.0f }, { "band0Type", 1.0f }, { "band0Freq", 1000.0f }, { "band0NotchQ", 1.0f } }, 1000.0, -60.0, 60.0 },
    };

    for (const auto& c : cases)
    {
        make ("EQ");
        for (auto& [id, v] : c.settings)
            set (id, v);
        prepare();

        // Two seconds are rendered but only the second one is measured, so the filter's starting
        // transient is left out. Each test frequency fits a whole number of cycles into that
        // second, which keeps the RMS free of partial-cycle error.
        const auto input = sine (2, 96000, 48000.0, c.hz, 0.25f);
        const auto output = process (input);
        const double gain = db (rootMeanSquare (output, 0, 48000, 96000) / rootMeanSquare (input, 0, 48000, 96000));

        // A notch has no finite target at its centre, so the -60 and 60 pair marks a case that
        // only needs more than 40 dB of loss. Even a gain of zero, whose level is minus infinity,
        // passes.
        if (c.expectDb <= -60.0 && c.tolerance >= 60.0)
            EXPECT_LT (gain, -40.0) << c.what;
        else
            EXPECT_NEAR (gain, c.expectDb, c.tolerance) << c.what;
    }
}

TEST_F (EffectHarness, EqSlopeChangesSwitchTheSecondSectionCleanly)
{
    // 12 -> 24 -> 12 dB per octave while playing: the output stays finite and the
    // later 12 dB segment measures as the 12 dB design again.
    make ("EQ");
    set ("band0Enabled", 1.0f);
    set ("band0Freq", 1000.0f);
    prepare();

    // The tone lies one octave below the 1000 Hz corner, where the steeper slope must be quieter.
    // It holds exactly 500 cycles, so repeating the buffer continues the sine without a jump and
    // any disturbance comes from the slope change.
    auto segment = sine (2, 48000, 48000.0, 500.0, 0.25f);
    auto a = process (segment);
    // There is no prepare between the segments, so the filter has to take the new slope with its
    // running state.
    set ("band0Slope", 3.0f);
    auto b = process (segment);
    set ("band0Slope", 1.0f);
    auto c = process (segment);

    EXPECT_TRUE (allFinite (b));
    // Only the last half second of each segment is compared, after the switch has settled.
    EXPECT_NEAR (rootMeanSquare (c, 0, 24000, 48000), rootMeanSquare (a, 0, 24000, 48000), 1.0e-4);
    EXPECT_LT (rootMeanSquare (b, 0, 24000, 48000), rootMeanSquare (a, 0, 24000, 48000));
}

//==============================================================================
TEST_F (EffectHarness, CompressorKneeTranslation)
{
    struct Case { float threshold, ratio, knee, expectThreshold, expectRatio; };

    // The expected values fit threshold + knee / 20 and 1 + (ratio - 1) * (1 - 0.35 * knee / 40).
    // For -24, 4 and 40 that gives -22 and 1 + 3 * 0.65 = 2.95; for -30, 20 and 20 it gives -29
    // and 1 + 19 * 0.825 = 16.675. A knee of 0 changes nothing, and a ratio of 1 stays 1.
    for (auto c : { Case { -24, 4, 0, -24, 4 }, Case { -24, 4, 40, -22, 2.95f }, Case { -10, 1, 40, -8, 1 }, Case { -30, 20, 20, -29, 16.675f } })
    {
        const auto s = OstrevaneCompressor::translateKnee (c.threshold, c.ratio, c.knee);
        EXPECT_FLOAT_EQ (s.threshold, c.expectThreshold);
        EXPECT_NEAR (s.ratio, c.expectRatio, 1.0e-5f);
    }
}

TEST_F (EffectHarness, CompressorAtRatioOneIsTheIdentityAndNearFullMixIsWet)
{
    make ("COMPRESSOR");
    set ("ratio", 1.0f);
    prepare();
    const auto input = noise (2, 9600, 0.9f);
    const auto out = process (input);

    for (int i = 0; i < input.getNumSamples(); ++i)
        ASSERT_FLOAT_EQ (out.getSample (1, i), input.getSample (1, i));

    // Builds a new compressor for each mix, so both renders start from the same state and can be
    // compared sample by sample.
    auto runAtMix = [&] (float mix)
    {
        make ("COMPRESSOR");
        set ("mix", mix);
        prepare();
        return process (input);
    };

    // Exact equality means that 99.95 has to count as fully wet; blending in even 0.05 % of the
    // dry signal would alter samples wherever the compressor changes the level.
    const auto wet = runAtMix (100.0f), almost = runAtMix (99.95f);
    for (int i = 0; i < input.getNumSamples(); ++i)
        ASSERT_EQ (almost.getSample (0, i), wet.getSample (0, i));
}

TEST_F (EffectHarness, CompressorStaticCurveFollowsThresholdAndRatio)
{
    // Steps of 4 dB from -40 to 0 cover levels below, at and above the threshold.
    for (float level = -40.0f; level <= 0.0f; level += 4.0f)
    {
        make ("COMPRESSOR");
        set ("threshold", -24.0f);
        set ("ratio", 4.0f);
        set ("knee", 0.0f);
        set ("attack", 1.0f);
        // The slow release keeps the envelope close to the sine's peak between crests; a fast one
        // would let the gain recover within each cycle and raise the measured peak.
        set ("release", 1000.0f);
        prepare();

        const float amplitude = std::pow (10.0f, level / 20.0f);
        const auto out = process (sine (2, 4 * 48000, 48000.0, 1000.0, amplitude));

        // Steady state: the peak envelope sits on the sine's peak.
        float p = 0.0f;
        for (int i = 3 * 48000; i < 4 * 48000; ++i)
            p = juce::jmax (p, std::abs (out.getSample (0, i)));

        // Below the threshold the level is unchanged; above it, the excess is divided by the
        // ratio. An input of -12 dB is 12 dB over, so it comes out at -24 + 12 / 4 = -21 dB.
        const float expected = level < -24.0f ? level : -24.0f + (level + 24.0f) / 4.0f;
        EXPECT_NEAR (db (p), expected, 0.25) << level;
    }
}

TEST_F (EffectHarness, CompressorMakeupRampsAndStartsAtTargetAfterPrepare)
{
    make ("COMPRESSOR");
    // A ratio of 1 takes compression out of the picture, so the output shows the makeup gain
    // alone.
    set ("ratio", 1.0f);
    prepare();

    juce::AudioBuffer<float> ones (1, 512);
    ones.clear();
    for (int i = 0; i < 512; ++i) ones.setSample (0, i, 0.1f);
    // Processes a block at the old gain first, so that the next setting arrives as a change during
    // playback.
    process (ones);

    set ("makeupGain", 12.0f);
    juce::AudioBuffer<float> longer (1, 2048);
    for (int i = 0; i < 2048; ++i) longer.setSample (0, i, 0.1f);
    const auto ramp = process (longer);
    // 12 dB is a factor of 10 to the power 0.6, about 3.98, so the constant 0.1 ends near 0.398.
    const float target = 0.1f * std::pow (10.0f, 0.6f);

    EXPECT_LT (ramp.getSample (0, 0), 0.11f);
    EXPECT_LT (ramp.getSample (0, 900), target * 0.99f);   // 0.02 × 48000 = 960 steps
    EXPECT_NEAR (ramp.getSample (0, 960), target, 1.0e-5f);

    // Preparing again keeps the parameter but must set the smoothed gain straight to it; otherwise
    // playback would start with an audible fade.
    prepare();
    const auto fresh = process (longer);
    EXPECT_NEAR (fresh.getSample (0, 0), target, 1.0e-5f);
}

TEST_F (EffectHarness, CompressorKeyedPathAndTelemetry)
{
    make ("COMPRESSOR");
    set ("externalKey", 1.0f);
    prepare();
    processor->setTelemetryMask (TelemetryKinds::gainReduction);

    // A silent key leaves a loud signal alone.
    juce::AudioBuffer<float> b (4, 4800);
    b.clear();
    for (int i = 0; i < 4800; ++i) { b.setSample (0, i, 0.9f); b.setSample (1, i, 0.9f); }
    run (b);
    EXPECT_FLOAT_EQ (b.getSample (0, 4799), 0.9f);
    EXPECT_FLOAT_EQ (processor->takeGainReductionDb(), 0.0f);

    // A loud key (one channel) pulls both channels down together.
    for (int i = 0; i < 4800; ++i) { b.setSample (0, i, 0.1f); b.setSample (1, i, 0.1f); b.setSample (2, i, 1.0f); }
    // A view of the first three channels of b, with no copy of the samples. Running it therefore
    // writes into b, which is where the checks below read the result.
    juce::AudioBuffer<float> three (b.getArrayOfWritePointers(), 3, 4800);
    run (three);
    EXPECT_LT (b.getSample (0, 4799), 0.05f);
    // Both channels held the same input, so equal output shows that one shared gain was applied to
    // them.
    EXPECT_EQ (b.getSample (0, 4799), b.getSample (1, 4799));
    EXPECT_GT (processor->takeGainReductionDb(), 0.0f);
}

//==============================================================================
TEST_F (EffectHarness, LimiterHoldsItsCeilingAndMetersSilence)
{
    make ("LIMITER");
    set ("inputGain", 24.0f);
    set ("ceiling", -0.3f);
    prepare();
    processor->setTelemetryMask (TelemetryKinds::gainReduction);

    const auto out = process (noise (2, 48000, 1.0f));
    // The ceiling of -0.3 dB as a gain is 10 to the power -0.015, or 0.96605, with the last digit
    // rounded up. The 24 dB of input gain, about 16 times, pushes the noise far beyond it.
    EXPECT_LE (peak (out), 0.9660509f);
    EXPECT_GT (processor->takeGainReductionDb(), 0.0f);

    juce::AudioBuffer<float> silence (2, 512);
    silence.clear();
    run (silence);
    // Silence must read exactly zero even though heavy limiting came just before it.
    EXPECT_EQ (processor->takeGainReductionDb(), 0.0f);

    // The divisor 2400000 is 50 ms times 48000 Hz.
    EXPECT_FLOAT_EQ (limiterReleaseCoefficient (50.0f, 48000.0), std::exp (-6283.1855f / 2400000.0f));
    // With the same formula the divisor is only 24, and exp(-261.8) is far below the smallest
    // float, so the coefficient becomes exactly zero.
    EXPECT_EQ (limiterReleaseCoefficient (0.0005f, 48000.0), 0.0f);
}

TEST_F (EffectHarness, PeakLimiterAttacksInstantlyAndReleasesExponentially)
{
    float envelope = 0.0f;
    float samples[] = { 0.5f, 2.0f, 0.0f, 0.0f };
    float* channels[] = { samples };
    // One channel of four samples, a ceiling of 1 and a release coefficient of 0.5. The sample 2.0
    // raises the envelope to 2 and is scaled by 1 / 2; each of the two zeros after it halves the
    // envelope, which is left in the caller's variable.
    applyPeakLimiter (envelope, channels, 1, 4, 1.0f, 0.5f);

    EXPECT_FLOAT_EQ (samples[0], 0.5f);
    EXPECT_FLOAT_EQ (samples[1], 1.0f);   // the first loud sample is already at the ceiling
    EXPECT_FLOAT_EQ (envelope, 0.5f);     // 2 → 1 → 0.5
}

//==============================================================================
TEST_F (EffectHarness, DelayRepeatsEachChannelExactlyAtItsTime)
{
    // Fully wet and without feedback, the output is a single echo. The default times are 250 ms on
    // the left and 375 ms on the right, which is 12000 and 18000 samples.
    make ("DELAY");
    set ("mix", 100.0f);
    set ("feedback", 0.0f);
    prepare();

    const auto input = noise (2, 48000, 0.5f);
    const auto out = process (input);

    for (int i = 0; i < 48000; ++i)
    {
        ASSERT_EQ (out.getSample (0, i), i >= 12000 ? input.getSample (0, i - 12000) : 0.0f) << i;
        ASSERT_EQ (out.getSample (1, i), i >= 18000 ? input.getSample (1, i - 18000) : 0.0f) << i;
    }
}

TEST_F (EffectHarness, DelayTempoSyncAndTails)
{
    struct Case { std::vector<std::pair<const char*, float>> settings; int expectLeftDelay; double expectTail; };

    // Without feedback the tail is the longer of the two times, 0.375 s by default, or 0.25 s once
    // sync makes the left time count for both. At 30 % feedback it is six repeats, 6 * 0.375 =
    // 2.25 s, since 0.3 to the sixth is about -63 dB. At 95 % and 2 s, falling by 60 dB would take
    // about 135 repeats or 270 s, so the expected 120 is a cap.
    const std::vector<Case> cases {
        { { { "tempoSync", 1 }, { "noteValueLeft", 2 }, { "noteValueRight", 2 }, { "feedback", 0 } }, 24000, 0.5 },
        { { { "tempoSync", 1 }, { "noteValueLeft", 15 }, { "noteValueRight", 15 }, { "feedback", 0 } }, 240000, 5.0 },
        { { { "feedback", 30 } }, 12000, 2.25 },
        { { { "feedback", 0 } }, 12000, 0.375 },
        { { { "feedback", 0 }, { "sync", 1 } }, 12000, 0.25 },
        { { { "feedback", 95 }, { "delayTimeLeft", 2000 } }, 96000, 120.0 },
    };

    for (const auto& c : cases)
    {
        make ("DELAY");
        set ("mix", 100.0f);
        for (auto& [id, v] : c.settings)
            set (id, v);
        EXPECT_NEAR (plugin->getTailLength(), c.expectTail, 1.0e-9);

        prepare();
        // A mono buffer tests the left time only, with room for the echo and a little beyond it.
        juce::AudioBuffer<float> impulse (1, c.expectLeftDelay + 512);
        impulse.clear();
        impulse.setSample (0, 0, 1.0f);
        run (impulse);

        EXPECT_EQ (impulse.getSample (0, c.expectLeftDelay), 1.0f);
        // The sample before the echo must be exactly zero, which rules out both an early echo and
        // interpolation spread.
        EXPECT_EQ (impulse.getSample (0, c.expectLeftDelay - 1), 0.0f);
    }
}

TEST_F (EffectHarness, DelayTimeChangesCrossfadeInsteadOfGliding)
{
    make ("DELAY");
    set ("mix", 100.0f);
    set ("feedback", 0.0f);
    set ("delayTimeLeft", 10.0f);
    prepare();

    // One run of noise is split over two buffers, so the index i below can reach back across the
    // point where the time changes.
    const auto input = noise (1, 48000 + 4800, 0.5f);
    juce::AudioBuffer<float> first (1, 48000), second (1, 4800);
    first.copyFrom (0, 0, input, 0, 0, 48000);
    second.copyFrom (0, 0, input, 0, 48000, 4800);
    run (first);
    set ("delayTimeLeft", 20.0f);
    run (second);

    // Over 50 ms (2400 samples) the 10 ms tap fades out and the 20 ms tap in.
    for (int k = 0; k < 4800; ++k)
    {
        const int i = 48000 + k;
        // The weight is 1 / 2400 on the first sample, one half at k = 1199 and 1 at k = 2399, so
        // the new tap stands alone from there on.
        const float w = k < 2400 ? (float) (k + 1) / 2400.0f : 1.0f;
        const float expected = k < 2400 ? (1.0f - w) * input.getSample (0, i - 480) + w * input.getSample (0, i - 960)
                                        : input.getSample (0, i - 960);
        ASSERT_NEAR (second.getSample (0, k), expected, 1.0e-6f) << k;
    }
}

//==============================================================================
TEST_F (EffectHarness, ReverbTuningTailAndDryPath)
{
    make ("REVERB");
    // The default decay of 2 s for 60 dB is stretched to 70 dB, and the 20 ms pre-delay is added,
    // giving about 2.353 s.
    EXPECT_NEAR (plugin->getTailLength(), 2.0 * 70.0 / 60.0 + 0.02, 1.0e-6);

    prepare();
    // A cast to a reference throws on a wrong type, so the test cannot go on with a null reverb.
    auto& reverb = dynamic_cast<OstrevaneReverb&> (*processor);
    const auto& first = reverb.getComb (0, 0);
    // The comb length of 1116 samples at 44.1 kHz is scaled to 48 kHz and rounded down: 1214.69
    // becomes 1214.
    EXPECT_EQ ((int) first.delaySamples.getTargetValue(), 1214);
    // Each pass through the comb takes 1214 samples, and the level has to fall by 60 dB, a factor
    // of 10 to the power -3, over 96000 samples or 2 s. The gain per pass is about 0.916.
    EXPECT_FLOAT_EQ (first.feedback.getTargetValue(), (float) std::pow (10.0, -3.0 * 1214 / 96000.0));
    EXPECT_EQ ((int) reverb.getComb (1, 0).delaySamples.getTargetValue(), (int) std::floor ((1116 + 23) * 48000.0 / 44100.0));

    // Set after prepare, yet the dry signal is expected from the very first sample, so this change
    // may not fade in.
    set ("mix", 0.0f);
    const auto input = noise (2, 9600, 0.5f);
    const auto out = process (input);
    for (int i = 0; i < input.getNumSamples(); ++i)
        ASSERT_EQ (out.getSample (0, i), input.getSample (0, i));
}

TEST_F (EffectHarness, ReverbDecayMeasuresAsSet)
{
    make ("REVERB");
    set ("mix", 100.0f);
    // Damping would make high frequencies die sooner, and the decay would no longer be a single
    // number.
    set ("damping", 0.0f);
    set ("decay", 2.0f);
    set ("predelay", 0.0f);
    prepare();

    juce::AudioBuffer<float> ir (2, 4 * 48000);
    ir.clear();
    ir.setSample (0, 0, 1.0f);
    ir.setSample (1, 0, 1.0f);
    run (ir);

    // Both channels receive the same impulse, so a difference can only come from their different
    // comb lengths.
    EXPECT_NE (ir.getSample (0, 20000), ir.getSample (1, 20000));

    // Backward (Schroeder) integration; the -5 to -25 dB slope extrapolated to 60 dB.
    std::vector<double> energy ((size_t) ir.getNumSamples() + 1, 0.0);
    // The extra last element stays zero, so reading i + 1 is valid from the start. Each entry then
    // holds the energy left from that sample to the end, which falls smoothly where the raw
    // response is jagged.
    for (int i = ir.getNumSamples() - 1; i >= 0; --i)
        energy[(size_t) i] = energy[(size_t) i + 1] + (double) ir.getSample (0, i) * ir.getSample (0, i);

    // Finds the first moment at which the remaining energy has dropped by the given amount. The
    // final zero entry has a level of minus infinity, so the search ends there at the latest.
    auto timeAt = [&] (double dbDown)
    {
        for (size_t i = 0; i < energy.size(); ++i)
            if (10.0 * std::log10 (energy[i] / energy[0]) <= dbDown)
                return (double) i / 48000.0;
        return 0.0;
    };

    // The two points are 20 dB apart, so three times their distance is the time for 60 dB.
    // Starting at -5 dB leaves out the early part, which does not yet decay evenly.
    const double rt60 = (timeAt (-25.0) - timeAt (-5.0)) * 3.0;
    EXPECT_NEAR (rt60, 2.0, 0.2);
}

//==============================================================================
TEST_F (EffectHarness, GateHoldThresholdAndRange)
{
    make ("GATE");
    set ("threshold", -20.0f);
    set ("hold", 1.0f);              // 48 samples
    set ("attack", 0.01f);
    set ("release", 5.0f);
    set ("range", -80.0f);
    prepare();

    // The threshold as a gain, 0.1, is used as a signal level to test the comparison at equality.
    const float thresholdGain = std::pow (10.0f, -20.0f * 0.05f);
    juce::AudioBuffer<float> b (1, 48000);
    for (int i = 0; i < 48000; ++i)
        b.setSample (0, i, i < 100 ? 0.5f : (i < 24000 ? thresholdGain : 0.01f));
    const auto out = process (b);

    // Open while loud; held 48 samples after; the equal level neither opens nor holds.
    EXPECT_NEAR (out.getSample (0, 99) / 0.5f, 1.0f, 1.0e-3f);
    // The last loud sample is at index 99, so a hold of 48 samples ends at 147 and the gain has
    // begun to fall by 149.
    EXPECT_NEAR (out.getSample (0, 147) / thresholdGain, 1.0f, 1.0e-3f);
    EXPECT_LT (out.getSample (0, 149) / thresholdGain, 1.0f);
    // By now the 5 ms release has had almost a second, so the gain rests at the range, -80 dB or
    // 0.0001.
    EXPECT_NEAR (out.getSample (0, 47999) / 0.01f, 0.0001f, 1.0e-6f);
}

TEST_F (EffectHarness, ExpanderEdgeCases)
{
    struct Case { const char* what; float ratio, range, mix; bool silentInput; float expectGain; };

    // At ratio 1.5 the expected -50 dB lies above the -80 dB range, so there the ratio sets the
    // gain and not the floor. At ratio 2 the -40 dB range is what stops it.
    const std::vector<Case> cases {
        { "ratio 1 never changes the signal", 1.0f, -40.0f, 100.0f, false, 1.0f },
        { "silence settles at the floor", 2.0f, -40.0f, 100.0f, true, 0.01f },
        { "ratio 1.5 on silence goes to -50 dB", 1.5f, -80.0f, 100.0f, true, (float) std::pow (10.0, -2.5) },
        { "mix 0 passes the signal", 4.0f, -80.0f, 0.0f, false, 1.0f },
    };

    for (const auto& c : cases)
    {
        make ("EXPANDER");
        set ("ratio", c.ratio);
        set ("range", c.range);
        set ("mix", c.mix);
        prepare();
        processor->setTelemetryMask (TelemetryKinds::gainReduction);

        // A quiet probe (-70 dB) rides on silence or stands alone; its ratio out/in is the gain.
        juce::AudioBuffer<float> b (1, 96000);
        b.clear();
        // True zeros would give no output to divide by, so 1e-9, or -180 dB, stands for silence.
        const float probe = c.silentInput ? 1.0e-9f : 0.001f;
        for (int i = 0; i < 96000; ++i) b.setSample (0, i, probe);
        const auto out = process (b);
        // Taken from the last sample, after two seconds, when the gain has settled.
        const float gain = out.getSample (0, 95999) / probe;
        const float reading = processor->takeGainReductionDb();

        if (c.silentInput)
            EXPECT_NEAR (gain, c.expectGain, c.expectGain * 0.01f) << c.what;
        else
            EXPECT_FLOAT_EQ (gain, c.expectGain) << c.what;

        // This includes the case with mix 0: the meter reports the gain the expander worked out,
        // even though none of it reaches the output.
        if (c.ratio == 1.0f)
            EXPECT_EQ (reading, 0.0f) << c.what;
        else
            EXPECT_GT (reading, 0.0f) << c.what;
    }
}

//==============================================================================
TEST_F (EffectHarness, FrequenciesAtTheirMaximumStayStableAtEveryRate)
{
    struct Case { const char* type; std::vector<std::pair<const char*, float>> settings; };

    // The settings put filters at or near 20 kHz, with strong gain, high Q or feedback where the
    // effect has them. At 22050 and 32000 Hz that is above the Nyquist frequency, where an
    // unlimited filter design would break down.
    const std::vector<Case> cases {
        { "EQ", { { "band0Enabled", 1 }, { "band0Freq", 20000 }, { "band0Slope", 3 }, { "band3Freq", 20000 }, { "band3Gain", 24 }, { "band3Q", 18 },
                  { "band5Freq", 20000 }, { "band5Gain", 24 }, { "band6Enabled", 1 }, { "band6Freq", 20000 }, { "band6Slope", 3 } } },
        { "EQ", { { "band0Enabled", 1 }, { "band0Type", 1 }, { "band0Freq", 20000 }, { "band6Enabled", 1 }, { "band6Type", 1 }, { "band6Freq", 20000 } } },
        { "REVERB", { { "tailLowCut", 1000 }, { "tailHighCut", 19990 }, { "mix", 100 } } },
        { "DELAY", { { "filterFreq", 20000 }, { "feedback", 95 }, { "mix", 100 } } },
    };

    for (double fs : { 22050.0, 32000.0, 44100.0, 48000.0 })
    {
        for (const auto& c : cases)
        {
            make (c.type);
            for (auto& [id, v] : c.settings)
                set (id, v);
            prepare (fs);

            const auto out = process (noise (2, (int) fs, 0.5f, 7));
            EXPECT_TRUE (allFinite (out)) << c.type << " at " << fs;
            // A filter that has begun to run away can still be finite after one second, so the
            // level is bounded as well.
            EXPECT_LT (peak (out), 10.0f) << c.type << " at " << fs;
        }
    }

    // Above 40.9 kHz the limit leaves the 20 kHz ceilings alone.
    EXPECT_EQ (dsp::limitBelowNyquist (20000.0f, 44100.0), 20000.0f);
    // 15680 is 0.49 * 32000. The same factor at 44100 Hz gives 21609, which is above 20000 and so
    // has no effect.
    EXPECT_EQ (dsp::limitBelowNyquist (20000.0f, 32000.0), 15680.0f);
}

//==============================================================================
TEST_F (EffectHarness, DelayMonoModeSumsBothInputsIntoOneEcho)
{
    make ("DELAY");
    set ("mix", 100.0f);
    set ("feedback", 0.0f);
    set ("channelMode", 1.0f);
    prepare();

    juce::AudioBuffer<float> b (2, 13000);
    b.clear();
    // The two inputs are averaged: 1.0 on the left becomes 0.5 at sample 12000, and 0.5 on the
    // right, ten samples later, becomes 0.25 at 12010. The offset keeps the two echoes apart.
    b.setSample (0, 0, 1.0f);
    b.setSample (1, 10, 0.5f);
    run (b);

    for (int ch = 0; ch < 2; ++ch)
    {
        EXPECT_EQ (b.getSample (ch, 12000), 0.5f) << ch;      // the left time for both
        EXPECT_EQ (b.getSample (ch, 12010), 0.25f) << ch;
    }
}

TEST_F (EffectHarness, ReverbPreDelayCrossfadesAndMonoUsesTheLeftLines)
{
    // Only the wet path: the pre-delayed impulse reaches the combs; with the first comb
    // 1214 samples long, the first output appears at pre-delay + 1214 samples.
    auto firstOutput = [] (const juce::AudioBuffer<float>& b, int ch)
    {
        for (int i = 0; i < b.getNumSamples(); ++i)
            if (b.getSample (ch, i) != 0.0f)
                return i;
        return -1;
    };

    make ("REVERB");
    set ("mix", 100.0f);
    set ("predelay", 20.0f);
    prepare();
    juce::AudioBuffer<float> mono (1, 4096);
    mono.clear();
    mono.setSample (0, 0, 1.0f);
    run (mono);
    // 20 ms is 960 samples, so the sum is 2174. The right channel's first comb is 1239 samples
    // long and would have put the first output at 2199.
    EXPECT_EQ (firstOutput (mono, 0), 960 + 1214);

    make ("REVERB");
    set ("mix", 100.0f);
    set ("predelay", 0.0f);
    prepare();
    juce::AudioBuffer<float> stereo (2, 4096);
    stereo.clear();
    stereo.setSample (0, 0, 1.0f);
    stereo.setSample (1, 0, 1.0f);
    run (stereo);
    EXPECT_EQ (firstOutput (stereo, 0), 1214);
    EXPECT_EQ (firstOutput (stereo, 1), (int) std::floor ((1116 + 23) * 48000.0 / 44100.0));
}

TEST_F (EffectHarness, GateAttackAtItsShortestFollowsTheCoefficient)
{
    make ("GATE");
    set ("attack", 0.01f);
    // A threshold this low makes the gate open on the first sample, so the attack curve starts at
    // index 0.
    set ("threshold", -80.0f);
    prepare (44100.0);

    juce::AudioBuffer<float> b (1, 2);
    b.setSample (0, 0, 1.0f);
    b.setSample (0, 1, 1.0f);
    run (b);

    // From closed (0) towards 1 with the coefficient exp(-1 / 0.441).
    const float c = std::exp (-1.0f / (0.01f * 0.001f * 44100.0f));
    EXPECT_FLOAT_EQ (b.getSample (0, 0), 1.0f - c);
    EXPECT_FLOAT_EQ (b.getSample (0, 1), (1.0f - c) + (1.0f - (1.0f - c)) * (1.0f - c));
}
