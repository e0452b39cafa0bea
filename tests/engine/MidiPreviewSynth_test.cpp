/*
 * Compares the synth's float output with the same voice computed in doubles, and checks that
 * stopping and restarting a note leaves nothing of the old voice behind. StartedSynth passes an
 * opened device to the synth before any rendering, which is how the synth learns its sample rate.
 * Its render then collects whole blocks for each channel, to be compared sample by sample.
 */
#include "engine/MidiPreviewSynth.h"
#include "te/devices/HeadlessAudioIODeviceType.h"

#include <gtest/gtest.h>
#include <cmath>

using ostrevane::engine::MidiPreviewSynth;

namespace
{
    /** The preview voice written out sample by sample, in doubles. */
    std::vector<double> referenceVoice (int note, double gain, double rate, int numSamples)
    {
        std::vector<double> out;
        // Equal temperament around note 69 at 440 Hz: note 64 gives 440 * 2^(-5/12), about 329.6
        // Hz.
        const auto f = 440.0 * std::pow (2.0, (note - 69) / 12.0);
        double phase = 0, envelope = 0, count = 0;

        for (int i = 0; i < numSamples; ++i)
        {
            const auto t = count / rate;
            count += 1;
            // A linear attack over 6 ms, which is 288 samples at 48000 Hz, capped at gain. A step
            // adds 1/288 of the gain while the decay factor takes off less than 1/20000 of it, so
            // after the attack the envelope stays just below gain; the audible fading comes from
            // the two exponentials in t. The inner max keeps a step from exceeding gain at very
            // low rates.
            envelope = std::exp (-2.2 / rate) * std::min (envelope + gain / std::max (rate * 0.006, 1.0), gain);
            out.push_back ((std::sin (phase) + 0.32 * std::sin (2 * phase) + 0.11 * std::sin (3 * phase))
                           * envelope * (0.18 * std::exp (-2.8 * t) + 0.82 * std::exp (-0.42 * t)) * 0.16);

            // One subtraction is enough while the frequency is below the sample rate. Wrapping by
            // a full turn leaves no jump in the second and third harmonics, as they use whole
            // multiples of the phase.
            phase += juce::MathConstants<double>::twoPi * f / rate;
            if (phase >= juce::MathConstants<double>::twoPi)
                phase -= juce::MathConstants<double>::twoPi;
        }

        return out;
    }

    struct StartedSynth
    {
        te::HeadlessAudioIODevice device { {}, te::HeadlessAudioIODeviceType::Clock::stepped };
        MidiPreviewSynth synth;

        explicit StartedSynth (double rate)
        {
            // The device must be open at the wanted rate before the synth is told about it.
            device.open (0, 3, rate, 128);
            synth.audioDeviceAboutToStart (&device);
        }

        /** numSamples of every channel, rendered in blocks of 128. */
        std::vector<std::vector<float>> render (int numSamples, int channels = 2)
        {
            std::vector<std::vector<float>> out ((size_t) channels);
            // The blocks start out at 0.5 rather than 0, so a channel the synth leaves unwritten,
            // or adds to instead of overwriting, shows up in the result.
            std::vector<std::vector<float>> block ((size_t) channels, std::vector<float> (128, 0.5f));
            std::vector<float*> pointers;
            for (auto& b : block)
                pointers.push_back (b.data());

            // Whole blocks are appended, so a numSamples that is no multiple of 128 is rounded up:
            // 200 would return 256 samples.
            for (int done = 0; done < numSamples; done += 128)
            {
                synth.render (pointers.data(), channels, 128);
                for (size_t ch = 0; ch < block.size(); ++ch)
                    out[ch].insert (out[ch].end(), block[ch].begin(), block[ch].end());
            }

            return out;
        }
    };
}

TEST (MidiPreviewSynth, TheFirstSamplesFollowTheVoiceFormulaOnEveryChannel)
{
    StartedSynth s (48000.0);
    EXPECT_EQ (s.synth.getSampleRate(), 48000.0);

    s.synth.startNote (64, 100.0f / 127.0f);
    // Three channels are held against one reference, so each must carry the same signal.
    const auto rendered = s.render (4096, 3);
    const auto expected = referenceVoice (64, 100.0 / 127.0, 48000.0, 4096);

    double worst = 0;
    for (size_t ch = 0; ch < rendered.size(); ++ch)
        for (size_t i = 0; i < expected.size(); ++i)
            worst = std::max (worst, std::abs (rendered[ch][i] - expected[i]));

    EXPECT_LT (worst, 1e-5);
    EXPECT_GT (*std::max_element (rendered[0].begin(), rendered[0].end()), 0.05f) << "audible";
}

TEST (MidiPreviewSynth, ANoteOffSilencesAtOnceAndANewNoteStartsItsVoiceAfresh)
{
    StartedSynth s (44100.0);
    EXPECT_TRUE (s.render (128)[0] == std::vector<float> (128, 0.0f)) << "silent before any note; the outputs are cleared";

    s.synth.startNote (60, 0.5f);
    // Moves the voice well past its start, so a phase, envelope or age carried over into the next
    // note would show in the comparison below.
    s.render (1024);
    EXPECT_FALSE (s.synth.stopNote (61)) << "another note";
    EXPECT_TRUE (s.synth.isOn());
    EXPECT_TRUE (s.synth.stopNote (60));
    EXPECT_TRUE (s.render (256)[0] == std::vector<float> (256, 0.0f));

    // The second note's first samples are those of a fresh voice.
    s.synth.startNote (60, 0.5f);
    const auto again = s.render (256)[0];
    const auto expected = referenceVoice (60, 0.5, 44100.0, 256);
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_NEAR (again[i], expected[i], 1e-5) << i;
}
