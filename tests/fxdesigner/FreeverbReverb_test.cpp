/*
 * Feeds identical noise to juce::Reverb and FreeverbReverb and requires exactly equal output. Both
 * objects get the same calls in the same order, because their state carries over from block to
 * block and one difference would affect later samples.
 */
#include "processors/fxdesigner/FreeverbReverb.h"

#include <gtest/gtest.h>

using ostrevane::processors::FreeverbReverb;

// The designer's reverb is juce::Reverb sample for sample: stereo and mono, at several
// rates, through parameter changes mid-stream (ramps), the freeze mode and a reset.
TEST (FreeverbReverb, IsJucesReverbSampleForSample)
{
    struct Case
    {
        const char* name;
        double rate;
        bool stereo;
    };

    const Case cases[] { { "stereo 48000", 48000.0, true }, { "mono 44100", 44100.0, false },
                         { "stereo 96000", 96000.0, true }, { "stereo 22050", 22050.0, true } };

    const FreeverbReverb::Parameters settings[] {
        { 0.35f, 0.45f, 0.2f, 0.4f, 0.8f, 0.0f },
        { 1.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f },
        { 0.6f, 1.0f, 0.3f, 0.35f, 0.0f, 0.0f },
        { 0.6f, 0.2f, 0.5f, 0.25f, 0.5f, 1.0f },     // frozen
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::Reverb reference;
        FreeverbReverb ours;
        reference.setSampleRate (c.rate);
        ours.setSampleRate (c.rate);

        juce::Random random (11);
        // The reference works on a and the reverb under test on b; both process in place.
        juce::AudioBuffer<float> a (2, 700), b (2, 700);

        for (int round = 0; round < 24; ++round)
        {
            if (round % 3 == 0)
            {
                // Settings change every third round, so the 24 rounds go through the table twice,
                // with the frozen entry in rounds 9 to 11 and 21 to 23.
                reference.setParameters (settings[(round / 3) % 4]);
                ours.setParameters (settings[(round / 3) % 4]);
            }

            // Round 13 changes no parameters, so the reset is tested apart from a change.
            if (round == 13)
            {
                reference.reset();
                ours.reset();
            }

            // Uneven lengths from 1 to 700 samples let parameter ramps run across block borders.
            const int n = 1 + random.nextInt (700);
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < n; ++i)
                    a.setSample (ch, i, random.nextFloat() * 2.0f - 1.0f);
            // The copy must be taken before either reverb runs, since processing overwrites the
            // input.
            b.makeCopyOf (a);

            if (c.stereo)
            {
                reference.processStereo (a.getWritePointer (0), a.getWritePointer (1), n);
                ours.processStereo (b.getWritePointer (0), b.getWritePointer (1), n);
            }
            else
            {
                reference.processMono (a.getWritePointer (0), n);
                ours.processMono (b.getWritePointer (0), n);
            }

            for (int ch = 0; ch < (c.stereo ? 2 : 1); ++ch)
                for (int i = 0; i < n; ++i)
                    ASSERT_EQ (a.getSample (ch, i), b.getSample (ch, i)) << "round " << round << ", channel " << ch << ", sample " << i;
        }
    }
}
