/*
 * Checks the telemetry maths against known answers: FFT size per sample rate, the sample history,
 * stereo correlation, scope points, level conversion and the 96-band spectrum. The expected values
 * are literals in the tests, except for the spectrum, which is compared with referenceBands, a
 * slow direct DFT in double precision. That reference takes its transform length from
 * telemetryFftSizeForRate, so the first test must hold for the comparison to mean much.
 */
#include "inserts/TelemetryAnalysis.h"

#include <gtest/gtest.h>
#include <cmath>
#include <random>

using namespace ostrevane;
using namespace ostrevane::inserts;

TEST (TelemetryAnalysis, FftSizesFollowTheRate)
{
    struct Case { double rate; int size; };
    // The step from 4096 to 8192 lies just above 48480, one percent over 48000, so a rate measured
    // slightly high keeps the smaller size. 32768 is the ceiling: even 1e7 gets no more.
    const Case cases[] = { { 44100, 4096 }, { 48000, 4096 }, { 48480, 4096 }, { 48481, 8192 }, { 88200, 8192 }, { 96000, 8192 },
                           { 176400, 16384 }, { 192000, 16384 }, { 384000, 32768 }, { 1e7, 32768 } };

    for (const auto& c : cases)
        EXPECT_EQ (telemetryFftSizeForRate (c.rate), c.size) << c.rate;
}

TEST (TelemetryAnalysis, HistoriesKeepTheNewestSamples)
{
    TelemetryHistory history;
    history.reset (10);

    std::vector<float> input (25);
    for (int i = 0; i < 25; ++i)
        input[(size_t) i] = (float) i;

    // A block longer than the capacity leaves just its tail: of 0 to 24, the values 15 to 24
    // remain and fillCount stops at 10.
    history.push (input.data(), 25);
    EXPECT_EQ (history.fillCount, 10);

    std::vector<float> out;
    history.readLatest (4, out);
    EXPECT_EQ (out, (std::vector<float> { 21, 22, 23, 24 }));
    history.readLatest (12, out);
    EXPECT_EQ (out.size(), 10u) << "limited to the capacity";
    EXPECT_EQ (out.front(), 15.0f);

    TelemetryHistory few;
    // Asking for 8 samples after 3 were pushed still gives 8, with zeros in front so that the
    // newest sample stays last.
    few.reset (16);
    few.push (input.data() + 1, 3);
    few.readLatest (8, out);
    EXPECT_EQ (out, (std::vector<float> { 0, 0, 0, 0, 0, 1, 2, 3 }));
}

TEST (TelemetryAnalysis, CorrelationScopeAndLevels)
{
    const int n = 4800;
    std::vector<float> l (n), r (n), inverted (n), dc (n, 0.5f), quiet (n);
    for (int i = 0; i < n; ++i)
    {
        l[(size_t) i] = std::sin (i * 0.05f) * 0.5f;
        r[(size_t) i] = l[(size_t) i];
        inverted[(size_t) i] = -l[(size_t) i];
        quiet[(size_t) i] = l[(size_t) i] * 0.0001f;
    }

    struct Case { const std::vector<float>* a; const std::vector<float>* b; bool has; float value; };
    // The constant pair answers 0 rather than 1, so a shared offset does not count as correlation.
    // The quiet pair peaks at 0.00005 and is refused as too weak to judge.
    const Case cases[] = { { &l, &r, true, 1.0f }, { &l, &inverted, true, -1.0f }, { &dc, &dc, true, 0.0f }, { &quiet, &quiet, false, 0.0f } };

    for (const auto& c : cases)
    {
        float result = 99.0f;
        EXPECT_EQ (telemetryStereoCorrelation (c.a->data(), c.b->data(), n, result), c.has);
        if (c.has)
        {
            EXPECT_NEAR (result, c.value, 1e-5f);
            EXPECT_LE (std::abs (result), 1.0f);
        }
    }

    float unused;
    EXPECT_FALSE (telemetryStereoCorrelation (l.data(), r.data(), 1, unused));

    std::vector<float> points;
    std::vector<float> ramp (1000);
    for (int i = 0; i < 1000; ++i)
        ramp[(size_t) i] = (float) i;

    // Each point takes two floats: 1000 frames are thinned to 256 points ending in the newest
    // sample, while 100 frames keep all 100. Zero frames must also clear what the earlier call
    // left in the vector.
    telemetryStereoPoints (ramp.data(), ramp.data(), 1000, points);
    EXPECT_EQ (points.size(), 512u);
    EXPECT_EQ (points.back(), 999.0f);
    telemetryStereoPoints (ramp.data(), ramp.data(), 100, points);
    EXPECT_EQ (points.size(), 200u);
    telemetryStereoPoints (ramp.data(), ramp.data(), 0, points);
    EXPECT_TRUE (points.empty());

    struct Level { float peak; int db100; };
    // Levels are hundredths of a decibel: a peak of 2 is 20 log10 (2) = 6.02 dB, hence 602. Zero,
    // negative and tiny peaks end at the floor of -12000.
    const Level levels[] = { { 0.0f, -12000 }, { 1.0f, 0 }, { 2.0f, 602 }, { 0.0000009f, -12000 }, { -1.0f, -12000 } };
    for (const auto& c : levels)
        EXPECT_EQ (telemetryDb100 (c.peak), c.db100) << c.peak;

    // The limit applies after scaling: 250 x 10 = 2500 is cut to 2000.
    const float values[] = { 0.5f, -3.0f, 250.0f };
    EXPECT_EQ (juce::JSON::toString (makeScaledIntArray (values, 3, 10.0f, 2000), true), "[5, -30, 2000]");
}

namespace
{
    /** The same band levels from a direct DFT in double precision. */
    std::vector<double> referenceBands (const std::vector<float>& x, double rate)
    {
        const int n = telemetryFftSizeForRate (rate);
        const auto pi = juce::MathConstants<double>::pi;
        std::vector<double> w ((size_t) n), power ((size_t) (n / 2), 0.0);
        double energy = 0.0;

        for (int i = 0; i < n; ++i)
        {
            w[(size_t) i] = 0.5 - 0.5 * std::cos (2.0 * pi * i / n);
            energy += w[(size_t) i] * w[(size_t) i];
        }

        const int e = (int) x.size();
        std::vector<double> windowed ((size_t) n, 0.0);
        // Only the newest n samples are used: with 5000 samples and n = 4096 the first one read is
        // x[904]. A shorter signal would leave zeros in front.
        for (int i = 0; i < n; ++i)
            if (e - n + i >= 0)
                windowed[(size_t) i] = (double) (float) (x[(size_t) (e - n + i)] * (float) w[(size_t) i]);

        std::vector<double> cosines ((size_t) n), sines ((size_t) n);
        for (int i = 0; i < n; ++i)
        {
            cosines[(size_t) i] = std::cos (2.0 * pi * i / n);
            sines[(size_t) i] = std::sin (2.0 * pi * i / n);
        }

        for (int k = 1; k < n / 2; ++k)
        {
            double re = 0.0, im = 0.0;
            for (int i = 0; i < n; ++i)
            {
                // The angle repeats every n steps, so tables of n entries are enough: k = 3 and i
                // = 2000 give 6000 % 4096 = 1904.
                const auto t = (size_t) (((long long) k * i) % n);
                re += windowed[(size_t) i] * cosines[t];
                im -= windowed[(size_t) i] * sines[t];
            }
            // With this divisor the bins of a sine of amplitude A add up to about A squared,
            // whatever the window's own energy, so a full-scale sine reads 0 dB.
            power[(size_t) k] = (re * re + im * im) / (n * energy * 0.25);
        }

        auto p = [&] (int k) { return k >= 1 && k <= n / 2 - 1 ? power[(size_t) k] : 0.0; };
        const double d = rate / n;
        std::vector<double> bands;

        for (int i = 0; i < 96; ++i)
        {
            const double lo = 20.0 * std::pow (1000.0, i / 96.0), hi = 20.0 * std::pow (1000.0, (i + 1) / 96.0);
            // A bin exactly on the upper edge belongs to the next band, so no bin is counted
            // twice. Bin 0 and the bin at half the rate are left out.
            const int a = std::max (1, (int) std::ceil (lo / d)), b = std::min ((int) std::ceil (hi / d) - 1, n / 2 - 1);
            double sum = 0.0;

            if (b >= a)
                for (int k = a; k <= b; ++k)
                    sum += p (k);
            else
            {
                // Low bands can be narrower than a bin. At 44100 the bins are 10.77 Hz apart, so
                // band 0 (20 to 21.5 Hz) holds none; its centre is at 1.93 bins, and bins 1 and 2
                // are blended with weights of about 0.07 and 0.93.
                const double c = std::sqrt (lo * hi) / d;
                const int k0 = std::min (std::max (1, (int) std::floor (c)), n / 2 - 1), k1 = std::min (k0 + 1, n / 2 - 1);
                const double t = std::clamp (c - k0, 0.0, 1.0);
                sum = (1 - t) * p (k0) + t * p (k1);
            }

            bands.push_back (sum > 0.0 ? std::max (-120.0, 10.0 * std::log10 (sum)) : -120.0);
        }

        return bands;
    }
}

TEST (TelemetryAnalysis, SpectraMatchAnIndependentReference)
{
    const double rate = 44100.0;
    std::mt19937 random (7);
    std::uniform_real_distribution<float> noise (-0.5f, 0.5f);

    std::vector<float> noiseSignal (5000), sines (4096);
    for (auto& v : noiseSignal)
        v = noise (random);
    for (int i = 0; i < 4096; ++i)
        sines[(size_t) i] = 0.5f * std::sin (2.0f * juce::MathConstants<float>::pi * 1000.0f * i / (float) rate)
                          + 0.25f * std::sin (2.0f * juce::MathConstants<float>::pi * 7321.0f * i / (float) rate);

    // One object computes all the signals in turn, so anything left over from an earlier one would
    // show in the next, and above all in the silence at the end.
    TelemetrySpectrum spectrum;

    for (const auto* signal : { &noiseSignal, &sines })
    {
        float bands[96];
        spectrum.compute (signal->data(), (int) signal->size(), rate, bands);
        const auto expected = referenceBands (*signal, rate);

        for (int i = 0; i < 96; ++i)
        {
            if (expected[(size_t) i] > -100.0)
            {
                EXPECT_NEAR (bands[i], expected[(size_t) i], 0.01) << "band " << i;
            }
        }
    }

    std::vector<float> silence (4096, 0.0f);
    float bands[96];
    spectrum.compute (silence.data(), 4096, rate, bands);
    for (auto b : bands)
        EXPECT_EQ (b, -120.0f);
}
