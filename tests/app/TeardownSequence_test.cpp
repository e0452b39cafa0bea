/*
 * Drives a TeardownSequence tick by tick with a clock held in a variable and callbacks that count
 * or note their calls. begin starts it, and each advance handles the current stage and moves on
 * unless the wait for workers holds it. Ten seconds pass by changing a number, so the time limit
 * is tested without sleeping. A wait that runs out goes straight to finalizeWindow, leaves the
 * engine unreleased and reports busy workers at the end.
 */
#include "app/TeardownSequence.h"

#include <gtest/gtest.h>

using namespace ostrevane;
using Stage = TeardownStage;

namespace
{
    /** A teardown over real lanes with a clock the test moves by hand. */
    struct Teardown
    {
        bridge::BridgeWorkerLanes lanes;
        double nowMs = 1000.0;
        bool engineReleases = true;
        int releaseCalls = 0, hidden = 0, stopped = 0, finishedCalls = 0;
        bool finishedBusy = false;

        // The steps are filled in by position: the first answers whether the engine was released,
        // and the last is told whether work was still busy. The callbacks capture this, so a
        // Teardown must stay where it was built, and the sequence comes after the members it uses.
        TeardownSequence sequence { lanes, TeardownSequence::Steps {
            [this] { ++releaseCalls; return engineReleases; },
            [this] { ++stopped; },
            [this] { ++hidden; },
            [this] (bool busy) { ++finishedCalls; finishedBusy = busy; } },
            [this] { return nowMs; } };

        void advanceUntil (Stage stage)
        {
            // Ten ticks at most, so a stage that does not move on cannot hang the test. The loop
            // may thus end short of the stage, and the caller has to check it.
            for (int i = 0; i < 10 && sequence.getStage() != stage; ++i)
                sequence.advance();
        }
    };
} // namespace

TEST (TeardownSequence, StageNamesAsTheShutdownLogWritesThem)
{
    // The two stages before the teardown has begun have empty names.
    const std::pair<Stage, const char*> names[] = {
        { Stage::running, "" }, { Stage::awaitingShutdownPaint, "" },
        { Stage::cancelAsyncWork, "cancel-async-work" }, { Stage::cancelBounce, "cancel-bounce" },
        { Stage::closePluginWindows, "close-plugin-windows" }, { Stage::waitForWorkers, "wait-for-workers" },
        { Stage::releaseEngine, "release-engine" }, { Stage::finalizeWindow, "finalize-window" },
        { Stage::complete, "complete" },
    };

    for (const auto& [stage, name] : names)
        EXPECT_STREQ (teardownStageName (stage), name);
}

TEST (TeardownSequence, EachTickRunsOneStageInOrder)
{
    struct Case { bool engineReleases; bool endsBusy; };
    // An engine that refuses to be released does not stop the sequence: the same stages follow,
    // but it ends as busy.
    const Case cases[] = { { true, false }, { false, true } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.engineReleases);
        Teardown t;
        t.engineReleases = c.engineReleases;

        EXPECT_EQ (t.sequence.getStage(), Stage::running);
        t.sequence.awaitShutdownPaint();
        // Waiting for the paint does not count as a start, so the first begin below is accepted
        // and the second refused.
        EXPECT_FALSE (t.sequence.hasStarted());

        ASSERT_TRUE (t.sequence.begin());
        EXPECT_FALSE (t.sequence.begin());

        const Stage order[] = { Stage::cancelAsyncWork, Stage::cancelBounce, Stage::closePluginWindows, Stage::waitForWorkers,
                                Stage::releaseEngine, Stage::finalizeWindow, Stage::complete };

        // The last pass ticks once more in the complete stage; the counts of 1 below show that
        // this repeats nothing.
        for (auto expected : order)
        {
            EXPECT_EQ (t.sequence.getStage(), expected);
            t.sequence.advance();
        }

        EXPECT_EQ (t.sequence.getStage(), Stage::complete);
        EXPECT_EQ (t.releaseCalls, 1);
        EXPECT_EQ (t.hidden, 1);
        EXPECT_EQ (t.finishedCalls, 1);
        EXPECT_EQ (t.finishedBusy, c.endsBusy);
        EXPECT_EQ (t.sequence.endedWithBusyWorkers(), c.endsBusy);
        EXPECT_TRUE (t.sequence.isWindowFinalized());
    }
}

TEST (TeardownSequence, ALaneStillBusyTenSecondsIntoTheWaitEndsItWithoutReleasingTheEngine)
{
    Teardown t;
    juce::WaitableEvent started, release;

    t.lanes.localIo.addJob ([&] { started.signal(); release.wait (-1); });
    // Makes sure that the job is running, and not merely queued, when the teardown begins.
    ASSERT_TRUE (started.wait (30000));

    t.sequence.begin();
    t.advanceUntil (Stage::waitForWorkers);
    ASSERT_EQ (t.sequence.getStage(), Stage::waitForWorkers);

    // Before the ten seconds the wait goes on, however often it is checked.
    for (const double elapsed : { 0.0, 5000.0, 9999.0 })
    {
        t.nowMs = 1000.0 + elapsed;
        t.sequence.advance();
        EXPECT_EQ (t.sequence.getStage(), Stage::waitForWorkers) << elapsed;
    }

    // The limit itself ends the wait: the clock stood at 1000 when it began, so 10999 still waits
    // and 11000 does not.
    t.nowMs = 1000.0 + 10000.0;
    t.sequence.advance();
    EXPECT_EQ (t.sequence.getStage(), Stage::finalizeWindow);
    EXPECT_TRUE (t.sequence.endedWithBusyWorkers());

    t.sequence.advance();
    EXPECT_EQ (t.sequence.getStage(), Stage::complete);
    EXPECT_EQ (t.releaseCalls, 0);
    EXPECT_TRUE (t.finishedBusy);

    // The job waits without a time-out, so it would never end without this signal.
    release.signal();
}

TEST (TeardownSequence, StagesDoTheirWorkAndTheWaitCountsPoolsDevicesStreamsAndTheScan)
{
    struct Case
    {
        const char* name;
        TeardownSequence::PoolJobs pools;
        bool deviceWorker, fetchers, otherWork, scanGone;
        Stage afterTenSeconds;
    };

    // The middle rows keep one source busy each, and each alone is enough to make the wait run
    // out. The idle row goes on to release the engine, however late it is checked. In the last row
    // both a pool job and the scan thread remain, and the scan thread decides.
    const Case cases[] = {
        { "idle",            {},          false, false, false, true,  Stage::releaseEngine },
        { "analysis job",    { 1, 0, 0 }, false, false, false, true,  Stage::finalizeWindow },
        { "hydration read",  { 0, 0, 2 }, false, false, false, true,  Stage::finalizeWindow },
        { "device worker",   {},          true,  false, false, true,  Stage::finalizeWindow },
        { "fetcher",         {},          false, true,  false, true,  Stage::finalizeWindow },
        { "bounce",          {},          false, false, true,  true,  Stage::finalizeWindow },
        // Past the ten seconds the wait goes on while the scan thread has not gone.
        { "scan stopping",   { 1, 0, 0 }, false, false, false, false, Stage::waitForWorkers },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        bridge::BridgeWorkerLanes lanes;
        double now = 1000.0;
        juce::StringArray done;

        // The callbacks refer to this pass's locals. The sequence is declared after them and so is
        // destroyed before them.
        TeardownSequence::Steps steps;
        steps.releaseEngine = [&] { done.add ("release"); return true; };
        steps.finished = [&] (bool) { done.add ("finished"); };
        steps.cancelAsyncWork = [&] { done.add ("cancelAsync"); };
        steps.cancelBounce = [&] { done.add ("cancelBounce"); };
        steps.closeWindows = [&] { done.add ("closeWindows"); };
        steps.dropPoolQueues = [&] { done.add ("dropPools"); };
        steps.poolJobs = [&] { return c.pools; };
        steps.sessionDeviceWorkerRunning = [&] { return c.deviceWorker; };
        steps.liveStreamFetchersRunning = [&] { return c.fetchers; };
        steps.otherWorkBusy = [&] { return c.otherWork; };
        steps.tryReapScanThread = [&] (double graceMs) { EXPECT_EQ (graceMs, TeardownSequence::scanThreadGraceMs); return c.scanGone; };

        TeardownSequence sequence { lanes, steps, [&] { return now; } };
        sequence.begin();
        // Three ticks cover the two cancelling stages and the closing of windows. They leave four
        // entries, because the pool queues are dropped as well, after the async work is cancelled
        // and before the bounce is.
        for (int i = 0; i < 3; ++i)
            sequence.advance();

        EXPECT_EQ (done.joinIntoString (","), "cancelAsync,dropPools,cancelBounce,closeWindows");
        ASSERT_EQ (sequence.getStage(), Stage::waitForWorkers);

        // The clock jumps before the wait is first checked, so the ten seconds must count from
        // entering the stage, not from the first check.
        now += 10000.0;
        sequence.advance();
        EXPECT_EQ (sequence.getStage(), c.afterTenSeconds);
        // The busy mark is set when the wait is given up. While the scan thread still holds the
        // stage, it stays false.
        EXPECT_EQ (sequence.endedWithBusyWorkers(), c.afterTenSeconds == Stage::finalizeWindow);
    }
}
