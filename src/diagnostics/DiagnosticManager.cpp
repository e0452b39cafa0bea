/*
 * Gathers the evidence one run leaves behind for the next start. initialise() picks the file
 * names, has the previous run judged from its old files, deletes those files, starts a new run
 * identity and only then opens the way for new records, hooks and the heartbeat. After that, state
 * changes, actions and heartbeats update fields in memory and hand a snapshot to the run-record
 * writer. Identity and state sit under valueLock, the event and sample rings under stateLock. A
 * run ends through recordCleanShutdown() or, failing that, through onProcessExit(), which steps
 * aside once a clean shutdown is recorded.
 */
#include "diagnostics/DiagnosticManager.h"
#include "diagnostics/DiagnosticLog.h"
#include "diagnostics/ReportQueue.h"
#include "diagnostics/ReportWriter.h"
#include "diagnostics/RunRecordWriter.h"
#include "base/RegularFile.h"
#include "base/JsonReader.h"

#include "base/KnownFolders.h"
#include "base/ThreadNames.h"
#include "diagnostics/IncidentReport.h"
#include "diagnostics/NativeTraceLog.h"
#include "diagnostics/PreviousRun.h"
#include "diagnostics/ProcessFacts.h"
#include "diagnostics/CrashCapture.h"

#include <juce_events/juce_events.h>

#include <cstdlib>
#include <unistd.h>

namespace ostrevane::diagnostics
{
namespace
{
    // Null outside a recording run, so a caller must test the loaded pointer before calling
    // through it.
    std::atomic<RecentEventHook> eventHook { nullptr };

    // The hook is a plain function pointer and cannot carry an object, so the event goes to the
    // process-wide instance; that is why no other instance installs it.
    void forwardRecentEvent (const juce::String& text)
    {
        DiagnosticManager::getInstance().appendRecentEvent (text);
    }

    void processExitHook()
    {
        DiagnosticManager::getInstance().onProcessExit();
    }

   #if OSTREVANE_DEVELOPMENT_BUILD
    constexpr bool buildIsDevelopment = true;
   #else
    constexpr bool buildIsDevelopment = false;
   #endif
}

class DiagnosticManager::FrameworkHeartbeat final : public HeartbeatTimer,
                                                  private juce::Timer
{
public:
    // The timer is stopped before the tick member is destroyed, so no callback can reach a
    // function that is already gone.
    ~FrameworkHeartbeat() override { stopTimer(); }

    void start (int intervalMs, std::function<void()> tickToCall) override
    {
        // tick is set before the timer starts because timerCallback() calls it without a check,
        // and an empty std::function throws.
        tick = std::move (tickToCall);
        startTimer (intervalMs);
    }

private:
    void timerCallback() override { tick(); }

    std::function<void()> tick;
};

std::atomic<RecentEventHook>& diagnosticEventHook() noexcept { return eventHook; }

juce::File pluginScanStateFolder (const juce::File& base, bool developmentBuild)
{
    return developmentBuild ? base.getChildFile ("plugin-scan-dev") : base;
}

juce::String truncateWithMarker (const juce::String& text, int maxChars)
{
    if (text.length() <= maxChars)
        return text;

    // The marker comes on top of the limit: a 200-character text cut at 160 comes back with 172
    // characters, 160 of its own and 12 of marker.
    return text.substring (0, maxChars) + "\n[truncated]";
}

juce::String currentTimeIso8601()                 { return juce::Time::getCurrentTime().toISO8601 (true); }
juce::String isoTimeOfMs (juce::int64 unixMs)     { return juce::Time (unixMs).toISO8601 (true); }

juce::var readJsonFile (const juce::File& file)
{
    if (file == juce::File() || ! file.existsAsFile())
        return {};

    return json::parseOrVoid (files::readRegularText (file, files::maxSmallTextBytes).value_or (juce::String()));
}

double secondsBetweenIsoTimes (const juce::var& start, const juce::var& end)
{
    const auto startMs = juce::Time::fromISO8601 (start.toString()).toMilliseconds();
    const auto endMs = juce::Time::fromISO8601 (end.toString()).toMilliseconds();

    // A text that cannot be parsed gives time zero, so this test catches missing and malformed
    // times alike.
    if (startMs <= 0 || endMs <= 0)
        return -1.0;

    // A start of 10:00:00.000 and an end of 10:00:02.500 give 2.5. If the clock was set back in
    // between, the result is 0.0, so -1 keeps its one meaning of unknown.
    return juce::jmax (0.0, (double) (endMs - startMs) / 1000.0);
}

juce::String makeReportId()          { return juce::Uuid().toString(); }
juce::String toOneLineJson (const juce::var& value) { return juce::JSON::toString (value, true, 15); }

//==============================================================================
DiagnosticManager& DiagnosticManager::getInstance()
{
    // Built on first use, and that first use is safe from several threads at once; destroyed as
    // the process ends, which is the case the destructor treats separately.
    static DiagnosticManager instance;
    return instance;
}

// The callbacks capture this and reach members that are constructed after queueStore, among them
// incidentWriter, both locks and the event ring. None of them may therefore run while the
// constructor is still at work.
DiagnosticManager::DiagnosticManager()
    : logWriter (std::make_unique<DiagnosticLog>()),
      queueStore (std::make_unique<ReportQueue> (ReportQueue::Links {
          [this] { return nowMs(); },
          [this] (const juce::String& text) { appendRecentEvent (text); },
          [this] (const juce::String& text) { appendDiagnosticLine (text); },
          [this] { return incidentWriter->isIdle(); } })),
      recordWriter (std::make_unique<RunRecordWriter>()),
      incidentWriter (std::make_unique<ReportWriter> ([this] (const juce::String& text) { appendDiagnosticLine (text); }))
{
}

DiagnosticManager::~DiagnosticManager()
{
    // At the process's end the framework's timers may be gone already: a timer destroyed
    // then would crash the exit, and leave a false crash record for the next start.
    if (juce::MessageManager::getInstanceWithoutCreating() != nullptr || ! heartbeatOnFramework)
        heartbeat.reset();
    else
        [[maybe_unused]] auto* leftToTheProcessEnd = heartbeat.release();

    // A record being written, or a report job (which uses this object), is waited for
    // before anything goes. An instance of its own (tests) waits however long they take;
    // the process-wide one goes only as the process ends, which nothing may hold: its
    // waits are bounded, and a thread stuck past them is left to the end.
    recordWriter->close (false);

    if (this == &getInstance())
    {
        recordWriter->leaveStuckThreadToProcessEnd();
        incidentWriter->stop();
    }
    else
    {
        incidentWriter->stopAndWait();
    }
}

RunRecordWriter& DiagnosticManager::runRecordWriter() const noexcept { return *recordWriter; }
ReportWriter& DiagnosticManager::reportWriter() const noexcept       { return *incidentWriter; }
ReportQueue& DiagnosticManager::reportQueue() const noexcept         { return *queueStore; }
DiagnosticLog& DiagnosticManager::diagnosticLog() const noexcept     { return *logWriter; }

juce::int64 DiagnosticManager::nowMs() const
{
    return wallClock != nullptr ? wallClock() : juce::Time::currentTimeMillis();
}

// wallClock has no lock of its own, so it must be set before other threads can reach nowMs().
void DiagnosticManager::setWallClock (std::function<juce::int64()> clock) { wallClock = std::move (clock); }

//==============================================================================
void DiagnosticManager::initialise (const juce::File& folderOverride)
{
    // The exchange lets one caller through. A second caller returns at once, even while the first
    // is still at work, so returning from here does not prove that initialised is set.
    if (initialiseCalled.exchange (true))
        return;

    warmUpCrashPathStatics();

    const bool overridden = folderOverride != juce::File();
    diagnosticsFolder = overridden ? folderOverride
                                   : KnownFolders::fromProcessEnvironment().appDataFolder().getChildFile ("Diagnostics");
    diagnosticsFolder.createDirectory();
    osBootedAtUnixMs = processfacts::bootTimeUnixMs();
    processStartedAtUnixMs = processfacts::processStartTimeUnixMs ((int) ::getpid());
    developmentBuild = buildIsDevelopment;

    // By default the plug-in state lies beside Diagnostics: the application data folder itself, or
    // its plugin-scan-dev child in a development build. With an override everything stays in the
    // one folder.
    const auto pluginStateFolder = overridden ? diagnosticsFolder
                                              : pluginScanStateFolder (diagnosticsFolder.getParentDirectory(), developmentBuild);

    PreviousRunReader previous (*this, diagnosticsFolder, pluginStateFolder);
    // Decided before any file name is chosen. When another live process owns the main files, this
    // run writes under "-concurrent" names, leaves the other's record and crash files alone and
    // reports no previous run.
    const bool concurrent = previous.isConcurrentStart();
    const juce::String suffix (concurrent ? "-concurrent" : "");

    recordWriter->setFile (diagnosticsFolder.getChildFile (concurrent ? "current-run-concurrent.json" : "current-run.json"));
    lastPluginActionFile = diagnosticsFolder.getChildFile (concurrent ? "last-plugin-action-concurrent.json" : "last-plugin-action.json");

    if (! concurrent)
    {
        for (auto* name : { "current-run-concurrent.json", "native-crash-concurrent.txt",
                            "termination-signal-concurrent.txt", "last-plugin-action-concurrent.json" })
            diagnosticsFolder.getChildFile (name).deleteFile();

        // The console's lines are kept from now on; the previous run's trace files are
        // rotated and this run's file opened off the message thread (below), after the
        // previous run's reports have read those files under their old names.
        NativeTraceLog::getInstance().beginCapture (diagnosticsFolder);
    }

    pendingReportFile = diagnosticsFolder.getChildFile ("pending-report.json");
    // Development builds keep a queue of their own, so their reports do not mix with those of a
    // release build using the same folder.
    const auto queueFolder = diagnosticsFolder.getChildFile (developmentBuild ? "report-queue-dev" : "report-queue");
    queueStore->setFolder (queueFolder);
    queueFolder.createDirectory();
    nativeCrashFile = diagnosticsFolder.getChildFile ("native-crash" + suffix + ".txt");
    terminationSignalFile = diagnosticsFolder.getChildFile ("termination-signal" + suffix + ".txt");
    logWriter->setFile (diagnosticsFolder.getChildFile ("diagnostic.log"));

    if (! concurrent)
    {
        // Has to come before the deletions below and before the first heartbeat submits this run's
        // record, since both would remove what the previous run left.
        const auto summary = previous.classifyAndReport();
        previousRunKnown = summary.known;
        previousRunId = summary.runId;
        previousStartedAt = summary.startedAt;
        previousLastHeartbeatAt = summary.lastHeartbeatAt;
        previousLastUpdatedAt = summary.lastUpdatedAt;
        previousAppVersion = summary.appVersion;
        previousAppState = summary.appState;
        previousCleanShutdown = summary.cleanShutdown;
        previousExitClassification = summary.exitClassification;
        previousRecentEvents = summary.recentEvents;

        // Old evidence goes before the crash handlers are given these same paths further down;
        // left in place, it would be taken at the next start for something this run did.
        nativeCrashFile.deleteFile();
        terminationSignalFile.deleteFile();
        lastPluginActionFile.deleteFile();
    }

    // appendRecentEvent() does not check initialised, so events may have been noted already;
    // reset() drops them. The flag is raised after it, so that the calls it guards find a run id
    // and a start time.
    reset();
    initialised = true;

    static std::once_flag exitHookOnce;
    // getInstance() has completed the static instance before atexit() is called, so the hook runs
    // ahead of that instance's destructor and finds it whole.
    std::call_once (exitHookOnce, [this] { if (this == &getInstance()) std::atexit (processExitHook); });

    // Takes the first sample and submits the first record now, rather than after the first
    // 15-second interval.
    recordHeartbeat();
    appendDiagnosticLine ("app.starting run=" + getRunId());

    if (concurrent)
    {
        appendRecentEvent ("another live process owns current-run.json; its run was not reported");
        appendDiagnosticLine ("another live process owns current-run.json (not reported as a dead run)");
    }

    // What waits on the file system and nothing on the way to the first reply reads goes
    // to the report writer as its first job: every report this run queues is built after
    // it, on the trace file it opened, and the clean end and the exit wait for it. A
    // folder override belongs to the caller, who may go on to move or delete it at once:
    // there the work is done before initialise returns.
    auto startFiles = [this, startTraceWriter = ! overridden]
    {
        NativeTraceLog::getInstance().openCaptured (startTraceWriter);
        warmUpReportWriter (*this);
        return true;
    };

    if (overridden)
        startFiles();
    else
        incidentWriter->submit ({ {}, std::move (startFiles), {} });

    // Stored once the run is initialised, so events forwarded by other code land in the new ring
    // and are not cleared by reset().
    if (this == &getInstance())
        diagnosticEventHook().store (&forwardRecentEvent);

    if (! overridden)
    {
        crashcapture::installCrashHandlers (nativeCrashFile, terminationSignalFile);
        // Threads started from now on get their alternate stack as they start (the crash
        // handlers' pthread_create); one already running gets it when it names itself.
        threads::setThreadStartHook (&crashcapture::prepareThread);

        {
            const std::lock_guard guard (valueLock);
            handlersInstalled = true;
        }

        if (heartbeat == nullptr && injectedHeartbeat == nullptr && juce::MessageManager::getInstanceWithoutCreating() != nullptr)
        {
            heartbeat = std::make_unique<FrameworkHeartbeat>();
            // Remembered for the destructor, which must not destroy a framework timer once the
            // message manager is gone.
            heartbeatOnFramework = true;
            heartbeat->start (heartbeatIntervalMs, [this] { recordHeartbeat(); });
        }
    }

    // An injected timer is used with or without a folder override. The test on heartbeat keeps a
    // running one from being replaced.
    if (heartbeat == nullptr && injectedHeartbeat != nullptr)
    {
        heartbeat = std::move (injectedHeartbeat);
        heartbeat->start (heartbeatIntervalMs, [this] { recordHeartbeat(); });
    }
}

void DiagnosticManager::reset()
{
    {
        const std::lock_guard guard (valueLock);
        runId = makeReportId();
        runStartedAtMs = nowMs();
        exitCalledAt = {};
        lastAction = "app.starting";
        lastActionDetails = juce::var();
        appState = "booting";
    }

    shutdownRecorded = false;

    // Taken after valueLock has been released; the two locks are not nested here, so no lock order
    // has to be kept between them.
    const juce::ScopedLock sl (stateLock);
    lastPluginActionJson = {};
    recentEvents.clear();
    memorySamples.clear();
    bridgeNoteTimes.clear();
    lastBridgeMethod = {};
    bridgeRepeatCount = 0;
}

//==============================================================================
void DiagnosticManager::setAppState (const juce::String& state, bool persistNow)
{
    if (! initialised.load() || state.isEmpty())
        return;

    {
        // The scope ends before the event and the record are made. valueLock is not recursive, so
        // code running under it must not call back into getAppState() or getRunId(), which would
        // deadlock.
        const std::lock_guard guard (valueLock);

        // An unchanged state leaves no event and causes no write, even when persistNow is true.
        if (appState == state)
            return;

        appState = state;
    }

    appendRecentEvent ("state " + state);

    // Quitting is the one state written with wait set, because the process may end soon after; the
    // others do not hold up the caller.
    if (persistNow)
        writeRunRecord (state == "quitting");
}

juce::String DiagnosticManager::getAppState() const
{
    const std::lock_guard guard (valueLock);
    return appState;
}

juce::String DiagnosticManager::getRunId() const
{
    const std::lock_guard guard (valueLock);
    return runId;
}

juce::File DiagnosticManager::getDiagnosticsFolder() const { return diagnosticsFolder; }

void DiagnosticManager::setLastAction (const juce::String& action, const juce::var& details)
{
    if (! initialised.load() || action.isEmpty())
        return;

    const auto cut = truncateWithMarker (action, maxActionLength);

    {
        const std::lock_guard guard (valueLock);
        lastAction = cut;
        lastActionDetails = details;
    }

    // A cut action has at most 172 characters, 179 with the prefix, which stays under the 240
    // allowed for an event, so it is not cut a second time.
    appendRecentEvent ("action " + cut);
    writeRunRecord (false);
    appendDiagnosticLine (cut);
}

void DiagnosticManager::appendRecentEvent (const juce::String& text)
{
    if (text.isEmpty())
        return;

    const auto line = currentTimeIso8601() + " " + truncateWithMarker (text, maxEventLength);
    const juce::ScopedLock sl (stateLock);
    recentEvents.push_back (line);

    // Keeps the newest 300 lines: the 301st push drops the oldest.
    while (recentEvents.size() > (size_t) maxRecentEvents)
        recentEvents.pop_front();

    // Ends any run of bridge repeats. noteBridgeCommand() rewrites the last line of the ring when
    // a method repeats, and without this it would overwrite the event just added.
    lastBridgeMethod = {};
    bridgeRepeatCount = 0;
}

void DiagnosticManager::noteBridgeCommand (const juce::String& method)
{
    if (method.isEmpty() || method == "app.log" || method.startsWith ("diagnostics."))
        return;

    const auto now = nowMs();
    const juce::ScopedLock sl (stateLock);

    // A direct repeat rewrites the last line whatever the interval: three calls in a row leave one
    // line ending in "x3", stamped with the time of the third. The empty test protects back().
    if (method == lastBridgeMethod && ! recentEvents.empty())
    {
        ++bridgeRepeatCount;
        recentEvents.back() = currentTimeIso8601() + " bridge " + method + " x" + juce::String (bridgeRepeatCount + 1);
        return;
    }

    // With A noted at 0 ms and B at 1000, an A at 2000 is dropped and a B at 2500 still folds into
    // "x2", because the drop leaves lastBridgeMethod alone. An A at 3000 gets a new line.
    if (auto found = bridgeNoteTimes.find (method); found != bridgeNoteTimes.end() && now - found->second < bridgeNoteIntervalMs)
        return;

    bridgeNoteTimes[method] = now;
    lastBridgeMethod = method;
    bridgeRepeatCount = 0;
    recentEvents.push_back (currentTimeIso8601() + " bridge " + method);

    while (recentEvents.size() > (size_t) maxRecentEvents)
        recentEvents.pop_front();
}

juce::var DiagnosticManager::getRecentEvents() const
{
    // The lines are copied out under the lock, so the caller holds a snapshot that later events do
    // not change.
    juce::Array<juce::var> events;
    const juce::ScopedLock sl (stateLock);

    for (auto& line : recentEvents)
        events.add (line);

    return events;
}

void DiagnosticManager::recordHeartbeat()
{
    const auto rss = processfacts::residentBytes();
    // A negative byte count means unknown and stays -1.0; otherwise bytes become MB with one
    // decimal, so 130000000 bytes give 124.0.
    const auto rssMb = rss < 0 ? -1.0 : std::round ((double) rss / 1048576.0 * 10.0) / 10.0;
    const auto threads = processfacts::threadCount();

    {
        const juce::ScopedLock sl (stateLock);
        memorySamples.push_back ({ isoTimeOfMs (nowMs()), rssMb, threads });

        // Forty samples at one every 15 seconds cover about the last ten minutes.
        while (memorySamples.size() > (size_t) maxMemorySamples)
            memorySamples.pop_front();
    }

    writeRunRecord (false);
}

void DiagnosticManager::setHeartbeatTimer (std::unique_ptr<HeartbeatTimer> timer)
{
    injectedHeartbeat = std::move (timer);
}

std::pair<double, int> DiagnosticManager::newestMemorySample() const
{
    const juce::ScopedLock sl (stateLock);

    if (memorySamples.empty())
        return { -1.0, -1 };

    return { memorySamples.back().rssMb, memorySamples.back().threads };
}

//==============================================================================
void DiagnosticManager::recordCleanShutdown()
{
    if (! initialised.load())
        return;

    // Comes first, while the record writer is still open and the trace log not yet closed, so that
    // report jobs already queued can use them.
    incidentWriter->finishForCleanShutdown();

    // A repeated call writes the clean record again, but the log line below appears once.
    const bool alreadyRecorded = shutdownRecorded.exchange (true);
    // The timer goes before the record writer is closed, so no later tick submits a record of a
    // running application.
    heartbeat.reset();

    bool restoreHandlers = false;
    {
        const std::lock_guard guard (valueLock);
        // Reading and clearing in one step under the lock means that a repeated call does not
        // remove the abort handler twice.
        std::swap (restoreHandlers, handlersInstalled);
    }

    if (restoreHandlers)
        crashcapture::removeAbortHandler();

    if (this == &getInstance())
        diagnosticEventHook().store (nullptr);

    recordWriter->close (true);

    {
        // Set directly rather than through setAppState() and setLastAction(), which would add
        // events and submit ordinary run records after the close.
        const std::lock_guard guard (valueLock);
        lastAction = "app.clean_shutdown";
        appState = "quitting";
    }

    recordWriter->writeCleanShutdownRecord (getRecentEvents());

    if (! alreadyRecorded)
        appendDiagnosticLine ("app.clean_shutdown run=" + getRunId());

    // The trace log is shared by the whole process, so an instance of its own must not close it.
    if (this == &getInstance())
        NativeTraceLog::getInstance().close();
}

void DiagnosticManager::onProcessExit()
{
    // After a clean shutdown this must do nothing, or the record written below would replace the
    // clean one with an unclean ending.
    if (! initialised.load() || shutdownRecorded.load())
        return;

    NativeTraceLog::getInstance().flushNow();

    {
        // The exit time and the event are stored before the record is built, so they are in place
        // when writeRunRecord() takes its snapshot.
        const std::lock_guard guard (valueLock);
        exitCalledAt = currentTimeIso8601();
    }

    appendRecentEvent ("process exit() without a clean shutdown");
    recordWriter->close (false);
    // Waits for the write, since the writer thread will not outlive the process.
    writeRunRecord (true);
    incidentWriter->finishAtExit();
}

void DiagnosticManager::writeRunRecord (bool wait)
{
    // The snapshot is built on the calling thread, so the record shows the state at the time of
    // the call and not at the time of the write.
    recordWriter->submit (buildRunRecord(), wait);
}

void DiagnosticManager::appendDiagnosticLine (const juce::String& text)
{
    logWriter->appendLine (text);
}

} // namespace ostrevane::diagnostics
