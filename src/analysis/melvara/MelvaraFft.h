#pragma once

#include "analysis/melvara/Melvara.h"

#include <complex>
#include <memory>

/** The analysis library's transforms, windows and scale conversions. */
namespace melvara
{

using Complex = std::complex<float>;

struct KissPlans;

/** Transforms of one size, made by KissFFT: real forward (n / 2 + 1 bins out), real
    inverse (scaled by 1 / n, so inverse (forward (x)) = x) and complex forward. Real
    transforms exist only for even sizes. One object per caller; not shared between
    threads. */
class FFT
{
public:
    /** Throws InvalidParameter "FFT size must be positive" for a size of 0 or less, and
        OutOfMemory "Failed to allocate KissFFT config" where no plan can be made (odd
        sizes). */
    explicit FFT (int n);
    ~FFT();

    void forward (const float* input, Complex* output);
    void inverse (const Complex* input, float* output);
    void forwardComplex (const Complex* input, Complex* output);

    int size() const noexcept   { return n; }

private:
    int n;
    std::unique_ptr<KissPlans> kiss;
    std::vector<Complex> scratch;   // the complex transform's output before it is copied out
};

/** True when the processor runs AVX2 code (asked once). */
bool processorHasAvx2();

/** Runs `body`, an always-inline loop written with vector extensions, from one of two
    copies of it: compiled for AVX2 where the processor has it, else for the baseline,
    chosen at the first call. Neither copy uses fused multiply-adds, so both give the
    same figures. */
template <auto& body>
struct OnLanes
{
    template <typename... Args>
    __attribute__ ((target ("avx2"))) static void avx2 (Args... args)       { body (args...); }

    template <typename... Args>
    static void baseline (Args... args)                                     { body (args...); }

    template <typename... Args>
    static void run (Args... args)
    {
        static const auto chosen = processorHasAvx2() ? &avx2<Args...> : &baseline<Args...>;
        chosen (args...);
    }
};

/** |value| of each of count values into out, the same figures std::hypot gives: the
    square root of the sum of squares taken in double, where the squares and their sum are
    exact, rounded once to float. */
void magnitudes (const Complex* values, std::size_t count, float* out);

/** out[i] += a[i] x b[i] for i below count: separate products and sums (no fused
    multiply-add), eight lanes at a time where the processor has them. */
void multiplyAdd (float* out, const float* a, const float* b, std::size_t count);

enum class WindowType : int { Hann = 0, Hamming = 1, Blackman = 2, Rectangular = 3 };

/** Symmetric windows; any type value outside the four gives Hann. */
std::vector<float> makeWindow (WindowType, int length);
std::vector<float> hannWindow (int length);

/** The calling thread's copy of a window; at most 16 are kept per thread. The reference
    holds until the same thread's cache is emptied: copy it at once. */
const std::vector<float>& cachedWindow (WindowType, int length);

/** Normalised autocorrelation of x (mean removed) into out[0..m-1]; zeros for a constant
    signal. */
void autocorrelate (const float* x, std::size_t count, float* out, int m);

float hzToMel (float hz);
float melToHz (float mel);
float hzToMelHtk (float hz);
float melToHzHtk (float mel);

float framesToTime (float frame, int sampleRate, std::int32_t hopLength);

} // namespace melvara
