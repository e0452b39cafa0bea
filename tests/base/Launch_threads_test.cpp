#include "base/Launch.h"
#include "base/ThreadNames.h"
#include "support/Waiting.h"

#include <gtest/gtest.h>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>

using ostrevane::threads::launch;

TEST (LaunchThreads, NoWorkStartsNoThread)
{
    EXPECT_FALSE (launch (nullptr));
}

// Jobs this short end while their launch may still be returning: each must run exactly
// once, on a thread of its own name, and let go of what it captured before its thread
// ends, so a caller waiting on that release never waits for the thread itself.
TEST (LaunchThreads, ManyShortJobsEachRunOnceAndReleaseWhatTheyHold)
{
    constexpr int numJobs = 200;
    std::atomic<int> runs[numJobs] {};
    std::vector<std::weak_ptr<int>> held;
    std::mutex namesLock;
    std::set<std::string> names;

    for (int i = 0; i < numJobs; ++i)
    {
        auto token = std::make_shared<int> (i);
        held.push_back (token);

        ASSERT_TRUE (launch ([&, token = std::move (token)]
        {
            ++runs[*token];
            const std::lock_guard<std::mutex> lock (namesLock);
            names.insert (ostrevane::threads::currentThreadName());
        }));
    }

    EXPECT_TRUE (ostrevane::test::waitUntil ([&]
    {
        for (const auto& h : held)
            if (! h.expired())
                return false;

        return true;
    }));

    for (int i = 0; i < numJobs; ++i)
        EXPECT_EQ (runs[i].load(), 1) << "job " << i;

    const std::lock_guard<std::mutex> lock (namesLock);
    EXPECT_EQ (names, (std::set<std::string> { "anonymous" }));
}
