/*
 * Runs the report queue through DiagnosticManager, from enqueueing to delivery or quarantine, and
 * checks the files left on disk at each stage. Reports wait as JSON files in report-queue; an
 * acknowledgement deletes one, while certain upload failures or unreadable content move it to
 * report-quarantine and queue a notice in its place. The fixture replaces the wall clock, so hours
 * and days pass by changing clockMs. Many expectations compare whole JSON texts, which makes key
 * order and spacing part of what is tested.
 */
#include "diagnostics/DiagnosticManager.h"
#include "diagnostics/ReportWriter.h"
#include "diagnostics/ReportQueue.h"
#include "support/ScratchFolder.h"
#include "support/Waiting.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>
#include <optional>
#include <regex>

using ostrevane::diagnostics::DiagnosticManager;

namespace
{
    constexpr juce::int64 hourMs = 3600000, dayMs = 86400000;

    struct QueueFixture : ::testing::Test
    {
        ostrevane::test::ScratchFolder scratch;
        juce::File folder = scratch.file ("Diagnostics");
        juce::File queue = folder.getChildFile ("report-queue");
        juce::File quarantine = folder.getChildFile ("report-quarantine");
        // Atomic, so a test can move the time while another thread reads it. It starts at the real
        // time because freshly written files carry real modification times, and the queue compares
        // those with this clock.
        std::atomic<juce::int64> clockMs { juce::Time::currentTimeMillis() };
        DiagnosticManager manager;

        // The clock goes in before initialise, so that any time taken during start-up already
        // comes from clockMs.
        QueueFixture()
        {
            manager.setWallClock ([this] { return clockMs.load(); });
            manager.initialise (folder);
        }

        juce::var listed() { return manager.getQueuedReports(); }

        // Gives the first match, or a void var when there is none. Each call makes a new listing,
        // with the effects a listing has on old or unreadable files.
        juce::var reportOfType (const juce::String& type)
        {
            const auto all = listed();
            for (auto& report : *all.getArray())
                if (report["incidentType"].toString() == type)
                    return report;
            return {};
        }

        int countOfType (const juce::String& type)
        {
            int n = 0;
            const auto all = listed();
            for (auto& report : *all.getArray())
                n += report["incidentType"].toString() == type ? 1 : 0;
            return n;
        }

        // Returns the id of the first frontend_diagnostic report listed, so it gives the new id
        // only if no earlier report of that type is still queued. It lists straight after
        // enqueueing without waiting, and so relies on the listing to include a report that was
        // just submitted.
        juce::String queueOne()
        {
            EXPECT_TRUE (manager.enqueueReport ("frontend_diagnostic", {}));
            const auto report = reportOfType ("frontend_diagnostic");
            return report["reportId"].toString();
        }

        // The id is pasted into the JSON without escaping, so it must hold no quotes or
        // backslashes.
        juce::var failure (const juce::String& id, const char* kind, int status)
        {
            return juce::JSON::parse ("{\"reportId\": \"" + id + "\", \"kind\": \"" + kind + "\", \"status\": " + juce::String (status) + "}");
        }

        juce::var reportObject (const juce::String& id, const juce::String& occurredAt = {})
        {
            auto* report = new juce::DynamicObject();
            report->setProperty ("schemaVersion", 3);
            report->setProperty ("reportId", id);
            report->setProperty ("incidentType", "test_report");

            // Without a time the property is left out altogether, not stored as an empty text.
            if (occurredAt.isNotEmpty())
                report->setProperty ("occurredAt", occurredAt);

            return juce::var (report);
        }
    };
}

TEST_F (QueueFixture, AnEnqueuedReportIsListedReadAndAcknowledgedOnce)
{
    const auto id = queueOne();
    ASSERT_EQ (id.length(), 32);

    const auto files = queue.findChildFiles (juce::File::findFiles, false, "*.json");
    ASSERT_EQ (files.size(), 1);
    // The name is the time padded to 20 digits, then the id. The padding makes the order of names
    // the order of times.
    EXPECT_TRUE (std::regex_match (files[0].getFileName().toStdString(), std::regex ("^[0-9]{20}-" + id.toStdString() + "\\.json$")));
    EXPECT_FALSE (files[0].loadFileAsString().containsAnyOf ("\r\n"));

    const auto report = manager.getQueuedReport (id);
    EXPECT_EQ ((int) report["schemaVersion"], 3);
    EXPECT_EQ (report["appVersion"].toString(), "1.1.3");
    // Enqueued with empty details, the report comes back with a void value there.
    EXPECT_TRUE (report["details"].isVoid());
    // The id stored as previousRunId is that of the run that made the report, which here is the
    // one still going on.
    EXPECT_EQ (report["previousRunId"].toString(), manager.getRunId());
    EXPECT_TRUE (report.hasProperty ("appState") && report.hasProperty ("recentEvents") && report.hasProperty ("runDurationSeconds"));
    EXPECT_TRUE (manager.getQueuedReport ("nope").isVoid());

    EXPECT_TRUE (manager.acknowledgeQueuedReport (id));
    EXPECT_FALSE (files[0].exists());
    EXPECT_TRUE (folder.getChildFile ("diagnostic.log").loadFileAsString().trimEnd().endsWith ("report " + id + " delivered"));
    EXPECT_FALSE (manager.acknowledgeQueuedReport (id));
}

// The manager was never initialised, so there is nowhere to write. The completion still has to
// run, and before the call returns, or a caller waiting for it would hang.
TEST (ReportWriter, AnEnqueueBeforeStartAnswersFalseAndCompletesAtOnce)
{
    DiagnosticManager manager;
    std::optional<bool> outcome;
    EXPECT_FALSE (manager.enqueueReport ("frontend_diagnostic", {}, [&] (bool ok) { outcome = ok; }));
    ASSERT_TRUE (outcome.has_value()) << "completed before the call returned";
    EXPECT_FALSE (*outcome);
}

TEST_F (QueueFixture, ReportsAreWrittenInOrderByOneWriterAndFailuresAreLogged)
{
    // Completions arrive through the message loop. pumpUntil runs that loop on this thread, so the
    // vector is filled and read by one thread and needs no lock.
    juce::ScopedJuceInitialiser_GUI messages;
    std::vector<int> completions;

    for (int i = 0; i < 3; ++i)
        manager.enqueueReport ("ordered", juce::var (i), [&, i] (bool ok) { if (ok) completions.push_back (i); });

    // Goes straight to the writer and fails on purpose. Its -1 must come after 0, 1 and 2, which
    // shows that a failing job keeps its place in the order too.
    manager.reportWriter().submit ({ "x", [] { return false; }, [&] (bool ok) { completions.push_back (ok ? 100 : -1); } });
    ASSERT_TRUE (ostrevane::test::pumpUntil ([&] { return completions.size() == 4; }));
    EXPECT_EQ (completions, (std::vector<int> { 0, 1, 2, -1 }));
    EXPECT_TRUE (ostrevane::test::waitUntil ([&] { return ! manager.reportWriter().isRunning(); }));
    EXPECT_TRUE (folder.getChildFile ("diagnostic.log").loadFileAsString().contains ("failed to persist diagnostic report x"));

    const auto all = listed();
    juce::Array<int> order;
    for (auto& report : *all.getArray())
        if (report["incidentType"].toString() == "ordered")
            order.add ((int) report["details"]);

    order.sort();   // reports of one millisecond are listed by id
    EXPECT_EQ (order, juce::Array<int> (0, 1, 2));

    // After the clean end an enqueue writes before it returns.
    manager.recordCleanShutdown();
    // A plain local is enough here, since the completion has run by the time enqueueReport
    // returns.
    bool written = false;
    EXPECT_TRUE (manager.enqueueReport ("late", {}, [&] (bool ok) { written = ok; }));
    EXPECT_TRUE (written);
}

TEST_F (QueueFixture, PersistingNamesFilesByTimeAndIdAndRefusesUnsafeIds)
{
    EXPECT_TRUE (manager.reportQueue().persistReport (reportObject ("r1", "1970-01-01T00:00:01.000Z"), false));
    // One second after the epoch is 1000 milliseconds, padded to 20 digits. The name follows the
    // report's occurredAt, not the time of writing.
    EXPECT_TRUE (queue.getChildFile ("00000000000000001000-r1.json").existsAsFile());

    // The first text is kept for comparison: the second report has the same id and time, hence the
    // same file name, but different content. Persisting it answers true and leaves the file as it
    // was.
    const auto first = queue.getChildFile ("00000000000000001000-r1.json").loadFileAsString();
    auto changed = reportObject ("r1", "1970-01-01T00:00:01.000Z");
    changed.getDynamicObject()->setProperty ("incidentType", "changed");
    EXPECT_TRUE (manager.reportQueue().persistReport (changed, true)) << "the same report twice answers true";
    EXPECT_EQ (queue.getChildFile ("00000000000000001000-r1.json").loadFileAsString(), first);

    EXPECT_FALSE (manager.reportQueue().persistReport (juce::JSON::parse (R"({"incidentType": "no id"})"), false));

    // The id becomes part of a file name, so separators, dot names and control characters are
    // refused. Otherwise an id could name a file outside the queue folder.
    for (auto* unsafe : { "../../x", "a/b", "a\\b", ".", "..", "tab\there" })
    {
        EXPECT_FALSE (manager.reportQueue().persistReport (reportObject (unsafe), false)) << unsafe;
        EXPECT_FALSE (scratch.file ("x.json").exists());
    }

    // Just r1 is left: the duplicate added no second file and the refused ids left nothing behind.
    EXPECT_EQ (queue.findChildFiles (juce::File::findFiles, false).size(), 1);
}

TEST_F (QueueFixture, UploadFailuresCountHourlyAndQuarantineTooLargeReports)
{
    // An unknown id is answered, not treated as an error, and the answer has no reason key because
    // nothing was moved.
    EXPECT_EQ (juce::JSON::toString (manager.reportUploadFailed (failure ("nope", "server_error", 0), 0), true),
               R"({"found": false, "quarantined": false, "countedFailures": 0})");

    const auto id = queueOne();
    const auto file = queue.findChildFiles (juce::File::findFiles, false, "*.json")[0];
    EXPECT_EQ (juce::JSON::toString (manager.reportUploadFailed (failure (id, "server_error", 503), 0), true),
               R"({"found": true, "quarantined": false, "countedFailures": 1})");

    // The count is kept in a file beside the report, named after it with .attempts added. As it's
    // on disk, it doesn't depend on the process staying alive.
    const auto attempts = file.getSiblingFile (file.getFileName() + ".attempts");
    const auto now = juce::String (clockMs.load());
    EXPECT_EQ (attempts.loadFileAsString(), "{\"countedFailures\": 1, \"firstCountedAtMs\": " + now + ", \"lastCountedAtMs\": " + now + ", \"lastStatus\": 503}");

    // Half an hour after the counted failure the count stays at 1, so quick retries can't use up
    // the report's chances. The status is still updated, from 503 to 502.
    clockMs += hourMs / 2;
    EXPECT_EQ ((int) manager.reportUploadFailed (failure (id, "server_error", 502), 0)["countedFailures"], 1);
    EXPECT_EQ ((int) juce::JSON::parse (attempts.loadFileAsString())["lastStatus"], 502);

    // Size won't change by trying again, so one such failure is enough to move the report. The
    // count stays at 1 because this failure isn't added to it.
    EXPECT_EQ (juce::JSON::toString (manager.reportUploadFailed (failure (id, "too_large", 413), 0), true),
               R"({"found": true, "quarantined": true, "countedFailures": 1, "reason": "too_large"})");
    // The report moves under its own name and its attempts file goes with the queue entry; a
    // running total is kept in the quarantine folder.
    EXPECT_FALSE (file.exists());
    EXPECT_FALSE (attempts.exists());
    EXPECT_TRUE (quarantine.getChildFile (file.getFileName()).existsAsFile());
    EXPECT_EQ (quarantine.getChildFile ("quarantined-total.txt").loadFileAsString(), "1");

    // The reason is a separate file beside the moved report, so the report itself needs no change.
    // The keys are compared in order.
    const auto reason = juce::JSON::parse (quarantine.getChildFile (file.getFileName() + ".reason").loadFileAsString());
    juce::StringArray keys;
    for (auto& p : reason.getDynamicObject()->getProperties())
        keys.add (p.name.toString());
    EXPECT_EQ (keys.joinIntoString (","), "reportId,incidentType,fileName,quarantinedAt,reason,httpStatus,answer,failedEvent,"
                                          "failedPayloadIndex,trimmed,countedFailures,quarantinedTotal");
    EXPECT_EQ ((int) reason["httpStatus"], 413);

    const auto notice = reportOfType ("diagnostic_report_quarantined");
    ASSERT_TRUE (notice.isObject());
    // The comparison stops before failedEvent, so the keys from there on are left out.
    EXPECT_EQ (juce::JSON::toString (notice["details"], true).upToFirstOccurrenceOf (", \"failedEvent\"", false, false),
               "{\"quarantinedReportId\": \"" + id + "\", \"quarantinedIncidentType\": \"frontend_diagnostic\", \"reason\": \"too_large\", \"httpStatus\": 413");

    // A notice about a notice is never raised.
    manager.reportUploadFailed (failure (notice["reportId"].toString(), "rejected", 400), 0);
    // Zero shows two things: the notice itself has left the queue, and no new one has taken its
    // place. Otherwise a server that rejects notices would cause an endless chain of them.
    EXPECT_EQ (countOfType ("diagnostic_report_quarantined"), 0);
}

TEST_F (QueueFixture, RepeatedFailuresQuarantineOnlyAfterTenOverThreeDays)
{
    struct Case { juce::int64 spanMs; bool quarantined; };

    // Both cases reach ten counted failures and differ just in the time from the first to the
    // last. Two days isn't enough, three days is, so an outage of a day or two costs no reports.
    for (auto c : { Case { 2 * dayMs, false }, Case { 3 * dayMs, true } })
    {
        const auto start = clockMs.load();
        const auto id = queueOne();
        juce::var result;

        for (int i = 0; i < 10; ++i)
        {
            // The first nine failures are an hour apart, at hours 0 to 8, and the tenth lands at
            // the end of the span. All ten are counted, so a gap of exactly one hour is enough for
            // the next count.
            clockMs = start + (i == 9 ? c.spanMs : i * hourMs);
            result = manager.reportUploadFailed (failure (id, "server_error", 500), 0);
        }

        EXPECT_EQ ((int) result["countedFailures"], 10);
        EXPECT_EQ ((bool) result["quarantined"], c.quarantined) << c.spanMs;

        // The report that stayed has to be removed, or queueOne would find it first in the next
        // round and return its id instead of the new one.
        if (c.quarantined)
            EXPECT_EQ (result["reason"].toString(), "server_error_repeated");
        else
            manager.acknowledgeQueuedReport (id);
    }
}

TEST_F (QueueFixture, AFailedMoveQueuesNoNoticeAndLeavesTheReport)
{
    const auto id = queueOne();
    // Stands in for a move that fails on disk. The report must then stay listed with no notice,
    // since a notice would announce a quarantine that didn't happen.
    manager.reportQueue().setQuarantineMoveHook ([] (const juce::File&, const juce::File&) { return false; });

    // Tried twice, to show that a failed move leaves the report in a state where the next failure
    // can be handled as before.
    for (int i = 0; i < 2; ++i)
        EXPECT_FALSE ((bool) manager.reportUploadFailed (failure (id, "rejected", 400), 0)["quarantined"]);

    EXPECT_EQ (countOfType ("diagnostic_report_quarantined"), 0);
    EXPECT_TRUE (manager.getQueuedReport (id).isObject());

    // An empty hook brings back the real move, and the same report can now be quarantined.
    manager.reportQueue().setQuarantineMoveHook ({});
    EXPECT_TRUE ((bool) manager.reportUploadFailed (failure (id, "rejected", 400), 0)["quarantined"]);
    EXPECT_EQ (countOfType ("diagnostic_report_quarantined"), 1);
}

TEST_F (QueueFixture, UnreadableAndInterruptedFilesMoveOnlyWhenOld)
{
    const auto name = juce::String ("00000000001700000000-bad.json");
    const auto bad = queue.getChildFile (name);
    bad.replaceWithText ("{not json");
    queue.getChildFile ("abc.json").replaceWithText ("{not json");
    const auto youngPart = queue.getChildFile ("00000000001700000000-young.json.part");
    const auto oldPart = queue.getChildFile ("00000000001700000000-old.json.part");
    youngPart.replaceWithText ("{");
    oldPart.replaceWithText ("{");
    // Taken after the writes, so the files are not newer than the clock. The two .part files then
    // get set ages, 5 and 11 minutes, on either side of the limit, while bad.json keeps its fresh
    // time.
    const auto now = juce::Time::currentTimeMillis();
    clockMs = now;
    youngPart.setLastModificationTime (juce::Time (now - 5 * 60000));
    oldPart.setLastModificationTime (juce::Time (now - 11 * 60000));

    // The old partial write is moved during this listing, but its notice shows up in the next one,
    // so the result is still empty.
    EXPECT_EQ (listed().size(), 0);
    EXPECT_TRUE (bad.existsAsFile()) << "a fresh file may still be written";
    EXPECT_TRUE (youngPart.existsAsFile());
    EXPECT_FALSE (oldPart.exists());
    EXPECT_TRUE (quarantine.getChildFile ("00000000001700000000-old.json").existsAsFile());

    // Now bad.json is just over a minute old and is taken for broken, not half written. The young
    // .part file is only six minutes old and stays, as partial writes are given longer.
    clockMs = now + 61000;
    const auto notices = listed();
    EXPECT_FALSE (bad.exists());
    EXPECT_EQ (juce::JSON::parse (quarantine.getChildFile (name + ".reason").loadFileAsString())["detail"].toString(), "not_json");
    // One notice for the old partial write and one for bad.json. countOfType makes its own
    // listing, so it sees the notice queued by the listing before it.
    EXPECT_EQ (countOfType ("diagnostic_report_quarantined"), 2);
    EXPECT_TRUE (queue.getChildFile ("abc.json").existsAsFile()) << "not a queue name: never touched";
}

TEST_F (QueueFixture, TheQuarantineKeepsTheTwentyNewestWithinTenMebibytesAndThirtyDays)
{
    quarantine.createDirectory();
    const auto now = clockMs.load();
    // Places a quarantined file with its reason file. The age is written into quarantinedAt,
    // because all these files are really created within moments of each other and their
    // modification times would give the wrong order.
    const auto place = [&] (const juce::String& id, juce::int64 ageMs, size_t bytes)
    {
        const auto file = quarantine.getChildFile ("00000000001700000000-" + id + ".json");
        file.replaceWithText (juce::String::repeatedString ("x", (int) bytes));
        file.getSiblingFile (file.getFileName() + ".reason")
            .replaceWithText ("{\"quarantinedAt\": \"" + juce::Time (now - ageMs).toISO8601 (true) + "\"}");
        return file;
    };

    juce::Array<juce::File> small;
    // The ages run from 10 hours for s0 to 34 hours for s24. Together the 25 files take about 2.4
    // MiB, well below the size limit, so the number of files decides which of them stay.
    for (int i = 0; i < 25; ++i)
        small.add (place ("s" + juce::String (i), (i + 10) * hourMs, 102400));

    const auto huge = place ("huge", hourMs, 11 * 1048576);
    const auto old = place ("old", 31 * dayMs, 10);

    // Quarantining a real report is what starts the clearing here, and the new arrival counts as
    // one of the 20.
    const auto id = queueOne();
    manager.reportUploadFailed (failure (id, "rejected", 400), 0);

    // It is the newest of the placed files, yet it goes while older small ones stay, so one
    // oversized file doesn't push out the rest.
    EXPECT_FALSE (huge.exists()) << "alone over 10 MiB";
    EXPECT_FALSE (old.exists()) << "older than 30 days";
    int kept = 0;
    for (auto& f : small)
        kept += f.exists() ? 1 : 0;
    // The new report takes one of the 20 places, leaving 19 for s0 to s18.
    EXPECT_EQ (kept, 19) << "with the new one, the 20 newest";
    EXPECT_TRUE (small[0].exists());
    EXPECT_FALSE (small[24].exists());
}

TEST_F (QueueFixture, DescribeStateSaysWhatTheQueueLastHeld)
{
    EXPECT_TRUE (manager.describeState().endsWith ("queuedReportCount=not listed yet"));
    // queueOne also lists the queue while looking up the id, and that listing is what changes the
    // text from "not listed yet" to a count of 1.
    queueOne();
    const auto lines = juce::StringArray::fromLines (manager.describeState());
    EXPECT_EQ (lines[0], "currentRunFile=" + folder.getChildFile ("current-run.json").getFullPathName());
    EXPECT_TRUE (lines[1].startsWith ("currentRun={\"runId\""));
    EXPECT_EQ (lines[2], "diagnosticLogTailBegin");
    EXPECT_EQ (lines[lines.size() - 1], "queuedReportCount=1 (at the last upload pass)");
}
