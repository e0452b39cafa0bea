/*
 * Keeps the status and decoded samples of instruments by id, and loads them on two background
 * threads. A check or an install marks the entry busy under the store's lock and queues a job; the
 * job works without the lock and ends in publish, which updates status and data together and has
 * listeners told on the message thread. The store's lock is taken before the pool's mutex, not
 * after it. Shutdown refuses new jobs and hands the pool to a separate thread that waits for the
 * workers. The command handler at the end maps requests onto these calls.
 */
#include "instruments/SampleInstrumentStoreImpl.h"
#include "base/ValueReading.h"

#include "base/KnownFolders.h"

#include <cmath>

namespace ostrevane::instruments
{

juce::String contentStateName (ContentState state)
{
    switch (state)
    {
        case ContentState::checking:     return "checking";
        case ContentState::missing:      return "missing";
        case ContentState::downloading:  return "downloading";
        case ContentState::ready:        return "ready";
        case ContentState::failed:       return "failed";
        default:                         return "unknown";
    }
}

// Holds content ids, not aliases. It has no lock of its own, so its users must stay on one thread.
std::set<juce::String>& needsConnectionContent()
{
    static std::set<juce::String> ids;
    return ids;
}

juce::var contentStatusToVar (const juce::String& id, const ContentStatus& status)
{
    auto* data = new juce::DynamicObject();
    data->setProperty ("id", id);
    data->setProperty ("state", contentStateName (status.state));
    // Whole values are written as integers: "progress": 0 and 1, not 0.0 and 1.0.
    const bool whole = status.progress == std::floor (status.progress);
    data->setProperty ("progress", whole ? juce::var ((int) status.progress) : juce::var (status.progress));

    if (status.error.isNotEmpty())
        data->setProperty ("error", status.error);

    const bool absent = status.state == ContentState::missing || status.state == ContentState::failed;

    if (absent && needsConnectionContent().count (contentIdForInstrument (id)) > 0)
        data->setProperty ("needsConnection", true);

    return juce::var (data);
}

juce::File defaultContentRoot()
{
    return KnownFolders::fromProcessEnvironment().appDataFolder().getChildFile ("Content").getChildFile ("Instruments");
}

// Keeps at most 96 characters and turns all but letters, digits and '-' into '_': "bass/01"
// becomes "bass_01". Dots go too, so ".." cannot lead to the parent folder.
juce::String sanitiseInstrumentId (const juce::String& id)
{
    juce::String result;

    for (auto c : id.substring (0, 96))
        result += juce::CharacterFunctions::isLetterOrDigit (c) || c == '-' ? c : (juce::juce_wchar) '_';

    return result.isEmpty() ? juce::String ("instrument") : result;
}

// Several ids can share one download. The results are not aliases themselves, so mapping an id
// twice changes nothing.
juce::String contentIdForInstrument (const juce::String& id)
{
    if (id == "strings-ensemble" || id == "synth-pad")  return "string-ensemble";
    if (id == "alto-sax")                               return "saxophone-alto";
    if (id == "nylon-guitar")                           return "acoustic-guitar";
    return id;
}

//==============================================================================
LoadPool::LoadPool (ThrowHandler handler) : onThrow (std::move (handler))
{
    for (int i = 0; i < 2; ++i)
        workers.emplace_back ([this] { workerLoop(); });
}

// Queued jobs are dropped, but a running one is waited for, so this can block as long as that job
// lasts.
LoadPool::~LoadPool()
{
    {
        const std::lock_guard guard (mutex);
        stop = true;
        queue.clear();
    }

    wake.notify_all();

    for (auto& worker : workers)
        if (worker.joinable())
            worker.join();
}

void LoadPool::enqueue (Job job)
{
    {
        const std::lock_guard guard (mutex);
        if (stop)
            return;
        queue.push_back (std::move (job));
    }

    wake.notify_one();
}

void LoadPool::dropQueued()
{
    const std::lock_guard guard (mutex);
    queue.clear();
}

int LoadPool::pendingAndRunning()
{
    const std::lock_guard guard (mutex);
    return running + (int) queue.size();
}

void LoadPool::workerLoop()
{
    juce::Thread::setCurrentThreadName ("OV Sample Load");
    std::unique_lock guard (mutex);

    for (;;)
    {
        wake.wait (guard, [this] { return stop || ! queue.empty(); });

        // The wait ends with an empty queue just when stop is set, so this is the way out of the
        // thread.
        if (queue.empty())
            return;

        auto job = std::move (queue.front());
        queue.pop_front();
        ++running;
        // Jobs and onThrow reach publish, which takes the store's lock, while addJob takes this
        // mutex with that lock held. Keeping the mutex during the run could therefore deadlock.
        guard.unlock();

        // A job that throws must not leave its instrument busy for the rest of the run:
        // its entry is told it failed, so a later install can start again.
        juce::String thrown;
        bool threw = false;

        try
        {
            job.run();
        }
        catch (const std::exception& e)
        {
            threw = true;
            thrown = juce::String::fromUTF8 (e.what());
        }
        catch (...)
        {
            threw = true;
        }

        if (threw && onThrow != nullptr)
            onThrow (job.instrumentId, thrown.isNotEmpty() ? thrown : juce::String ("The instrument could not be loaded"));

        // Destroys what the job captured before the mutex is taken again and while the job still
        // counts as running.
        job = {};
        guard.lock();
        --running;
    }
}

//==============================================================================
SampleInstrumentStore::Impl::~Impl()
{
    {
        // The reaper writes to this object through a plain pointer, so it must end before the
        // members go.
        const std::lock_guard guard (reapMutex);
        if (reaper.joinable())
            reaper.join();
    }

    pool.reset();
}

// Needs a shared_ptr to exist already, so it cannot be called from the constructor of Impl. The
// handler holds a weak pointer because Impl owns the pool.
void SampleInstrumentStore::Impl::startPool()
{
    std::weak_ptr<Impl> weak = shared_from_this();

    pool = std::make_unique<LoadPool> ([weak] (const juce::String& id, const juce::String& message)
    {
        if (auto self = weak.lock())
            self->publishFailure (id, message);
    });
}

// Shutdown takes the pool away under the same lock, so it cannot vanish between test and enqueue.
// On false the caller has to clear the busy flag it set.
bool SampleInstrumentStore::Impl::addJob (LoadPool::Job job)
{
    const std::lock_guard guard (lock);

    if (closing.load() || pool == nullptr)
        return false;

    pool->enqueue (std::move (job));
    return true;
}

juce::File SampleInstrumentStore::Impl::folderFor (const juce::String& instrumentId) const
{
    return contentRoot.getChildFile (sanitiseInstrumentId (instrumentId));
}

InstrumentLoadResult SampleInstrumentStore::Impl::load (const juce::File& folder, const juce::String& instrumentId)
{
    Loader custom;
    {
        // The loader is copied and then run unlocked, as decoding is slow and other threads need
        // the lock to read a status.
        const std::lock_guard guard (lock);
        custom = loader;
    }

    return custom != nullptr ? custom (folder, instrumentId, closing) : loadInstalledInstrument (folder, instrumentId, closing);
}

void SampleInstrumentStore::Impl::startLoad (const juce::String& instrumentId, const juce::File& folder)
{
    if (closing.load())
        return;

    auto result = load (folder, instrumentId);
    publish (instrumentId, { result.state, result.state == ContentState::ready ? 1.0 : 0.0, result.error }, std::move (result.data), false);
}

void SampleInstrumentStore::Impl::publish (const juce::String& instrumentId, const ContentStatus& status,
                                           std::shared_ptr<const SampleInstrumentData> data, bool busy)
{
    // Declared outside the locked block, so replaced samples, if this was their last owner, are
    // freed after unlocking and do not hold up other threads.
    std::shared_ptr<const SampleInstrumentData> released;
    {
        const std::lock_guard guard (lock);
        auto& entry = entries[instrumentId];
        entry.status = status;

        // A failed reload keeps what played before; missing content has nothing to play.
        if (data != nullptr || status.state == ContentState::missing)
        {
            released = std::move (entry.data);
            entry.data = std::move (data);
        }

        entry.busy = busy;
    }

    notify (instrumentId);
}

// Carries no data and a state other than missing, so publish keeps the earlier samples; busy ends,
// so a new install may start.
void SampleInstrumentStore::Impl::publishFailure (const juce::String& instrumentId, const juce::String& message)
{
    publish (instrumentId, { ContentState::failed, 0.0, message }, nullptr, false);
}

void SampleInstrumentStore::Impl::notify (const juce::String& instrumentId)
{
    auto* manager = juce::MessageManager::getInstanceWithoutCreating();

    // On the message thread the listeners hear of the change before this returns. From a worker
    // the call is posted, and the weak pointer covers a store gone by then.
    if (manager != nullptr && manager->isThisTheMessageThread())
    {
        deliver (instrumentId);
        return;
    }

    std::weak_ptr<Impl> weak = shared_from_this();
    juce::MessageManager::callAsync ([weak, instrumentId]
    {
        if (auto self = weak.lock())
            self->deliver (instrumentId);
    });
}

void SampleInstrumentStore::Impl::deliver (const juce::String& instrumentId)
{
    StatusCallback callback;
    ContentStatus status;
    {
        // Status is read on delivery, not when the change was posted, so after quick changes
        // several deliveries may report the same newest one. The callback is copied to be called
        // unlocked.
        const std::lock_guard guard (lock);
        callback = statusCallback;

        if (auto found = entries.find (instrumentId); found != entries.end())
            status = found->second.status;
    }

    listeners.call ([&instrumentId] (Listener& l) { l.sampleInstrumentChanged (instrumentId); });

    if (callback != nullptr)
        callback (instrumentId, status);
}

//==============================================================================
SampleInstrumentStore::SampleInstrumentStore() : impl (std::make_shared<Impl>())
{
    impl->contentRoot = defaultContentRoot();
    impl->startPool();
}

SampleInstrumentStore::~SampleInstrumentStore()
{
    shutdown();
}

SampleInstrumentStore& SampleInstrumentStore::getInstance()
{
    static SampleInstrumentStore store;
    return store;
}

std::unique_ptr<SampleInstrumentStore> SampleInstrumentStore::createForTesting()
{
    return std::unique_ptr<SampleInstrumentStore> (new SampleInstrumentStore());
}

// Recursive, so a holder can still call getStatus and getData and get both from the same moment.
std::recursive_mutex& SampleInstrumentStore::getLock() noexcept   { return impl->lock; }

void SampleInstrumentStore::setContentRoot (const juce::File& root)
{
    const std::lock_guard guard (impl->lock);
    impl->contentRoot = root;
}

juce::File SampleInstrumentStore::getContentRoot() const
{
    const std::lock_guard guard (impl->lock);
    return impl->contentRoot;
}

void SampleInstrumentStore::setDownloader (Downloader newDownloader)
{
    const std::lock_guard guard (impl->lock);
    impl->downloader = std::move (newDownloader);
}

void SampleInstrumentStore::setStatusCallback (StatusCallback newCallback)
{
    const std::lock_guard guard (impl->lock);
    impl->statusCallback = std::move (newCallback);
}

void SampleInstrumentStore::setLoaderForTesting (Loader newLoader)
{
    const std::lock_guard guard (impl->lock);
    impl->loader = std::move (newLoader);
}

bool SampleInstrumentStore::hasDownloader() const
{
    const std::lock_guard guard (impl->lock);
    return impl->downloader != nullptr;
}

bool SampleInstrumentStore::hasStatusCallback() const
{
    const std::lock_guard guard (impl->lock);
    return impl->statusCallback != nullptr;
}

// Listeners are called on the message thread without the store's lock, so add and remove them
// there.
void SampleInstrumentStore::addListener (Listener* l)       { impl->listeners.add (l); }
void SampleInstrumentStore::removeListener (Listener* l)    { impl->listeners.remove (l); }

void SampleInstrumentStore::checkContent (const juce::String& instrumentId)
{
    if (instrumentId.isEmpty())
        return;

    juce::File folder;
    {
        const std::lock_guard guard (impl->lock);

        // A check starts from the unknown state alone; ready, missing or failed is left as it is,
        // so asking again costs no disk access.
        if (auto found = impl->entries.find (instrumentId);
            found != impl->entries.end() && (found->second.busy || found->second.status.state != ContentState::unknown))
            return;

        folder = impl->folderFor (instrumentId);
        auto& entry = impl->entries[instrumentId];
        entry.status = { ContentState::checking, 0.0, {} };
        entry.busy = true;
    }

    std::weak_ptr<Impl> weak = impl;
    const bool queued = impl->addJob ({ instrumentId, [weak, folder, instrumentId]
    {
        if (auto self = weak.lock())
            self->startLoad (instrumentId, folder);
    } });

    // Without a job nothing would clear the busy flag set above, so missing is published at once;
    // publish does its own notifying.
    if (queued)
        impl->notify (instrumentId);
    else
        impl->publish (instrumentId, { ContentState::missing, 0.0, {} }, nullptr, false);
}

ContentStatus SampleInstrumentStore::getStatus (const juce::String& instrumentId) const
{
    const std::lock_guard guard (impl->lock);
    const auto found = impl->entries.find (instrumentId);
    return found != impl->entries.end() ? found->second.status : ContentStatus {};
}

// The result may be set while the status is downloading or failed, since earlier samples are kept.
// The caller's share keeps them alive after a replacement.
std::shared_ptr<const SampleInstrumentData> SampleInstrumentStore::getData (const juce::String& instrumentId) const
{
    const std::lock_guard guard (impl->lock);
    const auto found = impl->entries.find (instrumentId);
    return found != impl->entries.end() ? found->second.data : nullptr;
}

// Passes a status on to the callback alone: entries stay unchanged and listeners hear nothing.
void SampleInstrumentStore::reportStatus (const juce::String& instrumentId, const ContentStatus& status)
{
    StatusCallback callback;
    {
        const std::lock_guard guard (impl->lock);
        callback = impl->statusCallback;
    }

    // Called outside the lock: the callback may push into pages, which may ask the store.
    if (callback != nullptr)
        callback (instrumentId, status);
}

void SampleInstrumentStore::shutdown()
{
    // Set before waiting for the lock, so running jobs can see it at their next zone.
    impl->closing.store (true);

    const std::lock_guard guard (impl->lock);

    // The pool is gone after the first call, so the destructor may call this again.
    if (impl->pool == nullptr)
        return;

    impl->pool->dropQueued();
    auto pool = std::move (impl->pool);

    const std::lock_guard reapGuard (impl->reapMutex);

    // Assigning to a thread that is still joinable would terminate the program.
    if (impl->reaper.joinable())
        impl->reaper.join();

    // Set while the lock is held, so isBusy finds either the pool or this flag.
    impl->reaping.store (true);
    auto* owner = impl.get();

    // Deleting the pool joins its workers, which may need the store's lock to publish; doing that
    // here with the lock held could deadlock, and would block the caller.
    impl->reaper = std::thread ([owner, released = pool.release()]
    {
        juce::Thread::setCurrentThreadName ("OV Sample Reap");
        delete released;
        owner->reaping.store (false);
    });
}

bool SampleInstrumentStore::isClosing() const
{
    return impl->closing.load();
}

bool SampleInstrumentStore::isBusy() const
{
    {
        const std::lock_guard guard (impl->lock);

        if (impl->pool != nullptr && impl->pool->pendingAndRunning() > 0)
            return true;
    }

    if (impl->reaping.load())
        return true;

    // The flag falls as the last step of the reaper, so this join is short.
    const std::lock_guard reapGuard (impl->reapMutex);

    if (impl->reaper.joinable())
        impl->reaper.join();

    return false;
}

//==============================================================================
std::optional<juce::var> handleInstrumentsCommand (const juce::String& method, const juce::var& params)
{
    auto& store = SampleInstrumentStore::getInstance();

    if (method == "instruments.contentStatus")
    {
        juce::Array<juce::var> statuses;
        const auto ids = params["ids"];

        if (auto* list = ids.getArray())
        {
            int accepted = 0;

            for (const auto& element : *list)
            {
                const auto id = json::textOf (element);

                if (id.isEmpty())
                    continue;

                // Empty ids do not count; the 65th usable one ends the list.
                if (++accepted > 64)
                    break;

                // Checked by content id but answered under the id asked for: "alto-sax" looks up
                // "saxophone-alto" and returns as "alto-sax".
                const auto contentId = contentIdForInstrument (id);
                store.checkContent (contentId);
                statuses.add (contentStatusToVar (id, store.getStatus (contentId)));
            }
        }

        return juce::var (statuses);
    }

    if (method == "instruments.installContent")
    {
        const auto error = store.install (json::textOf (params["id"]), params["definition"]);
        auto* reply = new juce::DynamicObject();
        // True as well when install had nothing to start, as for an instrument already busy or
        // ready at that revision.
        reply->setProperty ("started", error.isEmpty());

        if (error.isNotEmpty())
            reply->setProperty ("error", error);

        return juce::var (reply);
    }

    if (method == "instruments.setContentNeedsConnection")
    {
        const auto contentId = contentIdForInstrument (json::textOf (params["id"]));

        if (contentId.isNotEmpty())
        {
            if (json::boolOf (params["needsConnection"]))
                needsConnectionContent().insert (contentId);
            else
                needsConnectionContent().erase (contentId);

            // The mark changes no stored status, so publish is not involved; the new view is sent
            // from here.
            if (contentStatusBroadcaster != nullptr)
                contentStatusBroadcaster (contentStatusToVar (contentId, store.getStatus (contentId)));
        }

        return juce::var (new juce::DynamicObject());
    }

    return std::nullopt;
}

} // namespace ostrevane::instruments
