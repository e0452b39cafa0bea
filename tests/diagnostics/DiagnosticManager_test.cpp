/*
 * Tests the manager that keeps the record of the current run, its recent events, its memory
 * samples and its log lines in one folder. The fixture replaces the wall clock with one the tests
 * move by hand, and leaves the start to the test so that calls before it can be checked as well.
 * Results are read both from memory and from the files on disk. Most record writes happen on a
 * background writer, so a test waits for the file unless the call under test promises it on
 * return.
 */
#include "diagnostics/DiagnosticManager.h"
#include "diagnostics/ReportWriter.h"
#include "diagnostics/RunRecordWriter.h"
#include "diagnostics/ProcessFacts.h"
#include "support/ScratchFolder.h"
#include "support/Waiting.h"
#include "support/VarKeys.h"

#include <gtest/gtest.h>

using ostrevane::diagnostics::DiagnosticManager;

namespace
{
    struct ManagerFixture : ::testing::Test
    {
        ostrevane::test::ScratchFolder scratch;
        juce::File folder = scratch.file ("Diagnostics");
        // Declared before the manager so that it is destroyed after it, because the clock function
        // handed to the manager reads this member.
        std::atomic<juce::int64> clockMs { 1800000000000 };
        DiagnosticManager manager;

        ManagerFixture()
        {
            manager.setWallClock ([this] { return clockMs.load(); });
        }

        // Kept apart from the constructor because an injected heartbeat timer has to be in place
        // before initialise runs.
        void start() { manager.initialise (folder); }

        juce::var runFile() const { return juce::JSON::parse (folder.getChildFile ("current-run.json").loadFileAsString()); }

        juce::StringArray events() const
        {
            juce::StringArray texts;
            const auto all = manager.getRecentEvents();
            // The var is held in a local while its array is walked, since the array belongs to it.
            // An event is a time, a space and a text. Cutting at the first space leaves the text,
            // so the comparisons do not depend on the time.
            for (auto& e : *all.getArray())
                texts.add (e.toString().fromFirstOccurrenceOf (" ", false, false));
            return texts;
        }

        // With no events the index is -1, for which a StringArray gives an empty string.
        juce::String lastEvent() const { const auto all = events(); return all[all.size() - 1]; }

        juce::StringArray logLines() const
        {
            juce::StringArray lines;
            // The final newline is trimmed first, as it would otherwise add an empty last line. A
            // line without a space, such as a cut marker, comes out empty.
            for (auto& line : juce::StringArray::fromLines (folder.getChildFile ("diagnostic.log").loadFileAsString().trimEnd()))
                lines.add (line.fromFirstOccurrenceOf (" ", false, false));
            return lines;
        }
    };

    juce::StringArray recordKeysOf (const juce::var& object)  { return ostrevane::test::keysOf (object); }
}

TEST_F (ManagerFixture, TheRunRecordIsOnDiskWhenInitialiseReturnsWithItsKeysInOrder)
{
    start();
    const auto text = folder.getChildFile ("current-run.json").loadFileAsString();
    // The file is read with no wait: initialise must have put the whole record on disk before it
    // returns.
    EXPECT_FALSE (text.containsAnyOf ("\r\n")) << "one line";

    const auto record = juce::JSON::parse (text);
    EXPECT_EQ (recordKeysOf (record).joinIntoString (","),
               "runId,developmentBuild,cleanShutdown,lastAction,lastActionDetails,startedAt,appVersion,osBootedAtUnixMs,"
               "processId,processStartedAtUnixMs,appState,lastHeartbeatAt,recentEvents,memorySamples,lastUpdatedAt");
    const auto runId = record["runId"].toString();
    EXPECT_EQ (runId.length(), 32);
    EXPECT_TRUE (runId.containsOnly ("0123456789abcdef"));
    EXPECT_FALSE ((bool) record["cleanShutdown"]);
    EXPECT_EQ (record["appVersion"].toString(), "1.1.3");
    EXPECT_EQ (record["appState"].toString(), "booting");
    // The start takes a first sample itself, before any heartbeat.
    EXPECT_EQ (record["memorySamples"].size(), 1);
    EXPECT_EQ (recordKeysOf (record["memorySamples"][0]).joinIntoString (","), "at,rssMb,threads");
    EXPECT_EQ (logLines()[0], "app.starting run=" + runId);
}

TEST_F (ManagerFixture, ACleanShutdownMarksTheRecordOnceAndIsHarmlessBeforeInitialise)
{
    DiagnosticManager never;
    never.recordCleanShutdown();   // a second instance or a scan worker
    EXPECT_FALSE (never.hasRecordedCleanShutdown());

    start();
    const auto runId = manager.getRunId();
    manager.recordCleanShutdown();
    // The second call must change nothing: the log compared below holds a single clean shutdown
    // line.
    manager.recordCleanShutdown();

    const auto text = folder.getChildFile ("current-run.json").loadFileAsString();
    EXPECT_FALSE (text.containsAnyOf ("\r\n"));
    const auto record = juce::JSON::parse (text);
    EXPECT_TRUE ((bool) record["cleanShutdown"]);
    EXPECT_EQ (record["appState"].toString(), "quitting");
    EXPECT_EQ (record["lastAction"].toString(), "app.clean_shutdown");
    EXPECT_EQ (logLines(), juce::StringArray ("app.starting run=" + runId, "app.clean_shutdown run=" + runId));
}

TEST_F (ManagerFixture, RecentEventsAreCutBoundedAndFolded)
{
    start();
    // One character over the limit: 240 are kept and the marker follows on a line of its own.
    manager.appendRecentEvent (juce::String::repeatedString ("e", 241));
    // An empty event is ignored, so the cut one is still the last.
    manager.appendRecentEvent ({});
    EXPECT_EQ (lastEvent(), juce::String::repeatedString ("e", 240) + "\n[truncated]");

    for (int i = 0; i < 301; ++i)
        manager.appendRecentEvent ("event " + juce::String (i));

    // Events 0 to 300 are 301 in number, one more than the list holds. Event 0 and all that came
    // before it are pushed out, which leaves event 1 in front.
    EXPECT_EQ (events().size(), 300);
    EXPECT_EQ (events()[0], "event 1");

    // A burst of one command folds into one line; alternating commands are noted once per 3 s.
    for (int i = 0; i < 3; ++i)
        manager.noteBridgeCommand ("tracks.setGain");

    EXPECT_EQ (lastEvent(), "bridge tracks.setGain x3");

    // Another event in between ends the fold, so the commands after it start new lines.
    manager.appendRecentEvent ("separator");
    manager.noteBridgeCommand ("a.b");
    manager.noteBridgeCommand ("c.d");
    manager.noteBridgeCommand ("a.b");
    // The clock stands still here, so the second a.b comes 0 ms after the first and is left out,
    // and c.d stays last.
    EXPECT_EQ (lastEvent(), "bridge c.d");
    // One millisecond past the 3000 ms window, after which a.b is noted again.
    clockMs += 3001;
    manager.noteBridgeCommand ("a.b");
    EXPECT_EQ (lastEvent(), "bridge a.b");

    // These commands and an empty name leave no event. If the diagnostics calls were noted, they
    // would push out the events that they are meant to carry.
    for (auto* method : { "diagnostics.getQueuedReports", "diagnostics.breadcrumb", "app.log", "" })
        manager.noteBridgeCommand (method);

    EXPECT_EQ (lastEvent(), "bridge a.b");

    manager.setAppState ("idle", false);
    // Neither a repeated state nor an empty one adds an event. The entry before the last is still
    // the bridge command, which shows that "state idle" was added once.
    manager.setAppState ("idle", false);
    manager.setAppState ({}, false);
    EXPECT_EQ (lastEvent(), "state idle");
    EXPECT_EQ (events()[events().size() - 2], "bridge a.b");
}

TEST_F (ManagerFixture, ALastActionIsCutAndNoted)
{
    // Before initialise an action leaves no event behind, not even one that turns up after the
    // start.
    manager.setLastAction ("before start", {});
    start();
    EXPECT_FALSE (events().contains ("action before start"));

    manager.setLastAction (juce::String::repeatedString ("x", 200), juce::var (5));
    const auto cut = juce::String::repeatedString ("x", 160) + "\n[truncated]";
    EXPECT_EQ (lastEvent(), "action " + cut);
    // The record is written in the background, so the file is polled until the new action shows
    // up.
    EXPECT_TRUE (ostrevane::test::waitUntil ([&] { return runFile()["lastAction"].toString() == cut; }));
    EXPECT_EQ ((int) runFile()["lastActionDetails"], 5);
    // In the log file the marker falls on the next line, so the line with the action ends after
    // its 160 characters.
    EXPECT_TRUE (logLines().contains (juce::String::repeatedString ("x", 160)));
}

TEST_F (ManagerFixture, ABusyWriterWritesOnlyTheNewestOfABurst)
{
    start();
    std::atomic<bool> release { false };
    std::atomic<int> entered { 0 };
    // Holds the writer inside a write until release is set, and counts how often a write gets this
    // far.
    manager.runRecordWriter().setWriteHook ([&] { ++entered; while (! release.load()) std::this_thread::yield(); });

    const auto before = manager.runRecordWriter().writeCount();
    manager.setAppState ("state-0", true);
    // The burst may begin only once the writer is held in the write of state-0. Otherwise state-0
    // itself could be replaced by a newer state and the counts below would mean nothing.
    ASSERT_TRUE (ostrevane::test::waitUntil ([&] { return entered.load() == 1; }));

    for (int i = 1; i < 10; ++i)
        manager.setAppState ("state-" + juce::String (i), true);

    release = true;
    // States 1 to 9 arrived while the writer was held, and the last of them must reach the disk
    // although the ones before it may be skipped.
    ASSERT_TRUE (ostrevane::test::waitUntil ([&] { return runFile()["appState"].toString() == "state-9"; }));
    manager.recordCleanShutdown();
    EXPECT_LE (manager.runRecordWriter().writeCount() - before, 2 + 1) << "the one in progress, the newest, and the clean end's pending one at most";
    // The hook ran for state-0 and for the newest state, so the write of the clean end does not
    // pass through it.
    EXPECT_LE (entered.load(), 2);
}

TEST_F (ManagerFixture, QuittingWaitsForTheRecordAndADeletedFolderIsNotCreatedAgain)
{
    start();
    manager.setAppState ("quitting", true);
    // Unlike the other states this one is read back without waiting: the process may end right
    // after the call, and a write still pending would be lost.
    EXPECT_EQ (runFile()["appState"].toString(), "quitting") << "on disk when setAppState returns";

    folder.deleteRecursively();
    // A heartbeat rewrites the record, and so does a clean shutdown. With the folder gone, neither
    // may bring it back.
    for (int i = 0; i < 3; ++i)
        manager.recordHeartbeat();

    manager.recordCleanShutdown();
    EXPECT_FALSE (folder.exists());
}

TEST_F (ManagerFixture, HeartbeatsKeepFortySamplesAndSayMinusOneWithoutProc)
{
    start();
    // With the sample of the start this makes 41, so the list is already full when the special
    // sample below is added.
    for (int i = 0; i < 40; ++i)
        manager.recordHeartbeat();

    auto& roots = ostrevane::diagnostics::processfacts::roots();
    const auto saved = roots.proc;
    // The roots are shared by the whole process, so the real folder is put back straight after the
    // one heartbeat that must not find it.
    roots.proc = scratch.file ("no-proc");
    manager.recordHeartbeat();
    roots.proc = saved;

    const auto record = manager.buildRunRecord();
    ASSERT_EQ (record["memorySamples"].size(), 40);
    EXPECT_EQ ((int) record["memorySamples"][39]["threads"], -1);
    EXPECT_EQ ((double) record["memorySamples"][39]["rssMb"], -1.0);
    // The oldest sample left was taken with the real folder, so -1 marks just the sample that
    // failed.
    EXPECT_GT ((double) record["memorySamples"][0]["rssMb"], 0.0);
}

namespace
{
    /** A heartbeat timer the test fires by hand. */
    struct ManualHeartbeat final : DiagnosticManager::HeartbeatTimer
    {
        // Both references point at variables of the test, which can then read the interval and
        // fire the tick after the manager has taken ownership of the timer.
        int& interval;
        std::function<void()>& tick;

        ManualHeartbeat (int& i, std::function<void()>& t) : interval (i), tick (t) {}
        void start (int intervalMs, std::function<void()> toCall) override { interval = intervalMs; tick = std::move (toCall); }
    };
}

TEST_F (ManagerFixture, TheHeartbeatTakesOneSamplePerTickAndKeepsTheNewestForty)
{
    int interval = 0;
    std::function<void()> tick;
    // Must come before start(), because initialise is what hands the timer its interval and its
    // tick.
    manager.setHeartbeatTimer (std::make_unique<ManualHeartbeat> (interval, tick));
    const auto startedAt = clockMs.load();
    start();

    ASSERT_TRUE (tick) << "a folder override still runs an injected heartbeat";
    EXPECT_EQ (interval, 15000);
    EXPECT_EQ (manager.buildRunRecord()["memorySamples"].size(), 1) << "the sample of the start";

    for (int i = 1; i <= 40; ++i)
    {
        clockMs += 15000;
        tick();
    }

    // 41 samples were taken: the one of the start is gone.
    const auto samples = manager.buildRunRecord()["memorySamples"];
    ASSERT_EQ (samples.size(), 40);
    // The first tick came at 15000 ms and the fortieth at 40 * 15000 = 600000 ms after the start,
    // so these two are the ends of the list.
    EXPECT_EQ (samples[0]["at"].toString(), ostrevane::diagnostics::isoTimeOfMs (startedAt + 15000));
    EXPECT_EQ (samples[39]["at"].toString(), ostrevane::diagnostics::isoTimeOfMs (startedAt + 40 * 15000));
    EXPECT_TRUE (ostrevane::test::waitUntil ([&] { return runFile()["memorySamples"].size() == 40; }))
        << "each tick rewrites the run record";
}

TEST_F (ManagerFixture, BreadcrumbsOfAFirstRunHaveNoPreviousRun)
{
    start();
    manager.appendRecentEvent ("hello");
    const auto crumbs = manager.buildBreadcrumbs();
    EXPECT_EQ (recordKeysOf (crumbs).joinIntoString (","), "schema,runId,runStartedAt,capturedAt,appVersion,events,previousRun");
    EXPECT_EQ ((int) crumbs["schema"], 2);
    EXPECT_EQ (crumbs["runId"].toString(), manager.getRunId());
    // The key is there even on a first run, with a void value, so readers find the same keys in
    // either case.
    EXPECT_TRUE (crumbs["previousRun"].isVoid());
    EXPECT_TRUE (crumbs["events"][crumbs["events"].size() - 1].toString().endsWith (" hello"));
}

TEST_F (ManagerFixture, PluginActionsAreRecordedOnlyAfterStartAndWithAnAction)
{
    const auto details = juce::JSON::parse (R"({"pluginName": "Comp", "pluginFormat": "VST3", "pluginIdentifier": "Comp.vst3"})");
    // Tried before the start with a valid action, and below after the start with an empty one.
    // Neither may create the file.
    manager.recordPluginAction ("native.inserts.create", details);
    start();
    manager.recordPluginAction ({}, details);
    EXPECT_FALSE (folder.getChildFile ("last-plugin-action.json").exists());

    manager.recordPluginAction ("native.inserts.create", details);
    // Read without waiting: the plug-in action is on disk when recordPluginAction returns, so it
    // survives if the plug-in then takes the process down.
    const auto text = folder.getChildFile ("last-plugin-action.json").loadFileAsString();
    const auto record = juce::JSON::parse (text);
    EXPECT_FALSE (text.containsAnyOf ("\r\n"));
    EXPECT_EQ (recordKeysOf (record).joinIntoString (","), "runId,action,at,details");
    EXPECT_EQ (record["runId"].toString(), manager.getRunId());
    // The event is put together from the details: the name, the format in brackets, then the
    // identifier.
    EXPECT_EQ (lastEvent(), "action native.inserts.create Comp (VST3) Comp.vst3");
    EXPECT_EQ (manager.buildRunRecord()["lastPluginAction"]["action"].toString(), "native.inserts.create");
}

// A report job uses its manager: one still running when an instance of its own goes is
// waited for however long it takes, not given up on after the writer's bounded wait.
TEST (ManagerLifetime, AReportJobStillRunningHoldsItsManagersEnd)
{
    ostrevane::test::ScratchFolder scratch;
    auto manager = std::make_unique<DiagnosticManager>();
    // The job needs a pointer of its own, because reset() empties the unique_ptr before it deletes
    // the object.
    auto* const raw = manager.get();
    raw->initialise (scratch.file ("Diagnostics"));
    const auto runId = raw->getRunId();

    std::atomic<bool> started { false }, release { false }, ended { false };
    juce::String runIdSeenLast;
    raw->runOnReportWriter ([&, raw]
    {
        started = true;
        ostrevane::test::waitUntil ([&] { return release.load(); });
        // Runs after release, when the manager's destructor has already begun on the other thread,
        // so the id can be read only if the destructor waits.
        runIdSeenLast = raw->getRunId();
    });
    ASSERT_TRUE (ostrevane::test::waitUntil ([&] { return started.load(); }));

    // The destructor blocks until the job has ended, so it gets its own thread and leaves this one
    // free to watch it and to release the job.
    std::thread ending ([&] { manager.reset(); ended = true; });
    // The end stops the writer once itself and once more as the writer goes: past both
    // bounded waits it is still waiting for the job.
    EXPECT_FALSE (ostrevane::test::waitUntil ([&] { return ended.load(); },
                                              2 * ostrevane::diagnostics::ReportWriter::waitMs + 1000))
        << "still waiting for the job past the bounded waits";
    release = true;
    ending.join();
    // The job wrote this string before the destructor returned, and the join makes that write
    // visible here.
    EXPECT_EQ (runIdSeenLast, runId) << "the job saw its manager whole";
}
