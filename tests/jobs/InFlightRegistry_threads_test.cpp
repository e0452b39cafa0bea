/*
 * Stresses the registry's reports with four threads running 300 lane jobs while the test's own
 * thread keeps rebuilding the pending report. A report is flattened into one stage per request id,
 * then compared with the stage last seen for that id. The loop ends on a count kept by the job
 * bodies, and the remembered stages are checked once more after the workers are joined.
 */
#include "jobs/InFlightRegistry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

using ostrevane::jobs::InFlightRegistry;

// Workers run lane jobs while the report is rebuilt over and over: every report must
// place each request in exactly one list, and a request never moves back (queued ->
// running -> held), however the workers' stores interleave with the reads.
TEST (InFlightRegistryThreads, ReportsSeeLaneJobsMoveForwardOnly)
{
    InFlightRegistry registry;
    constexpr int requestCount = 300, workerCount = 4;

    std::vector<InFlightRegistry::Job> jobs;
    std::atomic<int> finishedJobs { 0 };

    for (int i = 0; i < requestCount; ++i)
    {
        const auto id = "req" + juce::String (i);
        registry.registerRequest (id, "analysis.run", 0.0);
        jobs.push_back (registry.laneJob (id, i % 2 == 0 ? "analysis" : "tempo", [&finishedJobs]
        {
            for (int spin = 0; spin < 50; ++spin)
                std::this_thread::yield();

            finishedJobs.fetch_add (1);
        }));
    }

    std::atomic<int> nextJob { 0 };
    std::vector<std::thread> workers;

    for (int w = 0; w < workerCount; ++w)
        workers.emplace_back ([&]
        {
            // fetch_add hands out an index once across all threads, so no job runs twice. The jobs
            // vector is complete before the first worker starts and is not resized after that.
            for (int index; (index = nextJob.fetch_add (1)) < requestCount;)
                jobs[(size_t) index]();
        });

    // The numeric order is the rule under test: a stage may stay or grow. queued is 0, which is
    // also what lastStage yields for an id not seen before.
    enum Stage { queued, running, held };
    std::map<juce::String, int> lastStage;
    bool done = false;

    while (! done)
    {
        // Read before the report is built, so one more report is still made and compared after the
        // count is seen complete.
        done = finishedJobs.load() == requestCount;
        std::map<juce::String, int> stage;

        const auto note = [&] (const juce::var& id, int s)
        {
            EXPECT_TRUE (stage.emplace (id.toString(), s).second) << id.toString();
        };

        for (const auto& chunk : registry.buildPendingReport (juce::Time::getMillisecondCounterHiRes()))
        {
            for (const auto& item : *chunk["running"].getArray())
            {
                EXPECT_GE ((juce::int64) item["ms"], 0);
                note (item["id"], running);
            }

            for (const auto& group : *chunk["queued"].getArray())
                for (const auto& id : *group["ids"].getArray())
                    note (id, queued);

            for (const auto& id : *chunk["held"].getArray())
                note (id, held);
        }

        ASSERT_EQ ((int) stage.size(), requestCount);

        for (const auto& [id, s] : stage)
        {
            EXPECT_GE (s, lastStage[id]) << id;
            lastStage[id] = s;
        }
    }

    for (auto& w : workers)
        w.join();

    for (const auto& [id, s] : lastStage)
        EXPECT_EQ (s, held) << id;
}
