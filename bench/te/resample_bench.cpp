/*
 * Times two resampling kernels on the same block, then a whole playback graph that reads its clips
 * from files. Both kernel runs take their noise and fractional source positions from KernelInput,
 * built before the timed loop, so they read identical data. The graph run writes its sources, puts
 * each on its own track, builds and prepares the graph, and only then times process() on
 * successive blocks. A shared counter relates CPU time to the audio produced, so the figures can
 * be compared.
 */
#include "GraphBenchSupport.h"
#include "te/Edit.h"
#include "te/Engine.h"
#include "te/graph/ClipResampler.h"
#include "te/graph/PlaybackGraph.h"

#include <benchmark/benchmark.h>
#include <cmath>
#include <random>
#include <vector>

/*  What playing a clip at another rate costs. The counter `us_per_track_s` is the CPU
    time one stereo track takes for each second of output at 48 kHz (or the output rate).
    The four-point Lagrange interpolator that clip playback used before the band-limited
    kernel is kept here as the baseline.
*/
namespace
{
    using namespace ostrevane::bench;

    constexpr int blockSize = 512;

    // source / output is the step in source frames between output samples: 0.91875, about 1.088
    // and 2 for the three cases. The benchmarks select a case by index, so a new row also needs a
    // wider DenseRange.
    struct Rates { double source, output; };
    constexpr Rates rateCases[] { { 44100.0, 48000.0 }, { 48000.0, 44100.0 }, { 96000.0, 48000.0 } };

    /** Source frames of noise and the positions of a block of output samples in them. */
    struct KernelInput
    {
        explicit KernelInput (Rates r)
        {
            std::mt19937 random (1);
            std::uniform_real_distribution<float> noise (-0.5f, 0.5f);

            for (auto* ch : { &left, &right })
            {
                // Must cover the furthest read: at 96 kHz the last position is 200.37 + 511 * 2 =
                // 1222.37.
                ch->resize (8192);

                for (auto& s : *ch)
                    s = noise (random);
            }

            // Starting 200 frames in leaves room for reads before a position, and the .37 makes
            // the first output fall between two frames.
            for (int i = 0; i < blockSize; ++i)
                positions[(size_t) i] = 200.37 + i * r.source / r.output;
        }

        std::vector<float> left, right;
        std::vector<double> positions = std::vector<double> ((size_t) blockSize);
        std::vector<float> outL = std::vector<float> ((size_t) blockSize), outR = std::vector<float> ((size_t) blockSize);
    };
} // namespace

// The band-limited kernel: one 512-frame stereo block.
static void BM_ClipResamplerBlock (benchmark::State& state)
{
    const auto r = rateCases[state.range (0)];
    KernelInput in (r);
    const auto resampler = te::ClipResampler::forRates (r.source, r.output);
    // Positions count from the start of the noise but the frame pointers below start at
    // run.firstFrame, so process() is given that offset too. Planned once, outside the timing.
    const auto run = resampler->planRun (in.positions.data(), blockSize, (int) in.left.size());
    const float* frames[2] { in.left.data() + run.firstFrame, in.right.data() + run.firstFrame };
    float* dest[2] { in.outL.data(), in.outR.data() };

    for (auto _ : state)
    {
        resampler->process (frames, 2, run.firstFrame, in.positions.data(), run.numOutputs, dest);
        benchmark::DoNotOptimize (in.outL.data());
        benchmark::ClobberMemory();
    }

    // kIsRate divides the value by CPU seconds and kInvert flips the result, giving microseconds
    // of CPU per second of output. For example, 1000 blocks at 48 kHz are 10.67 s of output; if
    // they took 1 ms of CPU, the counter reads 93.75.
    state.counters["us_per_track_s"] = benchmark::Counter ((double) state.iterations() * blockSize / r.output * 1.0e-6,
                                                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK (BM_ClipResamplerBlock)->DenseRange (0, 2)->Unit (benchmark::kMicrosecond);

// The four-point Lagrange interpolator it replaced, on the same block.
static void BM_LagrangeBlock (benchmark::State& state)
{
    const auto r = rateCases[state.range (0)];
    KernelInput in (r);

    for (auto _ : state)
    {
        for (int k = 0; k < blockSize; ++k)
        {
            // Splits the position into a whole frame and a fraction x from 0 up to 1, then weights
            // the frames at -1, 0, 1 and 2 from base. The weights sum to 1: x = 0.5 gives -0.0625,
            // 0.5625, 0.5625 and -0.0625. Position 200.37 reads frames 199 to 202.
            const auto base = (juce::int64) std::floor (in.positions[(size_t) k]);
            const auto x = (float) (in.positions[(size_t) k] - (double) base);
            const auto c0 = -x * (x - 1.0f) * (x - 2.0f) / 6.0f;
            const auto c1 = (x + 1.0f) * (x - 1.0f) * (x - 2.0f) / 2.0f;
            const auto c2 = -(x + 1.0f) * x * (x - 2.0f) / 2.0f;
            const auto c3 = (x + 1.0f) * x * (x - 1.0f) / 6.0f;
            const auto* l = in.left.data() + base;
            const auto* rr = in.right.data() + base;
            in.outL[(size_t) k] = c0 * l[-1] + c1 * l[0] + c2 * l[1] + c3 * l[2];
            in.outR[(size_t) k] = c0 * rr[-1] + c1 * rr[0] + c2 * rr[1] + c3 * rr[2];
        }

        benchmark::DoNotOptimize (in.outL.data());
        benchmark::ClobberMemory();
    }

    state.counters["us_per_track_s"] = benchmark::Counter ((double) state.iterations() * blockSize / r.output * 1.0e-6,
                                                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK (BM_LagrangeBlock)->DenseRange (0, 2)->Unit (benchmark::kMicrosecond);

// The whole clip path in a graph: 8 tracks, each a 10 s stereo clip at 44.1 kHz (arg 1)
// or at the graph's own 48 kHz (arg 0, for comparison), one 512-frame block at a time,
// single-threaded.
static void BM_GraphBlock8TracksAtAnotherRate (benchmark::State& state)
{
    constexpr int numTracks = 8;
    constexpr double seconds = 10.0;
    const auto sourceRate = state.range (0) == 1 ? 44100.0 : 48000.0;

    juce::ScopedJuceInitialiser_GUI juce;
    Folder folder;
    te::Engine engine (nullptr, nullptr, std::make_unique<Threads> (0));
    auto edit = te::Edit::createEmptyEdit ({ engine, {}, {} });

    for (int t = 0; t < numTracks; ++t)
    {
        juce::AudioBuffer<float> audio (2, (int) (seconds * sourceRate));

        for (int i = 0; i < audio.getNumSamples(); ++i)
            for (int ch = 0; ch < 2; ++ch)
                audio.setSample (ch, i, 0.1f * (float) std::sin (0.01 * (t + 1) * i + ch));

        const auto file = folder.root.getChildFile ("src" + juce::String (t) + ".wav");
        auto stream = file.createOutputStream();
        std::unique_ptr<juce::AudioFormatWriter> w (juce::WavAudioFormat().createWriterFor (stream.get(), sourceRate, 2, 24, {}, 0));
        // The writer now owns the stream; keeping it here as well would delete it twice.
        stream.release();
        w->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
        // Destroying the writer completes the WAV file, which must happen before a clip refers to
        // it.
        w.reset();

        auto track = edit->insertNewAudioTrack ({ nullptr, te::getAudioTracks (*edit).getLast() }, nullptr, false);
        track->insertWaveClip ("c", file, { { te::TimePosition(), te::TimeDuration::fromSeconds (seconds) }, {} });
    }

    te::GraphSettings settings;
    settings.sampleRate = 48000.0;
    settings.blockSize = blockSize;
    settings.forRendering = true;
    settings.useThreadPool = false;
    auto graph = te::PlaybackGraph::build (*edit, settings);
    graph->prepareSources (60000, nullptr);
    juce::AudioBuffer<float> out (2, blockSize);
    juce::int64 pos = 0;
    // Wraps one second before the clips end, so a block starting just below 432000 still finishes
    // inside their 480000 output samples.
    const auto end = (juce::int64) ((seconds - 1.0) * 48000.0);

    for (auto _ : state)
    {
        te::GraphBlock b;
        b.editTime = { te::TimePosition::fromSeconds (pos / 48000.0), te::TimePosition::fromSeconds ((pos + blockSize) / 48000.0) };
        b.output = &out;
        b.numSamples = blockSize;
        b.isPlaying = true;
        b.isRendering = true;
        graph->process (b);
        pos = (pos + blockSize) % end;
        benchmark::DoNotOptimize (out.getReadPointer (0)[0]);
    }

    // Counting numTracks spreads the whole graph's cost, mixing included, over the eight tracks.
    state.counters["us_per_track_s"] = benchmark::Counter ((double) state.iterations() * numTracks * blockSize / 48000.0 * 1.0e-6,
                                                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    graph->releaseResources();
    edit.reset();
}
BENCHMARK (BM_GraphBlock8TracksAtAnotherRate)->Arg (0)->Arg (1)->Unit (benchmark::kMicrosecond);
