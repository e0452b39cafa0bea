#include "te/graph/FileCache.h"
#include "base/RegularAudioFile.h"
#include "base/RegularFile.h"
#include "te/graph/ThreadExit.h"

#include <algorithm>
#include <sys/mman.h>
#include <unistd.h>

namespace te
{

namespace
{
    // A stable name for a proxy: the same file, unchanged, always maps to the same proxy,
    // so a decode is done once per file version, not once per run.
    juce::String proxyNameFor (const juce::File& f, juce::int64 modTime, juce::int64 size)
    {
        const auto key = f.getFullPathName() + "|" + juce::String (modTime) + "|" + juce::String (size);
        return "proxy_" + juce::String::toHexString (key.hashCode64()) + ".wav";
    }

    std::unique_ptr<juce::MemoryMappedAudioFormatReader> createMappedReader (const juce::File& f)
    {
        const auto ext = f.getFileExtension().toLowerCase();
        std::unique_ptr<juce::MemoryMappedAudioFormatReader> reader;

        // The formats open the path themselves: a FIFO or a device would block them.
        if (! ostrevane::files::isRegularFile (f))
            return {};

        if (ext == ".wav" || ext == ".wave" || ext == ".bwf")
            reader.reset (juce::WavAudioFormat().createMemoryMappedReader (f));
        else if (ext == ".aif" || ext == ".aiff")
            reader.reset (juce::AiffAudioFormat().createMemoryMappedReader (f));

        if (reader == nullptr || reader->lengthInSamples <= 0 || ! reader->mapEntireFile())
            return {};

        return reader;
    }

    const auto pageSize = (std::uintptr_t) std::max (4096L, sysconf (_SC_PAGESIZE));

    /** The addresses of `bytes` from the start of its first page (the system's calls on
        maps take whole pages). */
    juce::Range<std::uintptr_t> fromPageStart (juce::Range<const char*> bytes) noexcept
    {
        return { reinterpret_cast<std::uintptr_t> (bytes.getStart()) & ~(pageSize - 1),
                 reinterpret_cast<std::uintptr_t> (bytes.getEnd()) };
    }

    /** Tells the kernel that the samples of `reader`'s map will be read once, front to
        back: it then reads well ahead of the first pages not in memory yet. A hint only,
        so a refusal changes nothing. */
    void adviseFrontToBack (const juce::MemoryMappedAudioFormatReader& reader)
    {
        const auto bytes = mappedSampleBytes (reader, 0, reader.lengthInSamples);

        if (bytes.isEmpty())
            return;

        const auto pages = fromPageStart (bytes);
        madvise (reinterpret_cast<void*> (pages.getStart()), pages.getLength(), MADV_SEQUENTIAL);
    }

    /** Brings in the pages of `bytes` that are not in memory yet, reading one byte of
        each; pages already resident are left alone, so a read-ahead that keeps up costs
        one system call per reader. `residency` is scratch space, reused between calls. */
    void touchPagesNotResident (juce::Range<const char*> bytes, std::vector<unsigned char>& residency)
    {
        if (bytes.isEmpty())
            return;

        const auto pages = fromPageStart (bytes);
        const auto first = pages.getStart(), end = pages.getEnd();
        const auto numPages = (size_t) ((end - first + pageSize - 1) / pageSize);
        residency.resize (numPages);

        // Without an answer every page counts as missing, as if nothing were resident.
        if (mincore (reinterpret_cast<void*> (first), end - first, residency.data()) != 0)
            std::fill (residency.begin(), residency.end(), (unsigned char) 0);

        volatile char sink = 0;

        for (size_t i = 0; i < numPages; ++i)
            if ((residency[i] & 1) == 0)
                sink = sink + *reinterpret_cast<const volatile char*> (std::max (first + i * pageSize,
                                                                                reinterpret_cast<std::uintptr_t> (bytes.getStart())));
    }

    /** Where a read-ahead from `position` starts checking pages: past what the last one
        brought in when the reader is still inside that stretch, else at the reader. */
    juce::int64 nextReadAheadStart (juce::Range<juce::int64> done, juce::int64 position) noexcept
    {
        position = std::max<juce::int64> (0, position);
        return done.getStart() <= position && position < done.getEnd() ? done.getEnd() : position;
    }
} // namespace

FileCache::FileCache() : juce::Thread ("te file cache")
{
    startThread (juce::Thread::Priority::low);
}

FileCache::~FileCache()
{
    signalThreadShouldExit();
    wakeUp.signal();
    stopPromptly (*this, runEnded, 10000);
}

std::shared_ptr<FileCache::Source> FileCache::getSource (const juce::File& file, juce::AudioFormatManager& formats,
                                                         const juce::File& proxyFolder)
{
    if (! file.existsAsFile())
        return {};

    const auto modTime = file.getLastModificationTime().toMilliseconds();
    const auto size = file.getSize();

    {
        const std::lock_guard<std::mutex> sl (lock);

        for (auto it = sources.begin(); it != sources.end();)
        {
            if (auto s = it->lock())
            {
                if (s->originalFile == file && s->modificationTime == modTime && s->fileSize == size)
                    return s;

                ++it;
            }
            else
            {
                it = sources.erase (it);
            }
        }
    }

    auto source = std::make_shared<Source>();
    source->originalFile = file;
    source->modificationTime = modTime;
    source->fileSize = size;

    if (auto mapped = createMappedReader (file); mapped != nullptr && mapped->numChannels > 0)
    {
        source->playFile = file;
        source->sampleRate = mapped->sampleRate;
        source->numChannels = (int) mapped->numChannels;
        source->lengthInSamples = mapped->lengthInSamples;
        source->ready = true;
    }
    else
    {
        auto probe = ostrevane::files::createReaderForRegularFile (formats, file);

        if (probe == nullptr || probe->lengthInSamples <= 0 || probe->numChannels == 0)
            return {};

        source->sampleRate = probe->sampleRate;
        source->numChannels = (int) probe->numChannels;
        source->lengthInSamples = probe->lengthInSamples;

        auto folder = proxyFolder.getChildFile ("proxies");
        source->playFile = folder.getChildFile (proxyNameFor (file, modTime, size));

        if (auto existing = createMappedReader (source->playFile);
            existing != nullptr && existing->lengthInSamples == source->lengthInSamples)
        {
            source->ready = true;
        }
        else
        {
            const std::lock_guard<std::mutex> sl (lock);
            pendingDecodes.push_back ({ source, &formats });
        }
    }

    {
        const std::lock_guard<std::mutex> sl (lock);
        sources.push_back (source);
    }

    wakeUp.signal();
    return source;
}

std::shared_ptr<FileCache::Reader> FileCache::createReader (const std::shared_ptr<Source>& source, bool forRendering)
{
    if (source == nullptr || ! source->isReady())
        return {};

    auto mapped = createMappedReader (source->playFile);

    if (mapped == nullptr)
        return {};

    auto reader = std::make_shared<Reader>();
    reader->source = source;
    reader->frames = PcmFrames::of (*mapped);

    reader->reader = std::move (mapped);

    if (forRendering)
    {
        adviseFrontToBack (*reader->reader);
        return reader;
    }

    {
        const std::lock_guard<std::mutex> sl (lock);
        readers.push_back (reader);
    }

    wakeUp.signal();
    return reader;
}

bool FileCache::waitUntilReady (const Source& source, int timeoutMs) const
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) std::max (0, timeoutMs);

    while (! source.isReady() && ! source.hasFailed())
    {
        if (juce::Time::getMillisecondCounter() >= end)
            return false;

        juce::Thread::sleep (2);
    }

    return source.isReady();
}

std::shared_ptr<FileCache::Stream> FileCache::createStream (const std::shared_ptr<Source>& source, juce::AudioFormatManager& formats)
{
    if (source == nullptr || source->isReady())
        return {};

    auto decoder = ostrevane::files::createReaderForRegularFile (formats, source->originalFile);

    if (decoder == nullptr || decoder->numChannels == 0)
        return {};

    auto stream = std::shared_ptr<Stream> (new Stream());
    stream->source = source;
    stream->channels = std::min (2, (int) decoder->numChannels);
    stream->decodeBuffer.setSize ((int) decoder->numChannels, 16384);
    stream->decoder = std::move (decoder);
    stream->frames.reset (new std::atomic<float>[(size_t) (stream->channels * Stream::capacity)]);

    for (int i = 0; i < stream->channels * Stream::capacity; ++i)
        stream->frames[(size_t) i].store (0.0f, std::memory_order_relaxed);

    {
        const std::lock_guard<std::mutex> sl (lock);
        streams.push_back (stream);
    }

    wakeUp.signal();
    return stream;
}

FileCache::Stream::~Stream() = default;

bool FileCache::Stream::read (float* const* dest, int numChannels, juce::int64 startFrame, int num) noexcept
{
    numChannels = std::min (numChannels, 2);
    readPosition.store (startFrame, std::memory_order_relaxed);

    for (int ch = 0; ch < numChannels; ++ch)
        juce::FloatVectorOperations::clear (dest[ch], num);

    // Only frames of the source are read; those outside it stay silent.
    const auto length = source->lengthInSamples;
    const auto first = std::max<juce::int64> (startFrame, 0);
    const auto last = std::min<juce::int64> (startFrame + num, length);

    if (first >= last)
        return true;

    const auto gen = generation.load (std::memory_order_acquire);
    const auto start = windowStart.load (std::memory_order_acquire);
    const auto end = windowEnd.load (std::memory_order_acquire);

    if (first < start || last > end)
        return false;

    for (int ch = 0; ch < numChannels; ++ch)
    {
        const auto* channel = frames.get() + (size_t) std::min (ch, channels - 1) * (size_t) capacity;
        auto* d = dest[ch] + (first - startFrame);

        for (auto f = first; f < last; ++f)
            *d++ = channel[(size_t) (f & (capacity - 1))].load (std::memory_order_acquire);
    }

    // If the cache thread moved the window over these frames meanwhile, what was read
    // may be torn: throw it away. The frames were read with acquire, so a frame written
    // after a move makes that move visible here.
    if (generation.load (std::memory_order_acquire) != gen || windowStart.load (std::memory_order_acquire) > first)
    {
        for (int ch = 0; ch < numChannels; ++ch)
            juce::FloatVectorOperations::clear (dest[ch], num);

        return false;
    }

    return true;
}

bool FileCache::Stream::service()
{
    if (decoder == nullptr)
        return false;

    const auto length = source->lengthInSamples;
    const auto wanted = std::clamp<juce::int64> (readPosition.load (std::memory_order_relaxed), 0, length);
    auto start = windowStart.load (std::memory_order_relaxed);
    auto end = windowEnd.load (std::memory_order_relaxed);

    // The reader jumped outside the window (or far ahead of it): start again there.
    if (wanted < start || wanted > end + keepBehind)
    {
        start = end = std::max<juce::int64> (0, wanted - 1);
        generation.fetch_add (1, std::memory_order_relaxed);
        windowEnd.store (end, std::memory_order_relaxed);
        windowStart.store (start, std::memory_order_relaxed);
    }

    // Room: the window may grow to `capacity`, and drop frames more than keepBehind
    // behind the reader.
    const auto droppable = std::max<juce::int64> (0, wanted - keepBehind - start);
    auto room = (juce::int64) capacity - (end - start) + droppable;
    auto num = (int) std::min<juce::int64> ({ room, length - end, (juce::int64) decodeBuffer.getNumSamples() });

    if (num <= 0)
        return false;

    if (! decoder->read (&decodeBuffer, 0, num, end, true, true))
        decodeBuffer.clear (0, num);

    // Frames about to be overwritten leave the window first.
    const auto newStart = std::max (start, end + num - (juce::int64) capacity);

    if (newStart != start)
    {
        windowStart.store (newStart, std::memory_order_relaxed);
    }

    // Release: a reader that sees one of these frames also sees the window moves above.
    for (int ch = 0; ch < channels; ++ch)
    {
        auto* channel = frames.get() + (size_t) ch * (size_t) capacity;
        const auto* src = decodeBuffer.getReadPointer (ch);

        for (int i = 0; i < num; ++i)
            channel[(size_t) ((end + i) & (capacity - 1))].store (src[i], std::memory_order_release);
    }

    windowEnd.store (end + num, std::memory_order_release);
    return true;
}

bool FileCache::serviceStreams()
{
    std::vector<std::shared_ptr<Stream>> live;

    {
        const std::lock_guard<std::mutex> sl (lock);

        for (auto it = streams.begin(); it != streams.end();)
        {
            if (auto st = it->lock())
            {
                live.push_back (std::move (st));
                ++it;
            }
            else
            {
                it = streams.erase (it);
            }
        }
    }

    bool didSomething = false;

    for (auto& st : live)
    {
        if (st->mapped.load (std::memory_order_relaxed) != nullptr)
            continue;

        if (st->source->isReady())
        {
            // The decoded copy is there: hand it over, and stop decoding.
            if (auto reader = createReader (st->source))
            {
                st->mappedOwner = reader;
                st->mapped.store (reader.get(), std::memory_order_release);
                st->decoder = nullptr;
                continue;
            }
        }

        // A source whose decoded copy could not be made keeps streaming: it is all
        // there is to play from.
        didSomething = st->service() || didSomething;
    }

    return didSomething;
}

void FileCache::run()
{
    const RunEndSignal end (runEnded);

    while (! threadShouldExit())
    {
        const bool streamed = serviceStreams();

        if (decoding == nullptr)
        {
            Job job;

            {
                const std::lock_guard<std::mutex> sl (lock);

                if (! pendingDecodes.empty())
                {
                    job = pendingDecodes.front();
                    pendingDecodes.erase (pendingDecodes.begin());
                }
            }

            if (job.source != nullptr && ! startDecode (job))
                job.source->failed = true;
        }

        if (decoding != nullptr)
        {
            decodeNextPiece();
            continue;
        }

        if (streamed)
            continue;

        readAhead();

        bool anyStreams = false;

        {
            const std::lock_guard<std::mutex> sl (lock);
            anyStreams = ! streams.empty();
        }

        wakeUp.wait (anyStreams ? 2 : 10);
    }

    if (decoding != nullptr)
        finishDecode (false);
}

bool FileCache::startDecode (const Job& job)
{
    auto d = std::make_unique<Decode>();
    d->source = job.source;
    d->reader = ostrevane::files::createReaderForRegularFile (*job.formats, job.source->originalFile);

    if (d->reader == nullptr || ! job.source->playFile.getParentDirectory().createDirectory())
        return false;

    // Written beside the target and renamed over it, so a proxy is either whole or absent.
    d->temp = job.source->playFile.getSiblingFile (job.source->playFile.getFileNameWithoutExtension() + ".partial");
    d->temp.deleteFile();

    auto stream = d->temp.createOutputStream();

    if (stream == nullptr)
        return false;

    d->writer.reset (juce::WavAudioFormat().createWriterFor (stream.get(), d->reader->sampleRate,
                                                             d->reader->numChannels, 32, {}, 0));

    if (d->writer == nullptr)
    {
        stream.reset();
        d->temp.deleteFile();
        return false;
    }

    stream.release();
    d->buffer.setSize ((int) d->reader->numChannels, 65536);
    decoding = std::move (d);
    return true;
}

bool FileCache::decodeNextPiece()
{
    auto& d = *decoding;
    const auto length = d.reader->lengthInSamples;
    const auto num = (int) std::min<juce::int64> (d.buffer.getNumSamples(), length - d.position);

    if (num > 0)
    {
        if (! d.reader->read (&d.buffer, 0, num, d.position, true, true)
             || ! d.writer->writeFromAudioSampleBuffer (d.buffer, 0, num))
        {
            finishDecode (false);
            return false;
        }

        d.position += num;
    }

    if (d.position >= length)
        finishDecode (true);

    return true;
}

void FileCache::finishDecode (bool ok)
{
    auto d = std::move (decoding);
    d->writer.reset();

    if (ok && ! threadShouldExit() && d->temp.moveFileTo (d->source->playFile))
    {
        d->source->ready = true;
    }
    else
    {
        d->temp.deleteFile();
        d->source->failed = true;
    }
}

void FileCache::readAhead()
{
    std::vector<std::shared_ptr<Reader>> live;

    {
        const std::lock_guard<std::mutex> sl (lock);

        for (auto it = readers.begin(); it != readers.end();)
        {
            if (auto r = it->lock())
            {
                live.push_back (std::move (r));
                ++it;
            }
            else
            {
                it = readers.erase (it);
            }
        }
    }

    for (auto& r : live)
    {
        const auto pos = r->playPosition.load (std::memory_order_relaxed);

        if (pos < 0)
            continue;

        const auto& mapped = *r->reader;
        const auto end = std::min (mapped.lengthInSamples, pos + (juce::int64) (readAheadSeconds * mapped.sampleRate));
        const auto from = nextReadAheadStart (r->readAheadDone, pos);
        touchPagesNotResident (mappedSampleBytes (mapped, from, end), residencyScratch);
        r->readAheadDone = { pos, std::max (from, end) };
    }
}

} // namespace te
