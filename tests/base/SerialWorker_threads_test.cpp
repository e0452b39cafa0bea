/*
 * Checks that a serial worker runs its jobs one at a time, in arrival order, on a thread with the
 * given name, and that the bridge's lanes do not hold each other up. The jobs write to locals of
 * the test through captured references, so a test waits for the work it started before it reads
 * the results. Waitable events hold a job open at a known point, which keeps the queue counts
 * independent of timing.
 */
#include "base/SerialWorker.h"
#include "base/ThreadNames.h"
#include "bridge/BridgeWorkerLanes.h"
#include "support/Waiting.h"

#include <gtest/gtest.h>
#include <atomic>

using ostrevane::SerialWorker;

TEST (SerialWorkerThreads, JobsRunOneAtATimeInArrivalOrderOnTheNamedThread)
{
    SerialWorker worker ("Ostrevane IO");
    // Needs no lock: only jobs write to it, and the test reads it after the last job has signalled
    // done.
    std::vector<int> order;
    std::atomic<int> concurrent { 0 }, maxConcurrent { 0 };
    std::string threadName;
    juce::WaitableEvent done;

    for (int i = 0; i < 200; ++i)
    {
        worker.addJob ([&, i]
        {
            // A job that started while another was still between the two counter steps would read
            // 2 here and raise the maximum.
            const auto now = ++concurrent;
            maxConcurrent = std::max (maxConcurrent.load(), now);
            order.push_back (i);
            threadName = ostrevane::threads::currentThreadName();
            --concurrent;
            if (i == 199)
                done.signal();
        });
    }

    ASSERT_TRUE (done.wait (ostrevane::test::generousTimeoutMs));
    EXPECT_EQ (maxConcurrent.load(), 1);
    ASSERT_EQ (order.size(), 200u);
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ (order[(size_t) i], i);
    EXPECT_EQ (threadName, "Ostrevane IO");
}

TEST (SerialWorkerThreads, QueuedJobsCanBeDroppedWhileTheRunningOneFinishes)
{
    SerialWorker worker ("OV Long Jobs");
    juce::WaitableEvent started, release;
    std::atomic<int> ran { 0 };

    worker.addJob ([&] { started.signal(); release.wait (5000); ++ran; });
    // Once this returns, the first job is running and no longer queued, so the counts below are
    // fixed.
    ASSERT_TRUE (started.wait (ostrevane::test::generousTimeoutMs));

    for (int i = 0; i < 5; ++i)
        worker.addJob ([&] { ++ran; });

    // One running job plus five queued ones. Removal takes only the five.
    EXPECT_EQ (worker.getNumJobs(), 6);
    EXPECT_EQ (worker.removeQueuedJobs(), 5);
    EXPECT_EQ (worker.getNumJobs(), 1) << "the running job still counts";

    release.signal();
    ostrevane::test::waitUntil ([&] { return worker.isIdle(); });

    EXPECT_TRUE (worker.isIdle());
    EXPECT_EQ (ran.load(), 1);
}

TEST (SerialWorkerThreads, LanesRunInParallelAndTakeTheirMethods)
{
    ostrevane::bridge::BridgeWorkerLanes lanes;
    EXPECT_EQ (&lanes.poolFor ("fs.downloadFile"), &lanes.network);
    EXPECT_EQ (&lanes.poolFor ("audio.writePeaksFile"), &lanes.longJobs);
    EXPECT_EQ (&lanes.poolFor ("fs.readFile"), &lanes.localIo);
    EXPECT_EQ (lanes.localIo.getName(), "Ostrevane IO");
    EXPECT_EQ (lanes.network.getName(), "OV Network");
    EXPECT_EQ (lanes.longJobs.getName(), "OV Long Jobs");

    // A long download does not delay local file work.
    juce::WaitableEvent release, localDone;
    // Keeps the network lane busy until release is signalled, or for five seconds at the longest.
    lanes.network.addJob ([&] { release.wait (5000); });
    lanes.localIo.addJob ([&] { localDone.signal(); });
    EXPECT_TRUE (localDone.wait (ostrevane::test::generousTimeoutMs));
    EXPECT_FALSE (lanes.isIdle());

    lanes.cancelAll();
    // The network job may still be waiting on this event after cancelAll, and the lanes turn idle
    // only when it returns.
    release.signal();
    ostrevane::test::waitUntil ([&] { return lanes.isIdle(); });
    EXPECT_TRUE (lanes.isIdle());
}
