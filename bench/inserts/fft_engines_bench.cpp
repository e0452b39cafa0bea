// The real forward transform behind the telemetry spectrum, three ways in one run:
// JUCE's own fallback (what juce::dsp::FFT runs in this build), JUCE's FFTW engine (the
// same single-precision r2c plan JUCE makes when built with JUCE_DSP_USE_SHARED_FFTW)
// and KissFFT. Each engine's band levels of one windowed noise block are compared with
// the fallback's: "maxBandDiffDb" must stay within 0.001 dB.

#include "inserts/TelemetryAnalysis.h"

#include <benchmark/benchmark.h>

#if OSTREVANE_BENCH_FFTW
 #include <fftw3.h>
#endif
#if OSTREVANE_BENCH_KISSFFT
 #include <kiss_fftr.h>
#endif

#include <cmath>
#include <random>

using namespace ostrevane;
using namespace ostrevane::inserts;

namespace
{
    /** An n-point real forward transform writing bins 0 .. n/2 interleaved (re, im)
        into out[0 .. n + 2). */
    struct Engine
    {
        virtual ~Engine() = default;
        virtual void forward (const float* in, float* out) = 0;
    };

    struct JuceFallback final : Engine
    {
        explicit JuceFallback (int n) : size (n), fft (orderOf (n)), work ((size_t) (2 * n)) {}

        static int orderOf (int n)      { int o = 0; while ((1 << o) < n) ++o; return o; }

        void forward (const float* in, float* out) override
        {
            std::copy (in, in + size, work.begin());
            fft.performRealOnlyForwardTransform (work.data(), true);
            std::copy (work.begin(), work.begin() + size + 2, out);
        }

        int size;
        juce::dsp::FFT fft;
        std::vector<float> work;
    };

   #if OSTREVANE_BENCH_FFTW
    struct JuceFftwPlan final : Engine
    {
        explicit JuceFftwPlan (int n) : size (n), in ((size_t) n), bins ((size_t) (n / 2 + 1))
        {
            // JUCE's engine plans once, unaligned and by estimate, and executes with new arrays.
            plan = fftwf_plan_dft_r2c_1d (n, in.data(), bins.data(), FFTW_UNALIGNED | FFTW_ESTIMATE);
        }

        ~JuceFftwPlan() override       { fftwf_destroy_plan (plan); }

        void forward (const float* samples, float* out) override
        {
            fftwf_execute_dft_r2c (plan, const_cast<float*> (samples), reinterpret_cast<fftwf_complex*> (out));
        }

        int size;
        std::vector<float> in;
        std::vector<fftwf_complex> bins;
        fftwf_plan plan = nullptr;
    };
   #endif

   #if OSTREVANE_BENCH_KISSFFT
    struct Kiss final : Engine
    {
        explicit Kiss (int n) : config (kiss_fftr_alloc (n, 0, nullptr, nullptr)) {}
        ~Kiss() override       { kiss_fftr_free (config); }

        void forward (const float* in, float* out) override
        {
            kiss_fftr (config, in, reinterpret_cast<kiss_fft_cpx*> (out));
        }

        kiss_fftr_cfg config;
    };
   #endif

    enum EngineKind { juceFallback, fftw, kiss };

    std::unique_ptr<Engine> makeEngine (int kind, int n)
    {
        switch (kind)
        {
           #if OSTREVANE_BENCH_FFTW
            case fftw:          return std::make_unique<JuceFftwPlan> (n);
           #endif
           #if OSTREVANE_BENCH_KISSFFT
            case kiss:          return std::make_unique<Kiss> (n);
           #endif
            case juceFallback:  return std::make_unique<JuceFallback> (n);
            default:            return nullptr;
        }
    }

    /** A periodic-Hann-windowed block of noise, as the spectrum analyses it. */
    std::vector<float> windowedNoise (int n, double& windowEnergy)
    {
        std::mt19937 random (3);
        std::uniform_real_distribution<float> uniform (-1.0f, 1.0f);
        std::vector<float> x ((size_t) n);
        windowEnergy = 0.0;

        for (int i = 0; i < n; ++i)
        {
            const double w = 0.5 - 0.5 * std::cos (2.0 * juce::MathConstants<double>::pi * i / n);
            windowEnergy += w * w;
            x[(size_t) i] = (float) (w * uniform (random));
        }

        return x;
    }

    double rateFor (int n)      { return n == 4096 ? 48000.0 : n == 8192 ? 96000.0 : 384000.0; }

    void BM_TelemetryRealFft (benchmark::State& state)
    {
        const auto kind = (int) state.range (0);
        const auto n = (int) state.range (1);
        auto engine = makeEngine (kind, n);
        if (engine == nullptr)
        {
            state.SkipWithError ("engine not built (its development package is missing)");
            return;
        }

        double energy = 0.0;
        const auto x = windowedNoise (n, energy);
        std::vector<float> out ((size_t) (n + 2)), reference ((size_t) (n + 2));

        // The bands this engine gives against the fallback's.
        float bands[TelemetrySpectrum::numBands], referenceBands[TelemetrySpectrum::numBands];
        engine->forward (x.data(), out.data());
        JuceFallback (n).forward (x.data(), reference.data());
        TelemetrySpectrum::bandsFromBins (out.data(), n, energy, rateFor (n), bands);
        TelemetrySpectrum::bandsFromBins (reference.data(), n, energy, rateFor (n), referenceBands);

        double worst = 0.0;
        for (int i = 0; i < TelemetrySpectrum::numBands; ++i)
            worst = std::max (worst, (double) std::abs (bands[i] - referenceBands[i]));

        for (auto _ : state)
        {
            engine->forward (x.data(), out.data());
            benchmark::DoNotOptimize (out.data());
            benchmark::ClobberMemory();
        }

        state.counters["maxBandDiffDb"] = worst;
        state.SetLabel (kind == juceFallback ? "juce-fallback" : kind == fftw ? "fftw-juce-plan" : "kissfft");
    }
}

BENCHMARK (BM_TelemetryRealFft)
    ->ArgNames ({ "engine", "n" })
    ->ArgsProduct ({ { juceFallback, fftw, kiss }, { 4096, 8192, 32768 } })
    ->Unit (benchmark::kMicrosecond);
