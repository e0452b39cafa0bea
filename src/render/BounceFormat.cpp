#include "render/BounceFormat.h"
#include "base/RegularAudioFile.h"

#include "te/graph/PcmFrames.h"

#include <cmath>
#include <cstdio>

namespace ostrevane::render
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

    /** A plain integer PCM WAV normalised from its mapped bytes a stretch at a time: one
        pass finds the peak, a second converts, scales and writes. Each stretch gets the
        values, the gain and the bytes the whole file read into memory would get (the
        peak of integer samples is the same taken in pieces, and scaling and writing go
        sample by sample), without holding the whole render in memory. Not handled,
        with nothing done, for any other file. */
    enum class Streamed { notHandled, failed, done };

    Streamed normaliseMappedWav (const juce::File& file, const ReplaceFile& replace)
    {
        std::unique_ptr<juce::MemoryMappedAudioFormatReader> reader (juce::WavAudioFormat().createMemoryMappedReader (file));

        if (reader == nullptr || reader->lengthInSamples <= 0 || reader->sampleRate <= 0
            || reader->lengthInSamples > std::numeric_limits<int>::max() || ! reader->mapEntireFile())
            return Streamed::notHandled;

        const auto frames = te::PcmFrames::of (*reader);

        // Float files keep the whole-file way: their NaNs make the peak depend on the order.
        if (! frames.isValid() || frames.encoding == te::PcmFrames::Encoding::float32)
            return Streamed::notHandled;

        constexpr int stretch = 32768;
        const auto length = (int) reader->lengthInSamples;
        juce::AudioBuffer<float> buffer ((int) reader->numChannels, stretch);

        auto readStretch = [&] (int start)
        {
            const auto num = std::min (stretch, length - start);
            buffer.setSize (buffer.getNumChannels(), num, false, false, true);
            frames.read (buffer.getArrayOfWritePointers(), buffer.getNumChannels(), start, num);
        };

        float peak = 0.0f;

        for (int start = 0; start < length; start += stretch)
        {
            readStretch (start);
            peak = juce::jmax (peak, peakOf (buffer));
        }

        if (peak <= 0.0f)
            return Streamed::done;

        const auto gain = std::pow (10.0f, -0.1f / 20.0f) / peak;
        juce::TemporaryFile sibling (file, juce::TemporaryFile::useHiddenFile);
        auto stream = std::make_unique<juce::FileOutputStream> (sibling.getFile(), 32768);

        if (! stream->openedOk())
            return Streamed::failed;

        std::unique_ptr<juce::AudioFormatWriter> writer (juce::WavAudioFormat().createWriterFor (stream.get(), reader->sampleRate,
                                                                                                 reader->numChannels,
                                                                                                 juce::jmax (16, (int) reader->bitsPerSample), {}, 0));
        if (writer == nullptr)
            return Streamed::failed;

        stream.release();   // the writer owns it now

        for (int start = 0; start < length; start += stretch)
        {
            readStretch (start);
            buffer.applyGain (gain);

            if (! writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples()))
                return Streamed::failed;
        }

        if (! writer->flush())
            return Streamed::failed;

        writer.reset();
        reader.reset();
        return replace (sibling.getFile(), file) ? Streamed::done : Streamed::failed;
    }
}

bool normaliseRenderedFile (const juce::File& file, const ReplaceFile& replace)
{
    if (const auto streamed = normaliseMappedWav (file, replace); streamed != Streamed::notHandled)
        return streamed == Streamed::done;

    juce::AudioBuffer<float> buffer;
    double sampleRate = 0;
    int bits = 16;

    {
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        auto reader = files::createReaderForRegularFile (formats, file);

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

} // namespace ostrevane::render
