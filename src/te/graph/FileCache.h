#pragma once

#include "te/graph/PcmFrames.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace te
{

/** Audio sources of clips, prepared so that the audio thread can read them without
    file I/O or locks.

    WAV and AIFF files are memory-mapped. Other formats (FLAC, Ogg, MP3, compressed
    WAV) are decoded once, on the cache's own thread, into a 32-bit float WAV proxy in
    the engine's private temporary folder, which is then mapped in turn. A background
    read-ahead brings in the pages just ahead of where each reader is playing that are
    not in memory yet, so that the audio thread rarely meets a page fault.

    One cache is shared by every graph of the process (hold it with a
    juce::SharedResourcePointer); its thread runs while any holder exists.
*/
class FileCache : private juce::Thread
{
public:
    FileCache();
    ~FileCache() override;

    /** A source file as the cache knows it. Immutable once `isReady()`. */
    struct Source
    {
        juce::File originalFile, playFile;   // playFile: the file itself, or its proxy
        double sampleRate = 0.0;
        int numChannels = 0;
        juce::int64 lengthInSamples = 0;

        bool isReady() const noexcept   { return ready.load (std::memory_order_acquire); }
        bool hasFailed() const noexcept { return failed.load (std::memory_order_acquire); }

        std::atomic<bool> ready { false }, failed { false };
        juce::int64 modificationTime = 0, fileSize = 0;
    };

    /** A mapped reader for one clip of one graph. The audio thread reads through
        `reader` (only for samples inside the map) and posts where it is reading in
        `playPosition`; the cache thread touches the pages ahead of it. */
    struct Reader
    {
        std::shared_ptr<Source> source;
        std::unique_ptr<juce::MemoryMappedAudioFormatReader> reader;
        PcmFrames frames;   // the mapped frames of a plain PCM WAV, read without JUCE's converters
        std::atomic<juce::int64> playPosition { -1 };

        /** Audio or render thread. `num` frames from `start` into the first `numChannels`
            of `dest`, the same values `reader` would give (silence outside the file). */
        void read (float* const* dest, int numChannels, juce::int64 start, int num) const noexcept
        {
            if (frames.isValid())
                frames.read (dest, numChannels, start, num);
            else
                reader->read (dest, numChannels, start, num);
        }

        // Cache thread: the samples the read-ahead last made resident. While the reader
        // moves on inside them, only the frames beyond are checked.
        juce::Range<juce::int64> readAheadDone;
    };

    /** Message or render thread. The source for `file`, made on first use; a source
        needing a proxy is queued for decoding and becomes ready later. Null for a
        file that does not exist or no format can open. */
    std::shared_ptr<Source> getSource (const juce::File& file, juce::AudioFormatManager&, const juce::File& proxyFolder);

    /** Any thread but the audio thread. A mapped reader for a ready source, registered
        for read-ahead; null while the source is not ready or cannot be mapped.

        An offline render's reader (`forRendering`) gets no read-ahead: a render's
        threads may wait for the disk, and a render reads each file front to back, which
        the kernel is told, so that its own read-ahead brings in what is not in memory
        yet. Reading the map costs a render less than copying the file into buffers of
        its own: a page is mapped once per map, while every read of a copy walks the
        page cache again. */
    std::shared_ptr<Reader> createReader (const std::shared_ptr<Source>&, bool forRendering = false);

    /** A source that is still being decoded, as live playback reads it meanwhile: the
        cache thread decodes the original ahead of where the audio thread last read
        into a window of frames held in memory, and the audio thread copies frames out
        of that window without locking or waiting. Once the decoded copy is ready the
        cache thread maps it and hands the reader over; the window is then left alone.

        The window follows the reader forwards. A jump outside it (a seek, a loop
        wrapping back further than the window reaches) gives silence until the cache
        thread has decoded from the new place, a few milliseconds later. */
    class Stream
    {
    public:
        ~Stream();

        /** Audio thread. Copies `num` frames from `startFrame` into the first
            `numChannels` (at most 2) of `dest`; frames outside the source are silent.
            False, with silence written, when the frames are not in memory yet. */
        bool read (float* const* dest, int numChannels, juce::int64 startFrame, int num) noexcept;

        /** Audio thread: the decoded copy, mapped, once it is ready; else null. */
        Reader* getMappedReader() const noexcept    { return mapped.load (std::memory_order_acquire); }

        static constexpr int capacity = 1 << 17;     // frames held: about 2.7 s at 48 kHz
        static constexpr int keepBehind = 1 << 13;   // frames kept behind the reader for small steps back

    private:
        friend class FileCache;
        Stream() = default;

        std::shared_ptr<Source> source;
        std::unique_ptr<juce::AudioFormatReader> decoder;       // cache thread only
        juce::AudioBuffer<float> decodeBuffer;                  // cache thread only
        int channels = 0;
        std::unique_ptr<std::atomic<float>[]> frames;           // channels × capacity; frame f at slot f % capacity

        // Frames [windowStart, windowEnd) are held. windowStart only moves forwards
        // within one generation; a jump starts a new generation.
        std::atomic<juce::int64> windowStart { 0 }, windowEnd { 0 };
        std::atomic<std::uint32_t> generation { 0 };
        std::atomic<juce::int64> readPosition { 0 };            // where the audio thread reads

        std::shared_ptr<Reader> mappedOwner;                    // cache thread, then read-only
        std::atomic<Reader*> mapped { nullptr };

        /** Cache thread: decodes more of the window; true when something was done. */
        bool service();

        JUCE_DECLARE_NON_COPYABLE (Stream)
    };

    /** Message thread. A stream over a source that is not ready yet, or whose decoded
        copy could not be made (null for a ready one, or when the original cannot be
        opened). */
    std::shared_ptr<Stream> createStream (const std::shared_ptr<Source>&, juce::AudioFormatManager&);

    /** Blocks (never on the audio thread) until the source is ready or has failed, or
        `timeoutMs` passed. True when ready. */
    bool waitUntilReady (const Source&, int timeoutMs) const;

    /** How far ahead of a reader's position the read-ahead touches pages. */
    static constexpr double readAheadSeconds = 2.0;

private:
    struct Job
    {
        std::shared_ptr<Source> source;
        juce::AudioFormatManager* formats = nullptr;
    };

    /** The decode being written, a piece at a time, so that streams are served in
        between. Cache thread only. */
    struct Decode
    {
        std::shared_ptr<Source> source;
        std::unique_ptr<juce::AudioFormatReader> reader;
        std::unique_ptr<juce::AudioFormatWriter> writer;
        juce::File temp;
        juce::int64 position = 0;
        juce::AudioBuffer<float> buffer;
    };

    mutable std::mutex lock;
    std::vector<std::weak_ptr<Source>> sources;
    std::vector<Job> pendingDecodes;
    std::vector<std::weak_ptr<Reader>> readers;
    std::vector<std::weak_ptr<Stream>> streams;
    juce::WaitableEvent wakeUp, runEnded;
    std::unique_ptr<Decode> decoding;
    std::vector<unsigned char> residencyScratch;       // cache thread: pages in memory, for the read-ahead

    void run() override;
    bool startDecode (const Job&);
    bool decodeNextPiece();
    void finishDecode (bool ok);
    bool serviceStreams();
    void readAhead();

    JUCE_DECLARE_NON_COPYABLE (FileCache)
};

} // namespace te
