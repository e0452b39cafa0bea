#pragma once

#include <juce_audio_formats/juce_audio_formats.h>
#include <cstdint>

namespace te
{

/** The interleaved frames of a memory-mapped WAV file, read straight into float
    channels.

    JUCE's readers convert a block in two passes (the file's samples into 32-bit
    integers, then those into floats), one sample at a time through generic converters;
    for 24-bit files that is most of an offline render's time. This reads the mapped
    bytes once with a tight loop per encoding and gives exactly the values JUCE's
    readers give: integer samples scaled by 1 / 0x7fffffff from their 32-bit form,
    float samples copied bit for bit.

    A view holds no resources: it is only valid while the reader it was taken from
    lives with its map unchanged. Reading never allocates, locks or logs.
*/
struct PcmFrames
{
    enum class Encoding { none, uint8, int16, int24, int32, float32 };

    const unsigned char* data = nullptr;   // the first frame
    juce::int64 numFrames = 0;             // frames present in the map
    int numChannels = 0;
    int bytesPerFrame = 0;
    Encoding encoding = Encoding::none;

    bool isValid() const noexcept   { return data != nullptr && encoding != Encoding::none && numChannels > 0; }

    /** The frames of `reader`'s whole mapped file, when it is a WAV file of 8, 16, 24 or
        32-bit integer or 32-bit float samples mapped from its first frame; otherwise an
        invalid view (read such files through JUCE). Frames the header promises but the
        file does not hold are left out. */
    static PcmFrames of (const juce::MemoryMappedAudioFormatReader& reader) noexcept;

    /** `num` frames from `startFrame` into the first `numDestChannels` of `dest`, as
        juce::AudioFormatReader::read (float* const*, int, juce::int64, int) gives them:
        frames before the start or past the end are silent, as are destination channels
        the file does not have; null destinations are skipped. */
    void read (float* const* dest, int numDestChannels, juce::int64 startFrame, int num) const noexcept;

private:
    /** For a read of `num` frames from `startFrame`: silences the destination's frames
        outside [0, numFrames) in its first `present` channels, and the whole of its other
        channels up to `numDestChannels`. Answers the frames of the file inside the read. */
    juce::Range<juce::int64> silenceOutside (float* const* dest, int numDestChannels, int present,
                                             juce::int64 startFrame, int num) const noexcept;
};

/** The mapped bytes of `reader`'s samples [startSample, endSample), clipped to the map;
    empty when nothing is mapped. */
juce::Range<const char*> mappedSampleBytes (const juce::MemoryMappedAudioFormatReader& reader,
                                            juce::int64 startSample, juce::int64 endSample) noexcept;

} // namespace te
