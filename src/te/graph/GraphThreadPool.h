#pragma once

#include <juce_core/juce_core.h>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <semaphore>

namespace te
{

/** Real-time helper threads that run the jobs of one block alongside the thread that
    called run(). The caller never locks or allocates: it publishes the block, posts a
    semaphore to wake helpers, takes part in the work itself, and waits (spinning)
    only for jobs already running elsewhere.

    A helper that finds no job ready sleeps on a semaphore rather than spinning, and
    is posted again when a job it could take becomes ready or the block ends. Posting
    is a futex wake-up, never a lock, so the caller's side stays real-time safe.

    Every thread of a block has a participant number, the same in every block: 0 for
    the caller, i + 1 for helper i. The helpers a block wants are the first ones, each
    woken by a semaphore of its own, so a block can give the same thread the same jobs
    from block to block and keep their buffers in that thread's caches. Helpers wake
    each other in a tree, so the caller makes at most two wake-up calls a block.

    Helpers run with the scheduling of the thread that calls run() (the device's
    thread, live; a render's thread, offline), never above it: a helper spinning at a
    higher priority could keep that very thread off its core. They start as ordinary
    threads and take the caller's policy and priority when a block wakes them.

    Nobody spins for long. A helper with nothing to take sleeps after a few pauses; the
    caller, with nothing left to take but jobs running elsewhere, pauses for a while
    (a small fraction of any audio period) and then sleeps until a helper finishes
    one, so that a helper that lost its core can have the caller's.

    A pool serves one block at a time; run() from a second thread while a block is in
    progress does the whole block on the calling thread instead.
*/
class GraphThreadPool
{
public:
    /** Work for one block: `runNextJob` returns false when there is nothing to take
        now; `isFinished` turns true when every job of the block is done. */
    struct Block
    {
        virtual ~Block() = default;

        /** Runs one job, taken by `participant` (0 for the caller, i + 1 for helper i). */
        virtual bool runNextJob (int participant) noexcept = 0;
        virtual bool isFinished() const noexcept = 0;

        /** How many jobs could be taken now (a hint: a helper asleep is woken for each). */
        virtual int numReadyJobs() const noexcept = 0;
    };

    explicit GraphThreadPool (int numThreads);
    ~GraphThreadPool();

    int getNumThreads() const noexcept      { return threads.size(); }

    /** Runs `block` to completion, helped by the pool's first `numHelpersWanted` threads.
        `periodSeconds` is how long the block lasts in time (its frames at its rate): the
        caller waits for helpers by spinning for at most an eighth of it. */
    void run (Block&, int numHelpersWanted, double periodSeconds = 0.0) noexcept;

    /** From inside a job: wakes up to this many helpers asleep in the current block,
        for work the job has just made available to them. */
    void wakeHelpers (int numWanted) noexcept      { wakeSleepers (numWanted); noteProgress(); }

    /** How long a thread that waits for others may keep its core before it sleeps: an
        eighth of the block's period, and some tens of microseconds at least. Spinning
        is cheaper than a sleep and a wake-up, which on a virtual machine can take a
        while; but a helper that lost its core may need this one. */
    struct SpinBudget
    {
        explicit SpinBudget (double periodSeconds) noexcept
            : limitNs ((std::int64_t) (std::max (periodSeconds / 8.0, 50.0e-6) * 1.0e9)) {}

        /** After a pause: true while the wait may go on spinning. */
        bool spinOn() noexcept
        {
            pause();

            if ((++spins & 31) != 0)
                return true;

            const auto now = nowNs();

            if (startNs == 0)
                startNs = now;

            return now - startNs < limitNs;
        }

        void restart() noexcept     { spins = 0; startNs = 0; }

        static void pause() noexcept
        {
           #if defined (__x86_64__) || defined (__i386__)
            __builtin_ia32_pause();
           #elif defined (__aarch64__)
            asm volatile ("yield");
           #endif
        }

        static std::int64_t nowNs() noexcept;

        const std::int64_t limitNs;
        std::int64_t startNs = 0;
        int spins = 0;
    };

    /** The calling thread's scheduling policy and priority, in one word. */
    static std::uint32_t schedulingOfThisThread() noexcept;

    /** Gives the calling thread a policy and priority from schedulingOfThisThread();
        where it may not rise that high, it stays as it is. */
    static void applySchedulingToThisThread (std::uint32_t) noexcept;

    /** The pool shared by live graphs with this many threads (message thread). */
    static std::shared_ptr<GraphThreadPool> getSharedLivePool (int numThreads);

private:
    struct Worker;

    juce::OwnedArray<Worker> threads;
    std::atomic<Block*> current { nullptr };
    std::atomic<bool> busy { false };
    std::atomic<int> helpersWanted { 0 };      // by the block in progress
    std::atomic<int> activeWorkers { 0 };

    // Helpers asleep inside a block. `sleepers` counts the sleeps not yet claimed: a
    // waker claims one before each post, and a helper that finds work after all
    // claims back its own, so every post meets exactly one acquire.
    std::counting_semaphore<1 << 20> jobReady { 0 };
    std::atomic<int> sleepers { 0 };

    // The caller's scheduling, which the helpers of its blocks take.
    std::atomic<std::uint32_t> callerScheduling { 0 };

    // The caller asleep until a helper moves on (finishes a job, leaves the block).
    std::atomic<int> progress { 0 };
    std::atomic<bool> callerWaiting { false };

    void noteProgress() noexcept;
    template <typename Done> void waitForHelpers (Done&&) noexcept;

    void workerLoop (Worker&);
    void helpWhileBlocksLast (int participant) noexcept;
    void followCallerScheduling (Worker&) noexcept;
    void wakeHelpersAfter (int index) noexcept;
    void wakeSleepers (int wanted) noexcept;
    bool claimSleeper() noexcept;

    JUCE_DECLARE_NON_COPYABLE (GraphThreadPool)
};

} // namespace te
