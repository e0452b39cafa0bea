#pragma once

#include "pluginscan/CompatibilityMemory.h"
#include "pluginscan/FailureMemory.h"
#include "pluginscan/PluginCacheStamps.h"
#include "pluginscan/ScanLogBuffer.h"
#include "te/Engine.h"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace ostrevane::pluginscan
{

    /** "cancelling" (0), "not_cancellable" (2), else "no_scan". */
    juce::String cancelStateName (int code);

    /** "ok", "timeout", "crashed", "no_types", "worker_unavailable", "cancelled",
        "interrupted", "exception". */
    juce::String scanOutcomeName (int outcome);

    /** A plug-in file path, as opposed to an identifier examined in this process. */
    bool isPluginFilePath (const juce::String& identifier);

    struct VersionedBundleName
    {
        juce::String name;
        int major = -1, minor = -1;
    };

    VersionedBundleName parseVersionedBundleName (const juce::String& path);
    juce::StringArray keepNewestVersionedBundles (const juce::StringArray& files);
    void removeSupersededVersionedBundles (juce::KnownPluginList&);

    bool isOwnFxDesignerFile (const juce::String& formatName, const juce::String& file);
    bool isOwnFxDesignerVst3 (const juce::PluginDescription&);
    void removeOwnFxDesignerTypes (juce::KnownPluginList&);

    /** The name to show for a plug-in file: the hint, or the file's base name. */
    juce::String displayNameFromPath (const juce::String& hint, const juce::String& file);

    /** A format with the shape of the VST2 format: no VST2 SDK exists on this host, so it
        searches its default folders but finds no plug-ins. */
    class VstStubFormat final : public juce::AudioPluginFormat
    {
    public:
        juce::String getName() const override                           { return "VST"; }
        void findAllTypesForFile (juce::OwnedArray<juce::PluginDescription>&, const juce::String&) override {}
        bool fileMightContainThisPluginType (const juce::String& f) override  { return f.endsWithIgnoreCase (".so") || f.endsWithIgnoreCase (".vst"); }
        juce::String getNameOfPluginFromIdentifier (const juce::String& f) override { return f; }
        bool pluginNeedsRescanning (const juce::PluginDescription&) override  { return false; }
        bool doesPluginStillExist (const juce::PluginDescription&) override   { return false; }
        bool canScanForPlugins() const override                        { return true; }
        bool isTrivialToScan() const override                          { return true; }
        juce::StringArray searchPathsForPlugins (const juce::FileSearchPath&, bool, bool) override { return {}; }
        juce::FileSearchPath getDefaultLocationsToSearch() override    { return juce::FileSearchPath ("/usr/lib/vst;/usr/local/lib/vst;~/.vst"); }
        bool requiresUnblockedMessageThreadDuringCreation (const juce::PluginDescription&) const override { return false; }

    private:
        void createPluginInstance (const juce::PluginDescription&, double, int, PluginCreationCallback callback) override
        {
            callback (nullptr, "VST plug-ins cannot be hosted on this system");
        }
    };

    /** Test settings, honoured only when the program runs headless. */
    struct ScanSettings
    {
        /** Replaces the default locations of every format when set. */
        std::optional<juce::StringArray> testPluginFolders;
        /** The worker's time-out for one examination. */
        double scanTimeoutMs = 30000.0;
        /** Replaces the engine's scan worker executable when not empty. */
        juce::String scanWorkerOverride;
        /** How long destruction waits for the scan thread before abandoning it. */
        int destructionWaitMs = 30000;
        /** How long a hosted plug-in made off the message thread may take to load
            before it is given up on; the plug-in manager's own (10 s) when not set. */
        std::optional<int> pluginLoadTimeoutMs;
        /** Makes the formats of a scan (tests); null gives VST3, VST and LV2. */
        std::function<std::vector<std::unique_ptr<juce::AudioPluginFormat>>()> makeFormats;

        /** OSTREVANE_TEST_PLUGIN_DIRS, OSTREVANE_TEST_SCAN_TIMEOUT_MS,
            OSTREVANE_TEST_SCAN_WORKER and OSTREVANE_TEST_PLUGIN_LOAD_TIMEOUT_MS, read
            when headless, ignored otherwise. */
        static ScanSettings fromEnvironment (bool headless);
    };

/** Finds the installed plug-ins, keeps the known-plug-in list and its cache, scans new
    and changed plug-in files one by one in the out-of-process scan worker, remembers
    failures across runs, and blocks plug-ins that crashed the program while loading or
    playing. The main window owns exactly one; it lives on the message thread, its scan
    runs on the "PluginScan" thread, and readers on any thread use the published
    snapshots.

    Why one class of this size: its members all read and write one known-plug-in list,
    its cache stamps and its crash and failure memory, under the locks declared below,
    from the message thread and the scan thread at once; cut into classes, each would
    need the others' locks. The pieces with state of their own are classes already
    (pluginscan::FailureMemory, CompatibilityMemory, PluginCacheStamps, ScanLogBuffer),
    and the members are spread over files by job: PluginScanner.cpp (what the page
    asks), ...Prepare.cpp (finding the files to examine), ...Thread.cpp (the scan
    thread), ...Records.cpp (cache files and logs), ...Blocks.cpp (crash memory and
    blocked rows). */
class PluginScanner
{
public:
    using ProgressCallback = std::function<void (const juce::String& pluginName, int current, int total)>;
    using DoneCallback = std::function<void()>;
    using AttemptCallback = std::function<void (const juce::String& name, const juce::String& file,
                                                double elapsedMs, const juce::String& outcome)>;

    /** One plug-in file kept out of scanning, shown to the page. */
    struct BlockedPluginRow
    {
        juce::String file, reasonText, reasonCode, name;
    };

    using BlockedRows = std::vector<BlockedPluginRow>;

    explicit PluginScanner (te::Engine&, pluginscan::ScanSettings settings = {});
    ~PluginScanner();

    //==============================================================================
    // Known plug-ins, as published for any thread.
    juce::Array<juce::PluginDescription> getKnownPluginTypes() const;

    /** The published list itself, shared: no copy of the list is made. Never null. */
    std::shared_ptr<const juce::Array<juce::PluginDescription>> getKnownPluginSnapshot() const;
    int getNumKnownPlugins() const;
    std::shared_ptr<const pluginscan::CompatibilityMap> getCompatibilitySnapshot() const;
    void publishKnownPluginSnapshot();

    //==============================================================================
    // Start-up and page scans (message thread).
    bool hasCompletedFirstScan() const;

    /** The start-up scan preparation has begun in this run (stays true from then on). */
    bool hasStartupScanBegun() const noexcept     { return startupScanBegun.load(); }

    /** Prepares the start-up scan on "PluginScanPrep" while pump keeps the message loop
        running; answers the number of files to scan. */
    int prepareIncrementalScanOffMessageThread (bool forceFullRescan, const std::function<void()>& pump);

    /** Decides which files need scanning (not on the message thread); answers how many. */
    int prepareScanCandidates (bool forceFullRescan, bool retryKnownFailures);

    void runPreparedScan (ProgressCallback, DoneCallback, AttemptCallback);
    bool continueInBackground (ProgressCallback, DoneCallback);
    void startScan (ProgressCallback, DoneCallback, bool forceFullRescan, bool retryKnownFailures, bool userRequested);

    /** 0 cancelling, 1 no scan, 2 not cancellable. */
    int cancelScan();

    bool isScanning() const noexcept              { return scanning.load(); }
    juce::var getScanOutcome() const;
    juce::var progressToVar (const juce::String& pluginName, int current, int total) const;
    juce::var getScanStatus() const;
    juce::var getKnownPluginsVar() const;

    //==============================================================================
    // Search folders.
    static juce::StringArray getDefaultSearchFolders();
    juce::StringArray getSearchFolders() const;
    void setSearchFolders (const juce::StringArray& folders);

    /** Lines to absolute folders: trimmed, no duplicates, at most 32. */
    static juce::StringArray parseSearchFolderSetting (const juce::String& text);

    /** Files skipped because they failed before, with their display names. */
    std::pair<juce::StringArray, juce::StringArray> getSkippedKnownBad() const;

    //==============================================================================
    // Shutdown.
    void requestScanThreadStop();
    bool tryReapScanThread (int graceMs);

    //==============================================================================
    // Blocked from scanning.
    BlockedRows getBlockedPluginRows() const;
    void requestBlockedPluginRows (std::function<void (BlockedRows)> callback) const;
    juce::StringArray getKnownBadFiles() const;
    juce::StringArray getScanBlockedFiles() const;
    void unblockPlugin (const juce::String& file);
    bool tryApplyPendingUnblocks();

    //==============================================================================
    // Crash memory: blocked from loading.
    bool isInstantiationBlocked (const juce::PluginDescription&) const;
    juce::String getInstantiationBlockReason (const juce::PluginDescription&) const;
    std::vector<juce::StringArray> getInstantiationBlockedRows() const;
    juce::StringArray getInstantiationBlockedFiles() const;    ///< blocked after a crash while playing
    juce::StringArray getCrashBlockedFiles() const;
    void unblockInstantiation (const juce::String& identifier);
    juce::Array<juce::var> takeStartupNotices();
    void refreshBlockedCopies();

    /** Increased each time the crash block list is saved. */
    int getCrashBlockSaveCount() const noexcept   { return crashBlockSaveCount.load(); }

    //==============================================================================
    // Logs.
    juce::String getRescanDebugLogText() const;
    void appendScanLogLine (const juce::String& line);

    pluginscan::FailureMemory& getFailureMemory() noexcept     { return *failureMemory; }

    /** Answers whether the scan thread object is running (tests). */
    bool isScanThreadRunning() const;

private:
    class ScanThread;
    struct ScanCandidate;
    struct ScanContext;

    te::Engine& engine;
    const pluginscan::ScanSettings settings;
    std::atomic<bool> scanning { false };
    std::shared_ptr<std::atomic<bool>> alive;

    mutable juce::CriticalSection snapshotLock;
    std::shared_ptr<const juce::Array<juce::PluginDescription>> knownTypesSnapshot;
    std::shared_ptr<const juce::StringArray> blacklistSnapshot;
    std::shared_ptr<const pluginscan::CompatibilityMap> compatSnapshot;
    std::unique_ptr<pluginscan::CompatibilityMemory> compatRecords;

    mutable juce::CriticalSection callbackLock;
    ProgressCallback progressCallback;
    DoneCallback doneCallback;
    AttemptCallback attemptCallback;
    std::vector<DoneCallback> extraDoneCallbacks;

    mutable juce::CriticalSection searchFolderLock;
    juce::StringArray searchFolders, removedSearchFolders;

    // What the scan thread works on: shared with it, so that an abandoned thread never
    // reads the memory of a destroyed scanner.
    std::shared_ptr<ScanContext> context;

    std::unique_ptr<ScanThread> scanThread;
    double stopRequestedAtMs = 0;

    mutable juce::CriticalSection scanLogLock;
    pluginscan::ScanLogBuffer scanLog;
    std::vector<juce::StringArray> previousScanLogs;

    // Shared with the incident report's completion, which may run after the scanner.
    std::shared_ptr<std::atomic<bool>> journalActive = std::make_shared<std::atomic<bool>> (false);
    std::atomic<bool> journalHadProblems { false };
    mutable juce::CriticalSection journalLock;
    juce::String journalScanId, journalStartedAt;
    juce::StringArray journalProblems;

    juce::Array<juce::PluginDescription> setAsideTypes;
    juce::StringArray setAsideBlacklist;
    std::unique_ptr<pluginscan::PluginCacheStamps> cacheStamps;
    std::unordered_map<juce::String, juce::String> pendingStamps;

    std::atomic<bool> cancellable { false }, cancelled { false }, startupPreparation { false },
                      startupScanBegun { false };
    // The scan prepared last leaves LV2 out (the start-up's does): a page's request made
    // while it runs is not answered by it, but runs once it has ended.
    std::atomic<bool> lv2LeftOut { false };
    // What the start-up's scan examined, counted in the outcome of the scan that follows
    // it for the page: to the page the two are the one scan it asked for.
    std::atomic<int> carriedFilesDone { 0 }, carriedFilesTotal { 0 };
    bool runningScanLeavesOutLv2() const noexcept;
    std::atomic<int> crashBlockSaveCount { 0 };
    mutable juce::CriticalSection unblockLock;
    juce::StringArray pendingUnblocks;
    std::atomic<bool> unblockRetryScheduled { false }, forceFullRescan { false }, firstScanIncomplete { false };
    double lastProgressSaveMs = 0;

    // Read on the scan thread while the message thread blocks and unblocks: one lock.
    mutable std::mutex crashMemoryLock;
    juce::StringArray crashBlockedFiles, instantiationBlockedFiles;
    std::map<juce::String, juce::StringArray> crashBlockedCopies;
    juce::Array<juce::var> startupNotices;

    std::shared_ptr<pluginscan::FailureMemory> failureMemory;
    std::shared_ptr<pluginscan::FailureCheckSnapshot> failureCheckSnapshot;

    //==============================================================================
    void setScanCallbacks (ProgressCallback, DoneCallback, AttemptCallback);
    void callExtraWaiters();
    void publishCompatSnapshot();
    void startThread (bool prepareFirst, bool full, bool retry);
    void abandonScanThread();
    void deleteScanObjects();
    void postProgress (const juce::String& name, int current, int total);
    void completeScan (bool wasCancelled);
    std::shared_ptr<const juce::StringArray> getBlacklistSnapshot() const;
    juce::KnownPluginList& knownList() const;
    juce::FileSearchPath searchPathFor (juce::AudioPluginFormat&, const juce::StringArray& folders) const;

    // Preparation.
    void readDeadMansPedal (juce::StringArray& inProcessEntries);
    void cleanKnownList (bool full, juce::StringArray& blacklistCopy,
                         std::unordered_map<juce::String, juce::Array<juce::PluginDescription>>& byFile);
    void prepareFormat (int formatIndex, bool full, bool retry, const juce::StringArray& folders,
                        const juce::StringArray& removedFolders, const juce::StringArray& blacklistCopy,
                        std::unordered_map<juce::String, juce::Array<juce::PluginDescription>>& byFile,
                        juce::Array<juce::PluginDescription>& changedTypes);
    void updateCompatibilityRecords (const juce::StringArray& enumerated, const juce::StringArray& toScan);
    void describeLv2Plugins (juce::AudioPluginFormat&, const juce::StringArray& uris,
                             const std::unordered_map<juce::String, juce::Array<juce::PluginDescription>>& byFile);

    // The scan thread.
    void runScan (ScanContext&, bool prepareFirst, bool full, bool retry, juce::Thread&);
    // One plug-in file per attempt: announced (progress, journal), examined in the scan
    // worker (without the guard), concluded (outcome remembered and reported).
    struct Attempt;
    bool attemptOne (ScanContext&, int index);
    void announceAttempt (ScanContext&, Attempt&);
    bool examineAttempt (ScanContext&, Attempt&, std::unique_lock<std::mutex>& guard);
    void concludeAttempt (ScanContext&, Attempt&);
    void endScan (ScanContext&, bool threadAskedToExit);

    // Logs and journal.
    void beginScanLog (const juce::String& reason);
    void noteScanAbnormality (const juce::String& reason);
    void writeManualRescanJournal (const juce::String& state, const juce::String& format, const juce::String& identifier,
                                   const juce::String& startedAt, const juce::String& error);
    void finishManualRescanJournal();

    // Cache files.
    void loadPluginCache();
    void saveScanProgress (bool force);
    void commitPendingStamps (const std::unordered_map<juce::String, juce::String>& copy);
    void saveKnownListAtEnd();
    void dropSetAsideEntries (const juce::String& file);
    void restoreUnscannedAfterCancel (bool scanCompleted);

    // Crash memory.
    void loadCrashLists();
    bool consumeInstantiatePedal();
    void checkPreviousRunPluginFault (bool loadPedalFound);
    void saveCrashBlockListLocked();
    bool refreshBlockedCopiesLocked();
    juce::StringArray getBlockedCopyKeysLocked (const juce::String& identifier) const;
    juce::String crashBlockReasonForLocked (const juce::String& identifier) const;

    // Blocked rows.
    void applyPendingUnblocks();
    void scheduleUnblockRetry();
    void refreshFailureChecks();
    BlockedRows getSkippedPluginRows() const;

    JUCE_DECLARE_NON_COPYABLE (PluginScanner)
};

    /** Rows for the blacklisted files, then for the remembered failures. */
    PluginScanner::BlockedRows buildBlockedPluginRows (const juce::StringArray& blacklist,
                                                       const juce::Array<FailureRecord>& records,
                                                       const FailureMemory& memory);
    juce::String blockedRowName (const FailureMemory& memory, const juce::String& file);

    /** In development builds, copies the installed product's scan state into the
        development state folder the first time that folder is made. */
    void seedDevelopmentStateFolder (bool developmentBuild);

} // namespace ostrevane::pluginscan
