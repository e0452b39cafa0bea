#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <functional>

namespace ostrevane::test
{

/** Writes a 16-bit WAV file (FLAC for a ".flac" name): `frames` frames of `channels` channels, every sample of
    channel c at level x (c + 1) / channels (a constant, so its peak is known). */
inline bool writeWav (const juce::File& file, int frames, int channels = 1, float level = 0.5f, double rate = 48000.0)
{
    file.deleteFile();
    file.getParentDirectory().createDirectory();
    std::unique_ptr<juce::OutputStream> out (file.createOutputStream());

    if (out == nullptr)
        return false;

    juce::WavAudioFormat wav;
    juce::FlacAudioFormat flac;
    juce::AudioFormat& format = file.hasFileExtension ("flac") ? static_cast<juce::AudioFormat&> (flac) : wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (out.get(), rate, (unsigned) channels, 16, {}, 0));

    if (writer == nullptr)
        return false;

    out.release();
    juce::AudioBuffer<float> block (channels, juce::jmax (1, frames));

    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < block.getNumSamples(); ++i)
            block.setSample (ch, i, level * (float) (ch + 1) / (float) channels * (i % 2 == 0 ? 1.0f : -1.0f));

    return frames == 0 || writer->writeFromAudioSampleBuffer (block, 0, frames);
}

} // namespace ostrevane::test
