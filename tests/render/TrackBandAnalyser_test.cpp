/*
 * Checks spectrum analysis against signals whose results can be worked out by hand, such as sines,
 * noise and silence. The first tests cover the bin summing and the transform alone, the next ones
 * the counters that grow while samples are pushed. The report tests go through feed, which pushes
 * a generated signal pair by pair and then builds the report. Building is a step of its own that
 * changes the analyser: it pads with silence and can add a last frame. The masking test compares
 * pairs of analysers after that step.
 */
#include "render/TrackBandAnalyser.h"

#include <cmath>
#include <complex>
#include <functional>

#include <gtest/gtest.h>

namespace
{
using namespace ostrevane;
using namespace ostrevane::render;
using spectrum::sumSpectrumRange;

constexpr double rate = 44100.0;

/** An analyser that heard `seconds` (or `samples`) of a stereo signal. */
struct Fed
{
    // Kept beside the report because the masking test and the sample count read the analyser after
    // the report was built.
    std::unique_ptr<TrackSpectrumAnalyser> analyser;
    juce::var report;
};

using Signal = std::function<std::pair<double, double> (juce::int64 sample)>;

// A negative pushed means the full capacity. A smaller count leaves the range partly unfed, so
// that buildResult has to complete it.
Fed feed (juce::int64 capacity, const Signal& signal, juce::int64 pushed = -1)
{
    Fed fed { std::make_unique<TrackSpectrumAnalyser> (rate, capacity), {} };

    for (juce::int64 n = 0; n < (pushed < 0 ? capacity : pushed); ++n)
    {
        const auto [left, right] = signal (n);
        fed.analyser->push (left, right);
    }

    fed.report = fed.analyser->buildResult ("t");
    return fed;
}

// The right channel is the left times rightFactor: 1 gives identical channels, -1 opposite ones, 0
// a silent right. stopsAt is in seconds, and from there on the samples are exactly 0; the default
// lies far beyond any range used here.
Signal sine (double hz, double amplitude, double rightFactor = 1.0, double stopsAt = 1e9)
{
    return [=] (juce::int64 n) -> std::pair<double, double>
    {
        const auto v = n / rate < stopsAt ? amplitude * std::sin (2 * juce::MathConstants<double>::pi * hz * (double) n / rate) : 0.0;
        return { v, v * rightFactor };
    };
}

Signal noise (double amplitude, int seed)
{
    // Held by pointer because the lambda is const and std::function may copy it: the copies then
    // advance one generator. The fixed seed gives the same noise on each run.
    auto random = std::make_shared<juce::Random> (seed);
    return [=] (juce::int64) -> std::pair<double, double>
    {
        return { amplitude * (random->nextDouble() * 2 - 1), amplitude * (random->nextDouble() * 2 - 1) };
    };
}

// Needs a report whose bands entry is an array, since getArray returns null for any other value.
double sharesOf (const juce::var& report)
{
    double sum = 0;
    for (const auto& band : *report["bands"].getArray())
        sum += (double) band["sharePct"];
    return sum;
}

TEST (SpectrumRange, BandsSharingAnEdgeNeverShareABinAndNarrowBandsInterpolate)
{
    // Bin k holds k + 1, so a sum tells which bins were taken. At 5 Hz a bin, 0 to 10 Hz takes
    // bins 0 and 1 (1 + 2) and 10 to 20 Hz takes bins 2 and 3 (3 + 4): the low edge is included,
    // the high edge is not.
    std::vector<double> bins (16);
    for (size_t k = 0; k < bins.size(); ++k)
        bins[k] = (double) (k + 1);

    struct Case { double low, high, expected; const char* why; };
    const Case cases[] {
        { 0,    10,   1 + 2,               "from DC up to the bin below the edge" },
        { 10,   20,   3 + 4,               "the shared edge's bin belongs to the upper band" },
        { -5,   3,    1,                   "a low edge at or below 0 starts at DC" },
        { 40,   -1,   9 + 10 + 11 + 12 + 13 + 14 + 15 + 16, "a negative high edge reaches the last bin" },
        { 1,    2,    0.0,                 "narrower than a bin: interpolated at the centre" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.why);
        // An expected 0.0 marks the interpolated case. It cannot be mistaken for a real sum, as
        // the smallest bin is 1.
        auto expected = c.expected;
        if (expected == 0.0)
        {
            // Centre sqrt(2) Hz at 5 Hz a bin: x = 0.283, i = 1, t = 0 (limited to 0..1).
            expected = bins[1];
        }
        EXPECT_DOUBLE_EQ (sumSpectrumRange (bins.data(), (int) bins.size(), 5.0, c.low, c.high), expected);
    }

    // Between two bins: weighted by the distance.
    EXPECT_DOUBLE_EQ (sumSpectrumRange (bins.data(), 16, 5.0, 12.6, 12.9), bins[2] * (1 - (std::sqrt (12.6 * 12.9) / 5 - 2))
                                                                           + bins[3] * (std::sqrt (12.6 * 12.9) / 5 - 2));
}

TEST (SpectrumRange, TheTransformIsTheForwardUnscaledDft)
{
    constexpr int n = 32;
    juce::Random random (7);
    // The transform overwrites re and im, so x keeps a copy of the input for the direct sum below.
    std::vector<double> re (n), im (n);
    std::vector<std::complex<double>> x (n);
    for (int i = 0; i < n; ++i)
        x[(size_t) i] = { re[(size_t) i] = random.nextDouble() - 0.5, im[(size_t) i] = random.nextDouble() - 0.5 };

    spectrum::fftInPlace (re.data(), im.data(), n);

    for (int k = 0; k < n; ++k)
    {
        std::complex<double> sum;
        // The minus sign in the exponent makes this the forward direction, and the sum is not
        // divided by n. A transform of the other sign or with a scale factor would fail here.
        for (int i = 0; i < n; ++i)
            sum += x[(size_t) i] * std::polar (1.0, -2 * juce::MathConstants<double>::pi * k * i / n);
        EXPECT_NEAR (re[(size_t) k], sum.real(), 1e-12) << k;
        EXPECT_NEAR (im[(size_t) k], sum.imag(), 1e-12) << k;
    }
}

TEST (SpectrumAnalyser, FramesFallEveryHopAndTheReportAddsTheLastOne)
{
    struct Case { juce::int64 capacity; int regular, total; };
    // Frames are 8192 samples long and start every 4096. For 441000 samples, (441000 - 8192) /
    // 4096 is 105.7, so 106 whole frames fit; they end at sample 438272, and the 2728 samples
    // after that call for the final frame.
    const Case cases[] {
        { 1000,          0,   1 },     // shorter than a frame: one zero-padded frame
        { 8192 + 4096,   2,   2 },     // ends on a hop: no final frame
        { 8192 + 4097,   2,   3 },     // one sample more: a final frame over the last 8192
        { 441000,        106, 107 },   // 10 s
        { 0,             0,   0 },     // nothing accepted, nothing analysed
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.capacity);
        TrackSpectrumAnalyser analyser (rate, c.capacity);
        for (juce::int64 n = 0; n < c.capacity + 50; ++n)
            analyser.push (0.25, -0.25);
        EXPECT_EQ (analyser.getSamplesPushed(), c.capacity) << "samples beyond capacity are ignored";
        // Read before buildResult, while only the frames completed during pushing are counted.
        EXPECT_EQ (analyser.frameCount, c.regular);

        analyser.buildResult ("t");
        EXPECT_EQ (analyser.frameCount, c.total);
        EXPECT_EQ (analyser.frameTotals.size(), (size_t) c.total);
        // The semitone values lie in one flat array, with semitoneCount entries for each frame, so
        // it must grow in step with frameTotals.
        EXPECT_EQ (analyser.frameSemitones.size(), (size_t) c.total * spectrum::semitoneCount);
    }
}

TEST (SpectrumAnalyser, ClippingAndFlatTopsAreCountedOncePerRun)
{
    struct Case { std::vector<double> left; juce::int64 clipped, flatTops; const char* why; };
    // Clipping counts samples, flat tops count runs. In the last case the first two 0.5 values are
    // too few; the three after 0.1 make one run and the three 0.7 values another, giving 2.
    const Case cases[] {
        { { 1.0, -1.0, 0.5 },                           2, 0, "full scale counts as clipped" },
        { { 0.5, 0.5, 0.5 },                            0, 1, "three equal samples at 0.25 or more" },
        { std::vector<double> (100, 0.5),               0, 1, "held a hundred samples: still one" },
        { { 0.2, 0.2, 0.2, 0.2 },                       0, 0, "below a quarter of full scale" },
        { { 0.5, 0.5, 0.1, 0.5, 0.5, 0.5, 0.0, 0.7, 0.7, 0.7 }, 0, 2, "a break starts a new run" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.why);
        TrackSpectrumAnalyser analyser (rate, 1000);
        // The right channel stays at 0, below the flat-top threshold, so the counts come from the
        // left alone.
        for (const auto v : c.left)
            analyser.push (v, 0.0);
        EXPECT_EQ (analyser.clippedSamples, c.clipped);
        EXPECT_EQ (analyser.flatTopRuns, c.flatTops);
    }
}

TEST (SpectrumReport, AnEmptyRangeReadsAsNothing)
{
    const auto report = feed (0, sine (1000, 0.5)).report;

    // A void value is written as null, which keeps "not measurable" apart from a measured 0.
    EXPECT_EQ (juce::JSON::toString (report["tail"], true), R"({"lastLoudSeconds": null, "toMinus60Seconds": null})");
    EXPECT_EQ ((double) report["durationSeconds"], 0.0);
    for (const auto* key : { "rmsDb", "samplePeakDb", "dcOffsetDb" })
        EXPECT_EQ ((double) report[key], -120.0) << key;
    EXPECT_EQ ((double) report["crestDb"], 0.0);
    for (const auto* key : { "centroidHz", "flatness", "topEndHz" })
        EXPECT_TRUE (report[key].isVoid()) << key;
    EXPECT_EQ (report["peaks"].size(), 0);
    EXPECT_EQ (juce::JSON::toString (report["stereo"], true),
               R"({"correlation": null, "lowEndCorrelation": null, "lowEndSideToMidDb": null})");

    // The bands stay in the report even when nothing was heard, with the level at -120 dB and only
    // the burst left void.
    for (const auto& band : *report["bands"].getArray())
    {
        EXPECT_EQ ((double) band["levelDb"], -120.0);
        EXPECT_EQ ((double) band["sharePct"], 0.0);
        EXPECT_TRUE (band["burstDb"].isVoid());
    }
}

TEST (SpectrumReport, ASteadySineHasOnePersistentPeakAndItsLevel)
{
    const auto fed = feed (3 * 44100, sine (1000, 0.5));
    const auto& report = fed.report;

    // Properties keep their insertion order, so the joined names pin the order of the keys as well
    // as their presence.
    juce::StringArray keys;
    for (const auto& p : report.getDynamicObject()->getProperties())
        keys.add (p.name.toString());
    EXPECT_EQ (keys.joinIntoString (","), "trackId,durationSeconds,sampleRate,rmsDb,samplePeakDb,crestDb,clippedSampleCount,"
                                          "flatTopRunCount,dcOffsetDb,bands,thirdOctave,centroidHz,flatness,topEndHz,peaks,stereo,tail");

    // A 0.5 sine: mean square 0.125 on each channel, crest 3 dB.
    EXPECT_NEAR ((double) report["rmsDb"], 10 * std::log10 (0.125), 1e-3);
    // The peak of 0.5 is -6.02 dB and the RMS level is -9.03 dB, which leaves 3.01 dB.
    EXPECT_NEAR ((double) report["crestDb"], 3.0103, 1e-3);

    // The spectrum keeps the signal's power: the bands add up to its mean square.
    double power = 0;
    // Levels in dB cannot be added, so each one is turned back into power first.
    for (const auto& band : *report["bands"].getArray())
        power += std::pow (10.0, (double) band["levelDb"] / 10.0);
    EXPECT_NEAR (power, 0.125, 0.125 * 0.01);
    EXPECT_NEAR (sharesOf (report), 100.0, 1e-9);

    ASSERT_GE (report["peaks"].size(), 1);
    const auto peak = report["peaks"][0];
    // At 44100 Hz a frame of 8192 samples has bins 5.4 Hz apart, so 15 Hz allows for less than
    // three bins.
    EXPECT_NEAR ((double) peak["frequencyHz"], 1000.0, 15.0);
    EXPECT_EQ ((double) peak["persistencePct"], 100.0);
    EXPECT_GE ((double) peak["prominenceDb"], 5.0);
    EXPECT_NEAR ((double) report["topEndHz"], 1000.0, 0.5);
    EXPECT_LT ((double) report["flatness"], 0.01);
    EXPECT_NEAR ((double) report["centroidHz"], 1000.0, 20.0);
    EXPECT_NEAR ((double) report["stereo"]["correlation"], 1.0, 1e-9);
    EXPECT_TRUE (report["tail"]["toMinus60Seconds"].isVoid()) << "a signal lasting to the end never decays";
    EXPECT_NEAR ((double) report["tail"]["lastLoudSeconds"], 2.99, 0.011);
}

TEST (SpectrumReport, NoiseIsFlatWithoutPeaks)
{
    const auto report = feed (3 * 44100, noise (0.5, 3)).report;

    EXPECT_EQ (report["peaks"].size(), 0) << juce::JSON::toString (report["peaks"]);
    EXPECT_GT ((double) report["flatness"], 0.9);
    EXPECT_NEAR (sharesOf (report), 100.0, 1e-9);
    // For 132300 independent pairs the chance correlation is about 1 / sqrt(132300) = 0.003, well
    // inside the tolerance.
    EXPECT_NEAR ((double) report["stereo"]["correlation"], 0.0, 0.05) << "independent channels";
}

TEST (SpectrumReport, StereoAndLowEndFollowTheChannels)
{
    struct Case { double rightFactor; juce::var correlation, sideToMid; };
    // With one of mid and side at zero the ratio in dB would be infinite, so it is held at -120 or
    // 120.
    const Case cases[] {
        { 1.0,  1.0,  -120.0 },    // the same on both channels: no side
        { -1.0, -1.0, 120.0 },     // opposite: all side
        { 0.0,  0.0,  0.0 },       // only one channel: correlation 0 (side equals mid)
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.rightFactor);
        // The right-only case: the signal is on the left here, the rule is symmetric.
        const auto stereo = feed (44100, sine (60, 0.5, c.rightFactor)).report["stereo"];
        EXPECT_NEAR ((double) stereo["correlation"], (double) c.correlation, 1e-9);
        EXPECT_NEAR ((double) stereo["lowEndSideToMidDb"], (double) c.sideToMid, 1e-6);
    }

    // A track without bass has a correlation but no low-end values.
    const auto treble = feed (44100, sine (5000, 0.5)).report["stereo"];
    EXPECT_NEAR ((double) treble["correlation"], 1.0, 1e-9);
    // Void rather than 0 or -120: without low-end energy there is nothing to compare, and a number
    // would read as a measurement.
    EXPECT_TRUE (treble["lowEndCorrelation"].isVoid());
    EXPECT_TRUE (treble["lowEndSideToMidDb"].isVoid());
}

TEST (SpectrumReport, ASignalThatStopsHalfwayDecaysThere)
{
    const auto tail = feed (2 * 44100, sine (1000, 0.5, 1.0, 1.0)).report["tail"];
    EXPECT_NEAR ((double) tail["lastLoudSeconds"], 1.0, 0.011);
    // Must come before the comparison below, because a void value converts to 0 and would pass it.
    ASSERT_FALSE (tail["toMinus60Seconds"].isVoid());
    EXPECT_LE ((double) tail["toMinus60Seconds"], 0.02);
}

TEST (SpectrumReport, SilenceBeyondWhatArrivedIsFilledIn)
{
    // Half the range pushed: the report completes the rest with silence.
    const auto fed = feed (44100, sine (1000, 0.5), 22050);
    // The added silence counts as pushed samples, so half the range at a mean square of 0.125
    // averages to 0.0625, about -12.04 dB.
    EXPECT_EQ (fed.analyser->getSamplesPushed(), 44100);
    EXPECT_NEAR ((double) fed.report["rmsDb"], 10 * std::log10 (0.125 / 2), 1e-3);
}

TEST (SpectrumMasking, OverlapFollowsSharedEnergy)
{
    const auto a = feed (2 * 44100, sine (1000, 0.5));
    const auto same = feed (2 * 44100, sine (1000, 0.5));
    const auto quieter = feed (2 * 44100, sine (1000, 0.05));
    const auto low = feed (2 * 44100, sine (100, 0.5));
    const auto high = feed (2 * 44100, sine (5000, 0.5));
    const auto silent = feed (2 * 44100, sine (1000, 0.0));

    // Two separate analysers fed the same signal, so the exact scores do not come from comparing
    // an object with itself.
    const auto identical = buildMaskingPair (*a.analyser, "a", *same.analyser, "b");
    juce::StringArray keys;
    for (const auto& p : identical.getDynamicObject()->getProperties())
        keys.add (p.name.toString());
    EXPECT_EQ (keys.joinIntoString (","), "trackIdA,trackIdB,overlapScore,quieterCoveredPct,bands");
    EXPECT_EQ (identical["trackIdA"].toString(), "a");
    EXPECT_DOUBLE_EQ ((double) identical["overlapScore"], 1.0);
    EXPECT_DOUBLE_EQ ((double) identical["quieterCoveredPct"], 100.0);
    ASSERT_GE (identical["bands"].size(), 1);
    ASSERT_LE (identical["bands"].size(), 3);
    EXPECT_NEAR ((double) identical["bands"][0]["centerHz"], 1000.0, 1e-9);
    for (const auto& band : *identical["bands"].getArray())
        EXPECT_EQ ((double) band["levelDbA"], (double) band["levelDbB"]);

    // 20 dB quieter: fully covered, a hundredth of the union.
    const auto covered = buildMaskingPair (*a.analyser, "a", *quieter.analyser, "q");
    EXPECT_NEAR ((double) covered["quieterCoveredPct"], 100.0, 1e-9);
    // A tenth of the amplitude is a hundredth of the power. The shared energy is then all of the
    // quieter track, hence 100 percent, but only 0.01 of what the two cover together.
    EXPECT_NEAR ((double) covered["overlapScore"], 0.01, 1e-6);

    EXPECT_LT ((double) buildMaskingPair (*low.analyser, "l", *high.analyser, "h")["overlapScore"], 0.001);

    // A silent track has no energy to be covered, so both scores are null and no bands are listed,
    // rather than a score of 0 that would claim two tracks kept apart.
    const auto withSilence = buildMaskingPair (*a.analyser, "a", *silent.analyser, "s");
    EXPECT_EQ (juce::JSON::toString (withSilence, true),
               R"({"trackIdA": "a", "trackIdB": "s", "overlapScore": null, "quieterCoveredPct": null, "bands": []})");
}

} // namespace
