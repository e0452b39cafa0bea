/*
 * Pins the calibration pulse positions and checks that findOnsetLag() follows the signal through a
 * recording, or answers -1 when too little of the pattern is there.
 */
#include "devices/LoopbackTester.h"

#include <gtest/gtest.h>

namespace
{
using ostrevane::devices::LoopbackTester;

TEST (LoopbackTester, ThePulsePatternIsFixed)
{
    // The 26 positions start at 0 and each gap is wider than the one before: 50, 58, 70 and so on
    // up to 2311.
    EXPECT_EQ (LoopbackTester::calibrationPulsePositions(),
               (std::vector<int> { 0, 50, 108, 178, 259, 356, 469, 604, 765, 953, 1173, 1431, 1733, 2089, 2504, 2990,
                                   3560, 4229, 5009, 5920, 6985, 8230, 9682, 11380, 13361, 15672 }));
}

TEST (LoopbackTester, FindsTheSignalAtItsDelayWhateverItsGain)
{
    juce::Random random (99);
    const auto signal = LoopbackTester::makeCalibrationSignal (random);
    // The undelayed signal already reads 10, which is why a delay of 96 must read 106 below.
    EXPECT_EQ (LoopbackTester::findOnsetLag (signal.getReadPointer (0), signal.getNumSamples()), 10);

    for (int delay : { 0, 1, 96, 4800, 20000 })
    {
        for (float gain : { 1.0f, 0.5f, 0.1f, 0.05f })
        {
            // A recording as long as the tester's at 48 kHz, the signal somewhere inside.
            std::vector<float> recording ((size_t) (72000), 0.0f);

            for (int i = 0; i < signal.getNumSamples() && delay + i < (int) recording.size(); ++i)
                recording[(size_t) (delay + i)] = signal.getSample (0, i) * gain;

            EXPECT_EQ (LoopbackTester::findOnsetLag (recording.data(), (int) recording.size()), 10 + delay)
                << "delay " << delay << ", gain " << gain;
        }
    }
}

TEST (LoopbackTester, SilenceFewOnsetsOrAShortBufferFindNothing)
{
    std::vector<float> silence (72000, 0.0f);
    EXPECT_EQ (LoopbackTester::findOnsetLag (silence.data(), (int) silence.size()), -1);

    std::vector<float> fewClicks (72000, 0.0f);
    // Five loud clicks at 1000, 4000, 7000, 10000 and 13000: level alone must not count as a find.
    for (int i = 0; i < 5; ++i)
        fewClicks[(size_t) (1000 + i * 3000)] = 0.9f;
    EXPECT_EQ (LoopbackTester::findOnsetLag (fewClicks.data(), (int) fewClicks.size()), -1);

    juce::Random random (1);
    const auto signal = LoopbackTester::makeCalibrationSignal (random);
    // The real signal, but only its first 2048 samples are offered.
    EXPECT_EQ (LoopbackTester::findOnsetLag (signal.getReadPointer (0), 2048), -1);
}

} // namespace
