#pragma once

#include "te/graph/PcmFrames.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <memory>

namespace te
{

/** The frames of a plain PCM WAV file read with pread into a window of its own, for
    offline renders.

    A render reads each clip's file once, front to back. Read through a memory map,
    every page of every file is mapped into the process when it is first touched, and
    on a virtual machine each of those page-table updates is a costly trip to the
    hypervisor; a read into a window that stays mapped costs one copy from the page
    cache instead. The window's frames are converted by PcmFrames exactly as it
    converts them from the map, so both ways give the same bits.

    Live playback cannot use this: its audio thread must make no system calls, so it
    keeps reading the map (with the file cache's read-ahead). Render threads may.

    Descriptors and windows are bounded for the whole process (a quarter of the open
    file limit, and at most 1024 readers): past the bound no reader is made, and the
    clip reads its map as live playback does.

    One thread reads through a reader at a time. Reading never allocates or locks.
*/
class PcmFileReader
{
public:
    /** The window's size: large enough that the system calls cost little next to the
        copy, small enough for hundreds of tracks. */
    static constexpr int defaultWindowBytes = 1 << 14;

    /** Not on the audio thread. A reader of `file` with the layout PcmFrames finds in
        `mapped`, its map (the frames the map holds are the frames read); null when that
        layout is not one PcmFrames reads, the file cannot be opened or the process has
        as many readers as it allows. */
    static std::unique_ptr<PcmFileReader> open (const juce::File& file, const juce::MemoryMappedAudioFormatReader& mapped,
                                                int windowBytes = defaultWindowBytes);

    ~PcmFileReader();

    /** What PcmFrames::read over the file's map gives. False when the file could not be
        read (it shrank since it was opened, say): the destination is then unspecified,
        and the caller reads the map instead. */
    bool read (float* const* dest, int numDestChannels, juce::int64 startFrame, int num) noexcept;

    /** Readers open in the process now. */
    static int getNumOpen() noexcept;

private:
    PcmFileReader() = default;

    int fd = -1;
    PcmFrames layout;                   // the map's layout and length; `data` unused
    juce::int64 dataOffset = 0;         // of the first frame in the file
    std::unique_ptr<unsigned char[]> window;
    int windowCapacity = 0;             // frames
    juce::int64 windowStart = 0, windowEnd = 0;    // frames held

    bool fill (juce::int64 fromFrame) noexcept;

    JUCE_DECLARE_NON_COPYABLE (PcmFileReader)
};

} // namespace te
