/*
 * Supplies the numerical groundwork of the analysis: Fourier transforms, windows, autocorrelation,
 * lane-wise sums and conversions between pitch or time scales. FFT checks its arguments and leaves
 * the work to a KissPlans object, whose constructor loads KissFFT before asking it for plans, so a
 * library that cannot be loaded is reported when an FFT is made. autocorrelate builds an FFT of
 * its own for each call, while cachedWindow keeps finished windows per thread. An FFT object holds
 * a scratch buffer and a plan made on first use, so two threads must not use one object at the
 * same time.
 */
#include "analysis/melvara/MelvaraFft.h"

#include <juce_core/juce_core.h>

#include "platform/DspLibraries.h"

#include <kiss_fft.h>
#include <kiss_fftr.h>

#include <cmath>
#include <map>

namespace melvara
{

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

namespace
{
    // Unaligned lanes; nothing of this type crosses a call, so the clones share one ABI.
    using Lanes = float __attribute__ ((vector_size (8 * sizeof (float)), aligned (alignof (float))));
    constexpr int laneCount = 8;
} // namespace

// The squares are taken in double because float squares overflow early: for re = im = 1e30 each
// square is 1e60, beyond float but well inside double, and the root, about 1.41e30, fits a float
// again.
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

        // A step is taken only when eight values are left, so no lane reads past the arrays: 19
        // values take two steps and leave three to the loop below.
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

static_assert (sizeof (kiss_fft_cpx) == sizeof (Complex) && alignof (kiss_fft_cpx) <= alignof (Complex),
               "KissFFT's complex values are read as std::complex<float>");

/** KissFFT's plans of one size: real forward, real inverse, and complex forward made on
    first use. */
struct KissPlans
{
    explicit KissPlans (int size) : n (size)
    {
        // The library is opened by the first transform (the program does not link it).
        if (std::string reason; ! ostrevane::platform::dsplibraries::loadKissFft (reason))
            throw MelvaraException (ErrorCode::NotImplemented, "KissFFT cannot be loaded: " + reason);

        realForward = kiss_fftr_alloc (n, 0, nullptr, nullptr);
        realInverse = kiss_fftr_alloc (n, 1, nullptr, nullptr);

        if (realForward == nullptr || realInverse == nullptr)
        {
            // The destructor does not run for an object whose constructor throws, so whichever
            // plan was made has to be freed here.
            release();
            throw MelvaraException (ErrorCode::OutOfMemory, "Failed to allocate KissFFT config");
        }
    }

    ~KissPlans()    { release(); }

    void release() noexcept
    {
        kiss_fftr_free (realForward);
        kiss_fftr_free (realInverse);
        kiss_fft_free (complexForward);
        realForward = realInverse = nullptr;
        complexForward = nullptr;
    }

    kiss_fft_cfg complexPlan()
    {
        // Only forwardComplex asks for this plan, so an FFT used for real transforms never
        // allocates it.
        if (complexForward == nullptr)
            if ((complexForward = kiss_fft_alloc (n, 0, nullptr, nullptr)) == nullptr)
                throw MelvaraException (ErrorCode::OutOfMemory, "Failed to allocate KissFFT config");

        return complexForward;
    }

    int n;
    kiss_fftr_cfg realForward = nullptr, realInverse = nullptr;
    kiss_fft_cfg complexForward = nullptr;

    JUCE_DECLARE_NON_COPYABLE (KissPlans)
};

FFT::FFT (int size) : n (size)
{
    // Tested before the parity, so that a size such as -3 is reported as not positive instead of
    // as a failed plan.
    if (n <= 0)
        throw MelvaraException (ErrorCode::InvalidParameter, "FFT size must be positive");

    // The real transforms are made of half-spectra: an odd size has none.
    if (n % 2 != 0)
        throw MelvaraException (ErrorCode::OutOfMemory, "Failed to allocate KissFFT config");

    kiss = std::make_unique<KissPlans> (n);
    scratch.resize ((size_t) n);
}

// Defined here, where KissPlans is complete, because the unique_ptr needs the whole type to delete
// it.
FFT::~FFT() = default;

void FFT::forward (const float* input, Complex* output)
{
    if (input == nullptr || output == nullptr)
        throw MelvaraException (ErrorCode::InvalidParameter, "Null pointer passed to FFT::forward");

    kiss_fftr (kiss->realForward, input, reinterpret_cast<kiss_fft_cpx*> (output));
}

void FFT::inverse (const Complex* input, float* output)
{
    if (input == nullptr || output == nullptr)
        throw MelvaraException (ErrorCode::InvalidParameter, "Null pointer passed to FFT::inverse");

    // KissFFT's inverse is unscaled.
    kiss_fftri (kiss->realInverse, reinterpret_cast<const kiss_fft_cpx*> (input), output);
    const auto scale = 1.0f / (float) n;

    for (int i = 0; i < n; ++i)
        output[i] *= scale;
}

void FFT::forwardComplex (const Complex* input, Complex* output)
{
    // KissFFT needs distinct buffers.
    kiss_fft (kiss->complexPlan(), reinterpret_cast<const kiss_fft_cpx*> (input), reinterpret_cast<kiss_fft_cpx*> (scratch.data()));
    // The output is written only after the input has been read, so both may be the same buffer.
    std::copy (scratch.begin(), scratch.end(), output);
}

std::vector<float> makeWindow (WindowType type, int length)
{
    if (length <= 0)
        return {};

    // A single point would make last 0 and x the undefined 0 / 0.
    if (length == 1)
        return { 1.0f };

    constexpr float twoPiF = 6.2831855f, fourPiF = 12.566371f;
    std::vector<float> w ((std::size_t) length);
    const auto last = (float) (length - 1);

    for (int i = 0; i < length; ++i)
    {
        // x runs from 0 to 1 with both ends included: a Hann window of length 5 is 0, 0.5, 1, 0.5,
        // 0.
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

    // Emptied before a seventeenth window would go in. Insertions alone leave earlier references
    // valid, since map nodes do not move.
    if (cache.size() > 15)
        cache.clear();

    return cache.emplace (key, makeWindow (type, length)).first->second;
}

void autocorrelate (const float* x, std::size_t count, float* out, int m)
{
    if (m <= 0)
        return;

    // Filled first, so that the early returns leave zeros, and so do lags of count and above,
    // which no pair of samples reaches.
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

    // A length of at least twice count keeps the circular correlation from wrapping round into the
    // wanted lags: 5 samples use 16. It also comes out even, as FFT requires.
    while ((std::size_t) l < 2 * count)
        l *= 2;

    std::vector<float> buffer ((std::size_t) l, 0.0f);

    for (std::size_t i = 0; i < count; ++i)
        buffer[i] = (float) (x[i] - mean);

    FFT fft (l);
    std::vector<Complex> spectrum ((std::size_t) l / 2 + 1);
    fft.forward (buffer.data(), spectrum.data());

    // The inverse transform of a power spectrum is the autocorrelation. Dividing it by s, its
    // value at lag 0, makes out[0] about 1.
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

// Linear below 1000 Hz and logarithmic above, the two parts meeting at mel 15. With 27 steps to a
// factor of 6.4, 6400 Hz is mel 42. melToHz undoes it and must change along with it.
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

// Frame 10 at a hop of 512 and 22050 Hz starts at 5120 / 22050, about 0.232 s.
float framesToTime (float frame, int sampleRate, std::int32_t hopLength)
{
    return frame * (float) hopLength / (float) sampleRate;
}

} // namespace melvara
