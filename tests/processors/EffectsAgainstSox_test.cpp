/*
 * Runs noise through the EQ and the delay, has sox process the same samples, and compares the two
 * results sample by sample. The EQ test makes a fresh processor for each band type and judges the
 * largest error against the level of sox's output. The delay test allows only a tiny absolute
 * error. Both skip when sox cannot be found.
 */
#include "EffectHarness.h"

#include "SoxRunner.h"

using namespace ostrevane;
using namespace ostrevane::test::signals;
using ostrevane::test::EffectHarness;

// The same samples through one of our designs and through sox's design of the same
// filter or delay (32-bit float files, no dither): they must agree.

using namespace ostrevane::test::sox;

TEST_F (EffectHarness, EqBandsMatchSoxsCookbookDesigns)
{
    const auto sox = findSox();
    // A default-constructed File is the sign that no sox was found.
    if (sox == juce::File())
        GTEST_SKIP() << "sox is not installed";

    test::ScratchFolder folder;
    const auto input = noise (2, 10 * 48000, 0.5f * 2.0f * 0.5012f, 11);   // peaks at -6 dBFS

    struct Case
    {
        const char* what;
        std::vector<std::pair<const char*, float>> settings;
        juce::StringArray soxEffect;
    };

    // Each row states one filter twice. sox takes frequency, width and gain for the bell but gain,
    // frequency and width for the shelves. In the cuts, -2 selects two poles, and 0.7071 is the
    // Butterworth Q that the 12 dB slope has to match.
    const std::vector<Case> cases {
        { "bell", { { "band3Enabled", 1 }, { "band3Freq", 1000 }, { "band3Q", 1.4f }, { "band3Gain", 6 } },
          { "equalizer", "1000", number (1.4f) + "q", "6" } },
        { "low shelf", { { "band1Enabled", 1 }, { "band1Freq", 200 }, { "band1Q", 0.71f }, { "band1Gain", -5 } },
          { "bass", "-5", "200", number (0.71f) + "q" } },
        { "high shelf", { { "band5Enabled", 1 }, { "band5Freq", 8000 }, { "band5Q", 0.9f }, { "band5Gain", -4.5f } },
          { "treble", "-4.5", "8000", number (0.9f) + "q" } },   // a cut: sox clips a boost of full-band noise
        { "low cut 12 dB", { { "band0Enabled", 1 }, { "band0Freq", 120 }, { "band0Slope", 1 } },
          { "highpass", "-2", "120", "0.70710678q" } },
        { "high cut 12 dB", { { "band6Enabled", 1 }, { "band6Freq", 9000 }, { "band6Slope", 1 } },
          { "lowpass", "-2", "9000", "0.70710678q" } },
        { "notch", { { "band0Enabled", 1 }, { "band0Type", 1 }, { "band0Freq", 3000 }, { "band0NotchQ", 2 } },
          { "bandreject", "3000", number (2.0f) + "q" } },
    };

    for (const auto& c : cases)
    {
        make ("EQ");
        // Switches the middle bands off so that only the band under test acts. This has to come
        // before the case's own settings, or it would switch that band off again. Bands 0 and 6
        // keep their defaults.
        for (int b = 1; b <= 5; ++b)
            set (("band" + std::to_string (b) + "Enabled").c_str(), 0.0f);
        for (auto& [id, v] : c.settings)
            set (id, v);
        prepare();

        const auto ours = process (input);
        const auto theirs = throughSox (sox, folder, input, c.soxEffect);
        ASSERT_EQ (theirs.getNumChannels(), 2) << c.what;
        ASSERT_GE (theirs.getNumSamples(), input.getNumSamples()) << c.what;

        for (int ch = 0; ch < 2; ++ch)
        {
            double worst = 0.0;
            // The first 4096 samples, about 85 ms, are left out of both the error and the
            // reference level.
            for (int i = 4096; i < input.getNumSamples(); ++i)
                worst = juce::jmax (worst, (double) std::abs (ours.getSample (ch, i) - theirs.getSample (ch, i)));

            // -70 dB means that the worst single sample may be off by about 0.03 percent of sox's
            // RMS level.
            EXPECT_LT (db (worst / rootMeanSquare (theirs, ch, 4096, input.getNumSamples())), -70.0) << c.what << " channel " << ch;
        }
    }
}

TEST_F (EffectHarness, DelayMatchesSoxSampleForSample)
{
    const auto sox = findSox();
    if (sox == juce::File())
        GTEST_SKIP() << "sox is not installed";

    test::ScratchFolder folder;
    const auto input = noise (2, 2 * 48000, 0.5f, 5);

    make ("DELAY");
    // Fully wet without feedback leaves one clean echo, which is all that sox's delay makes.
    set ("mix", 100.0f);
    set ("feedback", 0.0f);
    prepare();
    const auto ours = process (input);
    // sox delays the left channel by 12000 samples and the right by 18000. No time is set on our
    // side, so the processor's default times have to be these.
    const auto theirs = throughSox (sox, folder, input, { "delay", "0.25", "0.375" });
    // sox lengthens the file by the delay, so its result may be longer than the input.
    ASSERT_GE (theirs.getNumSamples(), input.getNumSamples());

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < input.getNumSamples(); ++i)
            ASSERT_NEAR (ours.getSample (ch, i), theirs.getSample (ch, i), 1.0e-6f) << ch << " " << i;
}
