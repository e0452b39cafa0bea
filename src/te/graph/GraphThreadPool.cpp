#include "te/graph/GraphThreadPool.h"

#include "te/graph/RealtimeThread.h"

#include <mutex>
#include <map>

namespace te
{

namespace
{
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
    Worker (GraphThreadPool& p, int index) : juce::Thread ("te graph " + juce::String (index)), pool (p) {}
    void run() override     { pool.workerLoop (*this); }
    GraphThreadPool& pool;
};

GraphThreadPool::GraphThreadPool (int numThreads)
{
    for (int i = 0; i < numThreads; ++i)
    {
        auto* w = threads.add (new Worker (*this, i));

        // Without the right to real-time scheduling (an ordinary Linux user), the best
        // ordinary priority is the fallback.
        juce::Thread::RealtimeOptions options;
        options.priority = 8;

        if (! w->startRealtimeThread (options))
            w->startThread (juce::Thread::Priority::highest);
    }
}

GraphThreadPool::~GraphThreadPool()
{
    for (auto* w : threads)
        w->signalThreadShouldExit();

    wakeUp.release (threads.size());

    for (auto* w : threads)
        w->stopThread (2000);
}

void GraphThreadPool::workerLoop (Worker& self)
{
    const RealtimeThread::Scope realtime;

    for (;;)
    {
        wakeUp.acquire();

        if (self.threadShouldExit())
            return;

        activeWorkers.fetch_add (1, std::memory_order_seq_cst);

        if (auto* block = current.load (std::memory_order_seq_cst))
        {
            while (! block->isFinished())
                if (! block->runNextJob())
                    spinPause();
        }

        activeWorkers.fetch_sub (1, std::memory_order_seq_cst);
    }
}

void GraphThreadPool::run (Block& block, int numHelpersWanted) noexcept
{
    bool expected = false;

    if (threads.isEmpty() || numHelpersWanted <= 0 || ! busy.compare_exchange_strong (expected, true))
    {
        while (! block.isFinished())
            block.runNextJob();

        return;
    }

    current.store (&block, std::memory_order_seq_cst);
    wakeUp.release (std::min (numHelpersWanted, threads.size()));

    while (! block.isFinished())
        if (! block.runNextJob())
            spinPause();   // the jobs left are running on helpers and end soon

    // No helper may still be looking at the block once run() returns.
    current.store (nullptr, std::memory_order_seq_cst);

    while (activeWorkers.load (std::memory_order_seq_cst) != 0)
        spinPause();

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
