#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrevane::diagnostics
{

/** The process-wide record of this run and the machinery that leaves evidence for the
    next start: the run record "current-run.json" (rewritten off the message thread on
    every change), "diagnostic.log", recent events, memory samples, and the incident
    reports written in order by one writer thread into the queue the page uploads.

    One instance per process (getInstance); tests construct their own. Nothing touches
    the disk before initialise(); every call is harmless before it, so a second instance
    or a scan worker that never initialises can call recordCleanShutdown.
*/
class DiagnosticManager
{
public:
    static DiagnosticManager& getInstance();

    DiagnosticManager();
    ~DiagnosticManager();

    static constexpr const char* appVersion = "1.1.3";
    static constexpr int maxRecentEvents = 300;
    static constexpr int maxEventLength = 240;
    static constexpr int maxActionLength = 160;
    static constexpr int maxMemorySamples = 40;
    static constexpr int heartbeatIntervalMs = 15000;
    static constexpr int bridgeNoteIntervalMs = 3000;
    static constexpr int syncWriteSlotWaitMs = 2000;

    //==============================================================================
    /** Start-up: once per process, on the message thread. An empty folder means the
        default Diagnostics folder, and installs the crash and abort handlers and the
        heartbeat; a folder override (tests) records and reports without them. */
    void initialise (const juce::File& folderOverride);
    bool isInitialised() const noexcept { return initialised.load(); }

    /** The clean end of the run. Harmless when repeated or never initialised. */
    void recordCleanShutdown();
    bool hasRecordedCleanShutdown() const noexcept { return shutdownRecorded.load(); }

    /** The exit() hook: records that the process ends without a clean shutdown and
        drains the report writer. Skipped before initialise and after a clean shutdown. */
    void onProcessExit();

    //==============================================================================
    void setAppState (const juce::String& state, bool persistNow);
    juce::String getAppState() const;
    void setLastAction (const juce::String& action, const juce::var& details);
    void appendRecentEvent (const juce::String& text);
    /** Called before every dispatched bridge command: repeats fold into one line with a
        count, and each method is noted at most once per 3000 ms. */
    void noteBridgeCommand (const juce::String& method);
    juce::var getRecentEvents() const;

    /** One memory and thread sample, then a run-record write. */
    void recordHeartbeat();

    /** The newest heartbeat sample: working set in MB (one decimal) and thread count,
        each -1 when unknown or when no sample was taken yet. */
    std::pair<double, int> newestMemorySample() const;

    juce::File getDiagnosticsFolder() const;
    juce::String getRunId() const;
    bool isDevelopmentBuild() const noexcept { return developmentBuild; }

    //==============================================================================
    // Run record and its writer
    juce::var buildRunRecord() const;
    void writeRunRecord (bool wait);
    void submitRunRecord (const juce::var& record, bool wait);
    bool closeRunFileWriter (bool writePending);
    juce::File getCurrentRunFile() const;
    /** {"schema": 2, "runId", "runStartedAt", "capturedAt", "appVersion", "events", "previousRun"}. */
    juce::var buildBreadcrumbs() const;

    //==============================================================================
    // Diagnostic log
    /** Appends one timestamped line to "diagnostic.log"; from another thread the line
        is posted to the message thread so that one thread writes the file. */
    void appendDiagnosticLine (const juce::String& text);
    juce::String diagnosticLogTail (juce::int64 endOffset) const;
    juce::String sessionLogTail (bool previousRun, juce::int64 endOffset) const;

    //==============================================================================
    // Incidents
    /** Queues an incident report; any thread. False (and onWritten (false) at once)
        before initialise; true when queued, which does not mean written. */
    bool enqueueReport (const juce::String& incidentType, const juce::var& details,
                        std::function<void (bool)> onWritten = {});
    /** As enqueueReport, with the details built later on the writer thread. */
    bool enqueueDeferredReport (const juce::String& incidentType, std::function<juce::var()> buildDetails,
                                std::function<void (bool)> onWritten = {});
    /** The same, optionally without a run-record write (the audio-dropout hook). */
    bool enqueueLiveReport (const juce::String& incidentType, std::function<juce::var()> buildDetails,
                            std::function<void (bool)> onWritten, bool persistRunFile);
    /** Runs fn on the report writer, after the jobs already queued. */
    void runOnReportWriter (std::function<void()> fn);

    struct WriterJob
    {
        juce::String name;
        std::function<bool()> work;
        std::function<void (bool)> completion;
    };
    void submitToWriter (WriterJob job);
    /** Waits at most 2000 ms until target jobs have completed. */
    bool waitForWriter (juce::uint64 target);
    juce::uint64 submittedJobCount() const;
    /** Hands finished jobs' outcomes to their completions (message thread). */
    void deliverWriterResults();

    /** Queues "webkit_renderer_terminated" unless the application is quitting. */
    bool reportRendererExit (const juce::String& reason, const juce::String& surface, const juce::String& recovery);
    /** The lifecycle text of the rescan debug report. */
    juce::String describeState() const;
    bool persistPreviousRunReport (const juce::String& incidentType, const juce::var& previousRunRecord,
                                   const juce::String& nativeStack, const juce::var& details, const juce::var& extraMembers);

    //==============================================================================
    // Report queue ("report-queue"; the page lists, reads, acknowledges and reports
    // failed uploads)
    bool persistReport (const juce::var& report, bool viaPartFile);
    juce::var getQueuedReports();
    juce::var getQueuedReport (const juce::String& reportId);
    bool acknowledgeQueuedReport (const juce::String& reportId);
    juce::var reportUploadFailed (const juce::var& failure, juce::int64 unused);
    juce::File getReportQueueFolder() const;
    juce::File getQuarantineFolder() const;

    //==============================================================================
    /** Notes a risky plug-in action: a recent event, the run record's "lastPluginAction"
        and "last-plugin-action.json". Nothing before initialise or for an empty action. */
    void recordPluginAction (const juce::String& action, const juce::var& details);

    //==============================================================================
    // Seams for tests
    /** Wall-clock milliseconds since 1970; the system clock unless replaced. */
    void setWallClock (std::function<juce::int64()> clock);
    juce::int64 nowMs() const;
    /** Called inside the run-file write step, before the file is written. */
    void setRunFileWriteHook (std::function<void()> hook);
    /** Called before a quarantined report is moved; false makes the move fail. */
    void setQuarantineMoveHook (std::function<bool (const juce::File& from, const juce::File& to)> hook);
    /** The session log whose tails reports carry; the process's own unless replaced. */
    void setSessionLogPath (const juce::String& path);
    /** How many run records reached the disk. */
    int runFileWriteCount() const noexcept { return runFileWrites.load(); }
    /** Whether a report writer thread is running. */
    bool isReportWriterRunning() const;

    /** What paces the heartbeat: the framework's timer on the message thread in the
        program; a test hands in its own and fires it. */
    struct HeartbeatTimer
    {
        virtual ~HeartbeatTimer() = default;
        /** Calls tick every intervalMs until the timer is destroyed. */
        virtual void start (int intervalMs, std::function<void()> tick) = 0;
    };
    /** Before initialise: the heartbeat runs on this timer, with or without a folder
        override (without one it runs on the framework's timer, and only in the default
        folder). */
    void setHeartbeatTimer (std::unique_ptr<HeartbeatTimer> timer);

private:
    struct MemorySample
    {
        juce::String at;
        double rssMb;
        int threads;
    };

    class FrameworkHeartbeat;

    void reset();
    void writeRunRecordToDisk (const juce::var& record, juce::uint64 sequence, int slotWaitMs);
    void runFileWriterThread();
    void writeCleanShutdownRecord();
    void appendLineToLog (const juce::String& text);
    void drainWriter();
    juce::String sessionLogPath() const;
    bool moveIntoQuarantine (const juce::File& from, const juce::File& to);
    juce::var recordUploadFailure (const juce::File& file, const juce::String& reportId, const juce::var& failure, juce::int64 now);
    bool quarantineUnreadableFile (const juce::File& file, const juce::String& reportFileName, const juce::String& detail, juce::int64 now);
    void raiseQuarantineNotice (const juce::var& notice, juce::int64 now);
    void finishQuarantine (juce::int64 now);
    void installProcessHooks();

    // Files
    juce::File diagnosticsFolder, currentRunFile, pendingReportFile, reportQueueFolder,
               nativeCrashFile, terminationSignalFile, diagnosticLogFile, lastPluginActionFile;

    // Run identity and state; each read or written under valueLock
    mutable std::mutex valueLock;
    juce::String runId, appState { "starting" }, lastAction, exitCalledAt, sessionLogOverride;
    juce::var lastActionDetails;
    juce::int64 runStartedAtMs = 0, osBootedAtUnixMs = 0, processStartedAtUnixMs = 0;
    bool developmentBuild = false, handlersInstalled = false;
    std::atomic<bool> initialised { false }, shutdownRecorded { false }, initialiseCalled { false };

    // Rings and bridge notes (state lock)
    mutable juce::CriticalSection stateLock;
    std::deque<juce::String> recentEvents;
    std::deque<MemorySample> memorySamples;
    std::map<juce::String, juce::int64> bridgeNoteTimes;
    juce::String lastBridgeMethod, lastPluginActionJson;
    int bridgeRepeatCount = 0;

    // Previous run, for the breadcrumbs
    bool previousRunKnown = false, previousCleanShutdown = false;
    juce::String previousRunId, previousStartedAt, previousLastHeartbeatAt, previousLastUpdatedAt,
                 previousAppVersion { "unknown" }, previousAppState { "unknown" }, previousExitClassification;
    juce::StringArray previousRecentEvents;

    std::unique_ptr<HeartbeatTimer> heartbeat, injectedHeartbeat;
    bool heartbeatOnFramework = false;

    // Run-file writer
    std::mutex runFileMutex;
    std::condition_variable runFileCondition;
    juce::var pendingRecord;
    juce::uint64 pendingSequence = 0, sequenceCounter = 0;
    std::thread writerThread;
    bool stopRequested = false, writerExited = false, writerClosed = false;
    std::mutex slotMutex;
    std::condition_variable slotCondition;
    int slotBusy = 0;
    juce::uint64 lastWrittenSequence = 0;
    std::atomic<int> runFileWrites { 0 };

    // Report writer
    struct WriterResult
    {
        juce::String name;
        bool ok;
        std::function<void (bool)> completion;
    };
    mutable std::mutex writerMutex;
    std::condition_variable writerCondition;
    std::deque<WriterJob> writerQueue;
    std::vector<WriterResult> writerResults;
    bool writerRunning = false, writerStopRequested = false;
    juce::uint64 submittedJobs = 0, completedJobs = 0;
    std::atomic<int> pendingJobs { 0 };
    std::atomic<bool> asyncWriterEnabled { true };

    // Report queue
    juce::CriticalSection queueLock;
    juce::StringArray unquarantinableFiles;
    std::atomic<int> queuedReportCount { -1 };

    // Seams
    std::function<juce::int64()> wallClock;
    std::function<void()> runFileWriteHook;
    std::function<bool (const juce::File&, const juce::File&)> quarantineMoveHook;

    // Lets queued message-thread calls find out whether this manager still exists.
    std::shared_ptr<DiagnosticManager*> aliveToken;

    JUCE_DECLARE_NON_COPYABLE (DiagnosticManager)
};

//==============================================================================
/** The recent-event hook: set from initialise() until the clean shutdown. */
using RecentEventHook = void (*) (const juce::String&);
std::atomic<RecentEventHook>& diagnosticEventHook() noexcept;
inline RecentEventHook getRecentEventHook() noexcept { return diagnosticEventHook().load(); }

/** base, or its child "plugin-scan-dev" in a development build. */
juce::File pluginScanStateFolder (const juce::File& base, bool developmentBuild);

/** The text when it has at most maxChars characters, else its first maxChars
    characters and "\n[truncated]". */
juce::String truncateWithMarker (const juce::String& text, int maxChars);

/** Local ISO 8601 time with milliseconds and UTC offset ("Z" at zero offset). */
juce::String currentTimeIso8601();
juce::String isoTimeOfMs (juce::int64 unixMs);

/** The parsed JSON of a plain file; void for a missing file, a folder or bad JSON. */
juce::var readJsonFile (const juce::File& file);

/** Seconds from start to end (ISO texts); -1 when either is missing, never negative. */
double secondsBetweenIsoTimes (const juce::var& start, const juce::var& end);

/** A fresh random id: 32 lower-case hex digits. */
juce::String makeReportId();

/** One-line JSON as every diagnostics file holds it. */
juce::String toOneLineJson (const juce::var& value);

/** Whether a name is a queue report's: 20 digits, "-", an id, ".json". */
bool isQueueFileName (const juce::String& fileName);

/** The name a report is queued under: time part (20 digits), "-", id, ".json". */
juce::String queueFileNameFor (const juce::var& report, juce::int64 nowMs);

/** Whether a report id can stand in a file name inside the queue: no path separator,
    NUL or control character, and not "." or "..". Ids come from files on disk. */
bool isSafeReportId (const juce::String& reportId);

} // namespace ostrevane::diagnostics
