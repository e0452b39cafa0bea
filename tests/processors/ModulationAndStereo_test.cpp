/*
 * Checks the modulation, saturation, stereo and de-essing effects, partly through their static
 * design functions and partly through rendered audio. A rendering test makes a processor, sets its
 * parameters, prepares it and then processes a signal; a further make starts over with a fresh
 * one. Signals are chosen so that the right answer is known beforehand, such as a constant that
 * lays a gain bare. Exact comparisons are used where an effect must pass its input untouched,
 * tolerances where filters or rounding come in. The last test runs the effects that have
 * frequencies at several sample rates.
 */
#include "EffectHarness.h"

#include "processors/effects/LfoEffects.h"
#include "processors/effects/ModulationEffects.h"
#include "processors/effects/OstrevaneDeEsser.h"
#include "processors/effects/SaturationEffects.h"
#include "processors/effects/StereoEffects.h"

#include <complex>

using namespace ostrevane;
using namespace ostrevane::processors;
using namespace ostrevane::test::signals;
using ostrevane::test::EffectHarness;

namespace
{
    /** The magnitude in dB of a cascade of all-pass sections' band part at hz. */
    double bandPartDb (const OstrevaneDeEsser::SplitSections& sections, double hz, double fs)
    {
        // One sample of delay at this frequency, a point on the unit circle.
        const std::complex<double> z1 = std::polar (1.0, -juce::MathConstants<double>::twoPi * hz / fs);
        auto response = [&] (int from, int to)
        {
            std::complex<double> h = 1.0;
            for (int k = from; k < to; ++k)
            {
                const auto& s = sections[(size_t) k];
                // The numerator is the denominator with its coefficients reversed, so the
                // magnitude is 1 at every frequency and a section changes the phase alone.
                h *= (s.a2 + s.a1 * z1 + z1 * z1) / (1.0 + s.a1 * z1 + s.a2 * z1 * z1);
            }
            return h;
        };

        // Sections 0 to 3 are one branch and 4 to 8 the other. Half their difference has magnitude
        // 1 where the branches are in opposite phase and 0 where they are in phase, which is how
        // all-pass sections make a band.
        return 20.0 * std::log10 (std::abs ((response (0, 4) - response (4, 9)) * 0.5));
    }
}

//==============================================================================
TEST_F (EffectHarness, DeEsserBandSplitAndDetectorDesign)
{
    OstrevaneDeEsser::SplitSections sections;
    OstrevaneDeEsser::designBandSplit (sections, 6000.0, 2000.0, 48000.0);

    // A centre of 6000 and a width of 2000 give a band from 5000 to 7000 Hz, which has to be flat
    // right up to both edges.
    for (double hz = 5000.0; hz <= 7000.0; hz += 100.0)
        EXPECT_NEAR (bandPartDb (sections, hz, 48000.0), 0.0, 0.01) << hz;

    // One octave below and above the centre the band must be at least 80 dB down.
    EXPECT_LT (bandPartDb (sections, 3000.0, 48000.0), -80.0);
    EXPECT_LT (bandPartDb (sections, 12000.0, 48000.0), -80.0);

    // The edges lie half the width to either side, 12000 - 3000 and 12000 + 3000. Both are below
    // half of 44100, so no limit comes in.
    const auto [lo, hi] = OstrevaneDeEsser::bandEdges (12000.0, 6000.0, 44100.0);
    EXPECT_DOUBLE_EQ (lo, 9000.0);
    EXPECT_DOUBLE_EQ (hi, 15000.0);

    // Q is the centre over the width: 2000 / 6000 is a third. 12000 / 500 would be 24, but the
    // result is held at 20.
    EXPECT_NEAR (OstrevaneDeEsser::detectorQ (2000.0f, 6000.0f), 0.333f, 0.001f);
    EXPECT_EQ (OstrevaneDeEsser::detectorQ (12000.0f, 500.0f), 20.0f);
}

TEST_F (EffectHarness, DeEsserModesWithoutReduction)
{
    const auto input = noise (2, 9600, 0.5f);

    // Wideband with nothing above the threshold: the input itself.
    make ("DE_ESSER");
    set ("mode", 1.0f);
    // The noise stays within 0.5, so it never reaches a threshold of 0 dB. The output must then be
    // equal bit for bit.
    set ("threshold", 0.0f);
    prepare();
    const auto wide = process (input);
    for (int i = 0; i < input.getNumSamples(); ++i)
        ASSERT_EQ (wide.getSample (0, i), input.getSample (0, i));

    // Split with "reduction" 0: the all-pass output, flat in level, and 0 dB metered.
    make ("DE_ESSER");
    set ("reduction", 0.0f);
    prepare();
    processor->setTelemetryMask (TelemetryKinds::gainReduction | TelemetryKinds::levels);
    const auto split = process (input);
    // An all-pass path moves the phases, so samples cannot be compared, but the power stays. The
    // first half is left out of the measurement.
    EXPECT_NEAR (rootMeanSquare (split, 0, 4800, 9600) / rootMeanSquare (input, 0, 4800, 9600), 1.0, 0.05);
    // No reduction is metered, yet the key level is above zero: the detector keeps measuring when
    // the gain has nothing to do.
    EXPECT_EQ (processor->takeGainReductionDb(), 0.0f);
    EXPECT_GT (processor->takeSidechainPeak(), 0.0f);
}

TEST_F (EffectHarness, DeEsserReducesSibilanceAndListensToItsKey)
{
    make ("DE_ESSER");
    set ("threshold", -40.0f);
    set ("reduction", 12.0f);
    prepare();
    processor->setTelemetryMask (TelemetryKinds::gainReduction);
    const auto sibilant = sine (2, 48000, 48000.0, 6000.0, 0.5f);
    const auto out = process (sibilant);
    // The sine peaks near -6 dBFS, 34 dB over the threshold, so the reduction runs into its limit
    // of 12 dB. Measuring the second half leaves the attack out. The frequency is not set, so the
    // default band has to contain 6 kHz.
    EXPECT_NEAR (db (rootMeanSquare (out, 0, 24000, 48000) / rootMeanSquare (sibilant, 0, 24000, 48000)), -12.0, 0.2);
    EXPECT_NEAR (processor->takeGainReductionDb(), 12.0f, 0.01f);

    // Listening with a one-channel key: the band-passed key on both outputs.
    make ("DE_ESSER");
    set ("listen", 1.0f);
    set ("externalKey", 1.0f);
    prepare();
    // Channels 0 and 1 are silent and channel 2 is the key, so whatever is heard can only come
    // from the key.
    juce::AudioBuffer<float> b (3, 4800);
    b.clear();
    for (int i = 0; i < 4800; ++i)
        b.setSample (2, i, 0.5f * (float) std::sin (juce::MathConstants<double>::twoPi * 6000.0 * i / 48000.0));
    run (b);
    // A sine of amplitude 0.5 has an RMS of 0.354, so above 0.3 means the key passes nearly at
    // full level.
    EXPECT_GT (rootMeanSquare (b, 0, 2400, 4800), 0.3);
    for (int i = 0; i < 4800; ++i)
        ASSERT_EQ (b.getSample (0, i), b.getSample (1, i));
}

//==============================================================================
TEST_F (EffectHarness, LfoShapes)
{
    struct Case { float phase; int waveform; float expected; };

    // Waveform 0 is a sine, 1 a triangle that starts at its bottom, 2 a square and 3 a rising
    // sawtooth. A phase above 1 wraps: 1.75 counts as 0.75, and 2 * 0.75 - 1 is 0.5. An unknown
    // waveform gives 0.
    for (auto c : { Case { 0.0f, 1, -1.0f }, Case { 0.5f, 1, 1.0f }, Case { 0.25f, 1, 0.0f }, Case { 0.25f, 0, 1.0f },
                    Case { 0.49f, 2, 1.0f }, Case { 0.5f, 2, -1.0f }, Case { 0.0f, 3, -1.0f }, Case { 1.75f, 3, 0.5f }, Case { 0.3f, 7, 0.0f } })
        EXPECT_NEAR (lfoWaveValue (c.phase, c.waveform), c.expected, 1.0e-6f) << c.phase << " " << c.waveform;

    // The softened square's edges are ramps c cycles wide centred on the edge.
    EXPECT_FLOAT_EQ (lfoWaveValueSoftSquare (0.25, 2, 0.004), 1.0f);
    // With a width of 0.004 the fall runs from 0.498 to 0.502 and crosses 0 at the edge. At 0.501
    // three quarters of it are done: 1 - 2 * 0.75 = -0.5.
    EXPECT_FLOAT_EQ (lfoWaveValueSoftSquare (0.5, 2, 0.004), 0.0f);
    EXPECT_FLOAT_EQ (lfoWaveValueSoftSquare (0.501, 2, 0.004), -0.5f);
    EXPECT_FLOAT_EQ (lfoWaveValueSoftSquare (0.999, 2, 0.004), -0.5f);   // rising again towards the wrap
}

TEST_F (EffectHarness, ChorusVoiceGains)
{
    // A single voice sits in the middle at full gain on both sides, whatever the width.
    const auto one = OstrevaneChorus::voiceGains (1, 1.0f);
    EXPECT_EQ (one.left[0], 1.0f);
    EXPECT_EQ (one.right[0], 1.0f);
    EXPECT_EQ (one.norm, 1.0f);

    // Two voices at full width go hard left and hard right. The far side may keep a tiny rounding
    // remainder, hence the limit instead of an equality.
    const auto two = OstrevaneChorus::voiceGains (2, 1.0f);
    EXPECT_EQ (two.left[0], 1.0f);
    EXPECT_LT (two.right[0], 1.0e-6f);
    EXPECT_LT (two.left[1], 1.0e-6f);
    EXPECT_EQ (two.right[1], 1.0f);
    // Dividing by the root of the voice count holds the summed power steady as voices are added.
    EXPECT_FLOAT_EQ (two.norm, 1.0f / std::sqrt (2.0f));
}

TEST_F (EffectHarness, ChorusAtDepthZeroIsAFixedDelay)
{
    make ("CHORUS");
    set ("depth", 0.0f);
    set ("voices", 0.0f);
    set ("mix", 100.0f);
    set ("delay", 10.0f);
    prepare();
    const auto input = noise (2, 4800, 0.5f);
    const auto out = process (input);

    // 10 ms are 480 samples at 48 kHz. With no depth nothing moves, so the output is the input 480
    // samples earlier, and the loop starts at the first index that has such a sample.
    for (int i = 480; i < 4800; ++i)
        ASSERT_NEAR (out.getSample (0, i), input.getSample (0, i - 480), 1.0e-6f) << i;
}

TEST_F (EffectHarness, FlangerPhaserAndVibratoEdges)
{
    make ("FLANGER");
    set ("depth", 100.0f);
    set ("delay", 20.0f);
    prepare();
    // The line holds 180 ms rounded up to whole samples plus four more: 8640 + 4 = 8644 at 48 kHz.
    EXPECT_EQ (dynamic_cast<OstrevaneFlanger&> (*processor).getDelayCapacity(), (int) std::ceil (0.18 * 48000) + 4);
    EXPECT_TRUE (allFinite (process (noise (2, 96000, 0.5f))));

    // The choice is an index and not a count: index 0 gives 2 stages and index 4 gives 12.
    EXPECT_EQ (OstrevanePhaser::stageCount (4.0f), 12);
    EXPECT_EQ (OstrevanePhaser::stageCount (0.0f), 2);

    // Mode 2 sounds exactly like mode 0.
    const auto input = noise (2, 9600, 0.5f);
    // Makes a new processor on every call, so both runs start with the same sweep position and
    // empty filters. An exact comparison needs that.
    auto phaserAt = [&] (float mode)
    {
        make ("PHASER");
        set ("mode", mode);
        prepare();
        return process (input);
    };
    const auto mode0 = phaserAt (0.0f), mode2 = phaserAt (2.0f);
    for (int i = 0; i < input.getNumSamples(); ++i)
        ASSERT_EQ (mode0.getSample (1, i), mode2.getSample (1, i));

    // Envelope mode on silence settles at centre / 4^depth.
    make ("PHASER");
    set ("mode", 1.0f);
    set ("depth", 50.0f);
    prepare();
    juce::AudioBuffer<float> silence (2, 4800);
    silence.clear();
    run (silence);
    // A depth of 50 percent is an exponent of 0.5, and 4 to the power of 0.5 is 2. The centre is
    // left at its default, which has to be 1000 Hz, so the sweep rests at 500.
    EXPECT_NEAR (dynamic_cast<OstrevanePhaser&> (*processor).getLastSweepFrequency(), 1000.0f / 2.0f, 0.01f);

    // Vibrato fully wet at the LFO's bottom (the triangle starts at -1): the input itself.
    make ("VIBRATO");
    set ("waveform", 1.0f);
    set ("mix", 100.0f);
    prepare();
    // One sample is enough and no more would do: only at the very start is the LFO at its bottom,
    // where the delay is zero.
    juce::AudioBuffer<float> first (1, 1);
    first.setSample (0, 0, 0.375f);
    run (first);
    EXPECT_EQ (first.getSample (0, 0), 0.375f);
}

TEST_F (EffectHarness, VibratoMakesSidebandsAtItsRate)
{
    make ("VIBRATO");
    set ("rate", 5.0f);
    set ("depth", 10.0f);
    prepare();
    const auto out = process (sine (1, 144000, 48000.0, 1000.0, 0.5f));

    // Correlate the last 2 s (whole cycles of every component) with 995, 997.5 and
    // 1005 Hz: the sidebands sit 5 Hz from the carrier and nothing in between.
    auto level = [&] (double hz)
    {
        std::complex<double> sum = 0.0;
        for (int i = 48000; i < 144000; ++i)
            sum += (double) out.getSample (0, i) * std::polar (1.0, -juce::MathConstants<double>::twoPi * hz * i / 48000.0);
        // Divides by the number of samples summed, so a sine of amplitude A reads as A / 2.
        return std::abs (sum) / 96000.0;
    };

    EXPECT_GT (level (995.0), 0.01);
    EXPECT_GT (level (1005.0), 0.01);
    // 997.5 Hz completes 1995 whole cycles in 2 s, so neither the carrier nor the sidebands leak
    // into this reading.
    EXPECT_LT (level (997.5), level (995.0) * 0.2);
}

//==============================================================================
TEST_F (EffectHarness, TremoloAndAutoPanGains)
{
    make ("TREMOLO");
    set ("depth", 100.0f);
    set ("waveform", 2.0f);
    set ("rate", 4.0f);
    prepare();
    const auto square = process (constant (2, 12000, 1.0f));
    // One cycle at 4 Hz is 12000 samples, so the square falls at 6000. Full depth turns +1 and -1
    // into gains of 1 and 0, and the constant input makes the output the gain itself.
    EXPECT_FLOAT_EQ (square.getSample (0, 100), 1.0f);
    EXPECT_FLOAT_EQ (square.getSample (0, 6100), 0.0f);          // half a 4 Hz cycle later
    EXPECT_NEAR (square.getSample (0, 6000), 0.5f, 0.01f);       // the middle of the 1 ms ramp
    // The ramp is 48 samples wide, from 5976 to 6024, so at 5990 it is on its way down but not yet
    // at the middle.
    EXPECT_GT (square.getSample (0, 5990), 0.5f);

    make ("TREMOLO");
    set ("depth", 0.0f);
    prepare();
    const auto unity = process (noise (2, 4800, 0.5f));
    // The same arguments give the same noise, so the input can be made again here. At depth 0 the
    // gain must be exactly 1.
    EXPECT_EQ (unity.getSample (1, 1234), noise (2, 4800, 0.5f).getSample (1, 1234));

    make ("AUTO_PAN");
    prepare();
    // With one channel there is nowhere to pan to, so the input has to pass unchanged.
    const auto mono = noise (1, 4800, 0.5f);
    const auto monoOut = process (mono);
    for (int i = 0; i < 4800; ++i)
        ASSERT_EQ (monoOut.getSample (0, i), mono.getSample (0, i));

    make ("AUTO_PAN");
    // Without a phase offset both sides follow the same gain, so the two channels may never
    // differ.
    set ("phase", 0.0f);
    prepare();
    const auto together = process (constant (2, 48000, 1.0f));
    for (int i = 0; i < 48000; i += 97)
        ASSERT_EQ (together.getSample (0, i), together.getSample (1, i));
}

TEST_F (EffectHarness, SynchronisedLfoFollowsTheTempo)
{
    struct Case { float noteValue; double cycleSeconds; };

    // The tempo is not set here. A cycle of 0.5 s is one beat at 120 beats per minute, and 0.5 / 6
    // is a sixth of that beat. One second then holds 2 and 12 cycles.
    for (auto c : { Case { 2.0f, 0.5 }, Case { 9.0f, 0.5 / 6.0 } })
    {
        make ("TREMOLO");
        set ("tempoSync", 1.0f);
        set ("noteValue", c.noteValue);
        set ("waveform", 3.0f);    // the sawtooth wraps once per cycle
        set ("depth", 100.0f);
        prepare();
        const auto out = process (constant (1, 48000, 1.0f));

        int wraps = 0;
        // The gain climbs slowly and drops by nearly its full range at the wrap, so only a wrap
        // falls by more than half within one sample. A wrap at the very start or end may be
        // missed, hence the tolerance of one.
        for (int i = 1; i < 48000; ++i)
            if (out.getSample (0, i) < out.getSample (0, i - 1) - 0.5f)
                ++wraps;

        EXPECT_NEAR (wraps, 1.0 / c.cycleSeconds, 1.0) << c.noteValue;
    }
}

TEST_F (EffectHarness, AutoFilterQualityAndCutoffLimit)
{
    // Type 2 takes the resonance as Q directly. Types 0 and 1 read it as decibels: 10 to the power
    // of 20 / 20 is 10, and 10 to the power of 0.1 / 20 is 1.0116.
    EXPECT_FLOAT_EQ (OstrevaneAutoFilter::qualityFor (2, 0.1f), 0.1f);
    EXPECT_NEAR (OstrevaneAutoFilter::qualityFor (0, 20.0f), 10.0f, 1.0e-5f);
    EXPECT_NEAR (OstrevaneAutoFilter::qualityFor (1, 0.1f), 1.0116f, 1.0e-4f);

    make ("AUTO_FILTER");
    // The LFO pushes a cutoff that is already at 20 kHz further up, towards and past half the
    // sample rate, where an unlimited filter design would break down.
    set ("frequency", 20000.0f);
    set ("lfoDepth", 100.0f);
    set ("lfoWaveform", 2.0f);   // +1 for the first half cycle
    prepare();
    const auto out = process (noise (2, 4800, 0.5f));
    EXPECT_TRUE (allFinite (out));
}

//==============================================================================
TEST_F (EffectHarness, SaturationEdges)
{
    const auto input = sine (2, 9600, 48000.0, 440.0, 0.8f);

    auto runWith = [&] (const char* type, std::vector<std::pair<const char*, float>> settings, const juce::AudioBuffer<float>& in)
    {
        make (type);
        for (auto& [id, v] : settings)
            set (id, v);
        prepare();
        return process (in);
    };

    // Exact comparison over the size of a, so b must be at least as large. A NaN counts as a
    // difference, since it is unequal even to itself.
    auto same = [] (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
    {
        for (int ch = 0; ch < a.getNumChannels(); ++ch)
            for (int i = 0; i < a.getNumSamples(); ++i)
                if (a.getSample (ch, i) != b.getSample (ch, i))
                    return false;
        return true;
    };

    // Character 3 gives the same sound as character 2.
    EXPECT_TRUE (same (runWith ("OVERDRIVE", { { "character", 2 } }, input), runWith ("OVERDRIVE", { { "character", 3 } }, input)));
    EXPECT_TRUE (same (runWith ("OVERDRIVE", { { "mix", 0 } }, input), input));
    // Character 0 is a plain tanh and 2 clips at 1. For character 1 the negative side levels off
    // at -1 / 1.5, about -0.667.
    EXPECT_FLOAT_EQ (OstrevaneOverdrive::shape (0.5f, 0.0f), std::tanh (0.5f));
    EXPECT_FLOAT_EQ (OstrevaneOverdrive::shape (3.0f, 2.0f), 1.0f);
    EXPECT_FLOAT_EQ (OstrevaneOverdrive::shape (-100.0f, 1.0f), -1.0f / 1.5f);

    EXPECT_TRUE (same (runWith ("TAPE_SATURATION", { { "character", 1 } }, input), runWith ("TAPE_SATURATION", { { "character", 3 } }, input)));
    // Even with no saturated signal mixed in, the tape differs from its input, because the warmth
    // filter also works on the dry path.
    EXPECT_FALSE (same (runWith ("TAPE_SATURATION", { { "mix", 0 } }, input), input));
    EXPECT_EQ (OstrevaneTapeSaturation::warmthCutoff (0.0f), 20000.0f);
    EXPECT_EQ (OstrevaneTapeSaturation::warmthCutoff (100.0f), 1000.0f);
    // The cutoff falls in a straight line, by 190 Hz per percent: 20000 - 50 * 190 = 10500.
    EXPECT_EQ (OstrevaneTapeSaturation::warmthCutoff (50.0f), 10500.0f);
}

TEST_F (EffectHarness, OverdriveWarmShaperLeavesNoDc)
{
    make ("OVERDRIVE");
    set ("character", 1.0f);
    set ("tone", 12000.0f);
    prepare();
    const auto out = process (sine (1, 10 * 48000, 48000.0, 100.0, 0.8f));

    double mean = 0.0;
    // The last 5 s hold 500 whole cycles of 100 Hz. The sine and its harmonics average out to zero
    // over them, so what is left is the DC offset.
    for (int i = 5 * 48000; i < 10 * 48000; ++i)
        mean += out.getSample (0, i);
    EXPECT_LT (std::abs (mean / (5 * 48000)), 1.0e-4);
}

TEST_F (EffectHarness, TapeWarmthCornerMeasures)
{
    // One tone lies 2 percent below the expected corner and one 2 percent above. The warmth is
    // left at its default, so that has to be the value that gives 10500 Hz.
    for (double hz : { 10500.0 * 0.98, 10500.0 * 1.02 })
    {
        make ("TAPE_SATURATION");
        set ("mix", 0.0f);
        prepare();
        const auto in = sine (1, 48000, 48000.0, hz, 0.25f);
        const auto out = process (in);
        const double gain = db (rootMeanSquare (out, 0, 24000, 48000) / rootMeanSquare (in, 0, 24000, 48000));
        // -3.01 dB is half power, which defines the corner, so the lower tone must lose less than
        // that and the upper one more.
        EXPECT_TRUE (hz < 10500.0 ? gain > -3.01 : gain < -3.01) << hz << " " << gain;
    }
}

TEST_F (EffectHarness, BitcrusherQuantisesAndHolds)
{
    struct Case { float x; int bits; float expected; };

    // One bit has only the levels -1 and 0: 0.7 rounds to 1 and is held at 0, and -0.5 rounds away
    // from zero to -1. With 16 bits the step is 1 / 32768 and the top level is one step below 1.
    for (auto c : { Case { 0.7f, 1, 0.0f }, Case { -0.5f, 1, -1.0f }, Case { 0.49f, 1, 0.0f }, Case { 1.0f, 16, 32767.0f / 32768.0f },
                    Case { -1.0f, 16, -1.0f }, Case { 1.0f / 32768.0f, 16, 1.0f / 32768.0f } })
        EXPECT_EQ (OstrevaneBitcrusher::quantise (c.x, c.bits), c.expected) << c.x << " " << c.bits;

    make ("BITCRUSHER");
    set ("sampleRateReduction", 4.0f);
    prepare();
    juce::AudioBuffer<float> ramp (1, 8);
    for (int i = 0; i < 8; ++i) ramp.setSample (0, i, 0.1f * (float) (i + 1));
    run (ramp);

    // The word length is left at its default, and the factor 128 belongs to 8 bits. 0.4 becomes 51
    // / 128 and 0.8 becomes 102 / 128.
    const float q3 = std::round (128.0f * 0.4f) / 128.0f, q7 = std::round (128.0f * 0.8f) / 128.0f;
    // A new value is taken on every fourth sample, at indices 3 and 7, and then held. Until the
    // first one is taken the output is 0.
    const float expected[] = { 0, 0, 0, q3, q3, q3, q3, q7 };
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ (ramp.getSample (0, i), expected[i]) << i;

    // Automation between steps acts as the whole number below it.
    EXPECT_EQ (OstrevaneBitcrusher::wordLength (8.9f), 8);
    EXPECT_EQ (OstrevaneBitcrusher::wordLength (1.0f), 1);
}

//==============================================================================
TEST_F (EffectHarness, ChannelPanLawAndMute)
{
    make ("channelpan");
    EXPECT_FALSE (plugin->canBeAddedToRack());
    prepare();
    const auto input = noise (2, 4800, 0.5f);
    auto out = process (input);
    for (int i = 0; i < 4800; ++i)
    {
        // The defaults have to be neutral: each side stays where it is at unity gain.
        ASSERT_NEAR (out.getSample (0, i), input.getSample (0, i), 1.0e-6f);
        ASSERT_NEAR (out.getSample (1, i), input.getSample (1, i), 1.0e-6f);
    }

    const auto g = OstrevaneChannelPan::channelPanGains (0.0f, 0.0f, -6.0f);
    // With the -6 law the centre gain is exactly one half, not 10 to the power of -6 / 20, which
    // would be 0.5012 and fail this tolerance.
    EXPECT_NEAR (g.leftToLeft, 0.5f, 1.0e-6f);
    EXPECT_NEAR (g.rightToRight, 0.5f, 1.0e-6f);
    EXPECT_NEAR (g.leftToRight, 0.5f, 1.0e-6f);
    const auto defaults = OstrevaneChannelPan::channelPanGains (-1.0f, 1.0f, -3.0f);
    // With the sides panned fully apart the cross gain is a rounding remainder of about 4.5e-8. It
    // may be negative, so its absolute value is taken before the conversion to dB.
    EXPECT_NEAR (db (std::abs (defaults.rightToLeft)), -147.0, 3.0);

    set ("trackMute", 1.0f);
    auto ones = constant (2, 512, 1.0f);
    run (ones);
    EXPECT_FLOAT_EQ (ones.getSample (0, 0), 1.0f);
    // The mute fades over the first block instead of cutting: sample i has a gain of 1 - i / 512,
    // so the last one still has 1 / 512. The next block is silent from its first sample.
    EXPECT_FLOAT_EQ (ones.getSample (0, 511), 1.0f - 511.0f / 512.0f);
    auto later = constant (2, 512, 1.0f);
    run (later);
    EXPECT_EQ (peak (later), 0.0f);

    // One channel: only the mute acts.
    make ("channelpan");
    // Would change the gains if the pan acted on one channel, so the unchanged 0.25 shows that it
    // does not.
    set ("panL", 0.0f);
    prepare();
    auto single = constant (1, 512, 0.25f);
    run (single);
    EXPECT_EQ (single.getSample (0, 300), 0.25f);
}

TEST_F (EffectHarness, UtilityImagerAndSpreaderEdges)
{
    const auto input = noise (2, 2048, 0.5f);

    make ("UTILITY");
    set ("pan", -100.0f);
    prepare();
    auto out = process (input);
    // Full left must leave the left channel exactly as it was, while the right may keep a rounding
    // remainder.
    EXPECT_EQ (out.getSample (0, 100), input.getSample (0, 100));
    EXPECT_NEAR (out.getSample (1, 100), 0.0f, 1.0e-7f);

    auto mid = [&] (std::vector<std::pair<const char*, float>> settings)
    {
        make ("UTILITY");
        for (auto& [id, v] : settings)
            set (id, v);
        prepare();
        return process (input);
    };
    // A width of 0 keeps only what both sides share, which must be the same as the mono sum.
    const auto widthZero = mid ({ { "width", 0 } }), mono = mid ({ { "mono", 1 } });
    for (int i = 0; i < 2048; ++i)
        ASSERT_FLOAT_EQ (widthZero.getSample (1, i), mono.getSample (1, i));

    make ("UTILITY");
    set ("gain", 6.0f);
    set ("phaseInvertL", 1.0f);
    set ("mono", 1.0f);
    prepare();
    auto single = constant (1, 64, 0.25f);
    run (single);
    // 6 dB is a factor of 10 to the power of 0.3, about 1.995. The left inversion supplies the
    // sign, and mono must not change the level of a single channel.
    EXPECT_FLOAT_EQ (single.getSample (0, 10), -0.25f * std::pow (10.0f, 0.3f));

    make ("STEREO_IMAGER");
    set ("balance", 100.0f);
    prepare();
    // Wraps the left channel alone in a buffer that refers to the result without owning it. The
    // result is a temporary that lives until the end of this statement, so the peak has to be
    // taken within it.
    EXPECT_EQ (peak (juce::AudioBuffer<float> (process (input).getArrayOfWritePointers(), 1, 2048)), 0.0f);

    make ("STEREO_SPREADER");
    set ("delay", 100.0f);
    set ("spread", 100.0f);
    set ("mix", 100.0f);
    prepare();
    // The longest delay is 150 ms, 7200 samples at 48 kHz, and the line holds one sample more so
    // that this delay can still be read.
    EXPECT_EQ (dynamic_cast<OstrevaneStereoSpreader&> (*processor).getDelayCapacity(), (int) std::ceil (0.15 * 48000) + 1);
    juce::AudioBuffer<float> impulse (2, 8000);
    impulse.clear();
    impulse.setSample (1, 0, 1.0f);
    run (impulse);
    // Full spread stretches the right side's 100 ms by half. The impulse must arrive at full
    // height, without being smeared over its neighbours.
    EXPECT_EQ (impulse.getSample (1, 7200), 1.0f);    // 150 ms

    make ("STEREO_SPREADER");
    prepare();
    const auto one = noise (1, 2048, 0.5f);
    const auto oneOut = process (one);
    for (int i = 0; i < 2048; ++i)
        ASSERT_EQ (oneOut.getSample (0, i), one.getSample (0, i));
}

//==============================================================================
TEST_F (EffectHarness, EveryEffectStaysStableAtLowRatesWithItsFrequenciesAtTheTop)
{
    struct Case { const char* type; std::vector<std::pair<const char*, float>> settings; };

    // Settings at the top of their ranges. At 22050 Hz half the rate is 11025, below the 12000 and
    // 20000 asked for here, so those filters have to limit their frequency. A warmth of 0 also
    // means a cutoff of 20000.
    const std::vector<Case> cases {
        { "DE_ESSER", { { "frequency", 12000 }, { "range", 6000 }, { "threshold", -40 } } },
        { "PHASER", { { "centerFreq", 4000 }, { "depth", 100 } } },
        { "AUTO_FILTER", { { "frequency", 20000 }, { "lfoDepth", 100 }, { "resonance", 20 } } },
        { "AUTO_FILTER", { { "frequency", 20000 }, { "filterType", 2 }, { "resonance", 20 } } },
        { "OVERDRIVE", { { "tone", 12000 } } },
        { "TAPE_SATURATION", { { "warmth", 0 } } },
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
            // A filter that grows without bound may still be finite after one second, so the level
            // is limited too. 10 is 20 dB above full scale, which leaves room for strong
            // resonance.
            EXPECT_LT (peak (out), 10.0f) << c.type << " at " << fs;
        }
    }
}
