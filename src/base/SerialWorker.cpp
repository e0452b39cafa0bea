/*
 * Runs queued jobs one by one on a detached thread. addJob() queues a job under the lock and wakes
 * the thread, which takes the job out, runs it unlocked and goes back to waiting. The queue, flags
 * and lock sit in a State owned jointly by the worker and its thread, so either may end first.
 */
#include "base/SerialWorker.h"

#include "base/ThreadNames.h"

#include <atomic>
#include <thread>

namespace ostrevane
{

// Shared with the thread, so a thread left running past the destructor's wait still
// has valid state to finish with.
struct SerialWorker::State
{
    mutable std::mutex lock;
    std::condition_variable wake, idle;
    std::deque<Job> queue;
    bool running = false, stopping = false, exited = false;
    // Atomic because a running job polls it through currentJobShouldExit() without holding the
    // lock.
    std::atomic<bool> exitRequested { false };
};

namespace
{
    // The state of the worker whose thread this is; null on every other thread.
    thread_local const std::atomic<bool>* currentExitRequest = nullptr;
}

bool SerialWorker::currentJobShouldExit()
{
    return currentExitRequest != nullptr && currentExitRequest->load();
}

SerialWorker::SerialWorker (const juce::String& threadName, int timeoutMs)
    : name (threadName), stopTimeoutMs (timeoutMs), state (std::make_shared<State>())
{
    std::thread ([s = state, threadName]
    {
        threads::setCurrentThreadName (threadName);
        currentExitRequest = &s->exitRequested;

        std::unique_lock guard (s->lock);

        for (;;)
        {
            // The condition is tested before sleeping, so a job added before the thread got here
            // is not missed.
            s->wake.wait (guard, [&] { return s->stopping || ! s->queue.empty(); });

            if (s->stopping)
                break;

            // The job leaves the queue and running is set under one lock, so getNumJobs() does not
            // dip: with three queued it goes from 3 + 0 to 2 + 1.
            auto job = std::move (s->queue.front());
            s->queue.pop_front();
            s->running = true;
            guard.unlock();

            job();
            job = nullptr;   // release what the job holds before reporting idle

            guard.lock();
            s->running = false;
            s->idle.notify_all();
        }

        s->exited = true;
        s->idle.notify_all();
    }).detach();
}

SerialWorker::~SerialWorker()
{
    std::unique_lock guard (state->lock);
    state->queue.clear();
    state->stopping = true;
    state->exitRequested = true;
    state->wake.notify_all();
    // Waiting gives up the lock, which the thread needs to finish its job and set exited.
    state->idle.wait_for (guard, std::chrono::milliseconds (stopTimeoutMs), [this] { return state->exited; });
}

void SerialWorker::addJob (Job job)
{
    const std::lock_guard guard (state->lock);
    if (state->stopping)
        return;

    state->queue.push_back (std::move (job));
    state->wake.notify_one();
}

int SerialWorker::removeQueuedJobs()
{
    const std::lock_guard guard (state->lock);
    const auto dropped = (int) state->queue.size();
    state->queue.clear();
    return dropped;
}

int SerialWorker::getNumJobs() const
{
    const std::lock_guard guard (state->lock);
    return (int) state->queue.size() + (state->running ? 1 : 0);
}

} // namespace ostrevane
