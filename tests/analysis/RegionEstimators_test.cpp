/*
 * Tests tempo and key estimation on audio computed in memory, so the right answer is known from
 * the way it was made. Samples are fed to an estimator constructed for their rate; the tempo path
 * then calls finish before it asks for the estimate, while the key path asks straight after
 * feeding. Smaller checks pin the numeric parts beneath, such as band edges, smoothing and the
 * number of frames.
 */
#include "analysis/RegionKeyEstimator.h"
#include "analysis/RegionTempoEstimator.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
using namespace ostrevane::analysis;

constexpr double pi = 3.141592653589793;

/** A click (a decaying 1 kHz burst of 20 ms) on every beat. */
std::vector<float> clickTrack (double rate, double bpm, double seconds)
{
    std::vector<float> out ((size_t) (rate * seconds), 0.0f);
    const auto period = rate * 60.0 / bpm;

    // The beat position stays fractional and is truncated just for indexing, so truncation errors
    // do not add up over a long track. At 44100 Hz and 120 bpm the period is 22050 samples. The
    // inner bound cuts off a click that would run past the end.
    for (double beat = 0.0; beat < (double) out.size(); beat += period)
        for (int i = 0; i < (int) (0.02 * rate) && (size_t) beat + (size_t) i < out.size(); ++i)
            out[(size_t) beat + (size_t) i] = 0.8f * (float) (std::exp (-i / (0.004 * rate)) * std::sin (2.0 * pi * 1000.0 * i / rate));

    return out;
}

/** Sustained sines at the given MIDI notes. */
std::vector<float> chord (double rate, std::initializer_list<int> notes, double seconds)
{
    std::vector<float> out ((size_t) (rate * seconds), 0.0f);

    for (auto note : notes)
    {
        const auto f = 440.0 * std::pow (2.0, (note - 69) / 12.0);

        for (size_t i = 0; i < out.size(); ++i)
            out[i] += 0.2f * (float) std::sin (2.0 * pi * f * (double) i / rate);
    }

    return out;
}

TempoEstimate tempoOf (const std::vector<float>& samples, double rate)
{
    RegionTempoEstimator estimator (rate);

    // Feeds blocks of 65536 with a shorter last one, so the estimator has to carry its state from
    // call to call.
    for (size_t pos = 0; pos < samples.size(); pos += 65536)
        estimator.feed (samples.data() + pos, (int) std::min<size_t> (65536, samples.size() - pos));

    estimator.finish();
    return estimator.estimate();
}

TEST (RegionTempoEstimator, TheBuildingBlocksFollowTheirDefinitions)
{
    EXPECT_DOUBLE_EQ (besselI0 (0.0), 1.0);
    EXPECT_NEAR (besselI0 (1.0), 1.2660658777520084, 1.0e-12);

    const auto edges = OnsetBandAnalyzer::bandEdges();
    const int expected[] { 3, 3, 4, 4, 5, 6, 7, 8, 9, 11, 12, 14, 16, 19, 22, 26, 30, 34, 40, 46, 53, 62, 72, 83, 96, 112,
                           129, 150, 174, 201, 233, 271, 314, 364, 421, 488, 566, 656, 761, 881, 1022 };

    for (size_t j = 0; j < edges.size(); ++j)
        EXPECT_EQ (edges[j], expected[j]) << j;

    // These values follow from weights 0.25, 0.5 and 0.25 with zeros beyond the ends; the middle
    // one is 0.25 * 1 + 0.25 * 4 = 1.25.
    const std::vector<double> x { 1.0, 0.0, 4.0 };
    EXPECT_EQ (smoothEnvelope (x), (std::vector<double> { 0.5, 1.25, 2.0 }));
}

TEST (RegionTempoEstimator, FramesCountFromTheResampledSamples)
{
    struct Case { double rate; int samples; size_t frames; };

    // Frames of 2048 samples start every 256 samples at 22050 Hz, and a partial one is not
    // counted: 46848 gives 1 + 44800 / 256 = 176. One second at 44100 Hz first becomes 22050
    // samples, which give 79.
    const Case cases[] {
        { 22050.0, 2047, 0 },
        { 22050.0, 2048, 1 },
        { 22050.0, 2048 + 255, 1 },
        { 22050.0, 46848, 176 },
        { 44100.0, 44100, 1 + (22050 - 2048) / 256 },
    };

    for (const auto& c : cases)
    {
        RegionTempoEstimator estimator (c.rate);
        const std::vector<float> zeros ((size_t) c.samples, 0.0f);
        estimator.feed (zeros.data(), c.samples);
        estimator.finish();
        EXPECT_EQ (estimator.getEnvelopes().total.size(), c.frames) << c.rate << " " << c.samples;
    }
}

TEST (RegionTempoEstimator, FindsTheTempoOfAClickTrackAndNoneInSilenceOrAShortSpan)
{
    for (const auto rate : { 44100.0, 48000.0, 22050.0 })
    {
        const auto estimate = tempoOf (clickTrack (rate, 120.0, 20.0), rate);
        ASSERT_TRUE (estimate.found) << rate;
        EXPECT_GE (estimate.bpm, 119.0) << rate;
        EXPECT_LE (estimate.bpm, 121.0) << rate;
    }

    EXPECT_FALSE (tempoOf (std::vector<float> (44100 * 5, 0.0f), 44100.0).found);
    // Just under 46848 samples make 175 frames, too few for an estimate even though the clicks are
    // clear.
    EXPECT_FALSE (tempoOf (clickTrack (22050.0, 120.0, 46847.0 / 22050.0), 22050.0).found);
}

//==============================================================================
juce::String keyOf (const std::vector<float>& samples, double rate)
{
    RegionKeyEstimator estimator (rate);
    estimator.feed (samples.data(), (int) samples.size());
    const auto key = estimator.keySignature();
    return key["root"].toString() + " " + key["quality"].toString();
}

TEST (RegionKeyEstimator, FindsTriadsAndFallsBackToCMajor)
{
    struct Case { const char* name; std::vector<float> audio; double rate; const char* key; };

    // The too-short case uses A-C-E, which gives A minor at full length, so its C major shows the
    // fallback.
    const Case cases[] {
        { "C-E-G",                 chord (44100.0, { 60, 64, 67 }, 4.0), 44100.0, "C major" },
        { "C-E-G at 48 kHz",       chord (48000.0, { 60, 64, 67 }, 4.0), 48000.0, "C major" },
        { "A-C-E",                 chord (44100.0, { 57, 60, 64 }, 4.0), 44100.0, "A minor" },
        { "shorter than a frame",  chord (44100.0, { 57, 60, 64 }, 0.3), 44100.0, "C major" },
        { "silence",               std::vector<float> (44100, 0.0f),     44100.0, "C major" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (keyOf (c.audio, c.rate), c.key) << c.name;
}

TEST (RegionKeyEstimator, EnergyOutside20HzTo2kHzStaysOutOfThePitchClasses)
{
    // Adds up the pitch classes, so leaked energy counts wherever it lands; the limit is relative
    // to a 440 Hz tone of the same length and level.
    const auto sumOf = [] (const std::vector<float>& audio)
    {
        RegionKeyEstimator estimator (44100.0);
        estimator.feed (audio.data(), (int) audio.size());
        float sum = 0.0f;

        for (auto v : estimator.getChroma())
            sum += v;

        return sum;
    };

    const auto inside = sumOf (chord (44100.0, { 69 }, 2.0));
    EXPECT_LT (sumOf (chord (44100.0, { 110 }, 2.0)), 1.0e-3f * inside);   // 4.7 kHz: only the window's leakage
}

} // namespace
