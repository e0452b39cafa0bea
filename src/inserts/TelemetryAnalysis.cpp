/*
 * Keeps a rolling window of recent samples and boils them down to small display values: band
 * levels, stereo correlation, scatter points and integer dB readings. The spectrum picks its
 * transform size from the sample rate, windows the newest samples, transforms them and folds the
 * bins into bands. Only the ring and the cached analysers hold state between calls; the other
 * functions work purely on their arguments.
 */
#include "inserts/TelemetryAnalysis.h"

#include <array>
#include <cmath>

namespace ostrevane::inserts
{

void TelemetryHistory::reset (int capacity)
{
    // A negative capacity is raised to 0 first, since the cast to size_t would turn it into a huge
    // length.
    ring.assign ((size_t) juce::jmax (0, capacity), 0.0f);
    writeIndex = 0;
    fillCount = 0;
}

void TelemetryHistory::push (const float* samples, int count)
{
    const int capacity = getCapacity();
    if (capacity == 0 || count <= 0)
        return;

    // A block longer than the ring skips its oldest samples: with count 10 and capacity 4 only
    // indices 6 to 9 are written.
    for (int i = juce::jmax (0, count - capacity); i < count; ++i)
    {
        ring[(size_t) writeIndex] = samples[i];
        writeIndex = (writeIndex + 1) % capacity;
    }

    fillCount = juce::jmin (fillCount + count, capacity);
}

void TelemetryHistory::readLatest (int n, std::vector<float>& out) const
{
    const int capacity = getCapacity();
    n = juce::jmax (0, juce::jmin (n, capacity));
    out.assign ((size_t) n, 0.0f);

    const int m = juce::jmin (fillCount, n);

    // Adding capacity before the modulo keeps the index from going negative. With capacity 8,
    // writeIndex 3 and m = 4 the slots read are 7, 0, 1, 2, oldest first.
    for (int i = 0; i < m; ++i)
        out[(size_t) (n - m + i)] = ring[(size_t) ((capacity - m + writeIndex + i) % capacity)];
}

int telemetryFftSizeForRate (double sampleRate)
{
    int size = 4096;

    // The 1% margin stops a rate slightly above a threshold from doubling the size. At 96000 Hz
    // the first test passes (48480) and the second fails (96960), giving 8192.
    for (int k = 1; size < 32768 && sampleRate > 48000.0 * (double) (1 << (k - 1)) * 1.01; ++k)
        size *= 2;

    return size;
}

//==============================================================================
namespace
{
    int orderFor (int size)
    {
        int order = 0;
        while ((1 << order) < size)
            ++order;
        return order;
    }
}

// The work buffer is twice the transform size because JUCE's real-only transform needs that room
// for its interleaved output.
TelemetrySpectrum::Analyser::Analyser (int n)
    : size (n), fft (orderFor (n)), window ((size_t) n), work ((size_t) (2 * n))
{
    for (int i = 0; i < n; ++i)
    {
        const double w = 0.5 - 0.5 * std::cos (2.0 * juce::MathConstants<double>::pi * i / n);
        window[(size_t) i] = (float) w;
        windowEnergy += w * w;
    }
}

TelemetrySpectrum::Analyser& TelemetrySpectrum::getAnalyser (int fftSize)
{
    auto& slot = analysers[fftSize];
    if (slot == nullptr)
        slot = std::make_unique<Analyser> (fftSize);
    return *slot;
}

void TelemetrySpectrum::compute (const float* x, int e, double rate, float* bandsDb)
{
    const int n = telemetryFftSizeForRate (rate);
    auto& a = getAnalyser (n);

    // The transform runs in place, so the buffer still holds the previous result. Clearing it also
    // leaves zeros in front when fewer than n samples exist.
    std::fill (a.work.begin(), a.work.end(), 0.0f);

    for (int i = 0; i < n; ++i)
        if (const int index = e - n + i; index >= 0)
            a.work[(size_t) i] = x[index] * a.window[(size_t) i];

    a.fft.performRealOnlyForwardTransform (a.work.data(), true);
    bandsFromBins (a.work.data(), n, a.windowEnergy, rate, bandsDb);
}

void TelemetrySpectrum::bandsFromBins (const float* bins, int n, double windowEnergy, double rate, float* bandsDb)
{
    const int lastBin = n / 2 - 1;
    // Scaled so that a full-scale sine reads about 0 dB once its bins are summed: the Hann energy
    // is 3n/8, which makes this 3n²/32, the power such a sine spreads over its main lobe.
    const double norm = (double) n * windowEnergy * 0.25;

    auto power = [&] (int k) -> double
    {
        if (k < 1 || k > lastBin)
            return 0.0;

        const double re = bins[2 * k], im = bins[2 * k + 1];
        return (re * re + im * im) / norm;
    };

    const double d = rate / n;

    // The band edges never change: 20 Hz × 1000^(i/96).
    static const auto edges = []
    {
        std::array<double, numBands + 1> table {};
        for (int i = 0; i <= numBands; ++i)
            table[(size_t) i] = 20.0 * std::pow (1000.0, i / 96.0);
        return table;
    }();

    for (int i = 0; i < numBands; ++i)
    {
        const double fLo = edges[(size_t) i];
        const double fHi = edges[(size_t) i + 1];
        // A bin exactly on an edge belongs to the upper band, so no bin is counted twice.
        const int lo = juce::jmax (1, (int) std::ceil (fLo / d));
        const int hi = juce::jmin ((int) std::ceil (fHi / d) - 1, lastBin);

        double p = 0.0;

        if (hi >= lo)
        {
            for (int k = lo; k <= hi; ++k)
                p += power (k);
        }
        else
        {
            // Low bands can be narrower than a bin. At 48000 Hz and n = 4096 (11.72 Hz per bin),
            // the band from 20 to 21.49 Hz gets lo = 2 and hi = 1, so its power is interpolated at
            // c = 1.77 between bins 1 and 2.
            const double c = std::sqrt (fLo * fHi) / d;
            const int k0 = juce::jmin (juce::jmax (1, (int) std::floor (c)), lastBin);
            const int k1 = juce::jmin (k0 + 1, lastBin);
            const double t = juce::jlimit (0.0, 1.0, c - k0);
            p = (1.0 - t) * power (k0) + t * power (k1);
        }

        bandsDb[i] = p > 0.0 ? juce::jmax (-120.0f, (float) (10.0 * std::log10 (p))) : -120.0f;
    }
}

//==============================================================================
bool telemetryStereoCorrelation (const float* left, const float* right, int n, float& result)
{
    if (n < 2)
        return false;

    double sumL = 0.0, sumR = 0.0;
    for (int i = 0; i < n; ++i)
    {
        sumL += left[i];
        sumR += right[i];
    }

    const double mL = sumL / n, mR = sumR / n;
    double sl = 0.0, sr = 0.0, vl = 0.0, vr = 0.0, c = 0.0;

    for (int i = 0; i < n; ++i)
    {
        const double l = left[i], r = right[i];
        // The raw squares feed the level gate, offset included; the mean-free sums feed the
        // correlation.
        sl += l * l;
        sr += r * r;
        vl += (l - mL) * (l - mL);
        vr += (r - mR) * (r - mR);
        c += (l - mL) * (r - mR);
    }

    // Below -60 dBFS the picture is noise: no reading.
    const double level = std::sqrt (juce::jmax (sl, sr) / n);
    if (level <= 0.0 || 20.0 * std::log10 (level) < -60.0)
        return false;

    // A channel that never varies has no defined correlation and reads 0, still as a valid result.
    // The limit absorbs rounding just past ±1.
    result = (vl <= 0.0 || vr <= 0.0) ? 0.0f : (float) juce::jlimit (-1.0, 1.0, c / std::sqrt (vl * vr));
    return true;
}

void telemetryStereoPoints (const float* left, const float* right, int c, std::vector<float>& out)
{
    out.clear();
    if (c <= 0)
        return;

    const int n = juce::jmin (c, 256);

    for (int i = 0; i < n; ++i)
    {
        // The 64-bit product avoids overflow for long inputs. With c = 1000 the first index is 2
        // and the last 999; up to 256 samples, each one is taken once.
        const int index = (int) (((juce::int64) c * (i + 1)) / n) - 1;
        out.push_back (left[index]);
        out.push_back (right[index]);
    }
}

int telemetryDb100 (float peak)
{
    // Written as a negation so that NaN also lands on the floor.
    if (! (peak > 0.0f))
        return -12000;

    // A peak of 0.5 is -6.02 dB and gives -602.
    return (int) std::lroundf (juce::jmax (20.0f * std::log10 (peak), -120.0f) * 100.0f);
}

juce::var makeScaledIntArray (const float* values, int count, float scale, int limit)
{
    juce::Array<juce::var> list;

    for (int i = 0; i < count; ++i)
        list.add (juce::jlimit (-limit, limit, (int) std::lroundf (scale * values[i])));

    return juce::var (list);
}

} // namespace ostrevane::inserts
