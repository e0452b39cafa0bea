#include "te/graph/ClipResampler.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#if defined (__SSE2__)
 #include <immintrin.h>
#endif

namespace te
{

namespace
{
    // The design, in units of the lower rate's sample period. The Kaiser window of
    // `attenuationDb` gives that stopband attenuation and passband ripple; over
    // `halfWidth` periods either side it leaves a transition band of `transition`, which
    // ends at the lower Nyquist frequency (0.5).
    constexpr double attenuationDb = 116.0;
    constexpr double halfWidth = 80.0;
    constexpr double transition = (attenuationDb - 7.95) / (2.285 * 2.0 * juce::MathConstants<double>::pi * 2.0 * halfWidth);
    constexpr double cutoff = 0.5 - transition / 2.0;
    constexpr double beta = 0.1102 * (attenuationDb - 8.7);

    // Table rows per period of the lower rate: linear interpolation between them stays
    // below the kernel's own error.
    constexpr int phasesPerPeriod = 512;

    // Taps are taken in groups of this many, as two vectors of four running sums.
    constexpr int lanes = 8;

    /** The dot products of the kernel between rows `a` and `b` (at `mu` from a to b) with
        `x` and, for two channels, `y`. The sums run in one fixed order, vectorised or not,
        so a build gives the same result for the same input wherever it runs. */
    template <bool twoChannels>
    void dotProducts (const float* a, const float* b, float mu, const float* x, const float* y, int taps,
                      float& outX, float& outY) noexcept
    {
       #if defined (__SSE2__)
        const auto m = _mm_set1_ps (mu);
        auto x0 = _mm_setzero_ps(), x1 = _mm_setzero_ps(), y0 = _mm_setzero_ps(), y1 = _mm_setzero_ps();

        for (int t = 0; t < taps; t += lanes)
        {
            const auto a0 = _mm_loadu_ps (a + t), a1 = _mm_loadu_ps (a + t + 4);
            const auto c0 = _mm_add_ps (a0, _mm_mul_ps (m, _mm_sub_ps (_mm_loadu_ps (b + t), a0)));
            const auto c1 = _mm_add_ps (a1, _mm_mul_ps (m, _mm_sub_ps (_mm_loadu_ps (b + t + 4), a1)));
            x0 = _mm_add_ps (x0, _mm_mul_ps (c0, _mm_loadu_ps (x + t)));
            x1 = _mm_add_ps (x1, _mm_mul_ps (c1, _mm_loadu_ps (x + t + 4)));

            if constexpr (twoChannels)
            {
                y0 = _mm_add_ps (y0, _mm_mul_ps (c0, _mm_loadu_ps (y + t)));
                y1 = _mm_add_ps (y1, _mm_mul_ps (c1, _mm_loadu_ps (y + t + 4)));
            }
        }

        auto total = [] (__m128 lo, __m128 hi) noexcept
        {
            const auto s = _mm_add_ps (lo, hi);                     // s0+s4, s1+s5, s2+s6, s3+s7
            const auto p = _mm_add_ps (s, _mm_movehl_ps (s, s));    // (s0+s4)+(s2+s6), (s1+s5)+(s3+s7)
            return _mm_cvtss_f32 (_mm_add_ss (p, _mm_shuffle_ps (p, p, 1)));
        };

        outX = total (x0, x1);

        if constexpr (twoChannels)
            outY = total (y0, y1);
       #else
        float sx[lanes] {}, sy[lanes] {};

        for (int t = 0; t < taps; t += lanes)
            for (int j = 0; j < lanes; ++j)
            {
                const auto c = a[t + j] + mu * (b[t + j] - a[t + j]);
                sx[j] += c * x[t + j];

                if constexpr (twoChannels)
                    sy[j] += c * y[t + j];
            }

        auto total = [] (const float (&s)[lanes]) noexcept
        {
            return ((s[0] + s[4]) + (s[2] + s[6])) + ((s[1] + s[5]) + (s[3] + s[7]));
        };

        outX = total (sx);

        if constexpr (twoChannels)
            outY = total (sy);
       #endif
    }

    double besselI0 (double x) noexcept
    {
        double sum = 1.0, term = 1.0;

        for (int k = 1; k < 200 && term > sum * 1.0e-17; ++k)
        {
            const auto h = x / (2.0 * k);
            term *= h * h;
            sum += term;
        }

        return sum;
    }

    /** The prototype: the windowed sinc at `u` periods of the lower rate. */
    double prototype (double u) noexcept
    {
        const auto x = u / halfWidth;

        if (std::abs (x) >= 1.0)
            return 0.0;

        // The window's denominator is the same for every tap: worked out once, it halves
        // the cost of building a table (the same value, so the same table).
        static const double windowScale = besselI0 (beta);

        const auto arg = 2.0 * cutoff * u;
        const auto sinc = std::abs (arg) < 1.0e-12 ? 1.0 : std::sin (juce::MathConstants<double>::pi * arg) / (juce::MathConstants<double>::pi * arg);
        return 2.0 * cutoff * sinc * besselI0 (beta * std::sqrt (1.0 - x * x)) / windowScale;
    }
} // namespace

//==============================================================================
ClipResampler::ClipResampler (double s)
    : stretch (std::max (1.0, s))
{
    // Whole groups of taps.
    half = (lanes / 2) * (int) std::ceil (halfWidth * stretch / (lanes / 2));
    phases = std::max (32, (int) std::ceil (phasesPerPeriod / stretch));

    const auto taps = getNumTaps();
    table.resize ((size_t) (phases + 1) * (size_t) taps);

    for (int p = 0; p <= phases; ++p)
    {
        const auto frac = (double) p / phases;

        for (int t = 0; t < taps; ++t)
            table[(size_t) p * (size_t) taps + (size_t) t] = (float) (prototype ((t - (half - 1) - frac) / stretch) / stretch);
    }
}

std::shared_ptr<const ClipResampler> ClipResampler::forRates (double sourceRate, double outputRate)
{
    const auto s = std::max (1.0, sourceRate / outputRate);

    static std::mutex lock;
    static std::vector<std::weak_ptr<const ClipResampler>> made;
    const std::lock_guard<std::mutex> sl (lock);

    made.erase (std::remove_if (made.begin(), made.end(), [] (auto& w) { return w.expired(); }), made.end());

    for (auto& w : made)
        if (auto r = w.lock(); r != nullptr && r->stretch == s)
            return r;

    auto r = std::make_shared<const ClipResampler> (s);
    made.push_back (r);

    // The upsampling table serves every rate above the source's (clips, the click) and
    // would otherwise be rebuilt each time the last user lets go of it. The last few
    // downsampling tables are kept too: a playback context that is freed and made again
    // (around every bounce) would otherwise rebuild its table on the message thread.
    static std::shared_ptr<const ClipResampler> keptUpsampling;
    static std::vector<std::shared_ptr<const ClipResampler>> keptDownsampling;
    constexpr size_t downsamplingTablesKept = 4;

    if (s == 1.0)
    {
        keptUpsampling = r;
    }
    else
    {
        if (keptDownsampling.size() >= downsamplingTablesKept)
            keptDownsampling.erase (keptDownsampling.begin());

        keptDownsampling.push_back (r);
    }

    return r;
}

void ClipResampler::prepareUpsampling()
{
    forRates (1.0, 1.0);
}

double ClipResampler::kernelAt (double t) const noexcept
{
    return prototype (t / stretch) / stretch;
}

int ClipResampler::getFramesNeeded (int numOutputs, double sourceFramesPerOutput) const noexcept
{
    return (int) std::ceil (std::max (0, numOutputs - 1) * std::max (0.0, sourceFramesPerOutput)) + getNumTaps() + 2;
}

ClipResampler::Run ClipResampler::planRun (const double* positions, int num, int capacity) const noexcept
{
    Run run;
    const auto taps = getNumTaps();

    if (num <= 0 || capacity < taps)
        return run;

    run.firstFrame = (juce::int64) std::floor (positions[0]) - (half - 1);
    auto lastBase = (juce::int64) std::floor (positions[0]);
    int end = 1;

    while (end < num && positions[end] >= positions[end - 1])
    {
        const auto base = (juce::int64) std::floor (positions[end]);

        if (base - (half - 1) + taps - run.firstFrame > capacity)
            break;

        lastBase = base;
        ++end;
    }

    run.numFrames = (int) (lastBase - (half - 1) + taps - run.firstFrame);
    run.numOutputs = end;
    return run;
}

void ClipResampler::process (const float* const* frames, int numChannels, juce::int64 firstFrame,
                             const double* positions, int num, float* const* dest) const noexcept
{
    const auto taps = getNumTaps();
    const auto* rows = table.data();

    for (int k = 0; k < num; ++k)
    {
        const auto base = std::floor (positions[k]);
        const auto x = (positions[k] - base) * phases;
        const auto p = std::min (phases - 1, (int) x);
        const auto mu = (float) (x - p);
        const auto* a = rows + (size_t) p * (size_t) taps;
        const auto* b = a + taps;
        const auto offset = (size_t) ((juce::int64) base - (half - 1) - firstFrame);

        if (numChannels > 1)
        {
            dotProducts<true> (a, b, mu, frames[0] + offset, frames[1] + offset, taps, dest[0][k], dest[1][k]);
        }
        else
        {
            float unused = 0.0f;
            dotProducts<false> (a, b, mu, frames[0] + offset, nullptr, taps, dest[0][k], unused);
        }
    }
}

void ClipResampler::convert (const float* source, int sourceLength, double sourceRate,
                             float* dest, int destLength, double outputRate)
{
    if (destLength <= 0)
        return;

    const auto resampler = forRates (sourceRate, outputRate);
    const auto ratio = sourceRate / outputRate;
    std::vector<double> positions ((size_t) destLength);

    for (int i = 0; i < destLength; ++i)
        positions[(size_t) i] = (double) i * sourceRate / outputRate;

    // The source with silence around it, as far as the last position reads.
    const auto before = resampler->getFramesBefore() + 1;
    const auto needed = resampler->getFramesNeeded (destLength, ratio);
    std::vector<float> padded ((size_t) (needed + before), 0.0f);
    std::copy (source, source + std::max (0, std::min (sourceLength, needed)), padded.begin() + before);

    const float* frames[1] { padded.data() };
    float* out[1] { dest };
    resampler->process (frames, 1, -before, positions.data(), destLength, out);
}

} // namespace te
