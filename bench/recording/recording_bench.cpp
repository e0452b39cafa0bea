/*
 * Times parts of the recording path, most of them beside an independent yardstick. The live peak
 * collector stands next to JUCE's plain minimum and maximum search, the capture writer next to
 * libsndfile, and the waveform peaks next to sox; the input probe runs alone, with sound and with
 * silence. The block benchmarks share one stereo test signal of 512 frames. The file benchmarks
 * use a fixed scratch folder, where the ten-minute take is written once by whichever benchmark
 * asks first and then reused.
 */
#include "analysis/WaveformPeaks.h"
#include "inputhealth/InputSignalProbe.h"
#include "recording/AuxiliaryInputCapture.h"
#include "recording/LivePeakCollector.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <cmath>

namespace
{
using namespace ostrevane;

constexpr int blockFrames = 512;
constexpr double rate = 48000.0;

/** A stereo block of a sine, the same for every benchmark. */
struct StereoBlock
{
    StereoBlock()
    {
        for (int i = 0; i < blockFrames; ++i)
        {
            left[i] = 0.5f * (float) std::sin (0.05 * i);
            right[i] = 0.25f * (float) std::cos (0.03 * i);
        }
    }

    float left[blockFrames], right[blockFrames];
    // Points into this object's own arrays. A default copy would keep pointing at the original's,
    // so the block is used where it was built.
    const float* channels[2] { left, right };
};

//==============================================================================
void livePeakCollectorBlock (benchmark::State& state)
{
    StereoBlock block;
    recording::LivePeakCollector collector;
    collector.resetForTake (960);
    collector.setActive (true);
    // The empty braces zero every field that is not set below.
    te::InputDeviceInstance::AudioBlockView view {};
    view.channels = block.channels;
    view.numChannels = 2;
    view.numFrames = blockFrames;

    for (auto _ : state)
    {
        // The view shows the same samples each round, so only the collector's own state changes
        // between rounds.
        collector.acceptInputBuffer (view);

        // Keep the collector filling the same bins: a take never runs out here.
        if (collector.binsWritten.load (std::memory_order_relaxed) > 30000)
            collector.resetForTake (960);
    }
}
BENCHMARK (livePeakCollectorBlock);

// The lower bound for the collector: it finds the extremes of both channels and stores nothing.
void findMinAndMaxOfTheSameBlock (benchmark::State& state)
{
    StereoBlock block;

    for (auto _ : state)
    {
        auto l = juce::FloatVectorOperations::findMinAndMax (block.left, blockFrames);
        auto r = juce::FloatVectorOperations::findMinAndMax (block.right, blockFrames);
        benchmark::DoNotOptimize (l);
        benchmark::DoNotOptimize (r);
    }
}
BENCHMARK (findMinAndMaxOfTheSameBlock);

//==============================================================================
void inputProbeBlock (benchmark::State& state)
{
    StereoBlock block;
    std::vector<float> zeros (blockFrames, 0.0f);
    // Both silent channels can share one array of zeros, as the inputs are only read.
    const float* silent[2] { zeros.data(), zeros.data() };
    const auto sound = state.range (0) != 0;

    inputhealth::InputSignalProbe probe;
    float outL[blockFrames], outR[blockFrames];
    float* outputs[2] { outL, outR };

    for (auto _ : state)
        probe.audioDeviceIOCallbackWithContext (sound ? block.channels : silent, 2, outputs, 2, blockFrames, {});

    state.SetLabel (sound ? "sound in channel 0" : "silence in both channels");
}
// Argument 1 runs the case with sound, argument 0 the silent one.
BENCHMARK (inputProbeBlock)->Arg (1)->Arg (0);

//==============================================================================
juce::File scratchFolder()
{
    auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("ostrevane-recording-bench");
    folder.createDirectory();
    return folder;
}

/** Ten minutes of stereo at 48 kHz through the capture's FIFO and writer (both on this
    thread: push a block, drain when half full), into a 24-bit WAV. */
void captureWriterTenMinutes (benchmark::State& state)
{
    StereoBlock block;
    // 600 * 48000 / 512 is exactly 56,250, so the cast cuts nothing off.
    const auto blocks = static_cast<int> (600.0 * rate / blockFrames);
    const auto file = scratchFolder().getChildFile ("capture.wav");
    juce::int64 dropped = 0;

    for (auto _ : state)
    {
        // JUCE's file stream continues at the end of an existing file, so without this each round
        // would append to the last one.
        file.deleteFile();
        auto stream = std::make_unique<juce::FileOutputStream> (file);
        std::unique_ptr<juce::AudioFormatWriter> writer (juce::WavAudioFormat().createWriterFor (stream.get(), rate, 2, 24, {}, 0));
        // The writer owns the stream once it has been created. Releasing it here prevents a second
        // delete.
        stream.release();

        recording::AuxiliaryInputCapture::Take take (std::move (writer), 2, recording::AuxiliaryInputCapture::fifoFrames);

        for (int b = 0; b < blocks; ++b)
        {
            take.push (block.channels, blockFrames);

            // True for b = 63, 127 and so on, so 64 blocks or 32,768 frames gather between drains.
            // As 56,250 is not a multiple of 64, the last 58 blocks are still waiting when close()
            // is called.
            if ((b & 63) == 63)
                take.drain();
        }

        take.close();
        // Added up over all rounds. A value above 0 means the file holds less than ten minutes and
        // the time is not comparable.
        dropped += take.getDroppedBlocks();
    }

    state.counters["droppedBlocks"] = static_cast<double> (dropped);
    // Two channels of 3 bytes per frame make 172,800,000 bytes of audio per round.
    state.SetBytesProcessed (state.iterations() * (juce::int64) blocks * blockFrames * 2 * 3);
    file.deleteFile();
}
BENCHMARK (captureWriterTenMinutes)->Unit (benchmark::kMillisecond)->Iterations (3);

/** libsndfile's sf_writef_float writing the same ten minutes to a 24-bit WAV. The
    runtime library is opened by name: Debian's development package is not installed
    here, and these four entry points are all this needs. */
void libsndfileTenMinutes (benchmark::State& state)
{
    // Mirrors the library's own structure, a 64-bit count followed by five ints. Order and sizes
    // must match, because the library accesses it through a bare pointer.
    struct SfInfo { juce::int64 frames; int samplerate, channels, format, sections, seekable; };
    using Open = void* (*) (const char*, int, SfInfo*);
    using WriteF = juce::int64 (*) (void*, const float*, juce::int64);
    using Close = int (*) (void*);

    auto* library = ::dlopen ("libsndfile.so.1", RTLD_NOW);

    if (library == nullptr)
    {
        state.SkipWithError ("libsndfile.so.1 is not installed");
        return;
    }

    // dlsym returns an untyped pointer, so these casts are the only place where the signatures are
    // stated; the compiler cannot check them against the library.
    auto sfOpen = reinterpret_cast<Open> (::dlsym (library, "sf_open"));
    auto sfWrite = reinterpret_cast<WriteF> (::dlsym (library, "sf_writef_float"));
    auto sfClose = reinterpret_cast<Close> (::dlsym (library, "sf_close"));

    StereoBlock block;
    float interleaved[blockFrames * 2];
    // Interleaved once before the loop, so the library's time does not include this conversion.
    for (int i = 0; i < blockFrames; ++i)
    {
        interleaved[2 * i] = block.left[i];
        interleaved[2 * i + 1] = block.right[i];
    }

    const auto blocks = static_cast<int> (600.0 * rate / blockFrames);
    const auto file = scratchFolder().getChildFile ("sndfile.wav");

    for (auto _ : state)
    {
        file.deleteFile();
        SfInfo info { 0, (int) rate, 2, 0x010000 | 0x0003, 0, 0 };   // WAV, 24-bit PCM
        auto* handle = sfOpen (file.getFullPathName().toRawUTF8(), 0x20, &info);

        for (int b = 0; b < blocks; ++b)
            sfWrite (handle, interleaved, blockFrames);

        sfClose (handle);
    }

    state.SetBytesProcessed (state.iterations() * (juce::int64) blocks * blockFrames * 2 * 3);
    file.deleteFile();
    ::dlclose (library);
}
BENCHMARK (libsndfileTenMinutes)->Unit (benchmark::kMillisecond)->Iterations (3);

//==============================================================================
/** A 10-minute 48 kHz stereo 24-bit take, written once. */
juce::File tenMinuteTake()
{
    const auto file = scratchFolder().getChildFile ("take-10min.wav");

    // A missing file has size 0, so the first call goes on to write it and later calls return
    // here.
    if (file.getSize() > 1000)
        return file;

    auto stream = std::make_unique<juce::FileOutputStream> (file);
    std::unique_ptr<juce::AudioFormatWriter> writer (juce::WavAudioFormat().createWriterFor (stream.get(), rate, 2, 24, {}, 0));
    stream.release();

    // One second of audio is prepared and written 600 times, which avoids holding ten minutes in
    // memory.
    juce::AudioBuffer<float> audio (2, 48000);
    for (int i = 0; i < 48000; ++i)
    {
        audio.setSample (0, i, 0.5f * (float) std::sin (0.05 * i));
        audio.setSample (1, i, 0.25f * (float) std::cos (0.03 * i));
    }

    for (int s = 0; s < 600; ++s)
        writer->writeFromAudioSampleBuffer (audio, 0, 48000);

    // The writer is destroyed on return. That completes the WAV header and closes the stream
    // before the caller opens the file.
    return file;
}

void finalPeaksOfATenMinuteTake (benchmark::State& state)
{
    const auto file = tenMinuteTake();

    for (auto _ : state)
    {
        auto peaks = analysis::buildWaveformPeaks (file, 20.0);
        benchmark::DoNotOptimize (peaks);
    }

    // The library divides this by the elapsed time: three rounds in 1.5 s give 1800 / 1.5 = 1200
    // times real time.
    state.counters["timesRealTime"] = benchmark::Counter (600.0 * static_cast<double> (state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK (finalPeaksOfATenMinuteTake)->Unit (benchmark::kMillisecond)->Iterations (3)->UseRealTime();

/** Debian's sox reading the same file ("sox <take> -n stats"), started with an argument
    array. */
void soxStatsOfTheSameTake (benchmark::State& state)
{
    const auto file = tenMinuteTake();

    for (auto _ : state)
    {
        juce::ChildProcess sox;

        // The array passes the path as one argument, so spaces in it need no quoting. Standard
        // error is requested because sox prints its statistics there.
        if (! sox.start (juce::StringArray { "sox", file.getFullPathName(), "-n", "stats" }, juce::ChildProcess::wantStdErr))
        {
            state.SkipWithError ("sox is not installed");
            return;
        }

        // Reads until sox closes its output, so the pipe cannot fill up and block it. The wait
        // after it is limited to ten minutes.
        benchmark::DoNotOptimize (sox.readAllProcessOutput());
        sox.waitForProcessToFinish (600000);
    }

    state.counters["timesRealTime"] = benchmark::Counter (600.0 * static_cast<double> (state.iterations()), benchmark::Counter::kIsRate);
}
// Wall-clock time matters here: the work happens in a child process, and this process's CPU time
// would hardly show it.
BENCHMARK (soxStatsOfTheSameTake)->Unit (benchmark::kMillisecond)->Iterations (3)->UseRealTime();

} // namespace
