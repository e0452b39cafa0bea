/*
 * Checks the time stretcher by properties of its output: length, pitch, level, progress reports
 * and cancelling. Sines go in, and frequency and level are measured on the middle half of what
 * comes out, away from the edges. The last test does the opposite and looks at the end alone,
 * comparing its levels with those of an external command-line tool run on the same input.
 */
#include "analysis/TimeStretch.h"
#include "processors/SoxRunner.h"
#include "support/ScratchFolder.h"
#include "support/Waiting.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
using namespace ostrevane;

constexpr double rate = 48000.0;

juce::AudioBuffer<float> sine (double hz, int samples, int channels = 1)
{
    juce::AudioBuffer<float> b (channels, samples);

    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < samples; ++i)
            b.setSample (c, i, 0.5f * (float) std::sin (juce::MathConstants<double>::twoPi * hz * i / rate));

    return b;
}

/** Frequency from the positive-going zero crossings of the middle half, where the
    stretcher's start-up and ending transients have settled. */
double measuredFrequency (const juce::AudioBuffer<float>& b)
{
    const auto* x = b.getReadPointer (0);
    const auto from = b.getNumSamples() / 4, to = 3 * b.getNumSamples() / 4;
    double first = -1.0, last = -1.0;
    int crossings = 0;

    for (int i = from; i < to; ++i)
    {
        if (x[i - 1] < 0.0f && x[i] >= 0.0f)
        {
            // Interpolates linearly between the two samples around zero: from -0.1 to 0.3 the
            // crossing lies at -0.1 / -0.4 = 0.25 of the way. Whole sample positions would make
            // the measured span less exact.
            const auto at = (i - 1) + x[i - 1] / (x[i - 1] - x[i]);

            // The first crossing just opens the span and is not counted, so crossings is the
            // number of whole periods between first and last.
            if (first < 0.0)
                first = at;
            else
                ++crossings;

            last = at;
        }
    }

    // 220 periods over 24000 samples at 48000 Hz give 440 Hz. With fewer than two crossings there
    // is no period to measure, and 0 is returned instead of dividing by zero.
    return crossings > 0 ? crossings * rate / (last - first) : 0.0;
}

double rootMeanSquare (const juce::AudioBuffer<float>& b)
{
    return b.getRMSLevel (0, b.getNumSamples() / 4, b.getNumSamples() / 2);
}

TEST (TimeStretch, OutputLengthFollowsTheRoundingRuleAndPitchMovesTheSine)
{
    struct Case { double factor, semitones; bool high; int channels; };

    const Case cases[] {
        { 1.5,  0.0,  true,  1 },
        { 1.5,  0.0,  false, 2 },
        { 0.5,  0.0,  true,  1 },
        { 1.0,  12.0, true,  1 },
        { 1.0,  -7.0, false, 1 },
        { 2.0,  5.0,  true,  2 },
        { 0.75, -12.0, true, 1 },
    };

    const auto input = sine (440.0, (int) rate);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.factor) + " x, " + juce::String (c.semitones) + " st, high " + juce::String ((int) c.high));
        juce::AudioBuffer<float> in (c.channels, input.getNumSamples());

        for (int ch = 0; ch < c.channels; ++ch)
            in.copyFrom (ch, 0, input, 0, 0, input.getNumSamples());

        const auto out = analysis::timeStretchWithRubberBand (in, rate, c.factor, c.semitones, c.high, nullptr, nullptr);

        EXPECT_EQ (out.getNumChannels(), c.channels);
        EXPECT_EQ (out.getNumSamples(), analysis::stretchedLength ((int) rate, c.factor));
        // Stretching alone must leave 440 Hz in place; 12 semitones up give 880 Hz and 7 down
        // about 293.7 Hz. The tolerance is 4.4 Hz whatever the target.
        EXPECT_NEAR (measuredFrequency (out), 440.0 * std::pow (2.0, c.semitones / 12.0), 440.0 * 0.01);
        // The input sine of amplitude 0.5 has an RMS of about 0.354, so this allows some loss but
        // no near-silent output.
        EXPECT_GT (rootMeanSquare (out), 0.2);
    }
}

TEST (TimeStretch, ExactLengthsAndRounding)
{
    EXPECT_EQ (analysis::stretchedLength (48000, 1.5), 72000);
    EXPECT_EQ (analysis::stretchedLength (3, 0.5), 2);  // 1.5 rounds to even
    EXPECT_EQ (analysis::stretchedLength (5, 0.5), 2);  // 2.5 rounds to even
    // 0.01 would round to 0, but one sample is the least a stretch gives.
    EXPECT_EQ (analysis::stretchedLength (1, 0.01), 1);

    const auto out = analysis::timeStretchWithRubberBand (sine (440.0, 48000), rate, 1.5, 0.0, true, nullptr, nullptr);
    EXPECT_EQ (out.getNumSamples(), 72000);
}

TEST (TimeStretch, ProgressRunsThroughBothPassesToOne)
{
    std::vector<double> seen;
    analysis::timeStretchWithRubberBand (sine (220.0, 40000), rate, 1.25, 0.0, false, nullptr,
                                         [&] (double p) { seen.push_back (p); });

    ASSERT_FALSE (seen.empty());
    EXPECT_TRUE (std::is_sorted (seen.begin(), seen.end()));
    // The first report comes after a block of 16384 samples, and the first pass fills the range up
    // to 0.15: 0.15 * 16384 / 40000 = 0.06144.
    EXPECT_NEAR (seen.front(), 0.15 * 16384 / 40000, 1e-9);
    EXPECT_DOUBLE_EQ (seen.back(), 1.0);
    // The exact value 0.15 must appear, which marks the change from the first pass to the second.
    EXPECT_TRUE (std::find (seen.begin(), seen.end(), 0.15) != seen.end());
}

TEST (TimeStretch, CancelAnswersAnEmptyBufferInEitherPass)
{
    for (const int cancelAfter : { 0, 1, 3 })
    {
        SCOPED_TRACE (cancelAfter);
        int asked = 0;
        // Answers false to the first cancelAfter questions and true from then on, so 0 cancels at
        // once and 3 at the fourth question.
        const auto out = analysis::timeStretchWithRubberBand (sine (220.0, 40000), rate, 1.5, 0.0, false,
                                                              [&] { return asked++ >= cancelAfter; }, nullptr);
        // Having no channels tells a cancelled run from an empty input, which keeps its channel
        // count.
        EXPECT_EQ (out.getNumChannels(), 0);
        EXPECT_EQ (out.getNumSamples(), 0);
    }
}

TEST (TimeStretch, IdentityAndEmptyInputsSkipTheStretcher)
{
    int reports = 0;
    const auto in = sine (440.0, 1000, 2);
    // Both values are so close to 1 and 0 that the input is copied and no progress is reported.
    const auto copy = analysis::timeStretchWithRubberBand (in, rate, 1.00005, 0.00005, true, nullptr, [&] (double) { ++reports; });
    EXPECT_EQ (reports, 0);
    ASSERT_EQ (copy.getNumSamples(), 1000);
    EXPECT_EQ (copy.getSample (1, 10), in.getSample (1, 10));

    // No samples times 2 is still 0, raised to the minimum of one silent sample.
    const auto empty = analysis::timeStretchWithRubberBand (juce::AudioBuffer<float> (2, 0), rate, 2.0, 0.0, true, nullptr, nullptr);
    EXPECT_EQ (empty.getNumChannels(), 2);
    EXPECT_EQ (empty.getNumSamples(), 1);
    EXPECT_EQ (empty.getSample (0, 0), 0.0f);
}

} // namespace

//==============================================================================
namespace
{
    /** RMS in dB of each whole 100 ms window of channel `ch`, counted back from the end. */
    std::vector<double> endWindowsDb (const juce::AudioBuffer<float>& b, int ch, int numWindows)
    {
        const auto window = (int) (0.1 * rate);
        std::vector<double> levels;

        // The last window is w = 1. The floor of -200 dB keeps silence finite, so two silent
        // windows compare as equal. The buffer must hold at least numWindows * 4800 samples.
        for (int w = 1; w <= numWindows; ++w)
            levels.push_back (juce::Decibels::gainToDecibels ((double) b.getRMSLevel (ch, b.getNumSamples() - w * window, window), -200.0));

        return levels;
    }
} // namespace

// The fast engine hands the stretcher all its input and takes all its output: the end
// sounds as the rubberband command-line tool's does with the same options (the R2
// engine, channels together), window by window of 100 ms.
TEST (TimeStretch, TheFastEndMatchesTheCommandLineTool)
{
    const juce::File tool ("/usr/bin/rubberband");

    if (! tool.existsAsFile())
        GTEST_SKIP() << "the rubberband command-line tool is not installed (Debian: rubberband-cli)";

    // Two seconds of a chord on both channels, the right one a little different.
    juce::AudioBuffer<float> input (2, (int) (2.0 * rate));

    // The right channel has 337 Hz in place of 330 and a phase shift of one radian in that
    // partial.
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < input.getNumSamples(); ++i)
            input.setSample (ch, i, (float) (0.2 * std::sin (juce::MathConstants<double>::twoPi * 220.0 * i / rate)
                                             + 0.15 * std::sin (juce::MathConstants<double>::twoPi * (330.0 + 7.0 * ch) * i / rate + ch)));

    struct Case { double factor, semitones; };

    for (const auto& c : { Case { 1.5, 0.0 }, Case { 1.0, 3.0 }, Case { 0.8, -2.0 } })
    {
        SCOPED_TRACE ("x" + juce::String (c.factor) + ", " + juce::String (c.semitones) + " semitones");
        const auto ours = analysis::timeStretchWithRubberBand (input, rate, c.factor, c.semitones, false, nullptr, nullptr);

        test::ScratchFolder folder;
        const auto in = folder.file ("in.wav"), out = folder.file ("out.wav");
        test::sox::writeWav (in, input);

        juce::ChildProcess process;
        ASSERT_TRUE (process.start (juce::StringArray { tool.getFullPathName(), "-q", "-2", "--centre-focus",
                                                        "-t", juce::String (c.factor, 6), "-p", juce::String (c.semitones, 6),
                                                        in.getFullPathName(), out.getFullPathName() },
                                    juce::ChildProcess::wantStdErr));
        // The exit code and the output file can be relied on once the process has ended, not
        // before.
        ASSERT_TRUE (process.waitForProcessToFinish (test::generousTimeoutMs));
        ASSERT_EQ (process.getExitCode(), 0u) << process.readAllProcessOutput();
        const auto theirs = test::sox::readWav (out);
        ASSERT_EQ (theirs.getNumChannels(), 2);
        // Windows are counted back from each buffer's own end, so the lengths must nearly agree:
        // 64 samples are 1.3 ms against windows of 100 ms.
        ASSERT_NEAR (theirs.getNumSamples(), ours.getNumSamples(), 64);

        for (int ch = 0; ch < 2; ++ch)
        {
            const auto a = endWindowsDb (ours, ch, 5), b = endWindowsDb (theirs, ch, 5);

            for (size_t w = 0; w < a.size(); ++w)
                EXPECT_NEAR (a[w], b[w], 0.5) << "channel " << ch << ", window " << w + 1 << " from the end";
        }
    }
}
