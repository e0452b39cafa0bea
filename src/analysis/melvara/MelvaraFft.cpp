#include "analysis/melvara/MelvaraFft.h"

#include <juce_dsp/juce_dsp.h>

#include <cmath>
#include <map>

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

FFT::FFT (int size) : n (size)
{
    if (n <= 0)
        throw MelvaraException (ErrorCode::InvalidParameter, "FFT size must be positive");

    // The real transforms are made of half-spectra: an odd size has none.
    if (n % 2 != 0)
        throw MelvaraException (ErrorCode::OutOfMemory, "Failed to allocate KissFFT config");

    if (juce::isPowerOfTwo (n))
        powerOfTwo = std::make_unique<juce::dsp::FFT> (juce::roundToInt (std::log2 (n)));

    if (powerOfTwo != nullptr && n >= 4)
        halfSize = std::make_unique<juce::dsp::FFT> (juce::roundToInt (std::log2 (n)) - 1);

    factors = factorise (n);
    twiddles.resize ((std::size_t) n);

    for (int i = 0; i < n; ++i)
        twiddles[(std::size_t) i] = Complex ((float) std::cos (twoPi * i / n), (float) -std::sin (twoPi * i / n));

    scratchIn.resize ((std::size_t) n);
    scratchOut.resize ((std::size_t) n);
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
    if (input == output || (inv && powerOfTwo != nullptr))
    {
        if (input != scratchIn.data())
            std::copy (input, input + n, scratchIn.begin());

        input = scratchIn.data();
    }

    if (powerOfTwo == nullptr)
    {
        recurse (output, input, n, 1, 0, inv);
        return;
    }

    // The inverse through the forward transform: conj (fft (conj (x))).
    if (inv)
        for (auto& v : scratchIn)
            v = std::conj (v);

    powerOfTwo->perform (input, output, false);

    if (inv)
        for (int i = 0; i < n; ++i)
            output[i] = std::conj (output[i]);
}

// A real signal of n samples packed as n / 2 complex ones (even samples real, odd ones
// imaginary): one transform of half the size, then each bin pair untangled.
void FFT::forwardPacked (const float* input, Complex* output)
{
    const auto m = n / 2;

    for (int i = 0; i < m; ++i)
        scratchIn[(std::size_t) i] = Complex (input[2 * i], input[2 * i + 1]);

    halfSize->perform (scratchIn.data(), scratchOut.data(), false);
    const auto* z = scratchOut.data();
    output[0] = Complex (z[0].real() + z[0].imag(), 0.0f);
    output[m] = Complex (z[0].real() - z[0].imag(), 0.0f);

    for (int k = 1; k < m; ++k)
    {
        // even = (Z[k] + conj Z[m - k]) / 2, odd = (Z[k] - conj Z[m - k]) / 2j, X[k] = even + w^k odd
        const auto a = z[k], b = std::conj (z[m - k]);
        const auto er = 0.5f * (a.real() + b.real()), ei = 0.5f * (a.imag() + b.imag());
        const auto orr = 0.5f * (a.imag() - b.imag()), oi = -0.5f * (a.real() - b.real());
        const auto w = twiddles[(std::size_t) k];
        output[k] = Complex (er + w.real() * orr - w.imag() * oi, ei + w.real() * oi + w.imag() * orr);
    }
}

void FFT::inversePacked (const Complex* input, float* output)
{
    const auto m = n / 2;

    // Z[k] = (X[k] + conj X[m - k]) + j conj (w^k) (X[k] - conj X[m - k]); its inverse
    // transform holds the even samples in its real parts and the odd ones in its imaginary
    // parts, both n times too large. The inverse runs as conj (fft (conj Z)).
    for (int k = 0; k < m; ++k)
    {
        const auto a = input[k], b = std::conj (input[m - k]);
        const auto sr = a.real() + b.real(), si = a.imag() + b.imag();
        const auto dr = a.real() - b.real(), di = a.imag() - b.imag();
        const auto w = std::conj (twiddles[(std::size_t) k]);
        const auto pr = w.real() * dr - w.imag() * di, pi = w.real() * di + w.imag() * dr;
        scratchIn[(std::size_t) k] = Complex (sr - pi, -(si + pr));
    }

    halfSize->perform (scratchIn.data(), scratchOut.data(), false);
    const auto scale = 1.0f / (float) n;

    for (int i = 0; i < m; ++i)
    {
        output[2 * i] = scratchOut[(std::size_t) i].real() * scale;
        output[2 * i + 1] = -scratchOut[(std::size_t) i].imag() * scale;
    }
}

void FFT::forward (const float* input, Complex* output)
{
    if (input == nullptr || output == nullptr)
        throw MelvaraException (ErrorCode::InvalidParameter, "Null pointer passed to FFT::forward");

    if (halfSize != nullptr)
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

    if (halfSize != nullptr)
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
