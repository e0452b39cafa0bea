#pragma once

#include <juce_events/juce_events.h>
#include <functional>
#include <mutex>

namespace ostrevane::instruments
{

/** Where an instrument's sample content stands. */
struct ContentStatus
{
    juce::String state { "unknown" };   // "checking", "missing", "downloading", "ready", "failed", "unknown"
    double progress = 0;
    juce::String error;
    bool needsConnection = false;
};

/** {"id", "state", "progress", "error", "needsConnection"} */
juce::var contentStatusToVar (const juce::String& instrumentId, const ContentStatus& status);

/** Content\Instruments in the application's data folder. */
juce::File defaultContentRoot();

/** Hands a status object to every plug-in editor page; assigned by the main window. */
inline std::function<void (const juce::var&)> contentStatusBroadcaster;

/** The sample content of the built-in instruments: where it lives, how it is
    downloaded and who hears about its state. Process-wide; every setting is changed
    under the store's lock. Installing content comes with the instrument commands; until
    then no job is ever queued. */
class SampleInstrumentStore
{
public:
    using ProgressCallback = std::function<void (juce::int64 done, juce::int64 total)>;
    using Downloader = std::function<juce::var (const juce::String& address, const juce::File& target, ProgressCallback)>;
    using StatusCallback = std::function<void (const juce::String& instrumentId, const ContentStatus&)>;

    static SampleInstrumentStore& getInstance();

    std::recursive_mutex& getLock() noexcept   { return lock; }

    void setContentRoot (const juce::File& root);
    juce::File getContentRoot() const;

    /** An empty function removes the downloader or the status callback. */
    void setDownloader (Downloader);
    void setStatusCallback (StatusCallback);

    bool hasDownloader() const;
    bool hasStatusCallback() const;

    /** Reports an instrument's status to the status callback, when one is set. */
    void reportStatus (const juce::String& instrumentId, const ContentStatus& status);

    /** Marks the store closing; calling it again is harmless. */
    void shutdown();
    bool isClosing() const;

    /** Jobs queued or running, or a reap still in progress. */
    bool isBusy() const                        { return false; }

private:
    SampleInstrumentStore() = default;

    mutable std::recursive_mutex lock;
    juce::File contentRoot;
    Downloader downloader;
    StatusCallback statusCallback;
    bool closing = false;
};

} // namespace ostrevane::instruments
