#include "render/BounceFormat.h"

#include "te/graph/PcmFrames.h"

#include <cmath>
#include <cstdio>

namespace ostrevane
{

juce::String checkExportFormat (const juce::String& format)
{
    const auto normalised = format.toLowerCase().trim();

    if (normalised.isEmpty() || normalised == "wav")
        return {};

    return "Unsupported export format '" + format + "' " + juce::String (juce::CharPointer_UTF8 ("\xe2\x80\x94"))
         + " this engine can only encode WAV (see supportedExportFormats)";
}

bool renameOver (const juce::File& from, const juce::File& onto)
{
    return std::rename (from.getFullPathName().toRawUTF8(), onto.getFullPathName().toRawUTF8()) == 0;
}

namespace
{
    float peakOf (const juce::AudioBuffer<float>& buffer)
    {
        float peak = 0.0f;

        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        {
            const auto range = juce::FloatVectorOperations::findMinAndMax (buffer.getReadPointer (ch), buffer.getNumSamples());
            peak = juce::jmax (peak, -range.getStart(), range.getEnd());
        }

        return peak;
    }

    bool writeWav (const juce::File& file, const juce::AudioBuffer<float>& buffer, double sampleRate, int bits)
    {
        auto stream = std::make_unique<juce::FileOutputStream> (file, 32768);

        if (! stream->openedOk())
            return false;

        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), sampleRate, (unsigned int) buffer.getNumChannels(),
                                                                              bits, {}, 0));
        if (writer == nullptr)
            return false;

        stream.release();   // the writer owns it now
        return writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples()) && writer->flush();
    }

    /** Reads all of a plain PCM WAV at once from its mapped bytes, with the values JUCE's
        readers give; false (nothing read) for any other file. */
    bool readMappedWav (const juce::File& file, juce::AudioBuffer<float>& buffer, double& sampleRate, int& bits)
    {
        std::unique_ptr<juce::MemoryMappedAudioFormatReader> reader (juce::WavAudioFormat().createMemoryMappedReader (file));

        if (reader == nullptr || reader->lengthInSamples <= 0 || reader->sampleRate <= 0
            || reader->lengthInSamples > std::numeric_limits<int>::max() || ! reader->mapEntireFile())
            return false;

        const auto frames = te::PcmFrames::of (*reader);

        if (! frames.isValid())
            return false;

        buffer.setSize ((int) reader->numChannels, (int) reader->lengthInSamples, false, false, true);
        frames.read (buffer.getArrayOfWritePointers(), buffer.getNumChannels(), 0, buffer.getNumSamples());
        bits = juce::jmax (16, (int) reader->bitsPerSample);
        sampleRate = reader->sampleRate;
        return true;
    }
}

bool normaliseRenderedFile (const juce::File& file, const ReplaceFile& replace)
{
    juce::AudioBuffer<float> buffer;
    double sampleRate = 0;
    int bits = 16;

    if (! readMappedWav (file, buffer, sampleRate, bits))
    {
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));

        if (reader == nullptr || reader->lengthInSamples <= 0 || reader->sampleRate <= 0
            || reader->lengthInSamples > std::numeric_limits<int>::max())
            return false;

        const auto channels = juce::jmax (1, (int) reader->numChannels);
        buffer.setSize (channels, (int) reader->lengthInSamples);

        if (! reader->read (&buffer, 0, buffer.getNumSamples(), 0, true, channels > 1))
            return false;

        bits = juce::jmax (16, (int) reader->bitsPerSample);
        sampleRate = reader->sampleRate;
    }

    const auto peak = peakOf (buffer);

    if (peak <= 0.0f)
        return true;

    buffer.applyGain (std::pow (10.0f, -0.1f / 20.0f) / peak);

    // A random hidden sibling, never a fixed name that could be a user's own file.
    juce::TemporaryFile sibling (file, juce::TemporaryFile::useHiddenFile);

    if (! writeWav (sibling.getFile(), buffer, sampleRate, bits))
        return false;

    if (! replace (sibling.getFile(), file))
        return false;   // the sibling is deleted with its holder; the render is untouched

    return true;
}

} // namespace ostrevane
