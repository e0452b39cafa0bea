#include "analysis/melvara/MelvaraFft.h"

#include <juce_core/juce_core.h>

#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

namespace melvara
{

namespace
{
    constexpr double twoPi = 6.283185307179586476925286766559;

    /** Radix 4 first, then 2, 3, 5 and any other prime: the plan of a mixed-radix FFT. */
    std::vector<int> factorise (int n)
    {
        std::vector<int> f;
        int p = 4;

        while (n > 1)
        {
            while (n % p != 0)
            {
                p = p == 4 ? 2 : p == 2 ? 3 : p + 2;

                if (p * p > n)
                    p = n;
            }

            f.push_back (p);
            n /= p;
        }

        return f;
    }
} // namespace

bool processorHasAvx2()
{
    // Asked when first needed rather than by an ifunc resolver: a resolver runs while the
    // program is still being relocated, before instrumented builds can run any code.
    static const bool has = []
    {
        __builtin_cpu_init();
        return __builtin_cpu_supports ("avx2") != 0;
    }();

    return has;
}

/** The tables of a complex transform of m = 2^k points: the bit reversal that orders
    its input and the twiddle factors of every radix-2 stage, plus the factors that
    untangle a real transform of 2m points packed into it. They depend on m alone, so
    one copy serves every transform of that size and outlives the calls that made it. */
struct RadixPlan
{
    explicit RadixPlan (int size) : m (size)
    {
        int bits = 0;

        while ((1 << bits) < m)
            ++bits;

        reversed.resize ((size_t) m);

        for (int i = 0; i < m; ++i)
        {
            std::uint32_t r = 0;

            for (int b = 0; b < bits; ++b)
                r |= (std::uint32_t) ((i >> b) & 1) << (bits - 1 - b);

            reversed[(size_t) i] = r;
        }

        // Stage of length L (2, 4, ..., m): w^k = exp (-2 pi j k / L) for k < L / 2 at
        // L / 2 - 1 + k.
        cosines.resize ((size_t) std::max (1, m - 1));
        sines.resize (cosines.size());

        for (int length = 2; length <= m; length *= 2)
        {
            for (int k = 0; k < length / 2; ++k)
            {
                const auto angle = twoPi * k / length;
                cosines[(size_t) (length / 2 - 1 + k)] = (float) std::cos (angle);
                sines[(size_t) (length / 2 - 1 + k)] = (float) -std::sin (angle);
            }
        }

        packing.resize ((size_t) m);

        for (int k = 0; k < m; ++k)
            packing[(size_t) k] = Complex ((float) std::cos (twoPi * k / (2 * m)), (float) -std::sin (twoPi * k / (2 * m)));
    }

    int m;
    std::vector<std::uint32_t> reversed;
    std::vector<float> cosines, sines;
    std::vector<Complex> packing;
};

namespace
{
    /** Plans up to this size are kept for the life of the process (at most 1.3 MB each);
        larger ones, which no analysis of this program makes, are made per transform. */
    constexpr int largestKeptPlan = 1 << 16;

    std::shared_ptr<const RadixPlan> radixPlan (int m)
    {
        if (m > largestKeptPlan)
            return std::make_shared<const RadixPlan> (m);

        static std::mutex lock;
        static std::map<int, std::shared_ptr<const RadixPlan>> plans;
        const std::lock_guard<std::mutex> held (lock);
        auto& plan = plans[m];

        if (plan == nullptr)
            plan = std::make_shared<const RadixPlan> (m);

        return plan;
    }

    // Unaligned lanes; nothing of this type crosses a call, so the clones share one ABI.
    using Lanes = float __attribute__ ((vector_size (8 * sizeof (float)), aligned (alignof (float))));
    constexpr int laneCount = 8;

    /** Two radix-2 stages at once, of lengths 2q and 4q, over split real and imaginary
        parts: four points of each block read and written once for both stages. */
    template <typename V>
    __attribute__ ((always_inline)) inline void fusedButterflies (float* re, float* im, std::size_t i, std::size_t q,
                                                                  const float* w1r, const float* w1i, const float* w2r, const float* w2i)
    {
        using Ptr = V*;
        using ConstPtr = const V*;
        const V c1 = *ConstPtr (w1r), s1 = *ConstPtr (w1i), c2 = *ConstPtr (w2r), s2 = *ConstPtr (w2i);
        const V a0r = *Ptr (re + i), a0i = *Ptr (im + i);
        const V a1r = *Ptr (re + i + q), a1i = *Ptr (im + i + q);
        const V a2r = *Ptr (re + i + 2 * q), a2i = *Ptr (im + i + 2 * q);
        const V a3r = *Ptr (re + i + 3 * q), a3i = *Ptr (im + i + 3 * q);

        // Length 2q: w1 = exp (-2 pi j k / 2q) on the odd halves.
        const V t1r = c1 * a1r - s1 * a1i, t1i = c1 * a1i + s1 * a1r;
        const V t3r = c1 * a3r - s1 * a3i, t3i = c1 * a3i + s1 * a3r;
        const V b0r = a0r + t1r, b0i = a0i + t1i, b1r = a0r - t1r, b1i = a0i - t1i;
        const V b2r = a2r + t3r, b2i = a2i + t3i, b3r = a2r - t3r, b3i = a2i - t3i;

        // Length 4q: w2 = exp (-2 pi j k / 4q), and -j w2 for the second quarter.
        const V u2r = c2 * b2r - s2 * b2i, u2i = c2 * b2i + s2 * b2r;
        const V u3r = c2 * b3i + s2 * b3r, u3i = -(c2 * b3r - s2 * b3i);
        *Ptr (re + i) = b0r + u2r;              *Ptr (im + i) = b0i + u2i;
        *Ptr (re + i + 2 * q) = b0r - u2r;      *Ptr (im + i + 2 * q) = b0i - u2i;
        *Ptr (re + i + q) = b1r + u3r;          *Ptr (im + i + q) = b1i + u3i;
        *Ptr (re + i + 3 * q) = b1r - u3r;      *Ptr (im + i + 3 * q) = b1i - u3i;
    }

    /** The forward transform in place of m points whose input already sits in bit-reversed
        order: radix-2 stages fused in pairs, eight lanes at a time once a quarter block is
        that wide. No fused multiply-adds, so every build and processor gives the same
        figures. Inlined into one copy per instruction set, chosen at the first call. */
    __attribute__ ((always_inline)) inline void radixBody (const RadixPlan& plan, float* re, float* im)
    {
        const auto m = (std::size_t) plan.m;
        std::size_t q = 1;
        int stages = 0;

        while (((std::size_t) 1 << stages) < m)
            ++stages;

        if (stages % 2 == 1)
        {
            for (std::size_t i = 0; i < m; i += 2)
            {
                const auto ar = re[i], ai = im[i], br = re[i + 1], bi = im[i + 1];
                re[i] = ar + br;  im[i] = ai + bi;
                re[i + 1] = ar - br;  im[i + 1] = ai - bi;
            }

            q = 2;
        }
        else if (m >= 4)
        {
            // Lengths 2 and 4 at once: their twiddles are 1 and -j, so no products.
            for (std::size_t i = 0; i < m; i += 4)
            {
                const auto b0r = re[i] + re[i + 1], b0i = im[i] + im[i + 1], b1r = re[i] - re[i + 1], b1i = im[i] - im[i + 1];
                const auto b2r = re[i + 2] + re[i + 3], b2i = im[i + 2] + im[i + 3], b3r = re[i + 2] - re[i + 3], b3i = im[i + 2] - im[i + 3];
                re[i] = b0r + b2r;      im[i] = b0i + b2i;
                re[i + 2] = b0r - b2r;  im[i + 2] = b0i - b2i;
                re[i + 1] = b1r + b3i;  im[i + 1] = b1i - b3r;
                re[i + 3] = b1r - b3i;  im[i + 3] = b1i + b3r;
            }

            q = 4;
        }

        // Four lanes where a quarter block is four wide.
        using Quad = float __attribute__ ((vector_size (4 * sizeof (float)), aligned (alignof (float))));

        for (; q < m; q *= 4)
        {
            const auto* c1 = plan.cosines.data() + (q - 1);
            const auto* s1 = plan.sines.data() + (q - 1);
            const auto* c2 = plan.cosines.data() + (2 * q - 1);
            const auto* s2 = plan.sines.data() + (2 * q - 1);

            for (std::size_t block = 0; block < m; block += 4 * q)
            {
                if (q >= (std::size_t) laneCount)
                {
                    for (std::size_t k = 0; k < q; k += laneCount)
                        fusedButterflies<Lanes> (re, im, block + k, q, c1 + k, s1 + k, c2 + k, s2 + k);
                }
                else if (q == 4)
                {
                    fusedButterflies<Quad> (re, im, block, q, c1, s1, c2, s2);
                }
                else
                {
                    for (std::size_t k = 0; k < q; ++k)
                        fusedButterflies<float> (re, im, block + k, q, c1 + k, s1 + k, c2 + k, s2 + k);
                }
            }
        }
    }

    void radixForward (const RadixPlan& plan, float* re, float* im)
    {
        OnLanes<radixBody>::run<const RadixPlan&, float*, float*> (plan, re, im);
    }
} // namespace

void magnitudes (const Complex* values, std::size_t count, float* out)
{
    for (std::size_t i = 0; i < count; ++i)
    {
        const auto re = values[i].real(), im = values[i].imag();

        // Infinities and NaNs keep std::hypot's own rules.
        out[i] = std::isfinite (re) && std::isfinite (im) ? (float) std::sqrt ((double) re * re + (double) im * im)
                                                          : std::hypot (re, im);
    }
}

namespace
{
    __attribute__ ((always_inline)) inline void multiplyAddBody (float* out, const float* a, const float* b, std::size_t count)
    {
        using Ptr = Lanes*;
        using ConstPtr = const Lanes*;
        std::size_t i = 0;

        for (; i + laneCount <= count; i += laneCount)
            *Ptr (out + i) += *ConstPtr (a + i) * *ConstPtr (b + i);

        for (; i < count; ++i)
            out[i] += a[i] * b[i];
    }
} // namespace

void multiplyAdd (float* out, const float* a, const float* b, std::size_t count)
{
    OnLanes<multiplyAddBody>::run (out, a, b, count);
}

FFT::FFT (int size) : n (size)
{
    if (n <= 0)
        throw MelvaraException (ErrorCode::InvalidParameter, "FFT size must be positive");

    // The real transforms are made of half-spectra: an odd size has none.
    if (n % 2 != 0)
        throw MelvaraException (ErrorCode::OutOfMemory, "Failed to allocate KissFFT config");

    if (juce::isPowerOfTwo (n))
    {
        // Real transforms run as complex ones of half the size; the tables are shared.
        if (n >= 4)
            half = radixPlan (n / 2);

        splitRe.resize ((size_t) n / 2);
        splitIm.resize ((size_t) n / 2);
    }
    else
    {
        factors = factorise (n);
        twiddles.resize ((size_t) n);

        for (int i = 0; i < n; ++i)
            twiddles[(size_t) i] = Complex ((float) std::cos (twoPi * i / n), (float) -std::sin (twoPi * i / n));
    }

    if (half == nullptr)
    {
        scratchIn.resize ((size_t) n);
        scratchOut.resize ((size_t) n);
    }
}

FFT::~FFT() = default;

void FFT::recurse (Complex* out, const Complex* in, int length, int stride, std::size_t factorIndex, bool inv)
{
    const auto p = factors[factorIndex];
    const auto m = length / p;

    if (m == 1)
    {
        for (int k = 0; k < p; ++k)
            out[k] = in[(std::size_t) (k * stride)];
    }
    else
    {
        for (int k = 0; k < p; ++k)
            recurse (out + k * m, in + k * stride, m, stride * p, factorIndex + 1, inv);
    }

    // Butterflies of radix p over the p sub-transforms of length m.
    std::vector<Complex> t ((std::size_t) p);
    const auto twiddleStep = n / length;

    for (int u = 0; u < m; ++u)
    {
        for (int k = 0; k < p; ++k)
        {
            auto w = twiddles[(std::size_t) ((k * u * twiddleStep) % n)];
            t[(std::size_t) k] = out[k * m + u] * (inv ? std::conj (w) : w);
        }

        for (int q = 0; q < p; ++q)
        {
            Complex sum (0.0f, 0.0f);

            for (int k = 0; k < p; ++k)
            {
                const auto w = twiddles[(std::size_t) (((std::int64_t) k * q * m * twiddleStep) % n)];
                sum += t[(std::size_t) k] * (inv ? std::conj (w) : w);
            }

            out[q * m + u] = sum;
        }
    }
}

void FFT::transform (const Complex* input, Complex* output, bool inv)
{
    if (juce::isPowerOfTwo (n))
    {
        // The whole size as one complex transform; the inverse as conj (fft (conj (x))).
        if (full == nullptr)
        {
            full = radixPlan (n);
            splitRe.resize ((size_t) n);
            splitIm.resize ((size_t) n);
        }

        const auto& reversed = full->reversed;
        const auto sign = inv ? -1.0f : 1.0f;

        for (int i = 0; i < n; ++i)
        {
            splitRe[reversed[(size_t) i]] = input[i].real();
            splitIm[reversed[(size_t) i]] = sign * input[i].imag();
        }

        radixForward (*full, splitRe.data(), splitIm.data());

        for (int i = 0; i < n; ++i)
            output[i] = Complex (splitRe[(size_t) i], sign * splitIm[(size_t) i]);

        return;
    }

    if (input == output)
    {
        std::copy (input, input + n, scratchIn.begin());
        input = scratchIn.data();
    }

    recurse (output, input, n, 1, 0, inv);
}

// A real signal of n samples packed as n / 2 complex ones (even samples real, odd ones
// imaginary): one transform of half the size, then each bin pair untangled.
void FFT::forwardPacked (const float* input, Complex* output)
{
    const auto m = n / 2;
    const auto& reversed = half->reversed;
    auto* zr = splitRe.data();
    auto* zi = splitIm.data();

    for (int i = 0; i < m; ++i)
    {
        zr[reversed[(std::size_t) i]] = input[2 * i];
        zi[reversed[(std::size_t) i]] = input[2 * i + 1];
    }

    radixForward (*half, zr, zi);
    output[0] = Complex (zr[0] + zi[0], 0.0f);
    output[m] = Complex (zr[0] - zi[0], 0.0f);
    const auto* w = half->packing.data();

    for (int k = 1; k < m; ++k)
    {
        // even = (Z[k] + conj Z[m - k]) / 2, odd = (Z[k] - conj Z[m - k]) / 2j, X[k] = even + w^k odd
        const auto ar = zr[k], ai = zi[k], br = zr[m - k], bi = -zi[m - k];
        const auto er = 0.5f * (ar + br), ei = 0.5f * (ai + bi);
        const auto orr = 0.5f * (ai - bi), oi = -0.5f * (ar - br);
        output[k] = Complex (er + w[k].real() * orr - w[k].imag() * oi, ei + w[k].real() * oi + w[k].imag() * orr);
    }
}

void FFT::inversePacked (const Complex* input, float* output)
{
    const auto m = n / 2;
    const auto& reversed = half->reversed;
    const auto* w = half->packing.data();
    auto* zr = splitRe.data();
    auto* zi = splitIm.data();

    // Z[k] = (X[k] + conj X[m - k]) + j conj (w^k) (X[k] - conj X[m - k]); its inverse
    // transform holds the even samples in its real parts and the odd ones in its imaginary
    // parts, both n times too large. The inverse runs as conj (fft (conj Z)).
    for (int k = 0; k < m; ++k)
    {
        const auto a = input[k], b = std::conj (input[m - k]);
        const auto sr = a.real() + b.real(), si = a.imag() + b.imag();
        const auto dr = a.real() - b.real(), di = a.imag() - b.imag();
        const auto wr = w[k].real(), wi = -w[k].imag();
        const auto pr = wr * dr - wi * di, pi = wr * di + wi * dr;
        zr[reversed[(std::size_t) k]] = sr - pi;
        zi[reversed[(std::size_t) k]] = -(si + pr);
    }

    radixForward (*half, zr, zi);
    const auto scale = 1.0f / (float) n;

    for (int i = 0; i < m; ++i)
    {
        output[2 * i] = zr[i] * scale;
        output[2 * i + 1] = -zi[i] * scale;
    }
}

void FFT::forward (const float* input, Complex* output)
{
    if (input == nullptr || output == nullptr)
        throw MelvaraException (ErrorCode::InvalidParameter, "Null pointer passed to FFT::forward");

    if (half != nullptr)
        return forwardPacked (input, output);

    for (int i = 0; i < n; ++i)
        scratchIn[(std::size_t) i] = Complex (input[i], 0.0f);

    transform (scratchIn.data(), scratchOut.data(), false);
    std::copy (scratchOut.begin(), scratchOut.begin() + n / 2 + 1, output);
}

void FFT::inverse (const Complex* input, float* output)
{
    if (input == nullptr || output == nullptr)
        throw MelvaraException (ErrorCode::InvalidParameter, "Null pointer passed to FFT::inverse");

    if (half != nullptr)
        return inversePacked (input, output);

    // The full spectrum of a real signal from its half.
    for (int k = 0; k <= n / 2; ++k)
        scratchIn[(std::size_t) k] = input[k];

    for (int k = n / 2 + 1; k < n; ++k)
        scratchIn[(std::size_t) k] = std::conj (input[n - k]);

    transform (scratchIn.data(), scratchOut.data(), true);
    const auto scale = 1.0f / (float) n;

    for (int i = 0; i < n; ++i)
        output[i] = scratchOut[(std::size_t) i].real() * scale;
}

void FFT::forwardComplex (const Complex* input, Complex* output)
{
    transform (input, output, false);
}

//==============================================================================
std::vector<float> makeWindow (WindowType type, int length)
{
    if (length <= 0)
        return {};

    if (length == 1)
        return { 1.0f };

    constexpr float twoPiF = 6.2831855f, fourPiF = 12.566371f;
    std::vector<float> w ((std::size_t) length);
    const auto last = (float) (length - 1);

    for (int i = 0; i < length; ++i)
    {
        const auto x = (float) i / last;

        switch (type)
        {
            case WindowType::Hamming:      w[(std::size_t) i] = 0.54f - 0.46f * std::cos (twoPiF * x); break;
            case WindowType::Blackman:     w[(std::size_t) i] = 0.42f - 0.5f * std::cos (twoPiF * x) + 0.08f * std::cos (fourPiF * x); break;
            case WindowType::Rectangular:  w[(std::size_t) i] = 1.0f; break;
            case WindowType::Hann:
            default:                       w[(std::size_t) i] = 0.5f * (1.0f - std::cos (twoPiF * x)); break;
        }
    }

    return w;
}

std::vector<float> hannWindow (int length)
{
    return makeWindow (WindowType::Hann, length);
}

const std::vector<float>& cachedWindow (WindowType type, int length)
{
    thread_local std::map<std::pair<int, int>, std::vector<float>> cache;
    const std::pair<int, int> key ((int) type, length);

    if (const auto found = cache.find (key); found != cache.end())
        return found->second;

    if (cache.size() > 15)
        cache.clear();

    return cache.emplace (key, makeWindow (type, length)).first->second;
}

void autocorrelate (const float* x, std::size_t count, float* out, int m)
{
    if (m <= 0)
        return;

    std::fill (out, out + m, 0.0f);

    if (count == 0)
        return;

    double mean = 0.0;

    for (std::size_t i = 0; i < count; ++i)
        mean += x[i];

    mean /= (double) count;
    double s = 0.0;

    for (std::size_t i = 0; i < count; ++i)
        s += (x[i] - mean) * (x[i] - mean);

    if (s < 1.0e-10)
        return;

    int l = 1;

    while ((std::size_t) l < 2 * count)
        l *= 2;

    std::vector<float> buffer ((std::size_t) l, 0.0f);

    for (std::size_t i = 0; i < count; ++i)
        buffer[i] = (float) (x[i] - mean);

    FFT fft (l);
    std::vector<Complex> spectrum ((std::size_t) l / 2 + 1);
    fft.forward (buffer.data(), spectrum.data());

    for (auto& bin : spectrum)
        bin = Complex (std::norm (bin), 0.0f);

    fft.inverse (spectrum.data(), buffer.data());

    for (std::size_t k = 0; k < std::min (count, (std::size_t) m); ++k)
        out[k] = (float) (buffer[k] / s);
}

namespace
{
    float melStep()
    {
        static const float step = std::log (6.4f) / 27.0f;
        return step;
    }

    constexpr float linearMelWidth = 200.0f / 3.0f;
    const float breakMel = 1000.0f / linearMelWidth;
} // namespace

float hzToMel (float hz)
{
    return hz < 1000.0f ? hz / linearMelWidth : breakMel + std::log (hz / 1000.0f) / melStep();
}

float melToHz (float mel)
{
    return mel < breakMel ? mel * linearMelWidth : 1000.0f * std::exp (melStep() * (mel - breakMel));
}

float hzToMelHtk (float hz)     { return 2595.0f * std::log10 (1.0f + hz / 700.0f); }
float melToHzHtk (float mel)    { return 700.0f * (std::pow (10.0f, mel / 2595.0f) - 1.0f); }

float framesToTime (float frame, int sampleRate, std::int32_t hopLength)
{
    return frame * (float) hopLength / (float) sampleRate;
}

} // namespace melvara
