/*
 * Estimates the tempo of mono audio from how regularly its onsets repeat. Samples are brought to
 * 22050 Hz, cut into overlapping frames and turned into envelopes that record how much the level
 * of 40 frequency bands rises from frame to frame. Autocorrelation of the summed envelope gives a
 * beat period, its multiples refine it, and the low, mid and high envelopes decide whether half or
 * double the period fits better. Call feed any number of times, then finish once to drain the
 * resampler, then estimate.
 */
#include "analysis/RegionTempoEstimator.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ostrevane::analysis
{

namespace
{
    // At 22050 Hz a frame lasts 92.9 ms and a hop 11.6 ms, which gives about 86 envelope values
    // per second.
    constexpr int phases = 512, taps = 32, frameSize = 2048, hop = 256, bands = 40;
    constexpr double pi = 3.141592653589793238462643383279502884;
} // namespace

// Sums the power series of the modified Bessel function, making each term from the one before. For
// x = 2 the terms are 1, 1, 0.25, 0.028 and so on, towards 2.2796. For the 8.6 used below the loop
// ends by the precision test, well before k = 31.
double besselI0 (double x)
{
    double sum = 1.0, term = 1.0;

    for (int k = 1; k <= 31; ++k)
    {
        const auto ratio = x / (2.0 * k);
        term *= ratio * ratio;
        sum += term;

        if (term < 1.0e-12 * sum)
            break;
    }

    return sum;
}

//==============================================================================
AnalysisResampler::AnalysisResampler (double inputRate)
    : step (inputRate / 22050.0)
{
    // The table stays empty at this rate, so process must not be called; RegionTempoEstimator
    // bypasses the resampler when no conversion is needed.
    if (inputRate == 22050.0)
        return;

    // Going down in rate, the cutoff must follow the output's Nyquist limit to prevent aliasing:
    // from 44.1 kHz it is 0.455 of the input's limit, about 10 kHz. Going up, it stays at 0.91 of
    // the input's own limit.
    const auto cutoff = 0.91 * std::min (22050.0 / inputRate, 1.0);
    const auto i0 = besselI0 (8.6);
    // One row more than there are phases, because a fraction such as 0.9995 rounds up to phase
    // 512.
    table.resize ((size_t) (phases + 1) * taps);

    for (int i = 0; i <= phases; ++i)
    {
        for (int j = 0; j < taps; ++j)
        {
            // The distance in input samples from tap j to the wanted position; tap 15 sits on the
            // whole sample below it. The Kaiser window reaches its edge at 16, beyond which the
            // root would be of a negative number. At b = 0 the sinc is replaced by its limit, the
            // cutoff.
            const auto b = j - 15 - (double) i / phases;
            const auto k = std::abs (b) < 16.0 ? besselI0 (8.6 * std::sqrt (1.0 - (b / 16.0) * (b / 16.0))) / i0 : 0.0;
            const auto h = b != 0.0 ? std::sin (pi * cutoff * b) / (pi * b) : cutoff;
            table[(size_t) i * taps + (size_t) j] = (float) (h * k);
        }
    }
}

void AnalysisResampler::add (const float* samples, int count)
{
    // `inputCount` counts the samples ever added and `firstIndex` is the stream position of
    // input[0], so positions stay valid when old input is erased.
    input.insert (input.end(), samples, samples + count);
    inputCount += count;
}

void AnalysisResampler::process (std::vector<float>& out, std::int64_t target, bool flush)
{
    while (outputCount < target)
    {
        // Computed from the output index instead of summed step by step, so rounding errors do not
        // build up. From 48 kHz, output 3 lies at 6.5306: c = 6 and phase 272.
        const auto pos = (double) outputCount * step;
        const auto c = (std::int64_t) std::floor (pos);
        const auto phase = (int) std::llround ((pos - (double) c) * phases);

        // The last tap reads sample c + 16, so output waits until that has arrived. With `flush`
        // the missing samples count as zero, and `target` alone ends the loop.
        if (! flush && c + 17 > inputCount)
            break;

        const auto* coefficients = table.data() + (size_t) phase * taps;
        double y = 0.0;

        for (int j = 0; j < taps; ++j)
        {
            const auto index = c - 15 + j;

            if (index >= 0 && index < inputCount && index >= firstIndex)
                y += (double) coefficients[j] * input[(size_t) (index - firstIndex)];
        }

        out.push_back ((float) y);
        ++outputCount;
    }

    // Input no longer needed goes in large steps, so the copy stays rare.
    const auto needed = (std::int64_t) std::floor ((double) outputCount * step) - firstIndex - 15;
    // The next output reads no further back than 15 samples before its position, so what lies
    // earlier can go. The count is negative at the start, when nothing is erased.
    const auto n = std::min (needed, (std::int64_t) input.size());

    if (n > 65536)
    {
        input.erase (input.begin(), input.begin() + (std::ptrdiff_t) n);
        firstIndex += n;
    }
}

//==============================================================================
std::array<int, 41> OnsetBandAnalyzer::bandEdges()
{
    // Spaces the edges by equal ratios from 30 Hz to 11 kHz and converts them to bins, here 3 to
    // 1022. The clamp keeps bin 0, the constant part, out of the bands.
    std::array<int, 41> e {};

    for (int j = 0; j <= bands; ++j)
        e[(size_t) j] = std::clamp ((int) std::lround (std::pow (366.6666666666667, j / 40.0) * 30.0 * frameSize / 22050.0), 1, 1024);

    return e;
}

OnsetBandAnalyzer::OnsetBandAnalyzer()
    : window (frameSize), re (frameSize), im (frameSize), cosTable (frameSize / 2), sinTable (frameSize / 2),
      bitReverse (frameSize), edges (bandEdges())
{
    // `samples` holds at most a frame and a hop, 2304 values, so push does not reallocate.
    samples.reserve (2 * frameSize);

    for (int i = 0; i < frameSize; ++i)
    {
        window[(size_t) i] = 0.5 - 0.5 * std::cos (2.0 * pi * i / frameSize);

        // Reverses the 11 bits of an index below 2048: 1 becomes 1024 and 3 becomes 1536.
        int r = 0;

        for (int bit = 0; bit < 11; ++bit)
            r |= ((i >> bit) & 1) << (10 - bit);

        bitReverse[(size_t) i] = r;
    }

    for (int k = 0; k < frameSize / 2; ++k)
    {
        cosTable[(size_t) k] = std::cos (2.0 * pi * k / frameSize);
        sinTable[(size_t) k] = -std::sin (2.0 * pi * k / frameSize);
    }
}

// The first frame needs 2048 samples and each later one 256 more, so 2560 samples make three
// frames however they are split into calls. `filled` stays at the frame size after the first.
void OnsetBandAnalyzer::push (const float* data, size_t count)
{
    while (count > 0)
    {
        if (filled < frameSize)
        {
            const auto n = std::min ((size_t) (frameSize - filled), count);
            samples.insert (samples.end(), data, data + n);
            filled += (int) n;
            data += n;
            count -= n;

            if (filled == frameSize)
            {
                processFrame();
                hopCount = 0;
            }
        }
        else
        {
            const auto n = std::min ((size_t) (hop - hopCount), count);
            samples.insert (samples.end(), data, data + n);
            hopCount += (int) n;
            data += n;
            count -= n;

            if (hopCount == hop)
            {
                // The oldest hop must go first, because processFrame reads the 2048 samples at the
                // front.
                samples.erase (samples.begin(), samples.begin() + hop);
                processFrame();
                hopCount = 0;
            }
        }
    }
}

void OnsetBandAnalyzer::processFrame()
{
    // Loading in bit-reversed order lets the FFT below work in place. The imaginary part still
    // holds the previous frame's result and has to be cleared.
    for (int n = 0; n < frameSize; ++n)
    {
        re[(size_t) bitReverse[(size_t) n]] = samples[(size_t) n] * window[(size_t) n];
        im[(size_t) n] = 0.0;
    }

    for (int size = 2; size <= frameSize; size *= 2)
    {
        // A stage of length `size` needs every tableStep-th entry of the shared tables: 1024 for
        // length 2, 1 for length 2048.
        const auto half = size / 2, tableStep = frameSize / size;

        for (int i = 0; i < frameSize; i += size)
        {
            for (int j = 0; j < half; ++j)
            {
                const auto a = (size_t) (i + j), b = (size_t) (i + j + half);
                const auto wr = cosTable[(size_t) (j * tableStep)], wi = sinTable[(size_t) (j * tableStep)];
                const auto tr = re[b] * wr - im[b] * wi;
                const auto ti = re[b] * wi + im[b] * wr;
                re[b] = re[a] - tr;
                im[b] = im[a] - ti;
                re[a] += tr;
                im[a] += ti;
            }
        }
    }

    double total = 0.0, low = 0.0, mid = 0.0, high = 0.0;

    for (int k = 0; k < bands; ++k)
    {
        const auto lo = edges[(size_t) k];
        // Neighbouring low edges can round to the same bin: the first two are both 3, so band 0
        // would be empty without the max, which makes it read bin 3.
        const auto hi = std::max (lo, edges[(size_t) k + 1] - 1);
        double power = 0.0;

        for (int bin = lo; bin <= hi; ++bin)
            power += re[(size_t) bin] * re[(size_t) bin] + im[(size_t) bin] * im[(size_t) bin];

        // The floor at -8 hides changes among near-silent levels, which would otherwise look like
        // large rises on a logarithmic scale.
        const auto level = std::max (std::log10 (power + 1.0e-10), -8.0);

        // Falling levels count as zero, so decays leave no trace. The first frame has nothing to
        // compare with and adds zeros, which keeps one envelope value per frame. Bands 0 to 11 lie
        // below about 176 Hz, and bands 30 and up start near 2.5 kHz.
        if (hasPrevious)
        {
            const auto d = std::max (level - previousLog[(size_t) k], 0.0);
            total += d;
            (k <= 11 ? low : k <= 29 ? mid : high) += d;
        }

        previousLog[(size_t) k] = level;
    }

    hasPrevious = true;
    envelopes.total.push_back (total);
    envelopes.low.push_back (low);
    envelopes.mid.push_back (mid);
    envelopes.high.push_back (high);
}

//==============================================================================
std::vector<double> subtractLocalMean (const std::vector<double>& x, double frameRate)
{
    const auto n = (int) x.size();
    const auto h = (int) (0.25 * frameRate);
    std::vector<double> prefix ((size_t) n + 1, 0.0), y ((size_t) n);

    // Running sums make the mean over any window a single subtraction, whatever its width.
    for (int i = 0; i < n; ++i)
        prefix[(size_t) i + 1] = prefix[(size_t) i] + x[(size_t) i];

    for (int i = 0; i < n; ++i)
    {
        // The window reaches a quarter of a second to each side and is cut off at the ends, where
        // the mean is taken over fewer values.
        const auto lo = std::max (i - h, 0), hi = std::min (i + h, n - 1);
        const auto mean = (prefix[(size_t) hi + 1] - prefix[(size_t) lo]) / (hi - lo + 1);
        y[(size_t) i] = std::max (x[(size_t) i] - mean, 0.0);
    }

    return y;
}

std::vector<double> smoothEnvelope (const std::vector<double>& x)
{
    const auto n = x.size();
    std::vector<double> y (n);

    // A neighbour beyond either end counts as zero, so a constant 1 becomes 0.75 at the first and
    // last value.
    for (size_t i = 0; i < n; ++i)
        y[i] = 0.5 * x[i] + 0.25 * (i > 0 ? x[i - 1] : 0.0) + 0.25 * (i + 1 < n ? x[i + 1] : 0.0);

    return y;
}

std::vector<double> normalizeEnvelope (const std::vector<double>& x)
{
    auto y = smoothEnvelope (x);
    double sum = 0.0;

    for (auto v : y)
        sum += v;

    // Dividing by the mean makes bands of different loudness comparable. A silent envelope is
    // returned as zeros, and an empty one does not divide by zero.
    if (const auto mean = sum / (double) std::max<size_t> (y.size(), 1); mean > 0.0)
        for (auto& v : y)
            v /= mean;

    return y;
}

namespace
{
    // One averaged cycle of an envelope: values[i] is its mean level at phase i * phaseStep, in
    // frames, over the repeats of the period.
    struct FoldedProfile
    {
        double period = 0.0, phaseStep = 0.0;
        std::vector<double> values;
    };

    FoldedProfile foldEnvelope (const std::vector<double>& x, double period)
    {
        const auto n = (double) x.size();
        FoldedProfile f;
        f.period = period;
        // At least two steps per frame: a period of 43.07 frames gets 87 steps of 0.495.
        const auto m = std::max ((int) std::ceil (2.0 * period), 4);
        f.phaseStep = period / m;
        f.values.assign ((size_t) m, 0.0);

        for (int i = 0; i < m; ++i)
        {
            const auto g = i * f.phaseStep;

            // Interpolation reads the value after p, so p must stay below n - 1. Phases that the
            // envelope does not reach keep 0.
            if (g >= n - 1.0)
                continue;

            double sum = 0.0;
            int count = 0;

            for (auto p = g; p < n - 1.0; p += period)
            {
                const auto base = (size_t) std::floor (p);
                const auto frac = p - std::floor (p);
                sum += x[base] * (1.0 - frac) + x[base + 1] * frac;
                ++count;
            }

            f.values[(size_t) i] = count > 0 ? sum / count : 0.0;
        }

        return f;
    }

    double maxAround (const FoldedProfile& f, double centre, double below, double above)
    {
        const auto m = (std::int64_t) f.values.size();
        const auto from = (std::int64_t) std::floor ((centre - below) / f.phaseStep);
        const auto to = (std::int64_t) std::ceil ((centre + above) / f.phaseStep);
        double best = 0.0;

        // The profile is a cycle, so the search wraps at both ends; the double modulo also handles
        // negative indices.
        for (auto i = from; i <= to; ++i)
            best = std::max (best, f.values[(size_t) (((i % m) + m) % m)]);

        return best;
    }

    // Compares the peaks at the quarter points of a period with those on the beat and halfway
    // between beats. A high ratio means that the beat is subdivided further.
    double offbeatRatio (const std::vector<double>& x, double p)
    {
        const auto f = foldEnvelope (x, p);
        const auto tol = 0.04 * p, wide = 0.09 * p;
        double best = -1.0, d = 0.0, e = 0.0;

        for (size_t i = 0; i < f.values.size(); ++i)
        {
            const auto g = (double) i * f.phaseStep;

            // The score adds the peaks at g and g + p / 2, so the second half of the period would
            // repeat the first.
            if (g >= p / 2.0)
                break;

            if (const auto m = maxAround (f, g, tol, tol) + maxAround (f, g + p / 2.0, tol, tol); m > best)
            {
                best = m;
                d = g;
                e = maxAround (f, g + p / 4.0, tol, wide) + maxAround (f, g + 3.0 * p / 4.0, tol, wide);
            }
        }

        // Takes the stronger of the two positions as the beat. `e` stays valid, since moving by
        // half a period just swaps the two quarter points.
        if (maxAround (f, d + p / 2.0, tol, tol) > maxAround (f, d, tol, tol))
            d += p / 2.0;

        const auto m = maxAround (f, d, tol, tol);
        const auto o = maxAround (f, d + p / 2.0, tol, 0.17 * p);
        return o + m > 0.0 ? e / (o + m) : 0.0;
    }

    struct NormalizedFeatures
    {
        std::vector<double> total, low, lowMid, high;
    };

    NormalizedFeatures normalizedOnsetFeatures (const OnsetEnvelopes& e)
    {
        NormalizedFeatures f { normalizeEnvelope (e.total), normalizeEnvelope (e.low), {}, normalizeEnvelope (e.high) };
        const auto mid = normalizeEnvelope (e.mid);
        f.lowMid = f.low;

        // Both parts were normalised on their own first, so neither drowns the other.
        for (size_t i = 0; i < f.lowMid.size(); ++i)
            f.lowMid[i] += i < mid.size() ? mid[i] : 0.0;

        return f;
    }

    // Scores `a` frames as a beat period; above zero speaks for it. A bar of four beats is folded
    // and aligned, then accents, balance, subdivision and speed are weighed. Four equal accents at
    // 120 BPM with no subdivision give 2.76 + 3.47 - 1.34 = 4.89.
    double octaveScore (const NormalizedFeatures& features, double r, double a)
    {
        const auto bar = 4.0 * a, tol = 0.01 * bar;
        const auto t = foldEnvelope (features.total, bar);
        double bestScore = -1.0, c = 0.0;

        for (size_t i = 0; i < t.values.size(); ++i)
        {
            const auto g = (double) i * t.phaseStep;

            // Starting a whole beat later would add up the same four positions again.
            if (g >= a)
                break;

            double score = 0.0;

            for (int j = 0; j < 4; ++j)
                score += maxAround (t, j * a + g, tol, tol);

            if (score > bestScore)
            {
                bestScore = score;
                c = g;
            }
        }

        const auto accents = [&] (const std::vector<double>& x)
        {
            const auto folded = foldEnvelope (x, bar);
            std::array<double, 4> peaks {};

            for (int j = 0; j < 4; ++j)
                peaks[(size_t) j] = maxAround (folded, j * a + c, tol, tol);

            return peaks;
        };

        const auto peak = accents (features.low);
        const auto mean = (peak[0] + peak[1] + peak[2] + peak[3]) / 4.0;
        // Ranges from 1, when the four beats are equally strong in the bass, to 4, when one beat
        // holds it all.
        const auto f0 = mean > 1.0e-9 ? *std::max_element (peak.begin(), peak.end()) / mean : 0.0;

        const auto beat = accents (features.lowMid);
        const auto on = beat[0] + beat[2], off = beat[1] + beat[3];
        // Near 1 when beats one and three together match beats two and four, near 0 when one pair
        // dominates.
        const auto f1 = std::max (on, off) > 1.0e-9 ? std::min (on, off) / std::max (on, off) : 0.0;

        const auto f2 = offbeatRatio (features.high, a);
        // Octaves above 120 BPM: 240 BPM gives 1 and costs 4.7 points, while 60 BPM gives -1 and
        // gains as much.
        const auto f3 = std::log2 (r * 60.0 / a / 120.0);
        return 2.76 * f0 + 3.47 * f1 + 4.0 * f2 - 4.7 * f3 - 1.34;
    }

    bool isLocalMaximum (const std::vector<double>& r, std::int64_t i)
    {
        // Reads both neighbours, so i must be neither the first nor the last index. Equal
        // neighbours pass, so a plateau counts as a peak.
        return r[(size_t) i] >= r[(size_t) i - 1] && r[(size_t) i] >= r[(size_t) i + 1];
    }

    double parabolicOffset (const std::vector<double>& r, std::int64_t i)
    {
        // The top of the parabola through three points, as an offset from i: 1, 3, 2 gives 0.17,
        // towards the higher neighbour. A flat triple gives 0.
        const auto denominator = r[(size_t) i - 1] - 2.0 * r[(size_t) i] + r[(size_t) i + 1];
        return std::abs (denominator) > 1.0e-30 ? 0.5 * (r[(size_t) i - 1] - r[(size_t) i + 1]) / denominator : 0.0;
    }
} // namespace

TempoEstimate estimateRegionTempo (const OnsetEnvelopes& envelopes, double r)
{
    const auto e = smoothEnvelope (envelopes.total);
    const auto n = (std::int64_t) e.size();
    const auto fpm = 60.0 * r;
    // A lag is a beat period in frames, so a shorter one is a faster tempo. With 86.13 frames per
    // second the range of 200 to 60 BPM is lags 25 to 87, and at least 176 frames, about two
    // seconds, are required.
    const auto minLag = (std::int64_t) std::floor (fpm / 200.0);
    const auto maxLag = (std::int64_t) std::ceil (fpm / 60.0);

    if (minLag < 2 || n < 2 * maxLag + 2)
        return {};

    // Covers four times the longest lag and eight seconds when there is enough input. Stopping at
    // n - 2 leaves at least two products in each sum.
    const auto l = std::min (std::max ((std::int64_t) std::ceil (8.0 * r) + 3, 4 * maxLag + 2), n - 2);
    std::vector<double> acf ((size_t) l + 1, 0.0);

    for (std::int64_t k = 0; k <= l; ++k)
    {
        double sum = 0.0;

        for (std::int64_t i = 0; i < n - k; ++i)
            sum += e[(size_t) (k + i)] * e[(size_t) i];

        // Long lags have fewer products, and the mean keeps them comparable with short ones.
        acf[(size_t) k] = sum / (double) (n - k);
    }

    if (acf[0] <= 1.0e-12)
        return {};

    const auto at = [&] (std::int64_t lag) { return lag <= l ? acf[(size_t) lag] : 0.0; };
    std::int64_t best = -1;
    double bestScore = 0.0;

    for (auto i = minLag; i <= maxLag; ++i)
    {
        if (! (i > 0 && i < l) || ! isLocalMaximum (acf, i))
            continue;

        // Prefers tempos near 120 BPM by a bell curve over octaves: 60 or 240 BPM is one octave
        // away and weighs 0.80.
        const auto u = std::log2 (fpm / (double) i / 120.0);
        const auto weight = std::exp (-0.5 * (u / 1.5) * (u / 1.5));

        // A true beat also repeats at two, three and four times its lag, which an accidental peak
        // seldom does. Multiples beyond the computed lags add 0.
        if (const auto score = weight * (acf[(size_t) i] + at (2 * i) + at (3 * i) + at (4 * i)) * 0.25; score > bestScore)
        {
            bestScore = score;
            best = i;
        }
    }

    // The peak must reach 15% of the zero-lag energy and also an absolute level. That level is in
    // envelope units, so the envelopes must arrive without normalisation.
    if (best < 0 || acf[(size_t) best] < 0.15 * acf[0] || std::sqrt (std::max (acf[(size_t) best], 0.0)) < 2.0)
        return {};

    // The period that fits the multiples best, by least squares.
    double sumV = (double) best + parabolicOffset (acf, best), sumW = 1.0;

    // The fitted period is the sum of j * position over the sum of j * j. Peaks at 43.2 and 86.0
    // give (43.2 + 172) / 5 = 43.04, so far multiples, which fix the period more finely, count
    // more.
    for (int j = 2; j <= 8; ++j)
    {
        // Uses the fit so far, so the narrow search stays centred on the multiple as j grows.
        const auto expected = sumV / sumW * j;

        if ((double) l < expected + 3.0 || expected > 8.0 * r)
            break;

        const auto from = std::max ((std::int64_t) std::floor (expected - 2.0), (std::int64_t) 1);
        const auto to = std::min ((std::int64_t) std::ceil (expected + 2.0), l - 1);
        std::int64_t found = -1;

        for (auto g = from; g <= to; ++g)
            if (g > 0 && g < l && isLocalMaximum (acf, g) && (found < 0 || acf[(size_t) g] > acf[(size_t) found]))
                found = g;

        // A multiple without a peak nearby is skipped and leaves the fit unchanged.
        if (found >= 0)
        {
            sumV += ((double) found + parabolicOffset (acf, found)) * j;
            sumW += (double) j * j;
        }
    }

    auto lag = sumV / sumW;

    if (lag <= 0.0)
        return {};

    const auto features = normalizedOnsetFeatures (envelopes);

    // Moves by octaves while the evidence asks for it: 80 BPM may become 160, and 130 may become
    // 65, but 110 may not drop to 55. The pass limit ends the loop even if the scores point back
    // and forth.
    for (int pass = 0; pass < 3; ++pass)
    {
        const auto bpm = fpm / lag;

        if (2.0 * bpm <= 206.0 && octaveScore (features, r, lag / 2.0) > 0.0)
        {
            lag /= 2.0;
            continue;
        }

        if (bpm / 2.0 < 58.2 || octaveScore (features, r, lag) >= 0.0)
            break;

        lag *= 2.0;
    }

    return { fpm / lag, true };
}

//==============================================================================
RegionTempoEstimator::RegionTempoEstimator (double inputRate)
    : inRate (inputRate), passthrough (inputRate == outRate), resampler (inputRate)
{
}

void RegionTempoEstimator::feed (const float* samples, int count)
{
    block.clear();

    if (passthrough)
    {
        block.assign (samples, samples + count);
    }
    else
    {
        resampler.add (samples, count);
        // With no limit on the output, the resampler runs until it lacks input; the rest waits for
        // the next call or for finish.
        resampler.process (block, std::numeric_limits<std::int64_t>::max(), false);
    }

    analyzer.push (block.data(), block.size());
}

void RegionTempoEstimator::finish()
{
    block.clear();

    // The output length follows from the total input, so the tail is completed without running on
    // into padding.
    if (! passthrough)
        resampler.process (block, std::llround ((double) resampler.getInputCount() * outRate / inRate), true);

    analyzer.push (block.data(), block.size());
}

TempoEstimate RegionTempoEstimator::estimate()
{
    auto& e = analyzer.getEnvelopes();
    // Works on copies, so the analyzer's envelopes stay as they were. Removing the local mean
    // leaves onsets that stand out from their surroundings.
    OnsetEnvelopes local { subtractLocalMean (e.total, frameRate), subtractLocalMean (e.low, frameRate),
                           subtractLocalMean (e.mid, frameRate), subtractLocalMean (e.high, frameRate) };
    return estimateRegionTempo (local, frameRate);
}

} // namespace ostrevane::analysis
