/*
 * Writes a test WAV from a function of channel and sample index, replacing any file already there.
 */
#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <functional>
#include <memory>

namespace ostrevane::test
{

/** A float WAV whose sample i of channel c is value (c, i). */
inline juce::File writeWav (const juce::File& file, double rate, int channels, int samples,
                            const std::function<float (int, int)>& value)
{
    // juce::FileOutputStream appends to an existing file, so the old one has to go first.
    file.deleteFile();
    juce::WavAudioFormat wav;
    // JUCE stores 32-bit WAV samples as floats. The writer owns the stream and completes the file
    // when it is destroyed on return.
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), rate,
                                                                          (unsigned int) channels, 32, {}, 0));
    juce::AudioBuffer<float> buffer (channels, samples);

    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < samples; ++i)
            buffer.setSample (c, i, value (c, i));

    writer->writeFromAudioSampleBuffer (buffer, 0, samples);
    return file;
}

} // namespace ostrevane::test
