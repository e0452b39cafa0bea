#include "instruments/SampleInstrumentStore.h"

#include "base/KnownFolders.h"

namespace ostrevane::instruments
{

juce::var contentStatusToVar (const juce::String& instrumentId, const ContentStatus& status)
{
    auto* data = new juce::DynamicObject();
    data->setProperty ("id", instrumentId);
    data->setProperty ("state", status.state);
    data->setProperty ("progress", status.progress);
    data->setProperty ("error", status.error);
    data->setProperty ("needsConnection", status.needsConnection);
    return juce::var (data);
}

juce::File defaultContentRoot()
{
    return KnownFolders::fromProcessEnvironment().appDataFolder().getChildFile ("Content").getChildFile ("Instruments");
}

SampleInstrumentStore& SampleInstrumentStore::getInstance()
{
    static SampleInstrumentStore store;
    return store;
}

void SampleInstrumentStore::setContentRoot (const juce::File& root)
{
    const std::lock_guard guard (lock);
    contentRoot = root;
}

juce::File SampleInstrumentStore::getContentRoot() const
{
    const std::lock_guard guard (lock);
    return contentRoot;
}

void SampleInstrumentStore::setDownloader (Downloader newDownloader)
{
    const std::lock_guard guard (lock);
    downloader = std::move (newDownloader);
}

void SampleInstrumentStore::setStatusCallback (StatusCallback newCallback)
{
    const std::lock_guard guard (lock);
    statusCallback = std::move (newCallback);
}

bool SampleInstrumentStore::hasDownloader() const
{
    const std::lock_guard guard (lock);
    return downloader != nullptr;
}

bool SampleInstrumentStore::hasStatusCallback() const
{
    const std::lock_guard guard (lock);
    return statusCallback != nullptr;
}

void SampleInstrumentStore::reportStatus (const juce::String& instrumentId, const ContentStatus& status)
{
    StatusCallback callback;
    {
        const std::lock_guard guard (lock);
        callback = statusCallback;
    }

    // Called outside the lock: the callback may push into pages, which may ask the store.
    if (callback != nullptr)
        callback (instrumentId, status);
}

void SampleInstrumentStore::shutdown()
{
    const std::lock_guard guard (lock);
    closing = true;
}

bool SampleInstrumentStore::isClosing() const
{
    const std::lock_guard guard (lock);
    return closing;
}

} // namespace ostrevane::instruments
