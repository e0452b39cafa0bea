#pragma once

#include "../BenchTiming.h"
#include "te/Edit.h"
#include "te/Engine.h"
#include "te/render/EditRenderer.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <cmath>
#include <cstdlib>

/** What the graph and render benchmarks share: an engine behaviour with a fixed number
    of graph threads, a private scratch folder and generated source files. */
namespace ostrevane::bench
{

struct Threads : te::EngineBehaviour
{
    explicit Threads (int n) : num (n) {}
    bool autoInitialiseDeviceManager() override     { return false; }
    int getNumberOfGraphThreads() override          { return num; }
    int num;
};

// A private (0700) folder for the sources, removed afterwards.
struct Folder
{
    Folder()
    {
        auto pattern = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("ostrevane-bench-XXXXXX").getFullPathName().toStdString();
        root = juce::File (juce::String (mkdtemp (pattern.data())));
    }

    ~Folder()   { root.deleteRecursively(); }
    juce::File root;
};

/** A 48 kHz stereo 24-bit WAV of a sine whose pitch depends on `index`. */
inline juce::File writeSource (const juce::File& f, int index, double seconds, float amplitude)
{
    juce::AudioBuffer<float> audio (2, (int) (seconds * 48000.0));

    for (int i = 0; i < audio.getNumSamples(); ++i)
        for (int ch = 0; ch < 2; ++ch)
            audio.setSample (ch, i, amplitude * (float) std::sin (0.01 * (index + 1) * i + ch));

    auto stream = f.createOutputStream();
    std::unique_ptr<juce::AudioFormatWriter> w (juce::WavAudioFormat().createWriterFor (stream.get(), 48000.0, 2, 24, {}, 0));
    stream.release();
    w->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
    return f;
}

/** One offline render of the edit's first `seconds` to a 24-bit WAV at 48 kHz and 512-frame
    blocks, waited for: its wall time and the render thread's CPU time, in seconds. */
struct RenderTimes { double wallSeconds = 0.0, renderThreadCpuSeconds = 0.0, processCpuSeconds = 0.0; };

/** CPU time of the whole process (every thread) in seconds: with helper threads, what
    the work cost in all, where the wall clock also counts waiting for a core. */
inline double processCpuSeconds() noexcept
{
    timespec now {};
    ::clock_gettime (CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double> (now.tv_sec) + static_cast<double> (now.tv_nsec) * 1.0e-9;
}

inline RenderTimes renderAndWait (te::Edit& edit, const juce::File& destination, double seconds, bool useThreadPool)
{
    te::Renderer::Parameters p (edit);
    p.destFile = destination;
    p.sampleRateForAudio = 48000.0;
    p.blockSizeForAudio = 512;
    p.time = { te::TimePosition(), te::TimePosition::fromSeconds (seconds) };
    p.useThreadPool = useThreadPool;

    RenderTimes times;
    juce::WaitableEvent done;
    const auto start = juce::Time::getMillisecondCounterHiRes();
    const auto cpuStart = processCpuSeconds();
    auto handle = te::EditRenderer::render (p, [&] (const te::RenderOutcome&)
    {
        times.renderThreadCpuSeconds = threadCpuMs() * 1.0e-3;   // the completion runs on the render thread
        done.signal();
    });
    done.wait();
    handle.reset();
    times.processCpuSeconds = processCpuSeconds() - cpuStart;
    times.wallSeconds = (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;
    return times;
}

} // namespace ostrevane::bench
