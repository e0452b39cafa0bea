/*
 * Compares the transforms and vector helpers with slow reference sums written straight from their
 * definitions in double precision. It covers real and complex transforms over sizes that are and
 * are not powers of two, then magnitudes, windows, autocorrelation and the frequency scales.
 * Tolerances grow with the transform size where rounding errors add up, but results that must be
 * the same, such as those from several threads, are compared exactly. The window cache is
 * exercised on a thread of its own, because its contents depend on what that thread asked for
 * before.
 */
#include "analysis/melvara/MelvaraFft.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <cmath>
#include <limits>
#include <thread>

namespace
{
using namespace melvara;

// Turns a thrown MelvaraException into a code and message that can be compared, and gives Ok with
// an empty message when nothing was thrown. Exceptions of other types pass through and fail the
// test.
std::pair<ErrorCode, std::string> failureOf (const std::function<void()>& action)
{
    try
    {
        action();
    }
    catch (const MelvaraException& e)
    {
        return { e.code, e.what() };
    }

    return { ErrorCode::Ok, "" };
}

TEST (MelvaraFft, SizesAreCheckedWithTheirOwnMessages)
{
    struct Case { int size; ErrorCode code; const char* message; };

    // Sizes need not be powers of two, as 1000 shows, but the odd 1023 is refused, with the
    // allocation error and not the parameter error.
    const Case cases[] {
        { 0,    ErrorCode::InvalidParameter, "FFT size must be positive" },
        { -1,   ErrorCode::InvalidParameter, "FFT size must be positive" },
        { 1023, ErrorCode::OutOfMemory,      "Failed to allocate KissFFT config" },
        { 1024, ErrorCode::Ok,               "" },
        { 1000, ErrorCode::Ok,               "" },
    };

    for (const auto& c : cases)
    {
        const auto [code, message] = failureOf ([&] { FFT fft (c.size); });
        EXPECT_EQ (code, c.code) << c.size;
        EXPECT_EQ (message, c.message) << c.size;
    }

    FFT fft (8);
    float real[8] {};
    Complex bins[5] {};
    EXPECT_EQ (failureOf ([&] { fft.forward (nullptr, bins); }).second, "Null pointer passed to FFT::forward");
    EXPECT_EQ (failureOf ([&] { fft.inverse (bins, nullptr); }).second, "Null pointer passed to FFT::inverse");
    juce::ignoreUnused (real);
}

TEST (MelvaraFft, TransformsMatchTheDefinitionAndInvert)
{
    // Small sizes check every bin from 0 to n / 2. Larger ones take about sixteenth-size steps to
    // limit the cost of the direct sum: 1000 uses a step of 62.
    for (const int n : { 2, 6, 8, 12, 30, 1000, 1024 })
    {
        SCOPED_TRACE (n);
        std::vector<float> x ((size_t) n);

        for (int i = 0; i < n; ++i)
            x[(size_t) i] = (float) std::sin (0.37 * i) + 0.25f * (float) (i % 3);

        FFT fft (n);
        std::vector<Complex> bins ((size_t) n / 2 + 1);
        fft.forward (x.data(), bins.data());

        for (int k = 0; k <= n / 2; k += std::max (1, n / 16))
        {
            std::complex<double> expected;

            for (int i = 0; i < n; ++i)
                expected += (double) x[(size_t) i] * std::exp (std::complex<double> (0.0, -2.0 * 3.141592653589793 * k * i / n));

            EXPECT_NEAR (bins[(size_t) k].real(), expected.real(), 1.0e-3 * n) << k;
            EXPECT_NEAR (bins[(size_t) k].imag(), expected.imag(), 1.0e-3 * n) << k;
        }

        // The round trip must return the input itself, so the inverse already includes the factor
        // 1 / n and callers must not scale again.
        std::vector<float> back ((size_t) n);
        fft.inverse (bins.data(), back.data());

        for (int i = 0; i < n; ++i)
            EXPECT_NEAR (back[(size_t) i], x[(size_t) i], 1.0e-4f) << i;
    }
}

TEST (MelvaraFft, RealTransformsOfPowersOfTwoMatchTheDefinitionInEveryBin)
{
    // Powers of two take the half-size path: every bin, both ends included, and the
    // inverse of a spectrum whose bins were each set by hand.
    for (const int n : { 4, 16, 64, 2048 })
    {
        SCOPED_TRACE (n);
        std::vector<float> x ((size_t) n);

        for (int i = 0; i < n; ++i)
            x[(size_t) i] = (float) std::cos (1.3 * i) - 0.5f * (float) (i % 5) + (i == 1 ? 2.0f : 0.0f);

        FFT fft (n);
        std::vector<Complex> bins ((size_t) n / 2 + 1);
        fft.forward (x.data(), bins.data());

        for (int k = 0; k <= n / 2; ++k)
        {
            std::complex<double> expected;

            for (int i = 0; i < n; ++i)
                expected += (double) x[(size_t) i] * std::exp (std::complex<double> (0.0, -2.0 * 3.141592653589793 * k * i / n));

            // The tolerance is a hundred times tighter than in the previous test, about 0.02 for
            // 2048 points.
            EXPECT_NEAR (bins[(size_t) k].real(), expected.real(), 1.0e-5 * n) << k;
            EXPECT_NEAR (bins[(size_t) k].imag(), expected.imag(), 1.0e-5 * n) << k;
        }

        std::vector<Complex> chosen ((size_t) n / 2 + 1);

        // The first and last bins are kept real because a real signal has no imaginary part there.
        // The bins between get unequal real and imaginary parts, so a swap or a wrong sign would
        // show.
        for (int k = 0; k <= n / 2; ++k)
            chosen[(size_t) k] = k == 0 || k == n / 2 ? Complex ((float) k + 1.0f, 0.0f) : Complex ((float) k, 0.5f - (float) k);

        std::vector<float> back ((size_t) n);
        fft.inverse (chosen.data(), back.data());

        for (int i = 0; i < n; ++i)
        {
            double expected = 0.0;

            for (int k = 0; k < n; ++k)
            {
                // Only n / 2 + 1 bins are stored. The upper half is the mirrored conjugate, so for
                // n = 4 bin 3 is the conjugate of bin 1.
                const auto bin = k <= n / 2 ? std::complex<double> (chosen[(size_t) k]) : std::conj (std::complex<double> (chosen[(size_t) (n - k)]));
                expected += (bin * std::exp (std::complex<double> (0.0, 2.0 * 3.141592653589793 * k * i / n))).real();
            }

            EXPECT_NEAR (back[(size_t) i], expected / n, 1.0e-4) << i;
        }
    }
}

TEST (MelvaraFft, ComplexTransformsMatchTheDefinitionOnEveryPassShape)
{
    // Powers of two with odd and even counts of radix-2 stages, and 1000 (mixed radix).
    // Transforms of one size made on threads running at once give the same figures.
    for (const int n : { 2, 4, 8, 16, 32, 64, 128, 512, 4096, 1000 })
    {
        SCOPED_TRACE (n);
        std::vector<Complex> x ((size_t) n);

        for (int i = 0; i < n; ++i)
            x[(size_t) i] = Complex ((float) std::sin (0.61 * i) + (i == 3 ? 1.0f : 0.0f), 0.5f * (float) std::cos (1.7 * i));

        // All three outputs are sized before any thread starts. Each thread then writes its own
        // vector and only reads x, so no lock is needed.
        std::vector<std::vector<Complex>> results (3, std::vector<Complex> ((size_t) n));
        std::vector<std::thread> threads;

        for (auto& result : results)
            threads.emplace_back ([&x, &result, n] { FFT (n).forwardComplex (x.data(), result.data()); });

        for (auto& t : threads)
            t.join();

        for (int k = 0; k < n; ++k)
        {
            std::complex<double> expected;

            for (int i = 0; i < n; ++i)
                expected += std::complex<double> (x[(size_t) i]) * std::exp (std::complex<double> (0.0, -2.0 * 3.141592653589793 * k * i / n));

            EXPECT_NEAR (results[0][(size_t) k].real(), expected.real(), 1.0e-5 * n) << k;
            EXPECT_NEAR (results[0][(size_t) k].imag(), expected.imag(), 1.0e-5 * n) << k;
        }

        // Exact equality is meant: transforms of one size must do the same arithmetic whichever
        // thread sets them up first.
        EXPECT_EQ (results[0], results[1]);
        EXPECT_EQ (results[0], results[2]);

        // In place gives the same figures.
        auto inPlace = x;
        // Input and output are the same buffer here, so the transform must not overwrite values it
        // still has to read.
        FFT (n).forwardComplex (inPlace.data(), inPlace.data());
        EXPECT_EQ (inPlace, results[0]);
    }
}

TEST (MelvaraFft, MagnitudesAreHypotAndMultiplyAddIsElementwise)
{
    const float inf = std::numeric_limits<float>::infinity();
    // The values go where a plain square root of summed squares breaks down. Squaring -1.0e-42
    // underflows to 0, and squaring 3.0e38 overflows. Infinite parts must give infinity whatever
    // their sign.
    const std::vector<Complex> values { { 3.0f, 4.0f }, { 0.0f, 0.0f }, { -1.0e-42f, 2.0e-41f }, { 3.0e38f, 3.0e38f },
                                        { inf, 1.0f }, { 1.0f, -inf }, { 0.1f, -0.7f } };
    std::vector<float> out (values.size());
    magnitudes (values.data(), values.size(), out.data());

    for (size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ (out[i], std::hypot (values[i].real(), values[i].imag())) << i;

    // Lengths around one group of eight lanes.
    for (const size_t count : { 0, 3, 8, 19 })
    {
        // The sums start at 1.5, so code that stored the product instead of adding it would fail.
        // A count of 19 is two groups of eight and three left over, and 0 must touch nothing.
        std::vector<float> a (count), b (count), sum (count, 1.5f), expected (count);

        for (size_t i = 0; i < count; ++i)
        {
            a[i] = 0.1f * (float) i - 0.3f;
            b[i] = 1.0f / (float) (i + 1);
            // This is compared exactly, so the multiplication and the addition must round as they
            // do here; a fused multiply-add could differ in the last bit.
            expected[i] = 1.5f + a[i] * b[i];
        }

        multiplyAdd (sum.data(), a.data(), b.data(), count);
        EXPECT_EQ (sum, expected) << count;
    }
}

TEST (MelvaraWindows, FollowTheirFormulas)
{
    const auto near = [] (const std::vector<float>& a, const std::vector<float>& b)
    {
        if (a.size() != b.size())
            return false;

        for (size_t i = 0; i < a.size(); ++i)
            if (std::abs (a[i] - b[i]) > 1.0e-6f)
                return false;

        return true;
    };

    // The windows are symmetric, dividing by length - 1: for 5 points the Hann values are 0, 0.5,
    // 1, 0.5 and 0. A length of 1 is therefore a special case that gives 1.
    EXPECT_TRUE (near (hannWindow (5), { 0.0f, 0.5f, 1.0f, 0.5f, 0.0f }));
    EXPECT_TRUE (near (makeWindow (WindowType::Hamming, 3), { 0.08f, 1.0f, 0.08f }));
    // A type outside the enumeration falls back to Hann.
    EXPECT_TRUE (near (makeWindow ((WindowType) 7, 5), hannWindow (5)));
    EXPECT_TRUE (near (makeWindow (WindowType::Blackman, 1), { 1.0f }));
    EXPECT_TRUE (makeWindow (WindowType::Rectangular, 0).empty());

    // Seventeen distinct windows on one thread: the last one empties the cache first.
    std::thread ([]
    {
        // The address shows whether the window was reused. It is good only until the cache is
        // emptied, so it is not used again after the 17th request.
        const auto* first = &cachedWindow (WindowType::Hann, 10);
        EXPECT_EQ (first, &cachedWindow (WindowType::Hann, 10));

        for (int length = 11; length < 26; ++length)
            cachedWindow (WindowType::Hann, length);

        EXPECT_EQ (first, &cachedWindow (WindowType::Hann, 10));   // 16 held: still there
        cachedWindow (WindowType::Hamming, 3);                     // the 17th
        // Only the size is compared, since a rebuilt window could land at any address, even the
        // old one.
        EXPECT_EQ (cachedWindow (WindowType::Hann, 10).size(), 10u);
    }).join();
}

TEST (MelvaraAutocorrelation, IsNormalisedAndZeroForAConstant)
{
    const std::vector<float> constant (100, 0.3f);
    std::vector<float> out (10, 5.0f);
    autocorrelate (constant.data(), constant.size(), out.data(), 10);
    // A constant has no variance once its mean is removed, so the result is defined as 0 instead
    // of 0 / 0. The initial 5.0 would reveal entries left unwritten.
    EXPECT_EQ (out, std::vector<float> (10, 0.0f));

    std::vector<float> sine (64);

    for (size_t i = 0; i < sine.size(); ++i)
        sine[i] = (float) std::sin (2.0 * 3.141592653589793 * (double) i / 8.0);

    std::vector<float> longer (80, 5.0f);
    autocorrelate (sine.data(), sine.size(), longer.data(), 80);
    EXPECT_NEAR (longer[0], 1.0f, 1.0e-5f);
    // The sum is divided by the energy at lag 0, not by the overlap, so peaks shrink with the lag.
    // One period of 8 leaves 56 of 64 samples and gives 0.875; half a period gives about -0.94.
    EXPECT_GT (longer[8], 0.8f);
    EXPECT_LT (longer[4], -0.8f);

    for (size_t k = 0; k < 64; ++k)
        EXPECT_LE (std::abs (longer[k]), 1.0f + 1.0e-5f);

    // Lags with no overlap left must be written as 0, even though more lags were asked for than
    // there are samples.
    for (size_t k = 64; k < 80; ++k)
        EXPECT_EQ (longer[k], 0.0f);
}

TEST (MelvaraScales, ConvertBetweenHzMelsAndSeconds)
{
    // This scale is linear up to 1000 Hz, at 15 mels, so 500 Hz is 7.5. The HTK scale below is
    // logarithmic throughout: 2595 * log10 (1 + 700 / 700) is 781.17.
    EXPECT_NEAR (hzToMel (1000.0f), 15.0f, 1.0e-5f);
    EXPECT_NEAR (melToHz (15.0f), 1000.0f, 1.0e-3f);
    EXPECT_NEAR (hzToMel (500.0f), 7.5f, 1.0e-5f);
    EXPECT_NEAR (melToHz (hzToMel (4000.0f)), 4000.0f, 0.05f);
    EXPECT_NEAR (hzToMelHtk (700.0f), 781.17f, 0.01f);
    EXPECT_NEAR (melToHzHtk (hzToMelHtk (440.0f)), 440.0f, 0.01f);
    // 43 frames * 512 / 22050 is about 0.998 seconds.
    EXPECT_NEAR (framesToTime (43.0f, 22050, 512), 0.998f, 0.001f);
}

} // namespace
