/*
 * Drives a PerformanceProfiler through begin, phase, journal and end calls, then checks the
 * printed lines, the journal files and the queued JSON reports that result. The fixture replaces
 * the profiler's clocks, counters, printing and diagnostic manager with its own members, so time
 * moves when a test stores into clockMs and durations come out exact. Report jobs are waited for
 * in finish(), which has to run before a test reads queued reports or completion lines. The
 * judging, report and counter tests mostly need no running profile: they hand made-up snapshots,
 * spans or files to functions that return plain values.
 */
#include "diagnostics/DiagnosticManager.h"
#include "diagnostics/ReportWriter.h"
#include "profiling/PerformanceProfiler.h"
#include "profiling/ProcessCounters.h"
#include "support/ScratchFolder.h"
#include "support/Waiting.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace ostrevane;
using profiling::PerformanceProfiler;

namespace
{
    /** Sets an environment variable for the scope, restoring the earlier state. */
    struct ScopedEnv
    {
        // A null value removes the variable for the scope instead of setting it. The name is kept
        // as a bare pointer and used again in the destructor, so it must outlive the object, as a
        // string literal does.
        ScopedEnv (const char* n, const char* value) : name (n)
        {
            // The old value is copied into a string before the change, because the pointer from
            // getenv may no longer hold it after setenv. The had flag keeps a variable that was
            // set but empty apart from one that was absent.
            if (auto* old = ::getenv (n)) { had = true; saved = old; }
            if (value != nullptr) ::setenv (n, value, 1); else ::unsetenv (n);
        }
        ~ScopedEnv() { if (had) ::setenv (name, saved.c_str(), 1); else ::unsetenv (name); }
        const char* name;
        bool had = false;
        std::string saved;
    };

    // Turns JSON text into a juce::var. For an object the var holds a counted reference, so copies
    // of it refer to the same DynamicObject; the shared context test depends on that.
    juce::var object (const char* json) { return juce::JSON::parse (json); }

    /** A profiler on a hand-moved clock, fixed counters, its own diagnostics folder and
        its printed lines collected. */
    struct ProfilerFixture : ::testing::Test
    {
        // The manager gets its folder before the profiler is built with a pointer to it. The seams
        // capture this, so the profiler must not outlive the fixture's members.
        ProfilerFixture()
        {
            manager.initialise (scratch.file ("Diagnostics"));
            PerformanceProfiler::Seams seams;
            seams.monotonicMs = [this] { return clockMs.load(); };
            // The wall clock follows the same hand-moved value at a fixed offset: with clockMs at
            // its initial 1000 it reads 1700000001000. Both clocks therefore advance together.
            seams.wallClockMs = [this] { return (juce::int64) (1700000000000.0 + clockMs.load()); };
            seams.processCpuMs = [this] { return cpuMs.load(); };
            seams.sampleCounters = [this] (bool) { return counters; };
            // The lock covers both this append and the copies taken by printed(), so a line may be
            // added from another thread while a test reads.
            seams.printLine = [this] (const juce::String& line) { const std::lock_guard g (linesLock); lines.add (line); };
            seams.manager = &manager;
            profiler = std::make_unique<PerformanceProfiler> (seams);
        }

        // Outstanding report jobs are run and delivered while the profiler, the line list and the
        // manager all still exist; only then is the profiler destroyed.
        ~ProfilerFixture() override
        {
            finish();
            profiler.reset();
        }

        /** Waits until every report job has run and its completion line is printed. */
        void finish()
        {
            // The wait is for the number of jobs submitted up to this moment. Delivering the
            // results comes second, since a job's completion line can be printed only once the job
            // has run.
            manager.reportWriter().waitFor (manager.reportWriter().submittedCount());
            manager.reportWriter().deliverResults();
        }

        juce::StringArray printed() { const std::lock_guard g (linesLock); return lines; }
        void clearPrinted() { const std::lock_guard g (linesLock); lines.clear(); }

        // The search does not go into subfolders, so a journal written elsewhere is missing from
        // the count and fails the test that expects it here.
        juce::Array<juce::File> journals (const juce::String& pattern = "*.log") const
        {
            return scratch.file ("Diagnostics/profiles").findChildFiles (juce::File::findFiles, false, pattern);
        }

        // Parses each queued file into a var. The order is whatever the folder search yields, so
        // tests that look at a particular entry first arrange for just one report to be queued.
        juce::Array<juce::var> queuedReports()
        {
            juce::Array<juce::var> reports;
            for (auto& f : scratch.file ("Diagnostics/report-queue").findChildFiles (juce::File::findFiles, false, "*.json"))
                reports.add (juce::JSON::parse (f));
            return reports;
        }

        test::ScratchFolder scratch;
        diagnostics::DiagnosticManager manager;
        // Both are atomic so that the seams can read them from any thread. A test moves time with
        // a separate load and store, which is enough because the test body is the sole writer.
        std::atomic<double> clockMs { 1000.0 }, cpuMs { 50.0 };
        PerformanceProfiler::Counters counters;
        std::mutex linesLock;
        juce::StringArray lines;
        // Declared last, so it would be destroyed before the members its seams refer to even
        // without the explicit reset in the destructor.
        std::unique_ptr<PerformanceProfiler> profiler;
    };

    juce::String joined (const juce::StringArray& lines) { return lines.joinIntoString ("\n"); }
}

//==============================================================================
TEST_F (ProfilerFixture, ThePageProfileOfTheDoneWhenListPrintsItsLinesWritesItsJournalAndQueuesItsReport)
{
    // Removing the override makes the built-in limits for session_hydration apply, which the
    // summary below must show as 10000, 5000 and 5000 ms.
    ScopedEnv env ("OSTREVANE_PROFILE_UPLOAD_THRESHOLD_MS", nullptr);
    profiler->begin ("session_hydration", object (R"({"k": 1})"));
    profiler->beginPhase ("load", {});
    // The phase starts at 0 ms into the profile and ends here at 25, so its duration and the
    // running total are both 25.0 in the line checked below.
    clockMs = clockMs + 25.0;
    profiler->endPhase ("load", object (R"({"n": 2})"));
    profiler->appendJournalLine ("[thread main] 00:01.000 - hello");
    // At 25 ms nothing is slow. The outcome alone makes this profile count as slow, which is why
    // the end line says slow=YES and a report is queued.
    profiler->end ("failed", "boom");
    finish();

    const auto out = printed();
    ASSERT_GE (out.size(), 6) << joined (out);
    EXPECT_TRUE (out[0].startsWith ("[profile] begin type=session_hydration at=")) << out[0];
    EXPECT_EQ (out[1], "[profile] phase begin \"load\"");
    EXPECT_EQ (out[2], "[profile] phase end \"load\" durationMs=25.0 totalMs=25.0 details={\"n\": 2}");
    EXPECT_TRUE (out[3].startsWith ("[profile] end type=session_hydration outcome=failed totalMs=25 judgedMs=25 phases=1 items=0 slow=YES journal="))
        << out[3];
    // The name between the type and the extension is not fixed by the test; the full path is
    // compared with the file found on disk further down.
    EXPECT_TRUE (out[3].contains ("/profiles/session_hydration-") && out[3].endsWith (".log")) << out[3];
    EXPECT_EQ (out[4], "[profile]   tripped: outcome failed (boom)");
    EXPECT_EQ (out[5], "[profile]   queued for analytics upload");

    const auto files = journals();
    ASSERT_EQ (files.size(), 1);
    // The path printed after " journal=" must be the very file that was written, so someone
    // reading the console can open it directly.
    EXPECT_EQ (files[0].getFullPathName(), out[3].fromFirstOccurrenceOf (" journal=", false, false));
    const auto text = files[0].loadFileAsString();
    EXPECT_TRUE (text.startsWith ("# Ostrevane Pro performance profile\r\n"));
    EXPECT_TRUE (text.contains ("\r\n# Journal\r\n+"));
    EXPECT_TRUE (text.contains ("ms [thread main] 00:01.000 - hello\r\n"));
    EXPECT_FALSE (text.replace ("\r\n", "").containsChar ('\n')) << "every line ends CR LF";
    // The mask 0777 leaves out the file type bits of st_mode, so what remains is the permissions:
    // 0600 lets the owner read and write and gives others nothing.
    struct stat info {};
    ASSERT_EQ (::stat (files[0].getFullPathName().toRawUTF8(), &info), 0);
    EXPECT_EQ (info.st_mode & 0777, 0600u);

    const auto reports = queuedReports();
    ASSERT_EQ (reports.size(), 1);
    EXPECT_EQ (reports[0]["incidentType"].toString(), "slow_session_hydration");
    const auto details = reports[0]["details"];
    ASSERT_TRUE (details.isObject());
    // The details must hold exactly these two keys in this order; an extra key fails the size
    // check even if both names are present.
    const auto& keys = details.getDynamicObject()->getProperties();
    ASSERT_EQ (keys.size(), 2);
    EXPECT_EQ (keys.getName (0).toString(), "summary");
    EXPECT_EQ (keys.getName (1).toString(), "profileJournal");
    const auto summary = details["summary"];
    EXPECT_EQ (summary["profileType"].toString(), "session_hydration");
    EXPECT_EQ (summary["outcome"].toString(), "failed");
    EXPECT_EQ (summary["outcomeDetail"].toString(), "boom");
    EXPECT_EQ ((double) summary["thresholdTotalMs"], 10000.0);
    EXPECT_EQ ((double) summary["thresholdPhaseMs"], 5000.0);
    EXPECT_EQ ((double) summary["thresholdItemMs"], 5000.0);
    EXPECT_TRUE (summary["trippedBy"].getArray()->contains ("outcome failed (boom)"));
    EXPECT_EQ ((int) summary["context"]["k"], 1);
    EXPECT_EQ (summary["phases"][0]["details"]["n"], juce::var (2));
}

TEST_F (ProfilerFixture, RecordingCallsFollowTheirEdgeRules)
{
    // An empty type does nothing, even while a profile runs.
    profiler->begin ("", {});
    EXPECT_FALSE (profiler->isActive());
    EXPECT_TRUE (printed().isEmpty());

    // The test keeps its own reference to the object it passes to begin, so that it can change the
    // context from outside later on.
    auto shared = object (R"({"a": 1})");
    profiler->begin ("t", shared);
    // The empty type must not end the running profile either: a non-empty type here would have
    // superseded "t".
    profiler->begin ("", {});
    EXPECT_TRUE (profiler->isActive());

    // Two open phases of one name close latest first.
    profiler->beginPhase ("p", {});
    clockMs = clockMs + 10;
    profiler->beginPhase ("p", {});
    clockMs = clockMs + 5;
    // The second "p" started at 10 and ends at 15, giving 5.0 ms. The first stays open and is
    // closed only when the profile itself ends.
    profiler->endPhase ("p", {});
    EXPECT_TRUE (printed().contains ("[profile] phase end \"p\" durationMs=5.0 totalMs=15.0"));
    clearPrinted();

    // Ending a name that is not open changes nothing and prints nothing.
    profiler->endPhase ("never", {});
    EXPECT_TRUE (printed().isEmpty());

    // A completed phase longer than the profile starts at 0; a negative one is zero-length at now.
    profiler->addCompletedPhase ("long", 99999, {});
    profiler->addCompletedPhase ("negative", -7, {});
    // The printed line keeps the raw -7.0, while the report checked below stores the same phase
    // with start 15 and duration 0.
    EXPECT_TRUE (printed().contains ("[profile] phase \"negative\" durationMs=-7.0 totalMs=15.0"));

    // Context: an empty key is ignored; the begin object is shared with the caller.
    profiler->setContext ("", 5);
    profiler->setContext ("b", 2);
    // Changed through the caller's reference after begin. The report must contain it, which shows
    // that the context is read from the shared object rather than from a copy made at the start.
    shared.getDynamicObject()->setProperty ("later", true);

    // Collections: a second attachment under one name keeps the later; empty names and nulls are ignored.
    struct Fixed final : PerformanceProfiler::BackgroundCollection
    {
        // Returns a fixed number as its result and counts the end notices, so the test can tell
        // which of two collections attached under one name was still in use.
        explicit Fixed (int v) : value (v) {}
        void profileEnded() override { ++ended; }
        juce::var results() override { return value; }
        int value, ended = 0;
    };
    auto first = std::make_shared<Fixed> (1), second = std::make_shared<Fixed> (2);
    profiler->attachBackgroundCollection (first, "c");
    profiler->attachBackgroundCollection (second, "c");
    profiler->attachBackgroundCollection (first, "");
    profiler->attachBackgroundCollection (nullptr, "d");

    // A second begin ends the first as superseded.
    profiler->begin ("u", {});
    finish();
    // The replaced collection gets no end notice, and neither does its attachment under the empty
    // name count; the one that took its place is told exactly once.
    EXPECT_EQ (first->ended, 0);
    EXPECT_EQ (second->ended, 1);
    EXPECT_TRUE (printed().contains ("[profile]   tripped: outcome superseded (a new u profile began)")) << joined (printed());

    const auto reports = queuedReports();
    ASSERT_EQ (reports.size(), 1);
    const auto summary = reports[0]["details"]["summary"];
    EXPECT_EQ (summary["c"], juce::var (2));
    EXPECT_FALSE (summary.hasProperty ("d"));
    // The keys stand in the order they were added: "a" from the caller, "b" from setContext, then
    // "later". The ignored empty key leaves no trace.
    EXPECT_EQ (juce::JSON::toString (summary["context"], true), R"({"a": 1, "b": 2, "later": true})");

    const auto* phases = summary["phases"].getArray();
    // The phases are listed in the order they were recorded, not by start time: the two named "p",
    // then "long", then "negative".
    ASSERT_EQ (phases->size(), 4);
    EXPECT_EQ ((double) (*phases)[0]["startMs"], 0.0);
    EXPECT_EQ ((double) (*phases)[0]["durationMs"], 15.0) << "the earlier open phase gets the total as its end";
    EXPECT_EQ ((double) (*phases)[1]["startMs"], 10.0);
    EXPECT_EQ ((double) (*phases)[2]["startMs"], 0.0);
    EXPECT_EQ ((double) (*phases)[2]["durationMs"], 15.0);
    EXPECT_EQ ((double) (*phases)[3]["startMs"], 15.0);
    EXPECT_EQ ((double) (*phases)[3]["durationMs"], 0.0);
    profiler->end ("completed", {});
}

TEST_F (ProfilerFixture, TheCurrentStretchAndTheApplicationStatesFollowThePhases)
{
    EXPECT_FALSE (profiler->currentStretch().active);

    profiler->begin ("app_boot", {});
    EXPECT_EQ (manager.getAppState(), "booting");
    auto stretch = profiler->currentStretch();
    // Until a phase opens, a placeholder serves as both label and top level, so a reader of the
    // active stretch has a name to show.
    EXPECT_EQ (stretch.label, "(before the first phase)");
    EXPECT_EQ (stretch.topLevel, stretch.label);

    profiler->beginPhase ("main window construction", {});
    profiler->beginPhase ("WebView creation", "main window construction");
    stretch = profiler->currentStretch();
    // The innermost open phase gives the label, while topLevel names the outermost one. Here the
    // two differ because the second phase was begun with the first as its parent.
    EXPECT_EQ (stretch.label, "WebView creation");
    EXPECT_EQ (stretch.parent, "main window construction");
    EXPECT_EQ (stretch.topLevel, "main window construction");
    // Taken after two phase begins, as the base for counting the boundaries that follow.
    const auto sequence = stretch.boundarySequence;

    clockMs = clockMs + 3;
    profiler->endPhase ("WebView creation", {});
    profiler->endPhase ("main window construction", {});
    // Both phases end at 3 ms. The tie goes to the one recorded later, even though the outer phase
    // was the last to be closed.
    EXPECT_EQ (profiler->currentStretch().label, "(between phases, after \"WebView creation\")") << "equal ends: the later phase";
    clockMs = clockMs + 1;
    profiler->endPhase ("main window construction", {});   // already ended: nothing
    profiler->beginPhase ("x", {});
    profiler->endPhase ("x", {});
    profiler->beginPhase ("main window construction", {});
    clockMs = clockMs + 1;
    profiler->endPhase ("main window construction", {});
    stretch = profiler->currentStretch();
    EXPECT_EQ (stretch.label, "(between phases, after \"main window construction\")");
    // Six calls count: two ends, the begin and end of "x", and the second begin and end of the
    // window phase. The repeated end of a closed phase adds nothing, or the difference would be 7.
    EXPECT_EQ (stretch.boundarySequence, sequence + 6);
    // The clock moved by 3, 1 and 1 ms since begin, so the last boundary lies at 5.
    EXPECT_EQ (stretch.lastBoundaryMs, 5.0);

    profiler->beginPhase ("plug-in scan (splash)", {});
    // The scan phase changes the application state only while it is open. Its end restores
    // "booting", and the end of the whole profile sets "idle".
    EXPECT_EQ (manager.getAppState(), "scanning_plugins");
    profiler->endPhase ("plug-in scan (splash)", {});
    EXPECT_EQ (manager.getAppState(), "booting");
    profiler->end ("completed", {});
    EXPECT_EQ (manager.getAppState(), "idle");

    for (auto [type, state] : { std::pair { "session_hydration", "hydrating_session" }, std::pair { "export", "export" } })
    {
        profiler->begin (type, {});
        EXPECT_EQ (manager.getAppState(), state);
        profiler->end ("completed", {});
    }
}

TEST_F (ProfilerFixture, AJournalPastItsLimitKeepsItsHeadAndTheNewestTail)
{
    profiler->begin ("t", {});
    const std::string line (999, 'x');   // "+0ms " + 999 + newline = 1005 bytes
    const int lineCount = 500;

    for (int i = 0; i < lineCount; ++i)
        profiler->appendJournalLine (line);

    const auto text = profiler->journalText();
    // Whole lines are kept, so the divisions round down: 256000 / 1005 gives 254 head lines and
    // 153600 / 1005 gives 152 tail lines. Of 500 lines, 94 are dropped.
    const int headLines = 256000 / 1005, tailLines = 153600 / 1005;
    EXPECT_TRUE (text.contains ("[journal truncated: " + juce::String (lineCount - headLines - tailLines) + " lines dropped between head and tail]\n"));
    // The kept lines and the one marker line make 254 + 152 + 1 = 407. Trimming the end first
    // avoids counting an empty line after the last newline.
    EXPECT_EQ (juce::StringArray::fromLines (text.trimEnd()).size(), headLines + tailLines + 1);
    profiler->end ("completed", {});

    // Lines after the end are ignored.
    profiler->appendJournalLine ("late");
    EXPECT_FALSE (profiler->journalText().contains ("late"));
}

//==============================================================================
TEST (ProfileJudging, ThresholdsTripOnlyAboveTheirValues)
{
    ScopedEnv env ("OSTREVANE_PROFILE_UPLOAD_THRESHOLD_MS", nullptr);
    using P = PerformanceProfiler::Phase;
    using I = PerformanceProfiler::Item;

    // One snapshot with what judge must make of it: the total after any splash scan time is taken
    // off, and the exact reasons in order. An empty reason list means the profile is not slow.
    struct Case
    {
        const char* name;
        const char* type;
        double totalMs;
        std::vector<P> phases;
        std::vector<I> items;
        const char* outcome;
        double judgedMs;
        std::vector<juce::String> tripped;
    };

    // In app_boot the splash scan is subtracted from the total and has its own 30000 ms limit.
    // From 1000 to 26000 it takes 25000, so a total of 30000 is judged as 5000 and passes the
    // limit of 8000. At 30001 of 40000 the phase trips by itself, and the remaining 9999 trips the
    // total as well.
    const Case cases[] {
        { "within thresholds", "t", 100, { P { "a", {}, 0, 50 } }, {}, "completed", 100, {} },
        { "splash scan inside the total", "app_boot", 30000, { P { "plug-in scan (splash)", {}, 1000, 26000 } }, {}, "completed", 5000, {} },
        { "splash scan past its limit", "app_boot", 40000, { P { "plug-in scan (splash)", {}, 0, 30001 } }, {}, "completed", 9999,
          { "phase \"plug-in scan (splash)\" 30001ms > 30000ms", "total 9999ms > 8000ms" } },
        { "equal values do not trip", "t", 8000, { P { "a", {}, 0, 3000 } }, { I { "k", "n", 5000, "ok" } }, "completed", 8000, {} },
        { "nested phases never trip", "t", 100, { P { "a", "b", 0, 99999 } }, {}, "completed", 100, {} },
        { "splash scan items never trip in app_boot", "app_boot", 100, {}, { I { "plug-in scan", "x", 9000, "ok" } }, "completed", 100, {} },
        { "other items trip", "app_boot", 100, {}, { I { "plug-in instantiate", "x", 9000, "ok" } }, "completed", 100,
          { "plug-in instantiate \"x\" 9000ms > 5000ms" } },
        { "a slow phase and a bad outcome", "session_hydration", 6000, { P { "load", {}, 0, 5500.5 } }, {}, "superseded", 6000,
          { "phase \"load\" 5500.5ms > 5000ms", "outcome superseded" } },
    };

    for (auto& c : cases)
    {
        PerformanceProfiler::Snapshot snapshot;
        snapshot.profileType = c.type;
        snapshot.totalMs = c.totalMs;
        snapshot.phases = c.phases;
        snapshot.items = c.items;
        snapshot.outcome = c.outcome;
        // The start value -1 cannot match an expected result, so a judge that left the output
        // argument untouched would fail the case.
        double judged = -1;
        const auto tripped = PerformanceProfiler::judge (snapshot, PerformanceProfiler::thresholdsFor (c.type), judged);
        EXPECT_EQ (judged, c.judgedMs) << c.name;
        EXPECT_EQ (tripped, juce::StringArray (c.tripped.data(), (int) c.tripped.size())) << c.name << ": " << tripped.joinIntoString ("|");
    }
}

TEST (ProfileJudging, TheUploadThresholdOverrideReadsLeniently)
{
    struct Case { const char* value; bool used; double ms; };

    // Blank and negative values count as absent. Other text is read for its leading number: "abc"
    // gives 0, " 250 " gives 250 and "12.5x" gives 12.5.
    for (auto c : { Case { nullptr, false, 0 }, Case { "", false, 0 }, Case { "  ", false, 0 }, Case { "-5", false, 0 },
                    Case { "abc", true, 0 }, Case { "0", true, 0 }, Case { " 250 ", true, 250 }, Case { "12.5x", true, 12.5 } })
    {
        ScopedEnv env ("OSTREVANE_PROFILE_UPLOAD_THRESHOLD_MS", c.value);
        double ms = -1;
        EXPECT_EQ (profiling::readProfileUploadThresholdOverride (ms), c.used) << (c.value ? c.value : "(absent)");
        // An override in use replaces the total, phase and item limits alike; otherwise app_boot
        // keeps 8000, 3000 and 5000.
        const auto t = PerformanceProfiler::thresholdsFor ("app_boot");

        if (c.used)
            EXPECT_TRUE (ms == c.ms && t.totalMs == c.ms && t.phaseMs == c.ms && t.itemMs == c.ms) << c.value;
        else
            EXPECT_TRUE (t.totalMs == 8000 && t.phaseMs == 3000 && t.itemMs == 5000) << (c.value ? c.value : "(absent)");
    }

    // 0 trips everything above 0 ms, the splash scan too.
    ScopedEnv env ("OSTREVANE_PROFILE_UPLOAD_THRESHOLD_MS", "abc");
    PerformanceProfiler::Snapshot snapshot;
    snapshot.profileType = "app_boot";
    snapshot.outcome = "completed";
    snapshot.totalMs = 30;
    snapshot.phases = { { "plug-in scan (splash)", {}, 0, 5 }, { "frontend boot", {}, 5, 25 } };
    double judged = 0;
    // The splash scan takes 5 of the 30 ms, so the judged total is 25. With all limits at 0, that
    // phase loses its 30000 ms allowance and trips, as do the 20 ms boot phase and the total, in
    // that order.
    const auto tripped = PerformanceProfiler::judge (snapshot, PerformanceProfiler::thresholdsFor ("app_boot"), judged);
    EXPECT_EQ (tripped, juce::StringArray ({ "phase \"plug-in scan (splash)\" 5ms > 0ms", "phase \"frontend boot\" 20ms > 0ms", "total 25ms > 0ms" }));
}

TEST (ProfileReport, UnattributedTimeCountsCoveredTimeOnce)
{
    using S = PerformanceProfiler::Span;
    struct Case { const char* name; std::vector<S> spans; double total, unattributed, gapStart, gapMs; const char* after; };

    // Covered time is the union of the spans, cut to the profile. For a 10-20 and b 50-60 in 100
    // ms, 20 ms are covered and 80 are not; the gaps are 10, 30 and 40 ms, so the largest starts
    // at 60, after b. In the overlapping case the union is 0-70, and b is named since it reaches
    // furthest, although c starts later.
    const Case cases[] {
        { "no phases", {}, 100, 100, 0, 100, "" },
        { "not above 0", { S { "a", 0, 5 } }, 0, 0, 0, 0, "" },
        { "gap before, between and after", { S { "a", 10, 20 }, S { "b", 50, 60 } }, 100, 80, 60, 40, "b" },
        { "overlapping and nested", { S { "a", 0, 50 }, S { "b", 10, 70 }, S { "c", 20, 30 } }, 100, 30, 70, 30, "b" },
        { "clamped into the profile", { S { "a", -10, 150 } }, 100, 0, 0, 0, "" },
    };

    for (auto& c : cases)
    {
        const auto u = PerformanceProfiler::computeUnattributed (c.spans, c.total);
        EXPECT_EQ (u.totalMs, c.unattributed) << c.name;
        EXPECT_EQ (u.largestGapStartMs, c.gapStart) << c.name;
        EXPECT_EQ (u.largestGapMs, c.gapMs) << c.name;
        EXPECT_EQ (u.afterPhase, c.after) << c.name;
    }
}

TEST (ProfileReport, TheReportKeepsItsKeyOrderSlowestEntriesAndBounds)
{
    PerformanceProfiler::Snapshot snapshot;
    snapshot.profileType = "t";
    snapshot.outcome = "failed";
    snapshot.outcomeDetail = juce::String::repeatedString ("d", 2005);
    snapshot.totalMs = 100;
    // Only phases without a parent count for the slowest phase and the uncovered time. "inner" at
    // 90 ms is left out, and "a" beats "b" at 30 ms each by coming first. Uncovered are 30-40,
    // 70-80 and 80-100, together 40 ms; the last gap is the largest and follows "zero", which has
    // no length but still splits the time.
    snapshot.phases = { { "a", {}, 0, 30, 10, 12.34 }, { "inner", "a", 0, 90 }, { "b", {}, 40, 70 }, { "zero", {}, 80, 80 } };
    // The skipped item is the longest at 90 ms yet is not a candidate for the slowest. Of the two
    // at 20 ms the earlier wins. The long name in the last entry has to be shortened.
    snapshot.items = { { "k", "skipped one", 90, "skipped: cached" }, { "k", "first", 20, "ok" }, { "k", "second", 20, "ok" },
                       { "k", juce::String::repeatedString ("n", 1010), 0, "ok" } };
    snapshot.countersAtBegin = std::make_shared<PerformanceProfiler::Counters>();
    snapshot.countersAtEnd = std::make_shared<PerformanceProfiler::Counters>();

    const auto report = PerformanceProfiler::buildReport (snapshot, { 1, 2, 3 }, 100, { "x" });
    juce::StringArray keys;
    for (auto& p : report.getDynamicObject()->getProperties())
        keys.add (p.name.toString());

    // The comparison covers the names and order of all top-level keys, so adding, removing or
    // moving one in the report needs a matching change here.
    EXPECT_EQ (keys.joinIntoString (","), "profileType,outcome,outcomeDetail,startedAt,totalMs,judgedTotalMs,thresholdTotalMs,thresholdPhaseMs,"
                                          "thresholdItemMs,trippedBy,phases,slowestPhase,slowestPhaseMs,unattributedMs,largestUnattributedGap,"
                                          "cpuMs,cpuPercentOfWall,machine,items,itemCount,slowestItem,slowestItemMs,environment,context,"
                                          "journalCharacterCount,journalLinesDropped,boundsDropped");
    // Of 2005 characters the first 2000 are kept, and the marker states that 5 were dropped.
    EXPECT_TRUE (report["outcomeDetail"].toString().endsWith ("\n[trimmed: newest 5 characters dropped]"));
    EXPECT_EQ (report["slowestPhase"].toString(), "a");
    EXPECT_EQ ((double) report["slowestPhaseMs"], 30.0);
    EXPECT_EQ ((double) report["unattributedMs"], 40.0);
    EXPECT_EQ (report["largestUnattributedGap"]["afterPhase"].toString(), "zero") << "the phase that reached furthest";
    // CPU time goes from 10 to 12.34 over the phase; the difference of 2.34 is rounded to one
    // decimal.
    EXPECT_EQ ((double) report["phases"][0]["cpuMs"], 2.3);
    EXPECT_EQ (report["phases"][1]["parent"].toString(), "a");
    EXPECT_FALSE (report["phases"][0].hasProperty ("parent"));
    EXPECT_EQ (report["slowestItem"].toString(), "k: first");
    EXPECT_EQ ((double) report["slowestItemMs"], 20.0);
    EXPECT_TRUE (report["items"][3]["name"].toString().startsWith ("[trimmed] "));
    // Both counter samples are left at their unknown values, so the CPU time of the whole profile
    // is given as -1 rather than as 0.
    EXPECT_EQ ((double) report["cpuMs"], -1.0);
}

TEST (ProfileReport, TheMachineObjectComparesItsTwoSamples)
{
    PerformanceProfiler::Counters a, b;
    // Two untouched samples must give -1 for each entry, so an unknown reading cannot be mistaken
    // for a measured zero.
    auto machine = PerformanceProfiler::describeCounters (&a, &b, 1000);
    EXPECT_EQ (juce::JSON::toString (machine, true),
               R"({"processCpuMs": -1.0, "processUserCpuMs": -1.0, "processKernelCpuMs": -1.0, "processCpuPercentOfWall": -1.0, )"
               R"("processDiskReadMB": -1, "processDiskWriteMB": -1, "processPageFaults": -1, "processAgeAtBeginMs": -1.0, )"
               R"("systemCpuBusyPercent": -1.0, "memoryTotalMB": -1, "memoryAvailableMBAtBegin": -1, "memoryAvailableMBAtEnd": -1})");

    a = { 100, 20, 1048576, 0, 10, 1234.6, true, 100, 1000, 8LL << 30, 4LL << 30 };
    b = { 350.04, 70, 3 * 1048576, 524288, 15, -1, true, 350, 2000, -1, 3LL << 30 };
    // User time grows by 250.04 ms and kernel time by 50, so the CPU total rounds to 300.0, which
    // is 30 percent of the 1000 ms of wall time. The system was busy for 250 of 1000 ticks, or 25
    // percent. Disk reads grow from 1 to 3 MB, giving 2.
    machine = PerformanceProfiler::describeCounters (&a, &b, 1000);
    EXPECT_NEAR ((double) machine["processCpuMs"], 300.0, 1e-9);
    EXPECT_NEAR ((double) machine["processUserCpuMs"], 250.0, 1e-9);
    EXPECT_NEAR ((double) machine["processCpuPercentOfWall"], 30.0, 1e-9);
    EXPECT_EQ ((double) machine["processDiskReadMB"], 2.0);
    EXPECT_EQ ((double) machine["processDiskWriteMB"], 0.5);
    EXPECT_EQ ((juce::int64) machine["processPageFaults"], 5);
    EXPECT_EQ ((double) machine["processAgeAtBeginMs"], 1235.0);
    EXPECT_NEAR ((double) machine["systemCpuBusyPercent"], 25.0, 1e-9);
    EXPECT_EQ ((double) machine["memoryTotalMB"], 8192.0) << "unknown at end: the begin value";
    EXPECT_EQ ((double) machine["memoryAvailableMBAtEnd"], 3072.0);

    // A shrinking counter is unknown.
    b.diskReadBytes = 0;
    b.systemBusyTicks = 50;
    machine = PerformanceProfiler::describeCounters (&a, &b, 1000);
    EXPECT_EQ (machine["processDiskReadMB"], juce::var (-1));
    EXPECT_EQ ((double) machine["systemCpuBusyPercent"], -1.0);
}

TEST (ProfileCounters, ProcCountersAreReadFromAFixtureTree)
{
    test::ScratchFolder proc;
    // create() also makes the missing parent folder "self", which the write on the next line
    // needs.
    proc.file ("self/io").create();
    proc.file ("self/io").replaceWithText ("rchar: 4096\nwchar: 512\nsyscr: 3\n");
    proc.file ("stat").replaceWithText ("cpu  100 5 50 800 40 3 2 0 0 0\ncpu0 1 1 1 1\nbtime 1700000000\n");
    proc.file ("meminfo").replaceWithText ("MemTotal:       16000 kB\nMemFree:  100 kB\nMemAvailable:    8000 kB\n");

    auto c = profiling::counters::readProcCounters (proc.root);
    EXPECT_EQ (c.diskReadBytes, 4096);
    EXPECT_EQ (c.diskWriteBytes, 512);
    EXPECT_TRUE (c.systemTimesValid);
    // The ten numbers of the "cpu" line add up to 1000. Idle 800 and I/O wait 40 are not busy
    // time, which leaves 160. The "cpu0" line must not be added, or the total would be 1004.
    EXPECT_EQ (c.systemTotalTicks, 1000u);
    EXPECT_EQ (c.systemBusyTicks, 160u);
    EXPECT_EQ (c.physicalTotalBytes, 16000 * 1024);
    EXPECT_EQ (c.physicalAvailableBytes, 8000 * 1024);

    // Unreadable sources leave the unknown values.
    test::ScratchFolder empty;
    c = profiling::counters::readProcCounters (empty.root);
    EXPECT_EQ (c.diskReadBytes, -1);
    EXPECT_FALSE (c.systemTimesValid);
    EXPECT_EQ (c.physicalTotalBytes, -1);

    // The real process: CPU and faults from its own accounting.
    const auto real = PerformanceProfiler::sampleCounters (true);
    // Real readings vary from run to run, so the test only requires that they are not the unknown
    // value -1.
    EXPECT_GE (real.userCpuMs, 0);
    EXPECT_GE (real.pageFaults, 0);
}

//==============================================================================
TEST_F (ProfilerFixture, FastProfilesAreJournaledButNotQueued)
{
    ScopedEnv env ("OSTREVANE_PROFILE_UPLOAD_THRESHOLD_MS", nullptr);
    profiler->end ("completed", {});   // idle: nothing
    EXPECT_TRUE (printed().isEmpty());

    profiler->begin ("t", {});
    profiler->end ("completed", {});
    profiler->end ("completed", {});   // already ended: nothing
    finish();
    const auto out = printed();
    // A fast profile prints just its begin and end lines, with no reason and no upload line. The
    // two extra end calls add nothing.
    ASSERT_EQ (out.size(), 2) << joined (out);
    EXPECT_TRUE (out[1].contains (" slow=no journal="));
    EXPECT_EQ (journals().size(), 1);
    EXPECT_TRUE (queuedReports().isEmpty());
}

TEST_F (ProfilerFixture, SlowReportsAreCappedPerRunAndJournalsKeptThreePerType)
{
    // Six failed profiles go one past the cap of five reports and three past the three journals
    // kept. The outcome trips each of them, whatever the time limits are.
    for (int i = 0; i < 6; ++i)
    {
        profiler->begin ("t", {});
        clockMs = clockMs + 1;
        profiler->end ("failed", "x");
    }
    finish();

    EXPECT_EQ (queuedReports().size(), 5);
    const auto out = printed();
    const auto capLine = out.indexOf ("[profile]   upload skipped: per-run cap of 5 reached");
    ASSERT_GE (capLine, 2) << joined (out);
    // The notice must appear exactly once, and the two lines before it must be the end line and
    // the reason of a profile that was judged slow, so it stands in that profile's own block.
    EXPECT_EQ (std::count (out.begin(), out.end(), juce::String ("[profile]   upload skipped: per-run cap of 5 reached")), 1);
    EXPECT_TRUE (out[capLine - 2].startsWith ("[profile] end type=t ")) << joined (out);
    EXPECT_EQ (out[capLine - 1], "[profile]   tripped: outcome failed (x)");
    EXPECT_EQ (journals ("t-*.log").size(), 3);

    // The count is never reset: a later slow profile of another type is capped too.
    profiler->begin ("app_boot", {});
    profiler->end ("timeout", "frontend did not report ready within 15s");
    finish();
    EXPECT_EQ (queuedReports().size(), 5);
}

TEST_F (ProfilerFixture, APageProfileTypeNeverLeavesTheProfilesFolderNorWidensRetention)
{
    // Three journals fill the allowance of app_boot. If the type "*" went unchanged into a file
    // pattern, it would match these as well and old ones could be deleted.
    for (int i = 0; i < 3; ++i)
    {
        profiler->begin ("app_boot", {});
        profiler->end ("completed", {});
    }

    profiler->begin ("*", {});
    profiler->end ("completed", {});
    profiler->begin ("../../evil", {});
    profiler->end ("failed", "x");
    finish();

    EXPECT_EQ (journals ("app_boot-*.log").size(), 3);
    EXPECT_EQ (journals ("_-*.log").size(), 1);
    // Each of the six characters in "../../" becomes an underscore, so the name holds no separator
    // and the file stays in the profiles folder.
    EXPECT_EQ (journals ("______evil-*.log").size(), 1);
    EXPECT_FALSE (scratch.root.getChildFile ("evil").exists());
    // Only the file name is altered; the report carries the type as it was given. It is the single
    // report here because the other profiles completed quickly.
    EXPECT_EQ (queuedReports().getFirst()["incidentType"].toString(), "slow_../../evil");

    struct Case { const char* type; const char* stem; };
    // Letters, digits, underscore and hyphen are kept, while a space or a slash turns into an
    // underscore. An empty type gets the stem "profile", so a file name never starts with nothing.
    for (auto c : { Case { "", "profile" }, Case { "a b/c", "a_b_c" }, Case { "ok_-9", "ok_-9" } })
        EXPECT_EQ (PerformanceProfiler::fileStemForType (c.type), c.stem);
    EXPECT_EQ (PerformanceProfiler::fileStemForType (juce::String::repeatedString ("a", 70)).length(), 64);
}
