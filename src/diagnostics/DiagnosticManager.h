#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace ostrevane::diagnostics
{

class DiagnosticLog;
class ReportQueue;
class ReportWriter;
class RunRecordWriter;
struct WriterJob;

/** The process-wide record of this run and the machinery that leaves evidence for the
    next start. It keeps the run's own state (identity, application state, last action,
    recent events, bridge notes, memory samples, the heartbeat, the process hooks) and
    owns the collaborators that do the file work:
    - RunRecordWriter: "current-run.json", rewritten off the message thread on every change;
    - ReportWriter: the one thread that writes incident reports, in order;
    - ReportQueue: "report-queue", which the page lists, reads, acknowledges and reports
      failed uploads of, and its quarantine;
    - DiagnosticLog: "diagnostic.log" and the log tails reports carry.
    Each has its own state and lock; they reach each other only through this object.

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
    /** The run record of the current state, as the run-file writer stores it. */
    juce::var buildRunRecord() const;
    /** {"schema": 2, "runId", "runStartedAt", "capturedAt", "appVersion", "events", "previousRun"}. */
    juce::var buildBreadcrumbs() const;

    /** Appends one timestamped line to "diagnostic.log"; from another thread the line
        is posted to the message thread so that one thread writes the file. */
    void appendDiagnosticLine (const juce::String& text);

    //==============================================================================
    // Incidents
    using WriterJob = diagnostics::WriterJob;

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

    /** Queues "webkit_renderer_terminated" unless the application is quitting. */
    bool reportRendererExit (const juce::String& reason, const juce::String& surface, const juce::String& recovery);
    /** The lifecycle text of the rescan debug report. */
    juce::String describeState() const;
    bool persistPreviousRunReport (const juce::String& incidentType, const juce::var& previousRunRecord,
                                   const juce::String& nativeStack, const juce::var& details, const juce::var& extraMembers);

    //==============================================================================
    // Report queue (the page lists, reads, acknowledges and reports failed uploads)
    juce::var getQueuedReports();
    juce::var getQueuedReport (const juce::String& reportId);
    bool acknowledgeQueuedReport (const juce::String& reportId);
    juce::var reportUploadFailed (const juce::var& failure, juce::int64 unused);

    //==============================================================================
    /** Notes a risky plug-in action: a recent event, the run record's "lastPluginAction"
        and "last-plugin-action.json". Nothing before initialise or for an empty action. */
    void recordPluginAction (const juce::String& action, const juce::var& details);

    //==============================================================================
    // The collaborators, for callers that need more than the operations above
    RunRecordWriter& runRecordWriter() const noexcept;
    ReportWriter& reportWriter() const noexcept;
    ReportQueue& reportQueue() const noexcept;
    DiagnosticLog& diagnosticLog() const noexcept;

    //==============================================================================
    // Seams for tests
    /** Wall-clock milliseconds since 1970; the system clock unless replaced. */
    void setWallClock (std::function<juce::int64()> clock);
    juce::int64 nowMs() const;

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
    void writeRunRecord (bool wait);

    // Collaborators: declared in the order they may rely on each other, so that each is
    // destroyed before what it uses.
    std::unique_ptr<DiagnosticLog> logWriter;
    std::unique_ptr<ReportQueue> queueStore;
    std::unique_ptr<RunRecordWriter> recordWriter;
    std::unique_ptr<ReportWriter> incidentWriter;

    // Files
    juce::File diagnosticsFolder, pendingReportFile, nativeCrashFile, terminationSignalFile, lastPluginActionFile;

    // Run identity and state; each read or written under valueLock
    mutable std::mutex valueLock;
    juce::String runId, appState { "starting" }, lastAction, exitCalledAt;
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

    std::function<juce::int64()> wallClock;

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
