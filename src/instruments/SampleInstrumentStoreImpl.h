/*
 * Holds the sample store's private state: per-instrument entries, callbacks and listeners, the job
 * pool and the thread that reaps it. The store owns this state through a shared_ptr, while the
 * install job receives only a weak_ptr, so a job waiting in the queue does not keep the state
 * alive through that argument. Work is passed to the pool as closures tagged with an instrument
 * id, which lets a throwing job be reported against its instrument.
 */
#pragma once

#include "instruments/SampleInstrumentStore.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

namespace ostrevane::instruments
{

/** Two "OV Sample Load" workers running jobs first in, first out. */
struct LoadPool
{
    struct Job
    {
        juce::String instrumentId;
        std::function<void()> run;
    };

    /** Told, on the worker, when a job threw: the instrument and the exception's text. */
    using ThrowHandler = std::function<void (const juce::String& instrumentId, const juce::String& message)>;

    explicit LoadPool (ThrowHandler);
    ~LoadPool();

    void enqueue (Job);
    void dropQueued();
    int pendingAndRunning();

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> queue;
    int running = 0;
    bool stop = false;
    // A std::thread that is still joinable when destroyed terminates the process, so these must be
    // joined or moved out first.
    std::vector<std::thread> workers;
    ThrowHandler onThrow;

private:
    void workerLoop();
};

struct SampleInstrumentStore::Impl : std::enable_shared_from_this<Impl>
{
    struct Entry
    {
        ContentStatus status;
        // Pointer to const data: a reader that has copied it keeps its data even after the entry
        // receives another.
        std::shared_ptr<const SampleInstrumentData> data;
        bool busy = false;
    };

    // Recursive, so a thread that already holds it can lock it again.
    std::recursive_mutex lock;
    juce::File contentRoot;
    Downloader downloader;
    StatusCallback statusCallback;
    std::map<juce::String, Entry> entries;
    std::unique_ptr<LoadPool> pool;
    std::atomic<bool> closing { false };
    juce::ListenerList<Listener, juce::Array<Listener*, juce::CriticalSection>> listeners;
    std::mutex reapMutex;
    std::thread reaper;
    std::atomic<bool> reaping { false };
    Loader loader;

    ~Impl();

    void startPool();
    bool addJob (LoadPool::Job);
    juce::File folderFor (const juce::String& instrumentId) const;
    void startLoad (const juce::String& instrumentId, const juce::File& folder);
    void publish (const juce::String& instrumentId, const ContentStatus&, std::shared_ptr<const SampleInstrumentData>, bool busy);
    void publishFailure (const juce::String& instrumentId, const juce::String& message);
    void notify (const juce::String& instrumentId);
    void deliver (const juce::String& instrumentId);
    InstrumentLoadResult load (const juce::File& folder, const juce::String& instrumentId);
};

/** The install job of one validated definition (runs on a load worker). */
struct InstallZone
{
    int note = 60;
    juce::String url, fileName;
};

// The weak_ptr must be locked and tested before use, as the store may be gone by then.
void runInstallJob (const std::weak_ptr<SampleInstrumentStore::Impl>&, const juce::File& folder, const juce::String& instrumentId,
                    const std::vector<InstallZone>&, const juce::String& revision, const juce::var& defaultAdsr,
                    const SampleInstrumentStore::Downloader&);

} // namespace ostrevane::instruments
