#include "te/graph/FileCache.h"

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

        if (ext == ".wav" || ext == ".wave" || ext == ".bwf")
            reader.reset (juce::WavAudioFormat().createMemoryMappedReader (f));
        else if (ext == ".aif" || ext == ".aiff")
            reader.reset (juce::AiffAudioFormat().createMemoryMappedReader (f));

        if (reader == nullptr || reader->lengthInSamples <= 0 || ! reader->mapEntireFile())
            return {};

        return reader;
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
    stopThread (10000);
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
        std::unique_ptr<juce::AudioFormatReader> probe (formats.createReaderFor (file));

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

std::shared_ptr<FileCache::Reader> FileCache::createReader (const std::shared_ptr<Source>& source)
{
    if (source == nullptr || ! source->isReady())
        return {};

    auto mapped = createMappedReader (source->playFile);

    if (mapped == nullptr)
        return {};

    auto reader = std::make_shared<Reader>();
    reader->source = source;
    reader->reader = std::move (mapped);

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

void FileCache::run()
{
    while (! threadShouldExit())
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

        if (job.source != nullptr)
        {
            decode (job);
            continue;
        }

        readAhead();
        wakeUp.wait (10);
    }
}

void FileCache::decode (const Job& job)
{
    auto& source = *job.source;
    std::unique_ptr<juce::AudioFormatReader> reader (job.formats->createReaderFor (source.originalFile));

    if (reader == nullptr || ! source.playFile.getParentDirectory().createDirectory())
    {
        source.failed = true;
        return;
    }

    // Written beside the target and renamed over it, so a proxy is either whole or absent.
    const auto temp = source.playFile.getSiblingFile (source.playFile.getFileNameWithoutExtension() + ".partial");
    temp.deleteFile();

    bool ok = false;

    if (auto stream = temp.createOutputStream())
    {
        std::unique_ptr<juce::AudioFormatWriter> writer (juce::WavAudioFormat().createWriterFor (stream.get(), reader->sampleRate,
                                                                                                 reader->numChannels, 32, {}, 0));
        if (writer != nullptr)
        {
            stream.release();
            ok = writer->writeFromAudioReader (*reader, 0, reader->lengthInSamples);
            writer.reset();
        }
    }

    if (ok && ! threadShouldExit() && temp.moveFileTo (source.playFile))
    {
        source.ready = true;
    }
    else
    {
        temp.deleteFile();
        source.failed = true;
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
        const juce::int64 step = 128;   // at most one page even for 8 channels of 32-bit samples

        for (auto s = std::max<juce::int64> (0, pos); s < end; s += step)
            mapped.touchSample (s);
    }
}

} // namespace te
