#include "analysis/RegionKeyEstimator.h"
#include "analysis/RegionTempoEstimator.h"
#include "analysis/WaveformPeaks.h"
#include "analysis/FileAnalysis.h"
#include "analysis/melvara/Melvara.h"
#include "analysis/melvara/MelvaraKey.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <map>
#include <memory>
#include <vector>

namespace
{
using namespace ostrevane;

/** 60 s of 44.1 kHz stereo 16-bit noise-like audio in a scratch WAV, made once. */
const juce::File& sixtySecondWav()
{
    static const juce::File file = []
    {
        static const juce::TemporaryFile scratch (".wav");   // deleted when the run ends
        const auto f = scratch.getFile();
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (f), 44100.0, 2, 16, {}, 0));
        juce::AudioBuffer<float> block (2, 44100);
        juce::Random random (1);

        for (int s = 0; s < 60; ++s)
        {
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 44100; ++i)
                    block.setSample (c, i, random.nextFloat() * 2.0f - 1.0f);

            writer->writeFromAudioSampleBuffer (block, 0, 44100);
        }

        return f;
    }();

    return file;
}

constexpr double audioSeconds = 60.0;

/** Peaks at 20 ms; the counter "xRealtime" is seconds of audio per second of work. */
void BM_WaveformPeaks (benchmark::State& state)
{
    const auto& file = sixtySecondWav();

    for (auto _ : state)
        benchmark::DoNotOptimize (analysis::buildWaveformPeaks (file, 20.0));

    state.counters["xRealtime"] = benchmark::Counter (audioSeconds * (double) state.iterations(), benchmark::Counter::kIsRate);
}

/** The floor: a plain loop reading the same file in 65536-sample blocks, keeping min/max. */
void BM_PlainMinMaxRead (benchmark::State& state)
{
    const auto& file = sixtySecondWav();

    for (auto _ : state)
    {
        auto formats = analysis::makeBasicFormatManager();
        auto reader = analysis::openAudioReader (*formats, file);
        juce::AudioBuffer<float> block (2, 65536);
        float lo = 0.0f, hi = 0.0f;

        for (juce::int64 pos = 0; pos < reader->lengthInSamples; pos += 65536)
        {
            const auto n = (int) std::min<juce::int64> (65536, reader->lengthInSamples - pos);
            reader->read (&block, 0, n, pos, true, true);
            const auto r = juce::FloatVectorOperations::findMinAndMax (block.getReadPointer (0), n);
            lo = std::min (lo, r.getStart());
            hi = std::max (hi, r.getEnd());
        }

        benchmark::DoNotOptimize (lo + hi);
    }

    state.counters["xRealtime"] = benchmark::Counter (audioSeconds * (double) state.iterations(), benchmark::Counter::kIsRate);
}

std::vector<float> clicks (double rate, double seconds)
{
    std::vector<float> out ((size_t) (rate * seconds), 0.0f);

    for (size_t beat = 0; beat < out.size(); beat += (size_t) (rate / 2.0))
        for (size_t i = 0; i < 400 && beat + i < out.size(); ++i)
            out[beat + i] = (float) std::sin ((double) i * 0.14) * std::exp (-(double) i / 100.0);

    return out;
}

/** The region tempo estimator over 5 minutes of 44.1 kHz mono. */
void BM_RegionTempoEstimator (benchmark::State& state)
{
    const auto audio = clicks (44100.0, 300.0);

    for (auto _ : state)
    {
        analysis::RegionTempoEstimator estimator (44100.0);

        for (size_t pos = 0; pos < audio.size(); pos += 65536)
            estimator.feed (audio.data() + pos, (int) std::min<size_t> (65536, audio.size() - pos));

        estimator.finish();
        benchmark::DoNotOptimize (estimator.estimate());
    }

    state.counters["xRealtime"] = benchmark::Counter (300.0 * (double) state.iterations(), benchmark::Counter::kIsRate);
}

/** The region key estimator over its 30-second limit. */
void BM_RegionKeyEstimator (benchmark::State& state)
{
    const auto audio = clicks (44100.0, 30.0);

    for (auto _ : state)
    {
        analysis::RegionKeyEstimator estimator (44100.0);
        estimator.feed (audio.data(), (int) audio.size());
        benchmark::DoNotOptimize (estimator.keySignature());
    }
}

/** Three minutes of 44.1 kHz mono resampled to 22050 Hz for analysis. */
void BM_MelvaraResample (benchmark::State& state)
{
    const auto audio = clicks (44100.0, 180.0);

    for (auto _ : state)
        benchmark::DoNotOptimize (melvara::resampleSamples (audio.data(), audio.size(), 44100, 22050));

    state.counters["xRealtime"] = benchmark::Counter (180.0 * (double) state.iterations(), benchmark::Counter::kIsRate);
}

/** "tempo.analyzeBeats" of a three-minute 44.1 kHz stereo file: decode, resampling and beats. */
void BM_AnalyzeBeatsOfAFile (benchmark::State& state)
{
    static const juce::File file = []
    {
        static const juce::TemporaryFile scratch (".wav");   // deleted when the run ends
        const auto f = scratch.getFile();
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (f), 44100.0, 2, 16, {}, 0));
        const auto audio = clicks (44100.0, 180.0);
        const float* channels[] { audio.data(), audio.data() };
        writer->writeFromFloatArrays (channels, 2, (int) audio.size());
        return f;
    }();

    auto* params = new juce::DynamicObject();
    params->setProperty ("filePath", file.getFullPathName());
    const juce::var request (params);
    auto formats = analysis::makeBasicFormatManager();

    for (auto _ : state)
        benchmark::DoNotOptimize (analysis::analyzeBeats (request, *formats, {}));

    state.counters["xRealtime"] = benchmark::Counter (180.0 * (double) state.iterations(), benchmark::Counter::kIsRate);
}

/** A mono 44.1 kHz 16-bit WAV of a sustained C major triad (0.2 per sine) of the given
    length, made once per length. */
juce::File triadWav (int seconds)
{
    static std::map<int, std::unique_ptr<juce::TemporaryFile>> files;   // deleted when the run ends
    auto& scratch = files[seconds];

    if (scratch == nullptr)
    {
        scratch = std::make_unique<juce::TemporaryFile> (".wav");
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (scratch->getFile()), 44100.0, 1, 16, {}, 0));
        std::vector<float> audio ((size_t) (44100 * seconds), 0.0f);

        for (const auto hz : { 261.63, 329.63, 392.0 })
            for (size_t i = 0; i < audio.size(); ++i)
                audio[i] += 0.2f * (float) std::sin (6.283185307179586 * hz * (double) i / 44100.0);

        const float* channels[] { audio.data() };
        writer->writeFromFloatArrays (channels, 1, (int) audio.size());
    }

    return scratch->getFile();
}

/** "tempo.analyzeKey" of a triad file of range(0) seconds (three minutes, and 30 s for the
    side-by-side figures), twice: the second call finds the constant-Q kernels and the FFT
    tables cached and takes the work buffers the first one gave back. */
void BM_AnalyzeKeyOfAFile (benchmark::State& state)
{
    const auto file = triadWav ((int) state.range (0));

    auto* params = new juce::DynamicObject();
    params->setProperty ("filePath", file.getFullPathName());
    const juce::var request (params);
    auto formats = analysis::makeBasicFormatManager();

    // Each call's wall and process CPU time (the halves and the median filters run on
    // threads of their own): the first call builds the kernels and fills fresh memory, the
    // second finds both.
    std::vector<double> wallMs, cpuMs;

    for (auto _ : state)
    {
        const auto wallStart = std::chrono::steady_clock::now();
        const auto cpuStart = std::clock();
        benchmark::DoNotOptimize (analysis::analyzeKey (request, *formats, {}));
        cpuMs.push_back (1000.0 * (double) (std::clock() - cpuStart) / CLOCKS_PER_SEC);
        wallMs.push_back (std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - wallStart).count());
    }

    if (wallMs.size() >= 2)
    {
        state.counters["firstMs"] = wallMs[0];
        state.counters["secondMs"] = wallMs[1];
        state.counters["secondOverFirst"] = wallMs[1] / wallMs[0];
        state.counters["firstCpuMs"] = cpuMs[0];
        state.counters["secondCpuMs"] = cpuMs[1];
    }
}

/** Magnitudes of the shape of the spectrogram of 90 s at 22050 Hz (1025 bins x 3876
    frames), made once. */
const std::vector<float>& medianInput()
{
    static const std::vector<float> magnitudes = []
    {
        std::vector<float> m ((size_t) 1025 * 3876);
        juce::Random random (3);

        for (auto& v : m)
            v = random.nextFloat();

        return m;
    }();

    return magnitudes;
}

/** Both median filters of the harmonic-percussive split over medianInput() (kernels of 31)
    on the given number of workers, into buffers kept from one iteration to the next as the
    key analysis keeps them; real time, since the point is how the work spreads over
    threads. */
void BM_MedianFilters (benchmark::State& state)
{
    const int nBins = 1025, nFrames = 3876;
    const auto& magnitudes = medianInput();
    std::vector<float> harmonic (magnitudes.size()), percussive (magnitudes.size());
    const auto workers = (int) state.range (0);

    for (auto _ : state)
    {
        melvara::medianFilterTime (magnitudes.data(), nBins, nFrames, 31, workers, harmonic.data());
        melvara::medianFilterFrequency (magnitudes.data(), nBins, nFrames, 31, workers, percussive.data());
        benchmark::ClobberMemory();
    }
}

/** The same through the functions that return fresh vectors: the calling thread fills two
    new 16 MB results with zeros before the workers write them. */
void BM_MedianFiltersFreshResults (benchmark::State& state)
{
    const int nBins = 1025, nFrames = 3876;
    const auto& magnitudes = medianInput();
    const auto workers = (int) state.range (0);

    for (auto _ : state)
    {
        benchmark::DoNotOptimize (melvara::medianFilterTime (magnitudes.data(), nBins, nFrames, 31, workers));
        benchmark::DoNotOptimize (melvara::medianFilterFrequency (magnitudes.data(), nBins, nFrames, 31, workers));
    }
}

BENCHMARK (BM_MedianFilters)->Arg (1)->Arg (2)->Unit (benchmark::kMillisecond)->UseRealTime();
BENCHMARK (BM_MedianFiltersFreshResults)->Arg (1)->Arg (2)->Unit (benchmark::kMillisecond)->UseRealTime();
BENCHMARK (BM_AnalyzeKeyOfAFile)->Arg (180)->Arg (30)->Unit (benchmark::kMillisecond)->Iterations (2);
BENCHMARK (BM_AnalyzeBeatsOfAFile)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_MelvaraResample)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_WaveformPeaks)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_PlainMinMaxRead)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_RegionTempoEstimator)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_RegionKeyEstimator)->Unit (benchmark::kMillisecond);

} // namespace
