/*
 * Exercises ReportQueue without a manager around it, on a scratch folder. The fixture supplies the
 * clock, the event and log sinks and the answer to whether the writer is idle, so a test can steer
 * each of them and read back what the queue reported. Listing is more than a read: it also moves
 * interrupted writes to the quarantine and updates the last listed count, so the order of listings
 * matters in these tests.
 */
#include "diagnostics/ReportQueue.h"
#include "support/ScratchFolder.h"

#include <gtest/gtest.h>

using ostrevane::diagnostics::ReportQueue;

namespace
{
    /** A queue on its own, with what it tells the rest of the diagnostics kept. */
    struct ReportQueueTest : ::testing::Test
    {
        // Members are built in this order and destroyed in reverse. The folder needs the scratch
        // folder, and the queue's callbacks use the clock, flag and string lists, so the queue has
        // to stay last.
        ostrevane::test::ScratchFolder scratch;
        juce::File folder = scratch.file ("report-queue");
        // The same instant as the occurredAt given to the reports below, so they are brand new by
        // the queue's clock.
        juce::int64 nowMs = 1800000000000;
        bool writerIdle = true;
        juce::StringArray events, logLines;
        ReportQueue queue { { [this] { return nowMs; },
                              [this] (const juce::String& text) { events.add (text); },
                              [this] (const juce::String& text) { logLines.add (text); },
                              [this] { return writerIdle; } } };

        ReportQueueTest()
        {
            folder.createDirectory();
            queue.setFolder (folder);
        }

        static juce::var report (const juce::String& id, const juce::String& type = "frontend_diagnostic")
        {
            auto* object = new juce::DynamicObject();
            object->setProperty ("reportId", id);
            object->setProperty ("incidentType", type);
            object->setProperty ("occurredAt", "2027-01-15T08:00:00.000Z");
            return juce::var (object);
        }

        juce::StringArray queuedTypes()
        {
            juce::StringArray types;
            // Held in a local because the loop walks an array owned by this var; looping over the
            // call's result directly would leave the array without an owner.
            const auto all = queue.getQueuedReports();
            for (auto& r : *all.getArray())
                types.add (r["incidentType"].toString());
            return types;
        }
    };
}

TEST_F (ReportQueueTest, AnInterruptedWriteIsQuarantinedOnlyWhileTheWriterIsIdle)
{
    const auto part = folder.getChildFile ("00000000001700000000-cut.json.part");

    for (bool idle : { false, true })
    {
        writerIdle = idle;
        part.replaceWithText ("{");
        // Has to follow the write, which would set the time to now. Eleven minutes by the queue's
        // clock is old enough to count as interrupted, leaving the idle flag as the one thing that
        // differs between the rounds.
        part.setLastModificationTime (juce::Time (nowMs - 11 * 60000));

        // This listing does the moving. The notice it queues isn't part of its own result, which
        // is why queuedTypes lists once more.
        queue.getQueuedReports();
        EXPECT_EQ (part.existsAsFile(), ! idle) << "a busy writer may still be writing it";
        EXPECT_EQ (queuedTypes().contains ("diagnostic_report_quarantined"), idle) << "its notice is listed next time";
        EXPECT_EQ (events.contains ("interrupted diagnostic report write " + part.getFileName() + " quarantined"), idle);
    }

    // The file loses its .part ending in quarantine, while the event text above still names it
    // with the ending.
    EXPECT_TRUE (scratch.file ("report-quarantine/00000000001700000000-cut.json").existsAsFile());
}

TEST_F (ReportQueueTest, DeliveriesAreLoggedAndQuarantinesNotedAsRecentEvents)
{
    ASSERT_TRUE (queue.persistReport (report ("delivered"), false));
    ASSERT_TRUE (queue.persistReport (report ("refused"), true));
    EXPECT_EQ (queue.lastListedCount(), -1) << "not listed yet";
    EXPECT_EQ (queuedTypes().size(), 2);
    EXPECT_EQ (queue.lastListedCount(), 2);

    EXPECT_TRUE (queue.acknowledgeQueuedReport ("delivered"));
    EXPECT_FALSE (queue.acknowledgeQueuedReport ("delivered")) << "once";
    // The first "delivered" is the report's id, the second is the outcome. The repeated
    // acknowledgement adds no line.
    EXPECT_EQ (logLines, juce::StringArray ("report delivered delivered"));

    // A rejection moves the report at the first failure, so the count of failures is still 0.
    const auto result = queue.reportUploadFailed (juce::JSON::parse (R"({"reportId": "refused", "kind": "rejected", "status": 400})"));
    EXPECT_EQ (juce::JSON::toString (result, true), R"({"found": true, "quarantined": true, "countedFailures": 0, "reason": "rejected"})");
    EXPECT_EQ (events, juce::StringArray ("diagnostic report refused quarantined: rejected"));
    EXPECT_EQ (queuedTypes(), juce::StringArray ("diagnostic_report_quarantined")) << "the notice takes its place";
}

TEST_F (ReportQueueTest, WithoutAFolderNothingIsWrittenOrFound)
{
    ReportQueue unset { {} };
    EXPECT_FALSE (unset.persistReport (report ("r1"), false));
    EXPECT_EQ (unset.getQueuedReports().size(), 0);
    EXPECT_TRUE (unset.getQueuedReport ("r1").isVoid());
    EXPECT_FALSE (unset.acknowledgeQueuedReport ("r1"));
    EXPECT_FALSE ((bool) unset.reportUploadFailed (juce::JSON::parse (R"({"reportId": "r1", "kind": "rejected"})"))["found"]);
    // The search is recursive and finds just the queue folder made by the fixture. This also shows
    // that setFolder doesn't create the quarantine folder ahead of need.
    EXPECT_EQ (scratch.root.findChildFiles (juce::File::findFilesAndDirectories, true).size(), 1) << "only this fixture's folder";
}

TEST_F (ReportQueueTest, TheQuarantineSitsBesideTheQueueWithTheSameEnding)
{
    struct Case { const char* queueName; const char* quarantineName; };

    // Whatever follows "report-queue" in the folder's name is carried over, so queues with
    // different endings don't share a quarantine.
    for (auto c : { Case { "report-queue", "report-quarantine" }, Case { "report-queue-dev", "report-quarantine-dev" } })
    {
        ReportQueue named { {} };
        named.setFolder (scratch.file (c.queueName));
        EXPECT_EQ (named.getQuarantineFolder(), scratch.file (c.quarantineName));
    }
}
