/*
 * Tests the background writer that runs jobs one after another and reports each outcome. A job's
 * work runs on the writer's thread, and its completion is delivered through the message loop if
 * there is one. After a clean shutdown, or an exit with nothing left to do, jobs run inside submit
 * instead. The remaining tests cover a job that is still running at exit or when the writer is
 * destroyed.
 */
#include "diagnostics/ReportWriter.h"
#include "support/Waiting.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

using ostrevane::diagnostics::ReportWriter;
using ostrevane::diagnostics::WriterJob;

namespace
{
    /** A writer whose log lines are kept, from any thread. */
    struct ReportWriterTest : ::testing::Test
    {
        // Guards the lines, which the writer may add from its own thread while a test reads them.
        // The writer is declared last and so destroyed first, before the lock and list its
        // callback uses.
        std::mutex linesLock;
        juce::StringArray lines;
        ReportWriter writer { [this] (const juce::String& line) { const std::lock_guard g (linesLock); lines.add (line); } };

        juce::StringArray loggedLines() { const std::lock_guard g (linesLock); return lines; }

        /** A job that notes its name when it runs and its outcome when it completes. */
        static WriterJob job (const juce::String& name, bool ok, std::vector<juce::String>& ran, std::vector<juce::String>& completed)
        {
            // Both vectors are captured by reference and have no lock. They must outlive the job,
            // and a test should read them after waiting for the work to finish.
            return { name, [&ran, name, ok] { ran.push_back (name); return ok; },
                     [&completed, name] (bool outcome) { completed.push_back (name + (outcome ? " ok" : " failed")); } };
        }
    };
}

TEST_F (ReportWriterTest, JobsRunInOrderOnOneThreadAndCompleteOnTheMessageThread)
{
    juce::ScopedJuceInitialiser_GUI messages;
    std::vector<juce::String> ran, completed;
    std::thread::id completionThread;

    // The third job fails as well but has no name, which separates a failure that is logged from
    // one that isn't.
    const std::pair<const char*, bool> jobs[] { { "a", true }, { "b", false }, { "", false }, { "d", true } };

    for (auto [name, ok] : jobs)
        writer.submit (job (name, ok, ran, completed));

    // A job without a work function counts as failed: it leaves no trace in ran, yet it is
    // completed and logged like the others.
    writer.submit ({ "no work", {}, [&] (bool ok) { completed.push_back (ok ? "no work ok" : "no work failed");
                                                    completionThread = std::this_thread::get_id(); } });

    ASSERT_TRUE (ostrevane::test::pumpUntil ([&] { return completed.size() == 5; }));
    EXPECT_EQ (ran, (std::vector<juce::String> { "a", "b", "", "d" }));
    EXPECT_EQ (completed, (std::vector<juce::String> { "a ok", "b failed", " failed", "d ok", "no work failed" }));
    EXPECT_EQ (completionThread, std::this_thread::get_id());
    EXPECT_EQ (loggedLines(), juce::StringArray ("failed to persist diagnostic report b",
                                                 "failed to persist diagnostic report no work"))
        << "an unnamed job's failure is not logged";
    EXPECT_TRUE (ostrevane::test::waitUntil ([&] { return ! writer.isRunning(); })) << "no thread lives without work";
    EXPECT_TRUE (writer.isIdle());
    EXPECT_EQ (writer.submittedCount(), 5u);
}

TEST_F (ReportWriterTest, WithoutAMessageLoopOutcomesWaitForTheCleanEndThenJobsRunInline)
{
    std::vector<juce::String> ran, completed;
    writer.submit (job ("queued", false, ran, completed));
    // Waits until the work is done, not until its outcome is delivered. The empty list that
    // follows is therefore not just a matter of timing.
    ASSERT_TRUE (writer.waitFor (writer.submittedCount()));
    EXPECT_TRUE (completed.empty()) << "nothing delivers without a message loop";

    // Hands over the outcomes that were held back, on the calling thread, and switches later jobs
    // to running inline.
    writer.finishForCleanShutdown();
    EXPECT_EQ (completed, (std::vector<juce::String> { "queued failed" }));

    writer.submit (job ("late", false, ran, completed));
    EXPECT_EQ (completed.back(), "late failed") << "completed before submit returned";
    EXPECT_EQ (loggedLines(), juce::StringArray ("failed to persist diagnostic report queued",
                                                 "failed to persist diagnostic report late"));
    // The thread counts its last job done a moment before it ends.
    EXPECT_TRUE (ostrevane::test::waitUntil ([&] { return ! writer.isRunning(); }));
}

TEST_F (ReportWriterTest, AtExitAJobStillRunningLeavesTheQueuedOnesUnrun)
{
    std::atomic<bool> started { false }, release { false };
    std::vector<juce::String> ran, completed;
    writer.submit ({ "stuck", [&] { started = true; while (! release.load()) std::this_thread::yield(); return true; }, {} });
    // The job must be running before finishAtExit is called; otherwise it could be found still
    // waiting, which is a different case.
    ASSERT_TRUE (ostrevane::test::waitUntil ([&] { return started.load(); }));
    writer.submit (job ("queued", true, ran, completed));

    // Returns although the job is still blocked, because its wait has a limit. The log line is the
    // one sign that reports were given up.
    writer.finishAtExit();
    EXPECT_EQ (loggedLines(), juce::StringArray ("exit(): the report writer did not finish its job in time; reports it had not started are not written"));

    release = true;
    // The running job refers to started and release on this stack, so the thread has to end before
    // the test returns.
    ASSERT_TRUE (ostrevane::test::waitUntil ([&] { return ! writer.isRunning(); }));
    EXPECT_TRUE (ran.empty()) << "the drain stops after the running job";
    EXPECT_TRUE (completed.empty());
}

TEST_F (ReportWriterTest, AtExitAnIdleWriterRunsLaterJobsInlineWithTheirCompletions)
{
    std::vector<juce::String> ran, completed;
    // With nothing running there is nothing to wait for or log. The next submit then runs the work
    // and its completion before returning, with no message loop involved.
    writer.finishAtExit();
    EXPECT_TRUE (loggedLines().isEmpty());

    writer.submit (job ("after exit", false, ran, completed));
    EXPECT_EQ (ran, (std::vector<juce::String> { "after exit" }));
    EXPECT_EQ (completed, (std::vector<juce::String> { "after exit failed" }));
}

// A drain that outlives its writer, past the bounded wait of stop(), finishes its job and
// ends without touching the writer's freed memory (AddressSanitizer reports it otherwise),
// and lets go of what it still held.
TEST (ReportWriterLifetime, ADrainOutlivingItsWriterTouchesNothingFreed)
{
    std::atomic<bool> started { false }, release { false };
    // The job's completion holds a copy of the token. Once the test lets go of its own copy, the
    // weak pointer expires exactly when the drain has released that completion.
    auto token = std::make_shared<int> (0);
    const std::weak_ptr<int> held (token);
    auto writer = std::make_unique<ReportWriter> (nullptr);

    writer->submit ({ "outlives", [&] { started = true; return ostrevane::test::waitUntil ([&] { return release.load(); }); },
                      [token] (bool) {} });
    token.reset();
    ASSERT_TRUE (ostrevane::test::waitUntil ([&] { return started.load(); }));

    // Must come before release is set. The other way round, the job could end first and the drain
    // wouldn't outlive the writer at all.
    writer.reset();   // gives up on the job after its bounded wait
    release = true;
    EXPECT_TRUE (ostrevane::test::waitUntil ([&] { return held.expired(); })) << "the drain ended and let its results go";
}
