/*
 * Tests what key detection is built from, then key detection itself: median filters, harmonic and
 * percussive separation, high-pass filters, the constant-Q transform, chord recognition and key
 * estimates. Fast implementations are held against plain ones written in the tests, which sort
 * each window afresh or multiply every bin. Random input comes from fixed seeds, so a failure can
 * be repeated. The closing tests join the stages: a chroma or chord list gives a key, and the
 * profile key and the chords are reconciled into one answer.
 */
#include "analysis/melvara/MelvaraKey.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <limits>
#include <mutex>

#include <cmath>

namespace
{
using namespace melvara;

// Notes are MIDI numbers in equal temperament, with 69 at 440 Hz, so 60 is about 261.63 Hz. The
// sines are added at 0.2 each, which keeps three notes within 0.6.
std::vector<float> triad (int rate, std::initializer_list<int> notes, double seconds)
{
    std::vector<float> out ((size_t) (rate * seconds), 0.0f);

    for (auto note : notes)
    {
        const auto f = 440.0 * std::pow (2.0, (note - 69) / 12.0);

        for (size_t i = 0; i < out.size(); ++i)
            out[i] += 0.2f * (float) std::sin (2.0 * 3.141592653589793 * f * (double) i / rate);
    }

    return out;
}

TEST (MelvaraMedian, FiltersShrinkAtTheEdgesAndRefuseEvenKernels)
{
    std::vector<float> four { 4.0f, 1.0f, 3.0f, 2.0f };
    // An even count averages the two middle values: sorted, 1, 2, 3, 4 gives 2.5.
    EXPECT_EQ (median (four.data(), 4), 2.5f);
    EXPECT_EQ (median (nullptr, 0), 0.0f);

    const float row[] { 5.0f, 1.0f, 4.0f, 2.0f, 3.0f };
    // A kernel of 31 reaches past both ends, so each window holds all five values and the median
    // is 3 everywhere.
    EXPECT_EQ (medianFilterTime (row, 1, 5, 31), std::vector<float> (5, 3.0f));
    // Windows are cut at the edges, not padded. The first holds only 5 and 1 and gives 3; the last
    // holds 2 and 3 and gives 2.5.
    EXPECT_EQ (medianFilterTime (row, 1, 5, 3), (std::vector<float> { 3.0f, 4.0f, 2.0f, 3.0f, 2.5f }));
    EXPECT_EQ (medianFilterFrequency (row, 5, 1, 3), (std::vector<float> { 3.0f, 4.0f, 2.0f, 3.0f, 2.5f }));

    // The sliding window in the middle agrees with sorting every window afresh.
    std::vector<float> noise (300);
    juce::Random random (7);

    // Only 50 different values over 300 samples, so many windows contain ties.
    for (auto& v : noise)
        v = (float) random.nextInt (50);

    const auto filtered = medianFilterTime (noise.data(), 1, 300, 31);

    for (int i = 0; i < 300; ++i)
    {
        // The window runs from i - 15 up to, but not including, i + 16, clipped to the data: 31
        // values in the middle and 16 at either end.
        std::vector<float> window (noise.begin() + std::max (0, i - 15), noise.begin() + std::min (300, i + 16));
        EXPECT_EQ (filtered[(size_t) i], median (window.data(), window.size())) << i;
    }

    for (const int kernel : { 0, -3, 30 })
        EXPECT_THROW (medianFilterTime (row, 1, 5, kernel), MelvaraException) << kernel;

    int covered = 0;
    std::mutex lock;
    // The callback may run on several threads, so the shared total needs the lock. Reading it
    // afterwards without one relies on parallelFor returning only when all ranges are done.
    parallelFor (10, [&] (int begin, int end) { std::lock_guard<std::mutex> held (lock); covered += end - begin; });
    EXPECT_EQ (covered, 10);
}

TEST (MelvaraMedian, EveryWorkerCountAndShapeAgreesWithSortingEachWindow)
{
    // Shapes around the column tiles, the groups of eight rows or columns filtered
    // together and the kernel: narrower than one tile, one tile and a remainder, sequences
    // shorter than the kernel; values of few levels give windows full of ties, and
    // infinities (overflowed magnitudes) meet the windows' own upper bound.
    struct Case { int nBins, nFrames, kernel, levels; bool infinities; };
    const Case cases[] { { 1, 1, 3, 40, false }, { 7, 15, 5, 40, false }, { 37, 45, 31, 40, false }, { 40, 17, 3, 40, false },
                         { 3, 70, 9, 40, false }, { 41, 83, 31, 3, false }, { 64, 35, 7, 1000, true } };
    juce::Random random (11);

    for (const auto& c : cases)
    {
        std::vector<float> m ((size_t) c.nBins * (size_t) c.nFrames);

        for (auto& v : m)
            v = (float) random.nextInt (c.levels);

        if (c.infinities)
            for (size_t i = 0; i < m.size(); i += 7)
                m[i] = std::numeric_limits<float>::infinity();

        // Cells are stored bin by bin, so neighbours in time are adjacent and neighbours in
        // frequency lie nFrames apart.
        const auto at = [&] (int k, int f) { return m[(size_t) k * (size_t) c.nFrames + (size_t) f]; };
        const auto h = c.kernel / 2;
        std::vector<float> byTime (m.size()), byFrequency (m.size());

        for (int k = 0; k < c.nBins; ++k)
        {
            for (int f = 0; f < c.nFrames; ++f)
            {
                std::vector<float> window;

                for (int j = std::max (0, f - h); j < std::min (c.nFrames, f + h + 1); ++j)
                    window.push_back (at (k, j));

                byTime[(size_t) k * (size_t) c.nFrames + (size_t) f] = median (window.data(), window.size());
                window.clear();

                for (int j = std::max (0, k - h); j < std::min (c.nBins, k + h + 1); ++j)
                    window.push_back (at (j, f));

                byFrequency[(size_t) k * (size_t) c.nFrames + (size_t) f] = median (window.data(), window.size());
            }
        }

        // Eight workers is more than some shapes have rows or columns, so the work may split into
        // fewer parts than were asked for. The result must not depend on the split.
        for (const int workers : { 1, 2, 3, 8 })
        {
            const auto label = juce::String (c.nBins) + "x" + juce::String (c.nFrames) + " kernel " + juce::String (c.kernel)
                             + " workers " + juce::String (workers);
            EXPECT_EQ (medianFilterTime (m.data(), c.nBins, c.nFrames, c.kernel, workers), byTime) << label;
            EXPECT_EQ (medianFilterFrequency (m.data(), c.nBins, c.nFrames, c.kernel, workers), byFrequency) << label;
        }
    }
}

TEST (MelvaraHpss, MasksFollowTheFilteredMagnitudesAndTheHarmonicPartStandsAlone)
{
    // A small spectrogram of made-up values, and one of zeros.
    const auto shaped = [] (bool silent)
    {
        Spectrogram s;
        s.nBins = 33;
        s.nFrames = 40;
        s.fftSize = 64;
        s.hopLength = 16;
        s.sampleRate = 8000;
        s.winLength = 64;
        s.values.resize ((size_t) s.nBins * (size_t) s.nFrames);
        std::uint32_t seed = 7;

        // The generator wraps at 32 bits and its top 24 bits are used, which a float holds
        // exactly. Dividing by 16777216 and subtracting 0.5 gives values from -0.5 up to just
        // below 0.5. The fixed seed makes every call return the same spectrogram.
        for (auto& v : s.values)
        {
            seed = seed * 1664525u + 1013904223u;
            const auto re = (float) (seed >> 8) / 16777216.0f - 0.5f;
            seed = seed * 1664525u + 1013904223u;
            v = silent ? Complex {} : Complex (re, (float) (seed >> 8) / 16777216.0f - 0.5f);
        }

        return s;
    };

    struct Case { const char* label; HpssConfig config; };
    const Case cases[] {
        { "soft, squared", { 5, 7, 2.0f, 3.0f, 3.0f, true } },
        { "soft, other power and margins", { 5, 7, 1.5f, 2.0f, 1.0f, true } },
        { "zero-or-one masks", { 5, 7, 2.0f, 3.0f, 3.0f, false } },
    };

    for (const auto& c : cases)
    {
        auto s = shaped (false);
        const auto& m = s.magnitude();
        const auto h = medianFilterTime (m.data(), s.nBins, s.nFrames, c.config.harmonicKernel);
        const auto p = medianFilterFrequency (m.data(), s.nBins, s.nFrames, c.config.percussiveKernel);
        const auto [harmonic, percussive] = hpssSpectrogram (s, c.config);

        for (size_t i = 0; i < s.values.size(); ++i)
        {
            // The expected masks are worked out in double from the two median-filtered magnitudes,
            // each raised to the configured power.
            const auto hp = std::pow ((double) h[i], (double) c.config.power), pp = std::pow ((double) p[i], (double) c.config.power);
            // With hard masks each cell goes wholly to one part, and a tie goes to the harmonic
            // one.
            double maskH = hp >= pp ? 1.0 : 0.0, maskP = 1.0 - maskH;

            if (c.config.softMask)
            {
                // The margins weigh the two parts against each other. Filtered magnitudes of 2 and
                // 1 with power 2 and margins of 3 give a = 12 and b = 3, so the masks are 0.8 and
                // 0.2. The tiny constant keeps two zeros from becoming 0 / 0.
                const auto a = c.config.harmonicMargin * hp, b = c.config.percussiveMargin * pp;
                maskH = a / (a + b + 1.0e-10);
                maskP = b / (a + b + 1.0e-10);
            }

            // One component per part is enough, because a mask is a real factor that scales both
            // components alike.
            ASSERT_NEAR (harmonic.values[i].real(), s.values[i].real() * maskH, 1.0e-6) << c.label << " cell " << i;
            ASSERT_NEAR (percussive.values[i].imag(), s.values[i].imag() * maskP, 1.0e-6) << c.label << " cell " << i;
        }

        // The harmonic part alone is exactly the first of the pair, with its shape.
        const auto alone = harmonicSpectrogram (s, c.config);
        // Compared exactly, so the shortcut that skips the percussive part has to do the same
        // arithmetic as the full split.
        EXPECT_EQ (alone.values, harmonic.values) << c.label;
        EXPECT_EQ (alone.nBins, s.nBins);
        EXPECT_EQ (alone.nFrames, s.nFrames);
        EXPECT_EQ (alone.winLength, s.fftSize);
    }

    // Both filtered magnitudes 0: soft masks of 0 for both parts, nothing undefined.
    auto silent = shaped (true);
    const auto [harmonic, percussive] = hpssSpectrogram (silent, {});
    // A NaN is not equal to anything, itself included, so this would also catch an undefined mask.
    EXPECT_EQ (harmonic.values, silent.values);
    EXPECT_EQ (percussive.values, silent.values);

    Spectrogram empty;
    EXPECT_THROW (harmonicSpectrogram (empty, {}), MelvaraException);
}

TEST (MelvaraFilters, HighPassEmphasisAndZeroPhase)
{
    const float ones[] { 1.0f, 1.0f, 1.0f };
    const auto emphasised = preEmphasis (ones, 3, 0.97f);
    EXPECT_FLOAT_EQ (emphasised[0], 1.0f);
    // Each output is the sample minus 0.97 times the one before, 1 - 0.97 = 0.03 here. The first
    // has no predecessor and passes unchanged.
    EXPECT_NEAR (emphasised[1], 0.03f, 1.0e-6f);
    EXPECT_NEAR (emphasised[2], 0.03f, 1.0e-6f);

    // A default Biquad passes the signal through, so running it forwards and backwards must return
    // the input.
    EXPECT_EQ (filtfilt (ones, 3, { Biquad {} }), std::vector<float> (3, 1.0f));
    // A cutoff of 80 Hz lies above 75, half of the 150 Hz sample rate, and cannot be realised.
    EXPECT_THROW (butterworthHighpass (80.0f, 150), MelvaraException);
    EXPECT_EQ (butterworthHighpass (80.0f, 22050).size(), 2u);
    EXPECT_THROW (filtfilt (ones, 3, {}), MelvaraException);
}

TEST (MelvaraCqt, KernelsAreCachedByKeyAndFramesCountFromTheHop)
{
    const auto small = [] (float fmin, int nBins) { return CqtParams { 512, fmin, nBins, 12, 1.0f, 0 }; };

    const auto a = getCqtKernel (8000, small (1000.0f, 6));
    // Equal handles mean the cached kernel was shared. A difference of 0.005 Hz in the lowest
    // frequency falls on the same key, while 0.02 Hz gets its own.
    EXPECT_EQ (a, getCqtKernel (8000, small (1000.005f, 6)));
    EXPECT_NE (a, getCqtKernel (8000, small (1000.02f, 6)));

    // Eight more keys push the first one out; the kernel itself stays usable.
    for (int i = 1; i <= 8; ++i)
        getCqtKernel (8000, small (1000.0f + (float) i, 6));

    // Ten different keys have been asked for in this test by now, so the cache is capped at eight.
    EXPECT_EQ (cachedCqtKernelCount(), 8u);
    // The evicted kernel has to be built anew. Since a still holds the old one, the new one cannot
    // reuse its address, which makes this comparison reliable.
    EXPECT_NE (a, getCqtKernel (8000, small (1000.0f, 6)));
    EXPECT_EQ (a->nBins, 6);

    const std::vector<float> second (22050, 0.1f);
    const auto result = cqt (Audio::fromSamples (second.data(), second.size(), 22050), CqtParams {});
    EXPECT_EQ (result.nFrames, 11);
    EXPECT_EQ (result.nBins, 84);

    const auto audio = Audio::fromSamples (second.data(), 100, 22050);
    EXPECT_THROW (cqt (audio, { 0, 32.7f, 84, 12, 1.0f, 0 }), MelvaraException);
    EXPECT_THROW (cqt (audio, { 512, 0.0f, 84, 12, 1.0f, 0 }), MelvaraException);
}

TEST (MelvaraCqt, EqualsTheDenseProductOfEachFrameSpectrumWithTheKernel)
{
    // Frame counts below, at and past the frame groups, and kernels of one and several rows.
    struct Case { int samples, nBins; float fmin; };
    const Case cases[] { { 100, 1, 1000.0f }, { 2048, 6, 1000.0f }, { 4000, 6, 1000.0f }, { 9000, 13, 300.0f } };
    juce::Random random (5);

    for (const auto& c : cases)
    {
        std::vector<float> x ((size_t) c.samples);

        for (auto& v : x)
            v = random.nextFloat() * 2.0f - 1.0f;

        const CqtParams params { 512, c.fmin, c.nBins, 12, 1.0f, 0 };
        const auto result = cqt (Audio::fromSamples (x.data(), x.size(), 8000), params);
        const auto kernel = getCqtKernel (8000, params);
        const auto n = kernel->fftLength;
        // Half a transform length of zeros on either side centres frame f on sample f * 512.
        std::vector<float> padded ((size_t) (c.samples + n), 0.0f);
        std::copy (x.begin(), x.end(), padded.begin() + n / 2);
        // The padding adds exactly n samples, so the kernel length drops out and the count is
        // samples / 512 + 1: 100 samples give 1 frame, 2048 give 5 and 9000 give 18.
        ASSERT_EQ (result.nFrames, std::max (1, (int) (padded.size() - (size_t) n) / 512 + 1));

        FFT fft (n);
        std::vector<Complex> frame ((size_t) n), spectrum ((size_t) n);

        for (int f = 0; f < result.nFrames; ++f)
        {
            for (int j = 0; j < n; ++j)
                frame[(size_t) j] = Complex ((size_t) (f * 512 + j) < padded.size() ? padded[(size_t) (f * 512 + j)] : 0.0f, 0.0f);

            fft.forwardComplex (frame.data(), spectrum.data());

            for (int i = 0; i < c.nBins; ++i)
            {
                std::complex<double> sum;

                // The kernel spectra are multiplied as stored, without taking a conjugate, and all
                // n bins count, not only the lower half.
                for (int j = 0; j < n; ++j)
                    sum += std::complex<double> (kernel->spectra[(size_t) i * (size_t) n + (size_t) j]) * std::complex<double> (spectrum[(size_t) j]);

                // A product summed over n frequency bins is n times the same product over time,
                // hence the division.
                const auto expected = sum / (double) n;
                const auto got = result.values[(size_t) i * (size_t) result.nFrames + (size_t) f];
                // The absolute part of the tolerance covers results close to 0, where a purely
                // relative one would leave no room for rounding.
                EXPECT_NEAR (got.real(), expected.real(), 1.0e-5 + 1.0e-4 * std::abs (expected)) << c.samples << " frame " << f << " bin " << i;
                EXPECT_NEAR (got.imag(), expected.imag(), 1.0e-5 + 1.0e-4 * std::abs (expected)) << c.samples << " frame " << f << " bin " << i;
            }
        }
    }
}

TEST (MelvaraChords, TemplatesScoreAsDefined)
{
    EXPECT_EQ (chordTemplates().size(), 108u);
    EXPECT_EQ (triadTemplates().size(), 48u);

    Chroma flat;
    flat.nFrames = 4;
    flat.sampleRate = 22050;
    flat.hopLength = 2048;
    // The 48 values are 12 pitch classes for each of 4 frames.
    flat.values.assign (48, 1.0f);
    const ChordRecognizer recognizer (flat, {}, {});
    ASSERT_EQ (recognizer.getSegments().size(), 1u);
    // A flat chroma favours no root, so the tie must go to the first template, root 0 with quality
    // 0. Four equal frames merge into one segment.
    EXPECT_EQ (recognizer.getSegments()[0].root, 0);
    EXPECT_EQ (recognizer.getSegments()[0].quality, 0);
    EXPECT_NEAR (recognizer.getSegments()[0].confidence, 0.53f, 0.01f);

    Chroma silent = flat;
    silent.values.assign (48, 0.0f);
    const ChordRecognizer quiet (silent, { 0.1f, 0.2f }, {});
    ASSERT_EQ (quiet.getSegments().size(), 1u);
    // Silence still gives a segment covering the time, so callers have to read the confidence to
    // know that no chord was heard.
    EXPECT_EQ (quiet.getSegments()[0].confidence, 0.0f);
    EXPECT_NEAR (quiet.getSegments()[0].end, 0.7f, 1.0e-6f);   // the last beat plus half a second
}

TEST (MelvaraKey, ChordKeysAndTheirReconciliation)
{
    EXPECT_EQ (keyFromSegments ({}).confidence, 0.0f);

    const auto cMajor = keyFromSegments ({ { 0, 0, 0.0f, 10.0f, 1.0f } });
    EXPECT_EQ (cMajor.root, 0);
    EXPECT_EQ (cMajor.mode, 0);
    EXPECT_EQ (cMajor.confidence, 1.0f);

    // G major and C major last equally long with equal confidence, so duration cannot decide;
    // moving from G to C makes C the key.
    const auto cadence = keyFromSegments ({ { 7, 0, 0.0f, 2.0f, 1.0f }, { 0, 0, 2.0f, 4.0f, 1.0f } });
    EXPECT_EQ (cadence.root, 0);
    EXPECT_EQ (cadence.mode, 0);

    const std::vector<ChordSegment> segments { { 0, 0, 0.0f, 10.0f, 1.0f } };
    const auto same = reconcileKey ({ 0, 0, 0.5f }, segments);
    // Chords that agree with the profile key raise its confidence from 0.5 to 0.85. A confidence
    // already at 1.0 stays there.
    EXPECT_NEAR (same.confidence, 0.85f, 1.0e-6f);
    EXPECT_EQ (reconcileKey ({ 0, 0, 1.0f }, segments).confidence, 1.0f);
    // Without segments there is nothing to reconcile, and the profile key is kept.
    EXPECT_EQ (reconcileKey ({ 5, 1, 0.9f }, {}).root, 5);
}

TEST (MelvaraKey, ASilentSignalAlwaysGivesTheFirstCandidate)
{
    Chroma silent;
    silent.nFrames = 3;
    silent.values.assign (36, 0.0f);

    // A fresh detector is built on each of the 20 runs, so a tie broken by chance or by leftover
    // state would show up.
    for (int run = 0; run < 20; ++run)
    {
        const KeyProfileDetector detector (silent);
        EXPECT_EQ (detector.getEstimate().root, 0);
        EXPECT_EQ (detector.getEstimate().mode, 0);
        // Silence does not give a confidence of 0 here, unlike keyFromSegments with no chords.
        EXPECT_FLOAT_EQ (detector.getEstimate().confidence, 0.25f);
    }
}

TEST (MelvaraKey, FindsTheKeyOfASustainedTriad)
{
    const auto c = triad (22050, { 60, 64, 67 }, 10.0);
    KeyAnalyzer analyzer (Audio::fromSamples (c.data(), c.size(), 22050), {});
    // C++ leaves the order of the two argument calls open, so key and segments must work whichever
    // is called first on the analyzer.
    const auto key = reconcileKey (analyzer.key(), analyzer.segments());
    EXPECT_EQ (key.root, 0);
    EXPECT_EQ (key.mode, 0);

    EXPECT_THROW (KeyAnalyzer ({}, {}), MelvaraException);
}

} // namespace
