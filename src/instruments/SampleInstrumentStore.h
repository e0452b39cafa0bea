#pragma once

#include "instruments/SampleInstrumentData.h"

#include <juce_events/juce_events.h>

#include <functional>
#include <mutex>
#include <optional>
#include <set>

namespace ostrevane::instruments
{

/** Where an instrument's sample content stands, as the page sees it. */
struct ContentStatus
{
    using State = ContentState;
    static constexpr State unknown = State::unknown, checking = State::checking, missing = State::missing,
                           downloading = State::downloading, ready = State::ready, failed = State::failed;

    State state = State::unknown;
    double progress = 0.0;   // rises while downloading, 1 when ready, else 0
    juce::String error;
};

/** "unknown", "checking", "missing", "downloading", "ready" or "failed". */
juce::String contentStateName (ContentState);

/** {"id", "state", "progress"} plus "error" when there is one and "needsConnection": true
    for missing or failed content the page marked as needing a connection. Message thread. */
juce::var contentStatusToVar (const juce::String& id, const ContentStatus& status);

/** The content ids the page marked as needing a connection (message thread only). */
std::set<juce::String>& needsConnectionContent();

/** Hands a status object to every plug-in editor page; assigned by the main window. */
inline std::function<void (const juce::var&)> contentStatusBroadcaster;

/** "Content/Instruments" in the application's data folder. */
juce::File defaultContentRoot();

/** An instrument's folder name: its first 96 characters, letters, digits and "-" kept,
    everything else "_"; "instrument" when nothing is left. */
juce::String sanitiseInstrumentId (const juce::String& id);

/** The downloadable content an instrument plays (some instruments share one). */
juce::String contentIdForInstrument (const juce::String& id);

/** The 64-bit hash of a text (hash x 101 + code point, wrapping). */
juce::uint64 stringHash64 (const juce::String&);

/** A zone file's hash: of its revision, else of its address up to the first "?",
    as 16 lower-case hexadecimal digits. */
juce::String zoneFileHash (const juce::String& revision, const juce::String& address);

/** The zone file extension an address names ("wav" unless one of the six known). */
juce::String sampleFileExtension (const juce::String& address);

/** The "instruments." bridge methods; nothing for a method it does not serve, so that
    dispatch goes on. Message thread. */
std::optional<juce::var> handleInstrumentsCommand (const juce::String& method, const juce::var& params);

//==============================================================================
/** The process-wide keeper of downloadable sample-instrument content: checks what is
    installed under the content root, installs definitions the page sends, loads
    instruments on two "OV Sample Load" workers, and tells its listeners and the status
    callback about every change, always on the message thread. Shutting down never
    makes the message thread wait: an "OV Sample Reap" thread joins the workers. */
class SampleInstrumentStore
{
public:
    using ProgressCallback = std::function<void (juce::int64 done, juce::int64 total)>;
    using Downloader = std::function<juce::var (const juce::String& address, const juce::File& target, ProgressCallback)>;
    using StatusCallback = std::function<void (const juce::String& instrumentId, const ContentStatus&)>;
    using Loader = std::function<InstrumentLoadResult (const juce::File&, const juce::String&, const std::atomic<bool>&)>;

    struct Listener
    {
        virtual ~Listener() = default;

        /** The status or data of that id changed (message thread). */
        virtual void sampleInstrumentChanged (const juce::String& instrumentId) = 0;
    };

    static SampleInstrumentStore& getInstance();

    std::recursive_mutex& getLock() noexcept;

    void setContentRoot (const juce::File& root);
    juce::File getContentRoot() const;

    /** An empty function removes the downloader or the status callback. */
    void setDownloader (Downloader);
    void setStatusCallback (StatusCallback);
    bool hasDownloader() const;
    bool hasStatusCallback() const;

    void addListener (Listener*);
    void removeListener (Listener*);

    /** Starts a check-and-load when the id has not been examined yet. */
    void checkContent (const juce::String& instrumentId);

    ContentStatus getStatus (const juce::String& instrumentId) const;
    std::shared_ptr<const SampleInstrumentData> getData (const juce::String& instrumentId) const;

    /** Validates a definition and queues its install; empty when started or when nothing
        has to be done, else the message for the user. Never waits for disk or network. */
    juce::String install (const juce::String& instrumentId, const juce::var& definition);

    /** Reports a status to the status callback, when one is set (message thread). */
    void reportStatus (const juce::String& instrumentId, const ContentStatus& status);

    /** Message thread: stops taking work and hands the workers to the reaper. */
    void shutdown();
    bool isClosing() const;

    /** Message thread: jobs queued or running, or a reap still in progress. */
    bool isBusy() const;

    /** A store of its own, for tests (the process-wide one never ends). */
    static std::unique_ptr<SampleInstrumentStore> createForTesting();

    /** Replaces how installed instruments are loaded (tests). */
    void setLoaderForTesting (Loader);

    ~SampleInstrumentStore();

    struct Impl;

private:
    SampleInstrumentStore();
    std::shared_ptr<Impl> impl;
};

} // namespace ostrevane::instruments
