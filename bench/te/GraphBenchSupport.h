#pragma once

#include "te/Engine.h"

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

} // namespace ostrevane::bench
