/*
 * Finds the sox program, hands it a buffer as a WAV file and reads back what it wrote. throughSox
 * ties the steps together using two fixed names in the scratch folder, so calls sharing a folder
 * must not overlap.
 */
#pragma once

#include "support/ScratchFolder.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <gtest/gtest.h>

// Running sox over the same samples our processors see (32-bit float files, no dither).

namespace ostrevane::test::sox
{

// An empty File means sox isn't installed in either place; check for that before calling
// throughSox.
inline juce::File findSox()
{
    for (auto* path : { "/usr/bin/sox", "/usr/local/bin/sox" })
        if (juce::File (path).existsAsFile())
            return juce::File (path);
    return {};
}

inline void writeWav (const juce::File& file, const juce::AudioBuffer<float>& b)
{
    // FileOutputStream appends to an existing file, so an old one has to go first.
    file.deleteFile();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), 48000.0,
                                                                          (unsigned) b.getNumChannels(), 32, {}, 0));
    // The assertion leaves only this function, which is why it returns void.
    ASSERT_NE (writer, nullptr);
    writer->writeFromAudioSampleBuffer (b, 0, b.getNumSamples());
}

inline juce::AudioBuffer<float> readWav (const juce::File& file)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (new juce::FileInputStream (file), true));
    if (reader == nullptr)
        return {};
    juce::AudioBuffer<float> b ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&b, 0, b.getNumSamples(), 0, true, true);
    return b;
}

/** Runs sox over `in` with the effect arguments (an argument array: no shell). */
inline juce::AudioBuffer<float> throughSox (const juce::File& sox, const test::ScratchFolder& folder,
                                     const juce::AudioBuffer<float>& in, const juce::StringArray& effect)
{
    const auto input = folder.file ("in.wav"), output = folder.file ("out.wav");
    writeWav (input, in);
    // Without this, a failed run could pass off the previous output as its own.
    output.deleteFile();

    juce::StringArray args { sox.getFullPathName(), "-D", input.getFullPathName(), output.getFullPathName() };
    args.addArray (effect);

    juce::ChildProcess process;
    EXPECT_TRUE (process.start (args, juce::ChildProcess::wantStdErr));
    // Reading to the end drains the pipe and waits for sox to finish before its exit code is asked
    // for.
    const auto errors = process.readAllProcessOutput();
    EXPECT_EQ (process.getExitCode(), 0u) << errors;
    return readWav (output);
}

// Fixed notation with eight decimals, such as 0.50000000 for 0.5.
inline juce::String number (double v)     { return juce::String (v, 8); }

} // namespace ostrevane::test::sox
