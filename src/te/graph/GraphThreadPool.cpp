#include "te/graph/GraphThreadPool.h"

#include "base/DenormalGuard.h"
#include "te/graph/Futex.h"
#include "te/graph/RealtimeThread.h"
#include "te/graph/ThreadExit.h"

#include <ctime>
#include <sched.h>

#include <limits>
#include <mutex>
#include <map>

namespace te
{

namespace
{
    constexpr int allSleepers = std::numeric_limits<int>::max();

    // A processor hint inside busy-wait loops: no system call, no sleep.
    inline void spinPause() noexcept
    {
       #if defined (__x86_64__) || defined (__i386__)
        __builtin_ia32_pause();
       #elif defined (__aarch64__)
        asm volatile ("yield");
       #endif
    }
} // namespace

struct GraphThreadPool::Worker : public juce::Thread
{
    Worker (GraphThreadPool& p, int i) : juce::Thread ("te graph " + juce::String (i)), pool (p), index (i) {}

    void run() override
    {
        const RunEndSignal end (ended);
        pool.workerLoop (*this);
    }

    GraphThreadPool& pool;
    const int index;
    juce::WaitableEvent ended;
    std::uint32_t scheduling = 0;       // as started: an ordinary thread (SCHED_OTHER, 0)

    // Posted once for each block that wants this helper.
    std::counting_semaphore<1 << 20> wakeUp { 0 };
};

GraphThreadPool::GraphThreadPool (int numThreads)
{
    for (int i = 0; i < numThreads; ++i)
    {
        // An ordinary thread until a block says how its caller runs.
        threads.add (new Worker (*this, i))->startThread (juce::Thread::Priority::normal);
    }
}

GraphThreadPool::~GraphThreadPool()
{
    for (auto* w : threads)
    {
        w->signalThreadShouldExit();
        w->wakeUp.release();
    }

    // Graphs are freed on the message thread: each helper is waited for only as long
    // as it takes to end.
    for (auto* w : threads)
        stopPromptly (*w, w->ended, 2000);
}

void GraphThreadPool::workerLoop (Worker& self)
{
    const RealtimeThread::Scope realtime;
    const ostrevane::ScopedFlushDenormals noDenormals;

    for (;;)
    {
        self.wakeUp.acquire();

        if (self.threadShouldExit())
            return;

        wakeHelpersAfter (self.index);
        helpWhileBlocksLast (self.index + 1);
    }
}

void GraphThreadPool::helpWhileBlocksLast (int participant) noexcept
{
    // A few pauses first: a job that another one is about to release is usually
    // there within a microsecond, sooner than a sleep and a wake-up.
    constexpr int spinsBeforeSleeping = 64;

    // A helper counts as active only while it may touch the block; asleep it holds no
    // reference, so run() can return without waiting for sleepers to be scheduled
    // again. A sleeper woken after its block ended takes whatever block is current.
    for (;;)
    {
        activeWorkers.fetch_add (1, std::memory_order_seq_cst);
        auto* block = current.load (std::memory_order_seq_cst);

        if (block == nullptr)
        {
            activeWorkers.fetch_sub (1, std::memory_order_seq_cst);
            noteProgress();
            return;
        }

        // The scheduling of this block's caller, here and not when woken: a sleeper
        // woken after its block ended helps the current one, whose caller may run
        // differently (a render's thread after the device's).
        followCallerScheduling (*threads.getUnchecked (participant - 1));

        bool sleep = false;

        while (! sleep && ! block->isFinished())
        {
            if (block->runNextJob (participant))
            {
                wakeSleepers (block->isFinished() ? allSleepers : block->numReadyJobs());
                noteProgress();
                continue;
            }

            bool found = false;

            for (int i = 0; i < spinsBeforeSleeping && ! found; ++i)
            {
                spinPause();
                found = block->isFinished() || block->numReadyJobs() > 0;
            }

            if (found)
                continue;

            sleepers.fetch_add (1, std::memory_order_seq_cst);

            // Checked again after saying so: a job made ready (or the block ended)
            // before this point is seen here, and one made ready after it finds the
            // sleeper. A waker that claimed this sleep first has its post on the way.
            sleep = ! ((block->isFinished() || block->numReadyJobs() > 0) && claimSleeper());
        }

        activeWorkers.fetch_sub (1, std::memory_order_seq_cst);
        noteProgress();

        if (! sleep)
            return;

        jobReady.acquire();
    }
}

void GraphThreadPool::followCallerScheduling (Worker& self) noexcept
{
    // Read after `current`, which run() publishes after this: the block's own caller.
    if (const auto wanted = callerScheduling.load (std::memory_order_acquire); wanted != self.scheduling)
    {
        applySchedulingToThisThread (wanted);
        self.scheduling = schedulingOfThisThread();
    }
}

void GraphThreadPool::wakeHelpersAfter (int index) noexcept
{
    // The same helpers in every block, each woken on its own (one post wakes one
    // thread), and in a tree: the caller wakes the first two, helper i the ones at
    // 2i + 2 and 2i + 3. No thread makes more than two wake-up calls a block, each
    // some microseconds on a virtual machine, and the last helper is up after three.
    const auto wanted = helpersWanted.load (std::memory_order_seq_cst);

    for (auto next : { 2 * index + 2, 2 * index + 3 })
        if (next < wanted)
            threads.getUnchecked (next)->wakeUp.release();
}

bool GraphThreadPool::claimSleeper() noexcept
{
    // A read-modify-write, not a load: it sees the latest count. Either it sees a
    // helper that has just said it sleeps, or that helper's own increment comes later
    // and synchronises with this, so the helper sees the job made ready before.
    auto n = sleepers.fetch_add (0, std::memory_order_seq_cst);

    while (n > 0)
        if (sleepers.compare_exchange_weak (n, n - 1, std::memory_order_seq_cst))
            return true;

    return false;
}

void GraphThreadPool::wakeSleepers (int wanted) noexcept
{
    int claimed = 0;

    while (claimed < wanted && claimSleeper())
        ++claimed;

    if (claimed > 0)
        jobReady.release (claimed);
}

void GraphThreadPool::noteProgress() noexcept
{
    // Both sides are sequentially consistent (no standalone fence, which the thread
    // sanitizer cannot follow): either the caller sees this progress or this sees its flag.
    progress.fetch_add (1, std::memory_order_seq_cst);

    if (callerWaiting.load (std::memory_order_seq_cst))
        futex::wakeAll (progress);
}

/*  The caller, out of work and out of patience: sleeps until a helper moves on, unless
    `done` says it need not. A helper that moved on after `seen` was read has changed
    `progress`, so the sleep returns at once; one that moves on later sees the flag. */
template <typename Done>
void GraphThreadPool::waitForHelpers (Done&& done) noexcept
{
    const auto seen = progress.load (std::memory_order_seq_cst);
    callerWaiting.store (true, std::memory_order_seq_cst);

    if (! done())
        futex::wait (progress, seen);

    callerWaiting.store (false, std::memory_order_relaxed);
}

std::uint32_t GraphThreadPool::schedulingOfThisThread() noexcept
{
    const auto policy = ::sched_getscheduler (0);
    sched_param param {};
    ::sched_getparam (0, &param);
    const auto p = policy < 0 ? SCHED_OTHER : (policy & ~SCHED_RESET_ON_FORK);
    return ((std::uint32_t) p << 8) | (std::uint32_t) (param.sched_priority & 0xff);
}

void GraphThreadPool::applySchedulingToThisThread (std::uint32_t scheduling) noexcept
{
    const auto policy = (int) (scheduling >> 8);
    sched_param param {};

    if (policy == SCHED_FIFO || policy == SCHED_RR)
    {
        param.sched_priority = (int) (scheduling & 0xff);
        ::sched_setscheduler (0, policy, &param);   // refused without the right: the thread stays lower
        return;
    }

    // Any other caller runs as an ordinary thread (a lowering is always allowed).
    ::sched_setscheduler (0, policy == SCHED_BATCH || policy == SCHED_IDLE ? policy : SCHED_OTHER, &param);
}

std::int64_t GraphThreadPool::SpinBudget::nowNs() noexcept
{
    timespec t {};
    ::clock_gettime (CLOCK_MONOTONIC, &t);     // the vDSO: no system call, no lock
    return (std::int64_t) t.tv_sec * 1000000000 + t.tv_nsec;
}

void GraphThreadPool::run (Block& block, int numHelpersWanted, double periodSeconds) noexcept
{
    bool expected = false;

    if (threads.isEmpty() || numHelpersWanted <= 0 || ! busy.compare_exchange_strong (expected, true))
    {
        while (! block.isFinished())
            block.runNextJob (0);

        return;
    }

    callerScheduling.store (schedulingOfThisThread(), std::memory_order_relaxed);
    helpersWanted.store (std::min (numHelpersWanted, threads.size()), std::memory_order_seq_cst);
    current.store (&block, std::memory_order_seq_cst);
    wakeHelpersAfter (-1);

    SpinBudget budget (periodSeconds);

    while (! block.isFinished())
    {
        if (block.runNextJob (0))
        {
            wakeSleepers (block.isFinished() ? allSleepers : block.numReadyJobs());
            budget.restart();
        }
        else if (! budget.spinOn())   // the jobs left are running on helpers and usually end soon
        {
            waitForHelpers ([&] { return block.isFinished() || block.numReadyJobs() > 0; });
            budget.restart();
        }
    }

    // Helpers still asleep go back to waiting for the next block.
    wakeSleepers (allSleepers);

    // No helper may still be looking at the block once run() returns.
    current.store (nullptr, std::memory_order_seq_cst);
    budget.restart();

    while (activeWorkers.load (std::memory_order_seq_cst) != 0)
    {
        wakeSleepers (allSleepers);

        if (! budget.spinOn())
            waitForHelpers ([this] { return activeWorkers.load (std::memory_order_seq_cst) == 0; });
    }

    busy.store (false, std::memory_order_release);
}

std::shared_ptr<GraphThreadPool> GraphThreadPool::getSharedLivePool (int numThreads)
{
    static std::mutex lock;
    static std::map<int, std::weak_ptr<GraphThreadPool>> pools;

    const std::lock_guard<std::mutex> sl (lock);
    auto& slot = pools[numThreads];

    if (auto existing = slot.lock())
        return existing;

    auto pool = std::make_shared<GraphThreadPool> (numThreads);
    slot = pool;
    return pool;
}

} // namespace te
