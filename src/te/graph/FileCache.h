#pragma once

#include <juce_audio_formats/juce_audio_formats.h>
#include <atomic>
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
    read-ahead touches the pages just ahead of where each reader is playing, so that
    the audio thread rarely meets a page fault.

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
        std::atomic<juce::int64> playPosition { -1 };
    };

    /** Message or render thread. The source for `file`, made on first use; a source
        needing a proxy is queued for decoding and becomes ready later. Null for a
        file that does not exist or no format can open. */
    std::shared_ptr<Source> getSource (const juce::File& file, juce::AudioFormatManager&, const juce::File& proxyFolder);

    /** Any thread but the audio thread. A mapped reader for a ready source, registered
        for read-ahead; null while the source is not ready or cannot be mapped. */
    std::shared_ptr<Reader> createReader (const std::shared_ptr<Source>&);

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

    mutable std::mutex lock;
    std::vector<std::weak_ptr<Source>> sources;
    std::vector<Job> pendingDecodes;
    std::vector<std::weak_ptr<Reader>> readers;
    juce::WaitableEvent wakeUp;

    void run() override;
    void decode (const Job&);
    void readAhead();

    JUCE_DECLARE_NON_COPYABLE (FileCache)
};

} // namespace te
