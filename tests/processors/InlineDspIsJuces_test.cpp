/*
 * Drives a juce processor and its inline counterpart with identical settings and samples and
 * compares every output. The compressor test works in blocks, with juce's version run a sample at
 * a time and ours a whole block at a time. The delay line test steps both lines together. Random
 * numbers come from fixed seeds, so a failure repeats at the same place. State carries on between
 * blocks and samples, except at one reset in the middle of each run.
 */
#include "processors/effects/PeakCompressor.h"
#include "processors/fxdesigner/LinearDelayLine.h"

#include <juce_dsp/juce_dsp.h>
#include <gtest/gtest.h>

// The inline forms of juce's compressor and linear delay line give juce's values sample
// for sample (the compressor's to within its power routine's rounding): one or two channels, odd block lengths, settings changed between blocks
// (instant attack, unity ratio, a threshold at the floor), moving and fixed delays in
// both orders of reading and writing, and a reset.

namespace
{
    // White noise whose level climbs in steps of 97 samples: 0.05, 0.2875, 0.525, 0.7625, 1.0,
    // then back to 0.05. The rises make a compressor attack and the drop makes it release. The
    // generator is passed by reference, so successive calls go on drawing from one sequence.
    juce::AudioBuffer<float> noiseWithSwells (int channels, int n, juce::Random& random)
    {
        juce::AudioBuffer<float> b (channels, n);
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < n; ++i)
                b.setSample (ch, i, (random.nextFloat() * 2.0f - 1.0f) * (0.05f + 0.95f * (float) ((i / 97) % 5) / 4.0f));
        return b;
    }
}

TEST (InlineDsp, PeakCompressorIsJucesCompressorSampleForSample)
{
    struct Settings { float thresholdDb, ratio, attackMs, releaseMs; };
    const Settings settings[] {
        { -24.0f, 4.0f, 10.0f, 100.0f }, { -40.0f, 20.0f, 0.0f, 1000.0f }, { -12.0f, 1.0f, 1.0f, 10.0f },
        { -200.0f, 3.0f, 5.0f, 50.0f }, { 0.0f, 2.5f, 0.0005f, 3000.0f },
    };

    for (const double rate : { 48000.0, 44100.0 })
        for (const int channels : { 1, 2 })
        {
            SCOPED_TRACE (juce::String (rate) + " Hz, " + juce::String (channels) + " channels");
            juce::dsp::Compressor<float> reference;
            ostrevane::processors::dsp::PeakCompressor ours;
            reference.prepare ({ rate, 1024, (juce::uint32) channels });
            ours.prepare (rate, channels);
            juce::Random random (3);

            for (int round = 0; round < 30; ++round)
            {
                // A setting stays for three rounds, and thirty rounds go through the five settings
                // twice. No reset comes with a change, so the envelope left by one setting is
                // carried into the next.
                const auto& s = settings[(round / 3) % std::size (settings)];
                reference.setThreshold (s.thresholdDb);
                reference.setRatio (s.ratio);
                reference.setAttack (s.attackMs);
                reference.setRelease (s.releaseMs);
                ours.set (s.thresholdDb, s.ratio, s.attackMs, s.releaseMs);

                // Round 17 is the last of three with the first setting (17 / 3 = 5, 5 % 5 = 0), so
                // the reset falls between two blocks with equal settings and its effect stands
                // alone.
                if (round == 17)
                {
                    reference.reset();
                    ours.reset();
                }

                // Lengths run from 1 to 1024, the block size the reference was prepared for. The
                // copy gives both compressors the same input, as each works in place.
                auto a = noiseWithSwells (channels, 1 + random.nextInt (1024), random);
                auto b = a;

                for (int ch = 0; ch < channels; ++ch)
                {
                    auto* x = a.getWritePointer (ch);
                    // Going through one channel after the other is fine, because juce keeps a
                    // separate envelope for each channel.
                    for (int i = 0; i < a.getNumSamples(); ++i)
                        x[i] = reference.processSample (ch, x[i]);
                }

                // Stereo has its own entry point that handles both channels in one pass, so each
                // channel count covers a different code path.
                if (channels == 2)
                    ours.processPair (b.getWritePointer (0), b.getWritePointer (1), b.getNumSamples());
                else
                    ours.process (0, b.getWritePointer (0), b.getNumSamples());

                // The envelope is juce's value for value; the gain law's power comes from a
                // faster routine than the library's powf, within 2e-7 of it (relative), so
                // each sample may differ from juce's by an ulp or two, never more, and the
                // difference never carries into later samples.
                for (int ch = 0; ch < channels; ++ch)
                    for (int i = 0; i < a.getNumSamples(); ++i)
                        ASSERT_NEAR (b.getSample (ch, i), a.getSample (ch, i), 1.0e-6f * std::abs (a.getSample (ch, i)))
                            << "round " << round << ", channel " << ch << ", sample " << i;
            }
        }
}

TEST (InlineDsp, LinearDelayLineIsJucesDelayLineSampleForSample)
{
    // popFirst reads the line before writing to it, as an echo with feedback must. For moving
    // cases the fixed delay is unused.
    struct Case
    {
        const char* name;
        int maximumDelay;
        bool popFirst, moving;
        float fixedDelay;
    };

    // The edges matter most here: a delay equal to the maximum, a delay of nothing, a fraction of
    // three quarters between two samples, and a line with a maximum of 0, where the sweep never
    // leaves 0.
    const Case cases[] {
        { "an echo read before writing", 48000 * 5 + 1, true, false, 12000.0f },
        { "a fractional echo", 2400, true, false, 1234.75f },
        { "the longest delay", 2400, true, false, 2400.0f },
        { "no delay, written first", 64, false, false, 0.0f },
        { "a swept delay written first", 5280, false, true, 0.0f },
        { "a swept delay read first", 5280, true, true, 0.0f },
        { "the smallest line", 0, false, true, 0.0f },
    };

    for (const auto& c : cases)
        for (const int channels : { 1, 2 })
        {
            SCOPED_TRACE (juce::String (c.name) + ", " + juce::String (channels) + " channels");
            juce::dsp::DelayLine<float, juce::dsp::DelayLineInterpolationTypes::Linear> reference;
            ostrevane::processors::LinearDelayLine ours;
            const juce::dsp::ProcessSpec spec { 48000.0, 512, (juce::uint32) channels };
            reference.setMaximumDelayInSamples (c.maximumDelay);
            reference.prepare (spec);
            ours.setMaximumDelayInSamples (c.maximumDelay);
            ours.prepare (spec);
            // The sweep below is scaled by the reference's maximum, so ours has to allow the same
            // range.
            ASSERT_EQ (ours.getMaximumDelayInSamples(), reference.getMaximumDelayInSamples());

            if (! c.moving)
            {
                reference.setDelay (c.fixedDelay);
                ours.setDelay (c.fixedDelay);
            }

            juce::Random random (9);
            double phase = 0.0;

            for (int i = 0; i < 30000; ++i)
            {
                // The fixed delay is not set again after the reset, so both lines must also agree
                // on what a reset does to it.
                if (i == 20000)
                {
                    reference.reset();
                    ours.reset();
                }

                phase += 0.0007;
                // A sweep starts at half the maximum and covers the whole range from 0 to the
                // maximum about every 8976 samples (2 pi / 0.0007), so more than three times in a
                // run. -1 tells juce's line to keep the delay set earlier.
                const float d = c.moving ? (float) ((1.0 + std::sin (phase)) * 0.5 * reference.getMaximumDelayInSamples()) : -1.0f;

                for (int ch = 0; ch < channels; ++ch)
                {
                    const float x = random.nextFloat() * 2.0f - 1.0f;
                    float expected, actual;

                    if (c.popFirst)
                    {
                        expected = reference.popSample (ch, d);
                        actual = ours.popSample (ch, d);
                        // Each line is fed half of its own output, so an error would come back
                        // with every echo. The factor of one half keeps the level below 2.
                        reference.pushSample (ch, x + 0.5f * expected);
                        ours.pushSample (ch, x + 0.5f * actual);
                    }
                    else
                    {
                        // Writing first makes the newest sample readable at once: with a delay of
                        // 0 the sample just pushed comes straight back.
                        reference.pushSample (ch, x);
                        ours.pushSample (ch, x);
                        expected = reference.popSample (ch, d);
                        actual = ours.popSample (ch, d);
                    }

                    // Exact equality, unlike the compressor: the interpolation has to round as
                    // juce's does.
                    ASSERT_EQ (expected, actual) << "sample " << i << ", channel " << ch;
                }
            }
        }
}
