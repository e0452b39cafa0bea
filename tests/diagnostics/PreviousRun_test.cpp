/*
 * Plants the files an earlier run leaves behind, starts a DiagnosticManager on their folder and
 * checks what it makes of them. The run record, termination signal, crash text, rescan journal and
 * editor pedal are read during initialise(), so they must be in place before start(). More
 * specific evidence replaces the plain abnormal exit, and the tests that expect a report expect
 * exactly one. Others check that nothing is queued after a clean or development run, or that the
 * files of a run still alive stay in place. The memory, OS session and signal classifiers are also
 * called directly with made-up input.
 */
#include "diagnostics/DiagnosticManager.h"
#include "diagnostics/PreviousRun.h"
#include "diagnostics/ProcessFacts.h"
#include "support/ScratchFolder.h"

#include <gtest/gtest.h>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace ostrevane::diagnostics;

namespace
{
    /** A start on a folder holding the files a previous run left. */
    struct PreviousRunStart
    {
        // The order of the members matters: folder is computed from scratch, and manager, declared
        // last, is destroyed first while the other two still exist.
        ostrevane::test::ScratchFolder scratch;
        juce::File folder = scratch.file ("Diagnostics");
        DiagnosticManager manager;

        // leave() writes straight into this folder and ignores a failed write, so the folder has
        // to exist beforehand.
        PreviousRunStart() { folder.createDirectory(); }

        // The nullptr keeps the line endings as given. JUCE would otherwise write \r\n, and the
        // texts compared later contain a plain \n.
        void leave (const char* name, const juce::String& text) { folder.getChildFile (name).replaceWithText (text, false, false, nullptr); }

        void start() { manager.initialise (folder); }

        juce::Array<juce::var> reports()
        {
            // getArray() points into the var, so the var is held in a local while the array is
            // copied out.
            const auto all = manager.getQueuedReports();
            return *all.getArray();
        }

        juce::var onlyReport()
        {
            const auto all = reports();
            // EXPECT doesn't stop the function. With no reports, JUCE's checked operator[] returns
            // a void var, so the caller's own comparisons fail instead of reading out of range.
            EXPECT_EQ (all.size(), 1);
            return all[0];
        }
    };

    // Single-line JSON lets tests compare property order and values as one prefix; details may
    // carry more properties after it.
    juce::String detailsText (const juce::var& report) { return juce::JSON::toString (report["details"], true); }

    juce::String isoAgo (juce::int64 ms) { return juce::Time (juce::Time::currentTimeMillis() - ms).toISO8601 (true); }
}

TEST (PreviousRun, AFirstRunAndACleanRunReportNothing)
{
    PreviousRunStart first;
    first.start();
    EXPECT_EQ (first.reports().size(), 0);
    EXPECT_TRUE (first.manager.buildBreadcrumbs()["previousRun"].isVoid());

    PreviousRunStart clean;
    // A clean run queues no report, yet it is still summarised in the breadcrumbs, so the two
    // results are checked apart.
    clean.leave ("current-run.json", R"({"runId": "r0", "cleanShutdown": true, "appState": "quitting"})");
    clean.start();
    EXPECT_EQ (clean.reports().size(), 0);
    const auto previous = clean.manager.buildBreadcrumbs()["previousRun"];
    EXPECT_EQ (previous["runId"].toString(), "r0");
    EXPECT_TRUE ((bool) previous["cleanShutdown"]);
    EXPECT_EQ (previous["exitClassification"].toString(), "clean_shutdown");
}

TEST (PreviousRun, AnUncleanRecordGivesOneAbnormalExit)
{
    PreviousRunStart run;
    // The state stored last decides the verdict: hydrating_session becomes
    // died_during_session_load. The record has no boot time, and whether the OS restarted is given
    // as unknown.
    run.leave ("current-run.json", R"({"runId": "r1", "cleanShutdown": false, "appState": "hydrating_session", "appVersion": "1.1.2"})");
    run.start();
    const auto report = run.onlyReport();
    EXPECT_EQ (report["incidentType"].toString(), "abnormal_process_exit");
    EXPECT_EQ (report["previousRunId"].toString(), "r1");
    EXPECT_EQ (report["appState"].toString(), "hydrating_session");
    EXPECT_TRUE (detailsText (report).startsWith (R"({"exitClassification": "died_during_session_load", "lifecycleClassification": "died_during_session_load", )"
                                                  R"("previousRunAppVersion": "1.1.2", "osRestartedSinceRun": "unknown", "exitPath": "no_exit_recorded")"));
}

TEST (PreviousRun, SignalAndCrashRecordsAreReportedAndConsumed)
{
    PreviousRunStart signal;
    // Spaces around the equals sign are accepted, and the text after the blank line becomes the
    // native stack. No sender is given, so senderPid is -1, and without a run record the previous
    // version is unknown.
    signal.leave ("termination-signal.txt", "signal = SIGABRT \nsignalNumber=6\ncapturedAtUnixMs=1700000000000\n\nframe-a");
    signal.start();
    const auto aborted = signal.onlyReport();
    EXPECT_EQ (aborted["incidentType"].toString(), "process_aborted");
    EXPECT_EQ (aborted["nativeStack"].toString(), "frame-a");
    EXPECT_TRUE (detailsText (aborted).startsWith (R"({"signal": "SIGABRT", "signalNumber": 6, "senderPid": -1, "senderName": "", "capturedAt": ")"
                                                   + juce::Time ((juce::int64) 1700000000000).toISO8601 (true)
                                                   + R"(", "exitClassification": "died_while_running", "previousRunAppVersion": "unknown", )"
                                                     R"("osRestartedSinceRun": "unknown", "exitPath": "no_exit_recorded")"));
    // The signal file is used up by the start that reports it, or the same death would be reported
    // at the next start again.
    EXPECT_FALSE (signal.folder.getChildFile ("termination-signal.txt").exists());

    PreviousRunStart crash;
    crash.leave ("native-crash.txt", "crash text 1");
    crash.start();
    const auto crashed = crash.onlyReport();
    EXPECT_EQ (crashed["incidentType"].toString(), "native_process_crash");
    EXPECT_EQ (crashed["nativeStack"].toString(), "crash text 1");

    // Three pieces of evidence describe one death. The signal outranks the crash text and the
    // unclean record, so one report is queued, and the crash file is removed although it didn't
    // decide the type.
    PreviousRunStart both;
    both.leave ("native-crash.txt", "crash text 1");
    both.leave ("termination-signal.txt", "signal=SIGTERM\n\n");
    both.leave ("current-run.json", R"({"runId": "r2", "cleanShutdown": false, "appState": "idle"})");
    both.start();
    EXPECT_EQ (both.onlyReport()["incidentType"].toString(), "process_terminated");
    EXPECT_FALSE (both.folder.getChildFile ("native-crash.txt").exists());
}

TEST (PreviousRun, TheDevelopmentFlagIsWrittenAndADevelopmentRunIsNoEvidence)
{
    PreviousRunStart run;
    // The flag in the record rules out the whole previous run: neither the unclean end nor the
    // crash text beside it gives a report, and the breadcrumbs name no previous run.
    run.leave ("current-run.json", R"({"runId": "dev", "developmentBuild": true, "cleanShutdown": false, "appState": "idle"})");
    run.leave ("native-crash.txt", "crash of a development build");
    run.start();
    // The flag describes the running build and isn't taken over from the record, which says true
    // here.
    EXPECT_FALSE (run.manager.isDevelopmentBuild());
    EXPECT_EQ (run.reports().size(), 0);
    EXPECT_TRUE (run.manager.buildBreadcrumbs()["previousRun"].isVoid());
}

TEST (PreviousRun, RescanJournalsAreReportedOnceAndReplaceTheExitVerdict)
{
    struct Case { const char* journal; const char* type; };

    // A pluginFailed line makes the scan an abnormality; a journal that stops at scanning means
    // that the scan was cut short. The unclean record alone would have given an abnormal exit, so
    // the expected type also shows which evidence wins.
    for (auto c : { Case { "state=scanning\nstate=pluginFailed\n", "plugin_scan_abnormality" },
                    Case { "state=scanning\n", "plugin_scan_interrupted" } })
    {
        PreviousRunStart run;
        run.leave ("current-run.json", R"({"runId": "r3", "cleanShutdown": false, "appState": "scanning_plugins"})");
        // The journal lies in a Diagnostics folder inside the manager's own folder. create() makes
        // that missing parent first, which replaceWithText() wouldn't do.
        const auto journal = run.folder.getChildFile ("Diagnostics/manual-plugin-rescan-in-progress.log");
        journal.create();
        journal.replaceWithText (c.journal, false, false, nullptr);
        run.start();
        const auto report = run.onlyReport();
        EXPECT_EQ (report["incidentType"].toString(), c.type);
        // The journal's text goes into the report unchanged before the file is removed, so the
        // evidence isn't lost with it.
        EXPECT_EQ (report["details"]["scanDebugLog"].toString(), c.journal);
        EXPECT_FALSE (journal.exists());
    }
}

TEST (PreviousRun, MemoryAndOsSessionVerdicts)
{
    // Wraps plain numbers as the objects found in a run record, one rssMb property per sample,
    // oldest first.
    const auto samples = [] (std::initializer_list<double> rss)
    {
        juce::Array<juce::var> list;
        for (auto v : rss)
            list.add (juce::JSON::parse ("{\"rssMb\": " + juce::String (v) + "}"));
        return juce::var (list);
    };

    struct Case { std::initializer_list<double> rss; const char* verdict; };

    // 2100 to 2200 is high but grows by only 100, so it is flat. 500 to 2200 climbs more than
    // fourfold to the same end and points to an out-of-memory kill. The pair ending at 2048 gives
    // no verdict, which is an empty string.
    for (auto c : { Case { { 2100, 2150, 2200 }, "high_flat_memory" },
                    Case { { 500, 1000, 2200 }, "likely_oom_kill" },
                    Case { { 1000, 2048 }, "" } })
    {
        double peak = 0;
        EXPECT_EQ (classifyMemorySamples (samples (c.rss), peak), c.verdict);
    }

    const auto last = juce::Time::currentTimeMillis() - 10 * 60000;
    // The run became idle 40 minutes before its last update, which itself lies ten minutes back.
    auto record = juce::JSON::parse ("{\"appState\": \"idle\", \"lastUpdatedAt\": \"" + juce::Time (last).toISO8601 (true) + "\", \"recentEvents\": [\""
                                     + juce::Time (last - 40 * 60000).toISO8601 (true) + " state idle\"]}");
    // The two calls differ only in whether the OS restarted: idling for long isn't taken as a
    // session end without that restart.
    EXPECT_EQ (classifyOsSessionEnd (record, "yes", last + 2 * 60000, 0), "idle_then_os_restart");
    EXPECT_EQ (classifyOsSessionEnd (record, "no", last + 2 * 60000, 0), "");

    // Quitting began 10 seconds before the last update, and a later event follows it at 5 seconds,
    // so the quit has to be recognised although it isn't the newest event.
    record = juce::JSON::parse ("{\"appState\": \"quitting\", \"lastUpdatedAt\": \"" + juce::Time (last).toISO8601 (true) + "\", \"recentEvents\": [\""
                                + juce::Time (last - 10000).toISO8601 (true) + " state quitting\", \""
                                + juce::Time (last - 5000).toISO8601 (true) + " renderer exited while quitting (not reported): x\"]}");
    // The third argument is 0 here, so the time in the fourth, 30 seconds after the last update,
    // has to carry the verdict.
    EXPECT_EQ (classifyOsSessionEnd (record, "yes", 0, last + 30000), "quit_then_os_restart");
}

TEST (PreviousRun, AnIdleRunBeforeAnOsRestartEndedWithTheSession)
{
    PreviousRunStart run;
    const auto proc = run.scratch.file ("proc");
    // btime in /proc/stat counts whole seconds. Dividing and multiplying by 1000 cuts off the
    // milliseconds, 1700000000987 becoming 1700000000000, so the value read back equals boot
    // exactly.
    const auto boot = juce::Time::currentTimeMillis() / 1000 * 1000;
    proc.getChildFile ("stat").create();
    proc.getChildFile ("stat").replaceWithText ("cpu 0\nbtime " + juce::String (boot / 1000) + "\n");
    // roots() hands out a reference to shared state, so the assignments below redirect the
    // manager's lookups too. The copy in saved is put back right after start(), before a check can
    // fail, so later tests see the real paths.
    auto& roots = processfacts::roots();
    const auto saved = roots;
    roots.proc = proc;
    // This file is never created, which leaves btime as the planted evidence of the boot.
    roots.wtmp = run.scratch.file ("no-wtmp");

    const auto last = boot - 2 * 60000;
    // The record's boot time is 86400000 ms, one day, before the planted one, so the OS has
    // restarted since. The last update came two minutes before the new boot, after 40 idle
    // minutes.
    run.leave ("current-run.json", "{\"runId\": \"r4\", \"cleanShutdown\": false, \"appState\": \"idle\", \"osBootedAtUnixMs\": "
                                    + juce::String (boot - 86400000) + ", \"lastUpdatedAt\": \"" + juce::Time (last).toISO8601 (true)
                                    + "\", \"recentEvents\": [\"" + juce::Time (last - 40 * 60000).toISO8601 (true) + " state idle\"]}");
    run.start();
    roots = saved;

    const auto report = run.onlyReport();
    EXPECT_EQ (report["incidentType"].toString(), "os_session_ended");
    EXPECT_EQ (report["details"]["osSessionEndEvidence"].toString(), "idle_then_os_restart");
    EXPECT_TRUE (run.folder.getChildFile ("diagnostic.log").loadFileAsString().contains ("previous run ended with the OS session (idle_then_os_restart)"));
}

TEST (PreviousRun, ALiveOwnerMakesTheStartConcurrent)
{
    ostrevane::test::ScratchFolder scratch;
    // A real child process plays the live owner, since its start time is looked up by process id.
    // It sleeps for 30 seconds, so it ends by itself even if a failed ASSERT skips the kill at the
    // end.
    pid_t pid = 0;
    char sleepPath[] = "/bin/sleep";
    char seconds[] = "30";
    char* argv[] = { sleepPath, seconds, nullptr };
    // posix_spawn returns an error number directly, 0 meaning success, and needs writable,
    // null-terminated arguments, hence the char arrays.
    ASSERT_EQ (::posix_spawn (&pid, sleepPath, nullptr, nullptr, argv, environ), 0);
    ASSERT_GT (pid, 0);
    const auto started = processfacts::processStartTimeUnixMs (pid);
    const auto record = [&] (juce::int64 startedAt)
    {
        return juce::JSON::parse ("{\"runId\": \"live\", \"cleanShutdown\": false, \"processId\": " + juce::String (pid)
                                  + ", \"processStartedAtUnixMs\": " + juce::String (startedAt)
                                  + ", \"lastUpdatedAt\": \"" + isoAgo (10000) + "\"}");
    };

    // The id alone isn't proof, as the OS reuses ids, so the recorded start time must agree too. A
    // difference of 1.5 seconds is tolerated; 60 seconds means another process.
    EXPECT_TRUE (isRunRecordOwnedByLiveProcess (record (started + 1500), juce::Time::currentTimeMillis()));
    EXPECT_FALSE (isRunRecordOwnedByLiveProcess (record (started + 60000), juce::Time::currentTimeMillis())) << "a reused id";

    // The second start must not disturb the first: it writes its own record to the concurrent file
    // and leaves the live run's record and last plug-in action in place, since they aren't
    // evidence of a death.
    PreviousRunStart run;
    run.leave ("current-run.json", juce::JSON::toString (record (started), true));
    run.leave ("last-plugin-action.json", "{}");
    run.start();
    EXPECT_TRUE (run.folder.getChildFile ("current-run-concurrent.json").existsAsFile());
    EXPECT_EQ (juce::JSON::parse (run.folder.getChildFile ("current-run.json").loadFileAsString())["runId"].toString(), "live");
    EXPECT_TRUE (run.folder.getChildFile ("last-plugin-action.json").existsAsFile());
    EXPECT_TRUE (run.folder.getChildFile ("diagnostic.log").loadFileAsString().contains ("another live process owns current-run.json (not reported as a dead run)"));
    ::kill (pid, SIGKILL);
    ::waitpid (pid, nullptr, 0);
}

TEST (PreviousRun, LegacyReportsMigrateUnlessTheirIdIsUnsafe)
{
    PreviousRunStart good;
    good.leave ("pending-report.json", R"({"reportId": "legacy1", "incidentType": "old"})");
    good.start();
    EXPECT_EQ (good.onlyReport()["reportId"].toString(), "legacy1");
    EXPECT_FALSE (good.folder.getChildFile ("pending-report.json").exists());
    EXPECT_TRUE (good.folder.getChildFile ("diagnostic.log").loadFileAsString().contains ("migrated legacy pending diagnostic report"));

    PreviousRunStart bad;
    // Used as a file name, this id would climb two folders up. The report is neither queued nor
    // deleted, and the search from the scratch root shows that no file ending in x.json was
    // written there.
    bad.leave ("pending-report.json", R"({"reportId": "../../x", "incidentType": "old"})");
    bad.start();
    EXPECT_EQ (bad.reports().size(), 0);
    EXPECT_TRUE (bad.folder.getChildFile ("pending-report.json").existsAsFile());
    EXPECT_EQ (bad.scratch.root.findChildFiles (juce::File::findFiles, true, "*x.json").size(), 0);
}

TEST (PreviousRun, EditorPedalsAndPreviousEventsAreBounded)
{
    PreviousRunStart run;
    // A line holds an identifier and, after an optional tab, a name. Without a name the redacted
    // identifier is used, so the first entry keeps its .vst3 ending in both properties.
    run.leave ("plugin-editor-pedal.txt", "/usr/lib/vst3/Tape Echo.vst3\n/usr/lib/vst3/Comp.vst3\tComp\n");
    juce::Array<juce::var> events;
    for (int i = 0; i < 400; ++i)
        events.add ("2026-01-01T00:00:00.000Z event " + juce::String (i));
    // DynamicObject is reference counted: the var made from it below takes ownership and frees it
    // at the end of that statement, so record mustn't be used afterwards.
    auto* record = new juce::DynamicObject();
    record->setProperty ("runId", "r5");
    record->setProperty ("cleanShutdown", false);
    record->setProperty ("appState", "playing");
    record->setProperty ("recentEvents", events);
    run.leave ("current-run.json", juce::JSON::toString (juce::var (record), true));
    run.start();

    const auto report = run.onlyReport();
    EXPECT_EQ (juce::JSON::toString (report["details"]["pluginEditorPedal"], true),
               R"([{"pluginName": "Tape Echo.vst3", "pluginIdentifier": "Tape Echo.vst3"}, {"pluginName": "Comp", "pluginIdentifier": "Comp.vst3"}])");
    const auto crumbs = run.manager.buildBreadcrumbs()["previousRun"]["events"];
    // Of the 400 events the newest 300 are kept, 100 to 399, which puts event 399 at index 299.
    EXPECT_EQ (crumbs.size(), 300);
    EXPECT_TRUE (crumbs[299].toString().endsWith ("event 399"));
}

TEST (TerminationSignal, RecordsAreReadAndClassified)
{
    struct Case { const char* text; const char* type; int senderPid; const char* details; };

    // Key lines run up to the first blank line and the rest is kept as details. Spaces around key
    // and value are trimmed, but the signal's name is case-sensitive, so sigabrt gets no type. A
    // missing senderPid reads as -1, which keeps it apart from a recorded 0.
    for (auto c : { Case { "signal=SIGABRT\nsignalNumber=6\nsenderPid=0\n\nbt", "process_aborted", 0, "bt" },
                    Case { "signal=SIGABRT\nsignalNumber=6", "process_aborted", -1, "" },
                    Case { "  signal  =  SIGABRT  \n\n", "process_aborted", -1, "" },
                    Case { "signal=sigabrt\n\n", "", -1, "" },
                    Case { "signal=SIGTERM\nsenderPid=42\n\n", "process_terminated", 42, "" },
                    Case { "signal=SIGHUP\n\n", "process_hung_up", -1, "" } })
    {
        const auto record = readTerminationSignal (c.text);
        EXPECT_EQ (classifyTerminationSignal (record.signal), c.type) << c.text;
        // recognised and the type must agree: a signal without a type is also marked as not
        // recognised.
        EXPECT_EQ (record.recognised, juce::String (c.type).isNotEmpty());
        EXPECT_EQ (record.senderPid, c.senderPid) << c.text;
        EXPECT_EQ (record.details, c.details) << c.text;
    }
}
