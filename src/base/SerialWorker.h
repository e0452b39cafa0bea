#pragma once

#include <juce_core/juce_core.h>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace ostrevane
{

/** A named worker thread that runs its jobs one at a time, in the order they were
    added. The bridge's lanes and the program's single-thread pools are these: two jobs
    of one worker never overlap, so jobs sent in order are applied in order.

    Queued jobs can be dropped; a running job is never interrupted. The destructor drops
    the queue, waits up to stopTimeoutMs for a running job, and then leaves the thread
    to finish on its own rather than block shutdown for ever.
*/
class SerialWorker
{
public:
    using Job = std::function<void()>;

    explicit SerialWorker (const juce::String& threadName, int stopTimeoutMs = 5000);
    ~SerialWorker();

    void addJob (Job job);

    /** Drops every job that has not started. Returns how many were dropped. */
    int removeQueuedJobs();

    /** Queued plus running jobs. */
    int getNumJobs() const;
    bool isIdle() const { return getNumJobs() == 0; }

    const juce::String& getName() const noexcept { return name; }

    /** On a worker's thread: the worker is being destroyed and asks its running job to
        end early. False on any other thread. */
    static bool currentJobShouldExit();

private:
    struct State;

    const juce::String name;
    const int stopTimeoutMs;
    std::shared_ptr<State> state;
};

} // namespace ostrevane
