#include "support/Waiting.h"
#include "te/EngineBehaviour.h"
#include "te/graph/GraphThreadPool.h"
#include "te/graph/UsableCpus.h"

#include <gtest/gtest.h>
#include <atomic>
#include <fstream>
#include <mutex>
#include <sched.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using te::GraphThreadPool;

/** Independent jobs; each records the scheduling of the thread that ran it when that
    thread is a helper. Participant 0 takes none of the jobs marked helpers-only. */
struct RecordingBlock : GraphThreadPool::Block
{
    explicit RecordingBlock (int numJobs) : total (numJobs) {}

    bool runNextJob (int participant) noexcept override
    {
        const auto job = next.fetch_add (1);

        if (job >= total)
        {
            next.fetch_sub (1);
            return false;
        }

        if (participant > 0)
        {
            const std::lock_guard<std::mutex> sl (lock);     // a test's block: not real-time
            seen.push_back (GraphThreadPool::schedulingOfThisThread());
        }

        for (int spin = 0; spin < 20000; ++spin)
            asm volatile ("" : "+r" (spin));

        done.fetch_add (1);
        return true;
    }

    bool isFinished() const noexcept override   { return done.load() >= total; }
    int numReadyJobs() const noexcept override  { return std::max (0, total - next.load()); }

    void start()    { next = 0; done = 0; }

    const int total;
    std::atomic<int> next { 0 }, done { 0 };
    std::mutex lock;
    std::vector<std::uint32_t> seen;
};

std::uint32_t packed (int policy, int priority)     { return ((std::uint32_t) policy << 8) | (std::uint32_t) priority; }

// Helpers run with the caller's scheduling, never above it: an ordinary caller (a
// render's thread) gets ordinary helpers, a real-time caller (the device's) helpers at
// its own priority at most.
TEST (GraphThreadPoolScheduling, HelpersRunNoHigherThanTheirCaller)
{
    struct Case { const char* name; int policy, priority; };
    const Case cases[] {
        { "ordinary caller",   SCHED_OTHER, 0 },
        { "real-time caller",  SCHED_RR,    5 },
        { "ordinary again",    SCHED_OTHER, 0 },
    };

    GraphThreadPool pool (3);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        RecordingBlock block (64);
        bool callerAsAsked = false;

        std::thread caller ([&]
        {
            sched_param p {};
            p.sched_priority = c.priority;
            callerAsAsked = ::sched_setscheduler (0, c.policy, &p) == 0;

            if (! callerAsAsked)
                return;

            // Until helpers have taken part (they may be slow to start on a busy machine).
            for (int i = 0; i < 10000 && block.seen.empty(); ++i)
            {
                block.start();
                pool.run (block, pool.getNumThreads());
            }
        });
        caller.join();

        // Without the right to real-time scheduling here there is nothing to compare.
        if (! callerAsAsked)
            continue;

        ASSERT_FALSE (block.seen.empty());

        for (auto s : block.seen)
        {
            const auto policy = (int) (s >> 8), priority = (int) (s & 0xff);
            const auto realtime = policy == SCHED_RR || policy == SCHED_FIFO;

            if (c.policy == SCHED_OTHER)
                EXPECT_EQ (s, packed (SCHED_OTHER, 0)) << "policy " << policy << ", priority " << priority;
            else
                EXPECT_TRUE (! realtime || priority <= c.priority) << "policy " << policy << ", priority " << priority;
        }
    }
}

/** Two jobs: one any thread takes, and one only a helper takes, which holds on until the
    test lets it go. */
struct HeldJobBlock : GraphThreadPool::Block
{
    bool runNextJob (int participant) noexcept override
    {
        if (bool expected = false; participant > 0 && ! heldTaken.load() && heldTaken.compare_exchange_strong (expected, true))
        {
            while (! release.load())
                std::this_thread::yield();

            done.fetch_add (1);
            return true;
        }

        if (bool expected = false; ! freeTaken.load() && freeTaken.compare_exchange_strong (expected, true))
        {
            done.fetch_add (1);
            return true;
        }

        return false;
    }

    bool isFinished() const noexcept override   { return done.load() >= 2; }
    int numReadyJobs() const noexcept override  { return (heldTaken.load() ? 0 : 1) + (freeTaken.load() ? 0 : 1); }

    std::atomic<bool> heldTaken { false }, freeTaken { false }, release { false };
    std::atomic<int> done { 0 };
};

char stateOfThread (pid_t tid)
{
    std::ifstream stat ("/proc/self/task/" + std::to_string (tid) + "/stat");
    std::string text ((std::istreambuf_iterator<char> (stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind (')');
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
}

// With nothing left to take but a job a helper holds, the caller pauses for a moment
// and then sleeps until the helper is done, giving its core up, rather than spinning
// for as long as the helper takes (a helper that lost its core may need that one).
TEST (GraphThreadPoolScheduling, TheCallerSleepsWhileAHelperHoldsTheLastJob)
{
    GraphThreadPool pool (1);
    HeldJobBlock block;
    std::atomic<pid_t> callerTid { 0 };
    std::atomic<bool> finished { false };

    std::thread caller ([&]
    {
        callerTid = (pid_t) ::syscall (SYS_gettid);
        pool.run (block, 1);
        finished = true;
    });

    ASSERT_TRUE (ostrevane::test::waitUntil ([&] { return block.heldTaken.load() && block.freeTaken.load(); }));
    const auto slept = ostrevane::test::waitUntil ([&] { return stateOfThread (callerTid.load()) == 'S'; });

    block.release = true;
    caller.join();

    EXPECT_TRUE (slept) << "the caller kept its core while it waited";
    EXPECT_TRUE (finished.load());
    EXPECT_TRUE (block.isFinished());
}

// The pool is sized from the CPUs the process may run on: its affinity and its cgroup's
// CPU quota, not the machine's count.
TEST (GraphThreadPoolScheduling, HelpersAreCountedFromTheCpusTheProcessMayUse)
{
    struct Quota { const char* cpuMax; int cpus; };
    const Quota quotas[] {
        { "max 100000\n",         0 },
        { "200000 100000\n",      2 },
        { "150000 100000",        2 },      // a part of a CPU counts as one
        { "50000 100000\n",       1 },
        { "",                     0 },
        { "garbage",              0 },
        { "100000",               0 },
        { "-1 100000",            0 },
    };

    for (const auto& q : quotas)
        EXPECT_EQ (te::cpus::fromCpuMax (q.cpuMax), q.cpus) << "'" << q.cpuMax << "'";

    EXPECT_EQ (te::cpus::fromCfsQuota ("-1\n", "100000\n"), 0);
    EXPECT_EQ (te::cpus::fromCfsQuota ("300000\n", "100000\n"), 3);
    EXPECT_EQ (te::cpus::fromCfsQuota ("x", "100000"), 0);

    // A thread allowed one CPU (the first it may use) sees one, and no helper for it.
    int usable = 0, helpers = -1;

    std::thread confined ([&]
    {
        cpu_set_t set;
        CPU_ZERO (&set);
        ASSERT_EQ (::sched_getaffinity (0, sizeof (set), &set), 0);
        int first = 0;

        while (! CPU_ISSET (first, &set))
            ++first;

        CPU_ZERO (&set);
        CPU_SET (first, &set);
        ASSERT_EQ (::sched_setaffinity (0, sizeof (set), &set), 0);
        usable = te::cpus::usableByProcess();

        struct Defaults : te::EngineBehaviour {} behaviour;
        helpers = behaviour.getNumberOfGraphThreads();
    });
    confined.join();

    EXPECT_EQ (usable, 1);
    EXPECT_EQ (helpers, 0);
}

} // namespace
