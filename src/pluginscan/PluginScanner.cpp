/*
 * Runs plug-in scans on a thread of their own and publishes the results as read-only snapshots. A
 * scan starts through startScan, whose thread prepares the candidates first, or through
 * prepareIncrementalScanOffMessageThread followed by runPreparedScan; the scanning flag keeps a
 * second one from starting meanwhile. completeScan publishes the result, clears that flag and then
 * tells whoever waits. State that may have to outlive the scanner sits in a shared ScanContext, so
 * a thread that will not stop can be abandoned instead of killed. Done and progress callbacks are
 * taken out under callbackLock and called after it is released.
 */
#include "pluginscan/PluginScanner.h"

#include "base/Launch.h"
#include "base/AppSettings.h"
#include "base/MonotonicClock.h"
#include "engine/OstrevaneEngineBehaviour.h"
#include "engine/OstrevanePropertyStorage.h"
#include "pluginscan/ScanContext.h"
#include "pluginscan/ScanFailureTexts.h"
#include "pluginscan/ScanStateFolder.h"
#include "profiling/PerformanceProfiler.h"
#include "te/PropertyStorage.h"
#include "te/plugins/PluginManager.h"

#include <iostream>

namespace ostrevane::pluginscan
{
using engine::OstrevaneEngineBehaviour;

    // Names the result of cancelScan; 1 and any unknown code read as "no_scan".
    juce::String cancelStateName (int code)
    {
        return code == 0 ? "cancelling" : code == 2 ? "not_cancellable" : "no_scan";
    }

    juce::String scanOutcomeName (int outcome)
    {
        // The position is the outcome's number, so 3 gives "no_types"; a number outside 0 to 7
        // reads as "exception".
        static const char* const names[] { "ok", "timeout", "crashed", "no_types", "worker_unavailable",
                                           "cancelled", "interrupted", "exception" };
        return outcome >= 0 && outcome < 8 ? names[outcome] : "exception";
    }

    ScanSettings ScanSettings::fromEnvironment (bool headless)
    {
        ScanSettings s;
        // The test variables count in a headless run only; otherwise the defaults stand.
        if (! headless)
            return s;

        // A variable that is set replaces the folders even when no entry is absolute: the list is
        // then present but empty, and the override still applies. "/a:b:/a" gives the single
        // folder "/a".
        if (const char* dirs = std::getenv ("OSTREVANE_TEST_PLUGIN_DIRS"))
        {
            juce::StringArray folders;
            for (auto& f : juce::StringArray::fromTokens (juce::String::fromUTF8 (dirs), ":", {}))
                if (f.startsWithChar ('/') && ! folders.contains (f))
                    folders.add (f);
            s.testPluginFolders = folders;
        }

        // Takes plain digits above zero, with blanks around them allowed: " 250 " gives 250, while
        // "-5", "1.5", "0" and an empty text give nothing, so the default stays.
        auto milliseconds = [] (const char* name) -> std::optional<int>
        {
            if (const char* ms = std::getenv (name))
                if (const auto value = juce::String (ms).trim(); value.containsOnly ("0123456789") && value.getIntValue() > 0)
                    return value.getIntValue();

            return std::nullopt;
        };

        if (const auto ms = milliseconds ("OSTREVANE_TEST_SCAN_TIMEOUT_MS"))
            s.scanTimeoutMs = *ms;

        s.pluginLoadTimeoutMs = milliseconds ("OSTREVANE_TEST_PLUGIN_LOAD_TIMEOUT_MS");

        if (const char* worker = std::getenv ("OSTREVANE_TEST_SCAN_WORKER"))
            if (juce::String (worker).startsWithChar ('/'))
                s.scanWorkerOverride = worker;

        return s;
    }

namespace
{
    // Shared by the whole process rather than held per scanner: a scanner constructed with test
    // folders sets it, and it stays set after that scanner is gone.
    std::mutex overrideLock;
    std::optional<juce::StringArray> folderOverride;
}

std::optional<juce::StringArray> testFolderOverride()
{
    const std::lock_guard guard (overrideLock);
    return folderOverride;
}

//==============================================================================
class PluginScanner::ScanThread final : public juce::Thread
{
public:
    ScanThread (PluginScanner& s, std::shared_ptr<ScanContext> c, bool prepare, bool full, bool retry)
        : juce::Thread ("PluginScan"), scanner (s), context (std::move (c)),
          prepareFirst (prepare), forceFullRescan (full), retryKnownFailures (retry) {}

    // -1 waits without limit and does not kill the thread, so destroying this object blocks until
    // run has returned. A scan that will not end must therefore be released through
    // abandonScanThread, not destroyed.
    ~ScanThread() override { stopThread (-1); }

    void run() override
    {
        // The context stays valid here even after the scanner is gone; the scanner is
        // reached only while the context says it is alive.
        auto keep = context;
        scanner.runScan (*keep, prepareFirst, forceFullRescan, retryKnownFailures, *this);
    }

private:
    PluginScanner& scanner;
    std::shared_ptr<ScanContext> context;
    const bool prepareFirst, forceFullRescan, retryKnownFailures;
};

//==============================================================================
PluginScanner::PluginScanner (te::Engine& e, ScanSettings s)
    : engine (e), settings (std::move (s)),
      alive (std::make_shared<std::atomic<bool>> (true)),
      compatSnapshot (std::make_shared<const CompatibilityMap>()),
      context (std::make_shared<ScanContext>())
{
    cacheStamps = std::make_unique<PluginCacheStamps> (pluginCacheStampsFile());
    failureMemory = std::make_shared<FailureMemory> (failureMemoryFile());
    failureCheckSnapshot = std::make_shared<FailureCheckSnapshot>();

    const profiling::ScopedConstructionStep step ("plug-in scanner construction");

    if (settings.testPluginFolders.has_value())
    {
        {
            const std::lock_guard guard (overrideLock);
            folderOverride = settings.testPluginFolders;
        }

        // The engine's own LV2 format creates the inserts and knows only the system's
        // bundles until it is told of these folders.
        juce::FileSearchPath lv2Folders;
        for (auto& folder : *settings.testPluginFolders)
            lv2Folders.add (juce::File (folder));

        for (auto* format : engine.getPluginManager().pluginFormatManager.getFormats())
            if (format->getName() == "LV2" && lv2Folders.getNumPaths() > 0)
                format->searchPathsForPlugins (lv2Folders, true, false);

        engine.getPluginManager().lv2Folders = lv2Folders;
    }

    if (settings.pluginLoadTimeoutMs.has_value())
        engine.getPluginManager().offThreadCreationTimeoutMs = *settings.pluginLoadTimeoutMs;

    // Every plug-in is examined in the scan worker, so a plug-in that crashes or hangs
    // while it loads takes down only the worker.
    engine.getPropertyStorage().setProperty (te::SettingID::useSeparateProcessForScanning, true);

    if (settings.scanWorkerOverride.isNotEmpty())
        if (auto* behaviour = dynamic_cast<OstrevaneEngineBehaviour*> (&engine.getEngineBehaviour()))
            behaviour->setScanWorkerExecutable (juce::File (settings.scanWorkerOverride));

    seedDevelopmentStateFolder (ostrevane::settings::developmentBuildFlag);

    compatRecords = std::make_unique<CompatibilityMemory> (compatibilityFile());
    compatRecords->load();
    // Published at once, so that readers get the loaded records instead of the empty map made in
    // the initialiser list.
    publishCompatSnapshot();

    if (auto appSettings = openAppSettings())
        searchFolders = parseSearchFolderSetting (appSettings->getValue ("pluginSearchFolders"));

    loadPluginCache();
    failureMemory->load();
    // Comes after the load, as the check goes through the records held in memory. It gets shared
    // pointers, so it can finish even if the scanner goes first.
    FailureCheckSnapshot::refreshInBackground (failureCheckSnapshot, failureMemory);
    loadCrashLists();
    // Its answer feeds the check of the previous run just below, so the two calls keep this order.
    const bool pedalFound = consumeInstantiatePedal();
    checkPreviousRunPluginFault (pedalFound);

    std::cout << "[Ostrevane][startup] PluginScanner ctor complete" << std::endl;
}

PluginScanner::~PluginScanner()
{
    pluginscan::forgetScanFailures (*this);
    // Cleared before the thread is stopped: progress messages already in the queue test this flag
    // and return without touching the scanner.
    alive->store (false);
    requestScanThreadStop();

    if (scanThread != nullptr && scanThread->isThreadRunning())
    {
        scanThread->signalThreadShouldExit();

        if (! scanThread->waitForThreadToExit (settings.destructionWaitMs))
        {
            std::cerr << "[PluginScanner] scan thread failed to exit after 30s; leaking it (never kill a thread holding pluginListLock)"
                      << std::endl;
            // This leaves scanThread null, which skips the clean-up below: the abandoned thread
            // may still be using the candidates and formats.
            abandonScanThread();
        }
    }

    // Only a thread that has ended gets here, so its candidates and formats have no user left and
    // can be freed.
    if (scanThread != nullptr)
    {
        scanThread.reset();
        context->outOfProcessScanActive = false;
        deleteScanObjects();
        scanning = false;
    }

    // An abandoned thread keeps the context; it finds the scanner gone and touches
    // nothing of it.
    {
        const std::lock_guard guard (context->guard);
        context->scannerAlive = false;
    }

    stopRequestedAtMs = 0;
}

void PluginScanner::abandonScanThread()
{
    {
        const std::lock_guard guard (context->guard);
        context->scannerAlive = false;
    }

    // The thread object, the candidates and the formats stay with the thread: the
    // thread is never terminated forcibly, it may be inside a plug-in.
    [[maybe_unused]] auto* leaked = scanThread.release();
}

// Takes no lock, so the scan thread must be finished with both lists before this is called.
void PluginScanner::deleteScanObjects()
{
    context->candidates.clear();
    context->formats.clear();
}

bool PluginScanner::isScanThreadRunning() const
{
    return scanThread != nullptr && scanThread->isThreadRunning();
}

void PluginScanner::requestScanThreadStop()
{
    // Nothing reaches the page any more.
    setScanCallbacks (nullptr, nullptr, nullptr);
    {
        const juce::ScopedLock sl (callbackLock);
        extraDoneCallbacks.clear();
    }

    // Keeps the time of the first request, so that repeated calls do not lengthen the grace period
    // measured in tryReapScanThread.
    if (stopRequestedAtMs <= 0)
        stopRequestedAtMs = clock::nowMs();

    if (scanThread == nullptr || ! scanThread->isThreadRunning())
        return;

    context->stopRequested = true;
    scanThread->signalThreadShouldExit();

    // The exchange hands the flag to one caller, so stopping and cancelling the same scan do not
    // both call scanFinished.
    if (context->outOfProcessScanActive.exchange (false))
        knownList().scanFinished();
}

// Meant to be called repeatedly: the first call requests the stop, false means the thread is still
// running within its grace period, and true means it was cleaned up or abandoned. With graceMs at
// 5000, a running thread gives false 3000 ms after the request and is given up from 5000 ms on.
bool PluginScanner::tryReapScanThread (int graceMs)
{
    if (stopRequestedAtMs <= 0)
        requestScanThreadStop();

    if (scanThread != nullptr && scanThread->isThreadRunning())
    {
        if (clock::nowMs() - stopRequestedAtMs < (double) graceMs)
            return false;

        std::cerr << "[PluginScanner] scan thread failed to exit after " << (graceMs / 1000)
                  << "s; leaking it (never kill a thread holding pluginListLock)" << std::endl;
        abandonScanThread();
    }
    else
    {
        scanThread.reset();
        context->outOfProcessScanActive = false;
        deleteScanObjects();
        scanning = false;
    }

    // Zero means that no stop is pending, so a later stop starts a clock of its own.
    stopRequestedAtMs = 0;
    return true;
}

//==============================================================================
juce::KnownPluginList& PluginScanner::knownList() const
{
    return engine.getPluginManager().knownPluginList;
}

void PluginScanner::setScanCallbacks (ProgressCallback progress, DoneCallback done, AttemptCallback attempt)
{
    const juce::ScopedLock sl (callbackLock);
    progressCallback = std::move (progress);
    doneCallback = std::move (done);
    attemptCallback = std::move (attempt);
}

namespace
{
    // Joins the three fields by which the known list tells duplicates. The file comes last, so a
    // "|" inside it cannot be mistaken for a separator between the numbers: ids 0 and 42 with
    // "/a.vst3" give "0|42|/a.vst3".
    juce::String descriptionKey (const juce::PluginDescription& d)
    {
        return juce::String (d.deprecatedUid) + "|" + juce::String (d.uniqueId) + "|" + d.fileOrIdentifier;
    }
}

// Builds both lists completely before putting them in place, so readers keep the previous snapshot
// until the new one is whole. Types set aside are shown as known, and files waiting to be
// unblocked are shown as unblocked, although the list itself does not say so yet.
void PluginScanner::publishKnownPluginSnapshot()
{
    auto types = std::make_shared<juce::Array<juce::PluginDescription>>();
    auto blacklist = std::make_shared<juce::StringArray>();

    {
        const juce::ScopedLock sl (context->pluginListLock);
        *types = knownList().getTypes();

        if (! setAsideTypes.isEmpty())
        {
            // The index spares comparing each set-aside type with the whole list. Where both hold
            // the same type, the list's own entry is the one shown.
            std::unordered_map<juce::String, bool> keys;
            for (auto& t : *types)
                keys.emplace (descriptionKey (t), true);

            for (auto& t : setAsideTypes)
                if (keys.find (descriptionKey (t)) == keys.end())
                    types->add (t);
        }

        *blacklist = knownList().getBlacklistedFiles();

        // Taken while pluginListLock is held. Code that needs both locks must keep this order, or
        // two threads could each wait for the lock the other holds.
        const juce::ScopedLock ul (unblockLock);
        for (auto& f : pendingUnblocks)
            blacklist->removeString (f);
    }

    const juce::ScopedLock sl (snapshotLock);
    knownTypesSnapshot = std::move (types);
    blacklistSnapshot = std::move (blacklist);
}

void PluginScanner::publishCompatSnapshot()
{
    auto copy = std::make_shared<const CompatibilityMap> (compatRecords->records);
    const juce::ScopedLock sl (snapshotLock);
    compatSnapshot = std::move (copy);
}

std::shared_ptr<const CompatibilityMap> PluginScanner::getCompatibilitySnapshot() const
{
    const juce::ScopedLock sl (snapshotLock);
    return compatSnapshot;
}

std::shared_ptr<const juce::Array<juce::PluginDescription>> PluginScanner::getKnownPluginSnapshot() const
{
    {
        const juce::ScopedLock sl (snapshotLock);
        if (knownTypesSnapshot != nullptr)
            return knownTypesSnapshot;
    }
    // Before the first publication callers get an empty list rather than null; getKnownPluginTypes
    // dereferences the result without a check.
    return std::make_shared<const juce::Array<juce::PluginDescription>>();
}

juce::Array<juce::PluginDescription> PluginScanner::getKnownPluginTypes() const
{
    // The copy is made after the lock is released.
    return *getKnownPluginSnapshot();
}

int PluginScanner::getNumKnownPlugins() const
{
    const juce::ScopedLock sl (snapshotLock);
    return knownTypesSnapshot != nullptr ? knownTypesSnapshot->size() : 0;
}

std::shared_ptr<const juce::StringArray> PluginScanner::getBlacklistSnapshot() const
{
    const juce::ScopedLock sl (snapshotLock);
    return blacklistSnapshot != nullptr ? blacklistSnapshot : std::make_shared<const juce::StringArray>();
}

//==============================================================================
juce::StringArray PluginScanner::parseSearchFolderSetting (const juce::String& text)
{
    juce::StringArray folders;

    for (auto line : juce::StringArray::fromLines (text))
    {
        line = line.trim();
        if (line.isEmpty() || ! line.startsWithChar ('/'))
            continue;

        // The full path drops a trailing slash, so "/a/b/" and "/a/b" count as one folder in the
        // test below.
        const auto path = juce::File (line).getFullPathName();

        // Linux folders that differ only in letter case are two folders.
        if (! folders.contains (path))
            folders.add (path);

        // At most 32 folders are kept and later lines are ignored. Blank, relative and repeated
        // lines do not use up a place.
        if (folders.size() == 32)
            break;
    }

    return folders;
}

juce::StringArray PluginScanner::getDefaultSearchFolders()
{
    juce::StringArray result;

    // The override replaces the usual locations altogether, so an empty one gives no folders at
    // all instead of falling back to them.
    if (const auto test = testFolderOverride(); test.has_value())
    {
        result = *test;
    }
    else
    {
        juce::VST3PluginFormat vst3;
        VstStubFormat vst;

        for (auto* format : std::initializer_list<juce::AudioPluginFormat*> { &vst3, &vst })
        {
            const auto path = format->getDefaultLocationsToSearch();
            for (int i = 0; i < path.getNumPaths(); ++i)
                result.addIfNotAlreadyThere (path[i].getFullPathName());
        }
    }

    // Goes backwards, so that removing an entry does not shift those still to be looked at.
    for (int i = result.size(); --i >= 0;)
        if (result[i].trim().isEmpty())
            result.remove (i);

    return result;
}

juce::StringArray PluginScanner::getSearchFolders() const
{
    const juce::ScopedLock sl (searchFolderLock);
    return searchFolders;
}

void PluginScanner::setSearchFolders (const juce::StringArray& folders)
{
    const juce::ScopedLock sl (searchFolderLock);

    // Remembers the folders that leave the list, and the next loop forgets those that are back in
    // it. Going from "/a", "/b" to "/b", "/c" records "/a" as removed; a later list with "/a" in
    // it takes that record out again.
    for (auto& old : searchFolders)
        if (! folders.contains (old) && ! removedSearchFolders.contains (old))
            removedSearchFolders.add (old);

    for (auto& f : folders)
        removedSearchFolders.removeString (f);

    searchFolders = folders;
}

std::pair<juce::StringArray, juce::StringArray> PluginScanner::getSkippedKnownBad() const
{
    const juce::ScopedLock sl (context->progressLock);
    return { context->skippedBadFiles, context->skippedBadNames };
}

//==============================================================================
int PluginScanner::prepareIncrementalScanOffMessageThread (bool full, const std::function<void()>& pump)
{
    // The exchange tests and claims the flag in one step, so two callers cannot both prepare. The
    // caller cannot tell this 0 from a preparation that found nothing to scan.
    if (scanning.exchange (true))
        return 0;

    struct PrepareThread final : juce::Thread
    {
        PrepareThread (PluginScanner& s, bool f) : juce::Thread ("PluginScanPrep"), scanner (s), full (f) {}
        void run() override { result = scanner.prepareScanCandidates (full, false); done = true; }

        PluginScanner& scanner;
        const bool full;
        int result = 0;
        std::atomic<bool> done { false };
    };

    auto thread = std::make_unique<PrepareThread> (*this, full);
    // Set before the thread starts, so that a startScan arriving through pump already sees a scan
    // that leaves LV2 out. The scope guard clears it on every way out.
    startupPreparation = true;
    startupScanBegun = true;
    const juce::ScopeGuard endOfStartup { [this] { startupPreparation = false; } };

    if (! thread->startThread())
    {
        scanning = false;
        return prepareScanCandidates (full, false);
    }

    // pump lets the caller do its own work, such as handling messages, while the preparation runs;
    // without one the loop just sleeps between looks at the flag.
    while (! thread->done.load())
    {
        if (pump != nullptr)
            pump();
        else
            juce::Thread::sleep (2);
    }

    // done is set just before run returns, so the thread can still be on its way out; its object
    // must not be destroyed until it has ended.
    thread->waitForThreadToExit (-1);
    // Released before the waiters are called: one of them may be a postponed startScan, which
    // could not start while the flag is set.
    scanning = false;

    // A page that asked for a scan meanwhile was told it started: with nothing to scan,
    // none follows, so it hears the end now.
    if (thread->result == 0)
        callExtraWaiters();

    return thread->result;
}

bool PluginScanner::runningScanLeavesOutLv2() const noexcept
{
    // A start-up preparation may not have made its formats yet when the request comes.
    return settings.makeFormats == nullptr && (startupPreparation.load() || lv2LeftOut.load());
}

void PluginScanner::callExtraWaiters()
{
    std::vector<DoneCallback> waiters;
    {
        const juce::ScopedLock sl (callbackLock);
        // Swapped out under the lock and called without it. A waiter may start a scan, and
        // callbacks queued for that scan then go into the emptied list instead of the one being
        // walked.
        waiters.swap (extraDoneCallbacks);
    }

    for (auto& waiter : waiters)
        waiter();
}

void PluginScanner::startThread (bool prepareFirst, bool full, bool retry)
{
    // Destroying the previous thread object waits for its thread to end, so the old run is over
    // before a new one uses the same context.
    scanThread.reset();
    scanThread = std::make_unique<ScanThread> (*this, context, prepareFirst, full, retry);
    scanThread->startThread();
}

void PluginScanner::runPreparedScan (ProgressCallback progress, DoneCallback done, AttemptCallback attempt)
{
    if (scanning.load())
        return;

    setScanCallbacks (std::move (progress), std::move (done), std::move (attempt));
    // A prepared scan cannot be cancelled: cancelScan answers 2 for it. The same flag tells
    // startScan that a page asking meanwhile has to be queued, as this scan does not report to it.
    cancellable = false;
    cancelled = false;
    context->allCandidatesAttempted = false;

    // The total left by the preparation decides. With candidates the thread scans them without
    // preparing again; with none no thread is started, and the done callback and the waiters are
    // called before this method returns.
    if (context->filesTotal.load() != 0)
    {
        scanning = true;
        context->stopRequested = false;
        startThread (false, false, false);
        return;
    }

    firstScanIncompleteFile().deleteFile();
    // The lambda holds its own shared pointer, so the failure memory stays alive if the scanner is
    // destroyed before the save has finished.
    threads::launch ([memory = failureMemory] { memory->save(); });
    deleteScanObjects();

    DoneCallback callback;
    {
        const juce::ScopedLock sl (callbackLock);
        callback = doneCallback;
    }
    if (callback != nullptr)
        callback();

    callExtraWaiters();
}

bool PluginScanner::continueInBackground (ProgressCallback progress, DoneCallback done)
{
    // False means the scan has already ended, so the caller's callbacks are dropped and its done
    // will not be called.
    if (! scanning.load())
        return false;

    {
        const juce::ScopedLock sl (callbackLock);
        progressCallback = std::move (progress);
        doneCallback = std::move (done);
    }

    appendScanLogLine ("handedOverToBackground at=" + isoNow() + " filesDone=" + juce::String (context->filesDone.load())
                       + " filesTotal=" + juce::String (context->filesTotal.load()));
    return true;
}

void PluginScanner::startScan (ProgressCallback progress, DoneCallback done, bool full, bool retry, bool userRequested)
{
    if (scanning.load())
    {
        // A page told "started" must hear when the running scan ends, once. A page scan
        // already tells the page; a start-up scan does not, so it answers the first such
        // request too.
        if (done != nullptr && ! cancellable.load())
        {
            const juce::ScopedLock sl (callbackLock);

            // The start-up's scan leaves LV2 out: answered by it, the page would be told
            // the scan is complete with none of its LV2 plug-ins known. The scan it asked
            // for starts when that one ends, and tells it.
            if (extraDoneCallbacks.empty() && runningScanLeavesOutLv2())
                extraDoneCallbacks.push_back ([this, progress = std::move (progress), done = std::move (done), full, retry, userRequested]
                {
                    // Read before the new scan starts but stored after, because startScan zeroes
                    // the carried counts. If the ended scan made 12 attempts on 10 files, 10 of 10
                    // are carried; with 3 of 5 done in the new one, getScanOutcome then gives 13
                    // of 15.
                    const int total = context->filesTotal.load();
                    const int examined = std::min (context->filesDone.load(), total);
                    startScan (progress, done, full, retry, userRequested);
                    carriedFilesDone = examined;
                    carriedFilesTotal = total;
                });
            else if (extraDoneCallbacks.empty())
                extraDoneCallbacks.push_back (std::move (done));
        }
        return;
    }

    cancellable = userRequested;
    cancelled = false;
    context->allCandidatesAttempted = false;
    carriedFilesDone = 0;
    carriedFilesTotal = 0;
    scanning = true;

    // Only a full rescan opens a new journal. Its id, start time and empty problem list are in
    // place before the first entry is written, so nothing of an earlier rescan gets into it.
    if (full)
    {
        journalHadProblems = false;
        journalActive->store (true);
        {
            const juce::ScopedLock sl (journalLock);
            journalScanId = newScanId();
            journalStartedAt = isoNow();
            journalProblems.clear();
        }
        writeManualRescanJournal ("requested", {}, {}, {}, {});
    }

    setScanCallbacks (std::move (progress), std::move (done), nullptr);
    context->stopRequested = false;
    startThread (true, full, retry);
}

// 0 means the stop was requested, not that the scan is over: scanning stays set until completeScan
// clears it. 1 means there is nothing left to cancel, which includes a running scan whose
// candidates have all been attempted. 2 means the scan was not started at the user's request.
int PluginScanner::cancelScan()
{
    if (! scanning.load() || context->allCandidatesAttempted.load())
        return 1;

    if (! cancellable.load())
        return 2;

    appendScanLogLine ("cancelRequestedByUser at=" + isoNow());

    if (scanThread != nullptr)
    {
        scanThread->signalThreadShouldExit();

        if (context->outOfProcessScanActive.exchange (false))
            knownList().scanFinished();
    }

    return 0;
}

juce::var PluginScanner::getScanOutcome() const
{
    // Files done never reads above the total: a format with nothing to scan still
    // costs one attempt.
    const int total = context->filesTotal.load();
    auto* o = new juce::DynamicObject();
    o->setProperty ("cancelled", cancelled.load());
    o->setProperty ("filesDone", std::min (context->filesDone.load(), total) + carriedFilesDone.load());
    o->setProperty ("filesTotal", total + carriedFilesTotal.load());
    return juce::var (o);
}

juce::var PluginScanner::progressToVar (const juce::String& pluginName, int current, int total) const
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("pluginName", pluginName);
    o->setProperty ("current", current);
    o->setProperty ("total", total);
    // Uses the conditions of cancelScan, so cancelling is offered only while that would answer 0.
    o->setProperty ("cancellable", scanning.load() && cancellable.load() && ! context->allCandidatesAttempted.load());
    return juce::var (o);
}

juce::var PluginScanner::getScanStatus() const
{
    // Read once, so that an answer saying a scan is running also has its progress, even if the
    // scan ends in between.
    const bool running = scanning.load();
    auto* o = new juce::DynamicObject();
    o->setProperty ("scanning", running);
    o->setProperty ("cancellable", running && cancellable.load() && ! context->allCandidatesAttempted.load());

    if (running)
    {
        const int total = context->filesTotal.load();
        auto* progress = new juce::DynamicObject();
        {
            const juce::ScopedLock sl (context->progressLock);
            progress->setProperty ("pluginName", context->lastReportedName);
            // A reported position of 1 or more is used as it is. Before that the number of files
            // done stands in, held to the total: 4 attempts on 3 files read as 3.
            progress->setProperty ("current", context->progressIndex >= 1 ? context->progressIndex
                                                                           : std::min (context->filesDone.load(), total));
        }
        progress->setProperty ("total", total);
        o->setProperty ("progress", juce::var (progress));
    }

    return juce::var (o);
}

juce::var PluginScanner::getKnownPluginsVar() const
{
    juce::Array<juce::var> list;

    for (auto& d : getKnownPluginTypes())
    {
        auto* o = new juce::DynamicObject();
        o->setProperty ("pluginId", d.createIdentifierString());
        o->setProperty ("filePath", d.fileOrIdentifier);
        o->setProperty ("name", d.name);
        o->setProperty ("manufacturer", d.manufacturerName);
        o->setProperty ("format", d.pluginFormatName);
        o->setProperty ("category", d.category);
        o->setProperty ("isInstrument", d.isInstrument);
        o->setProperty ("numInputChannels", d.numInputChannels);
        o->setProperty ("numOutputChannels", d.numOutputChannels);
        o->setProperty ("uniqueId", d.uniqueId);
        // Converted as unsigned, so a negative id becomes eight digits: -1 gives "ffffffff". An id
        // of 0 gives an empty text instead of "0".
        o->setProperty ("pluginUniqueId", d.uniqueId == 0 ? juce::String() : juce::String::toHexString ((juce::uint32) d.uniqueId));
        o->setProperty ("isExternal", true);
        list.add (juce::var (o));
    }

    return list;
}

//==============================================================================
void PluginScanner::postProgress (const juce::String& name, int current, int total)
{
    {
        const juce::ScopedLock sl (callbackLock);
        // Without a listener no message is posted. The callback is fetched again when the message
        // runs, since it may have been replaced or cleared by then.
        if (progressCallback == nullptr)
            return;
    }

    // The flag is captured as a shared pointer and so outlives the scanner; it must be tested
    // before anything reached through this. The test relies on the scanner being destroyed on the
    // message thread as well, so that it cannot go while the message runs.
    juce::MessageManager::callAsync ([flag = alive, this, name, current, total]
    {
        if (! flag->load())
            return;

        ProgressCallback callback;
        {
            const juce::ScopedLock sl (callbackLock);
            callback = progressCallback;
        }
        if (callback != nullptr)
            callback (name, current, total);
    });
}

void PluginScanner::completeScan (bool wasCancelled)
{
    if (! alive->load())
        return;

    // Comes before the publication, so that the snapshot and the count logged below show its
    // effect. Files still pending after it are left out of the blacklist by the snapshot itself.
    tryApplyPendingUnblocks();
    publishKnownPluginSnapshot();
    appendScanLogLine ("completedAt=" + isoNow());
    appendScanLogLine ("knownPluginCountAfterScan=" + juce::String (getNumKnownPlugins()));

    cancelled = wasCancelled;
    cancellable = false;
    // Cleared before any callback is called, because a callback may ask for the next scan and
    // startScan begins none while this is set.
    scanning = false;

    {
        const juce::ScopedLock sl (context->progressLock);
        context->setPhase ("completed");
    }

    finishManualRescanJournal();
    context->outOfProcessScanActive = false;
    // Freed before the callbacks too: a scan started from one of them fills the same context, and
    // clearing afterwards would take its candidates away.
    deleteScanObjects();

    DoneCallback callback;
    {
        const juce::ScopedLock sl (callbackLock);
        callback = doneCallback;
    }

    if (callback != nullptr)
        callback();

    // Reset after the done callback, which may ask getScanOutcome for totals that include the
    // carried counts, and before the waiters, one of which may start a scan and set them anew.
    carriedFilesDone = 0;
    carriedFilesTotal = 0;
    callExtraWaiters();
}

} // namespace ostrevane::pluginscan
