/*
 * Runs report-writing jobs one at a time, in the order they were submitted, normally on a
 * background thread. submit queues a job and starts a drain if none is running; the drain ends
 * when the queue is empty. Results wait in the shared state until deliverResults logs failures and
 * calls the completions, normally on the message thread. The drain holds its own reference to that
 * state, so it can outlast the writer. The finish and stop methods wind this down at shutdown.
 */
#include "diagnostics/ReportWriter.h"
#include "base/Launch.h"
#include "diagnostics/CrashCapture.h"

#include <juce_events/juce_events.h>

namespace ostrevane::diagnostics
{

ReportWriter::ReportWriter (std::function<void (const juce::String&)> lineWriter)
    : logLine (std::move (lineWriter)),
      state (std::make_shared<State>())
{
    state->owner = this;
}

ReportWriter::~ReportWriter()
{
    stop();
}

void ReportWriter::logFailure (const juce::String& name, bool ok) const
{
    if (! ok && name.isNotEmpty() && logLine != nullptr)
        logLine ("failed to persist diagnostic report " + name);
}

void ReportWriter::submit (WriterJob job)
{
    auto& s = *state;

    if (! s.asyncWriterEnabled.load())
    {
        const bool ok = job.work != nullptr && job.work();
        logFailure (job.name, ok);

        if (job.completion != nullptr)
            job.completion (ok);

        return;
    }

    {
        const std::lock_guard guard (s.writerMutex);
        s.writerQueue.push_back (std::move (job));
        ++s.submittedJobs;
        ++s.pendingJobs;

        // The running drain will take this job. Flag and queue change under one mutex, so two
        // drains do not start together.
        if (s.writerRunning)
            return;

        s.writerRunning = true;
    }

    // If no thread can be started, the caller drains the queue itself, as writerRunning is already
    // set and nobody else would.
    if (! threads::launch ([shared = state] { crashcapture::prepareThread(); drain (shared); }))
        drain (state);
}

void ReportWriter::drain (const std::shared_ptr<State>& shared)
{
    auto& s = *shared;
    std::unique_lock lock (s.writerMutex);

    for (;;)
    {
        if (s.writerQueue.empty() || s.writerStopRequested)
        {
            // Cleared under the same lock as the check for an empty queue, so a job submitted just
            // afterwards sees that it must start a new drain.
            s.writerRunning = false;
            lock.unlock();
            s.writerCondition.notify_all();
            return;
        }

        auto job = std::move (s.writerQueue.front());
        s.writerQueue.pop_front();
        lock.unlock();

        const bool ok = job.work != nullptr && job.work();

        lock.lock();
        // Stored under the same lock that raises completedJobs, so a thread woken by the count
        // finds the result there.
        s.writerResults.push_back ({ job.name, ok, std::move (job.completion) });
        ++s.completedJobs;
        --s.pendingJobs;
        lock.unlock();
        s.writerCondition.notify_all();

        if (s.asyncWriterEnabled.load() && juce::MessageManager::getInstanceWithoutCreating() != nullptr)
        {
            juce::MessageManager::callAsync ([weak = std::weak_ptr<State> (shared)]
            {
                if (auto alive = weak.lock(); alive != nullptr)
                    if (auto* writer = alive->owner.load())
                        writer->deliverResults();
            });
        }

        lock.lock();
    }
}

void ReportWriter::deliverResults()
{
    std::vector<Result> results;
    {
        const std::lock_guard guard (state->writerMutex);
        // The completions run without the mutex, so one of them may submit another job.
        std::swap (results, state->writerResults);
    }

    for (auto& result : results)
    {
        logFailure (result.name, result.ok);

        if (result.completion != nullptr)
            result.completion (result.ok);
    }
}

bool ReportWriter::waitFor (juce::uint64 target)
{
    auto& s = *state;
    std::unique_lock lock (s.writerMutex);
    return s.writerCondition.wait_for (lock, std::chrono::milliseconds (waitMs), [&] { return s.completedJobs >= target; });
}

juce::uint64 ReportWriter::submittedCount() const
{
    const std::lock_guard guard (state->writerMutex);
    return state->submittedJobs;
}

bool ReportWriter::isRunning() const
{
    const std::lock_guard guard (state->writerMutex);
    return state->writerRunning;
}

void ReportWriter::finishForCleanShutdown()
{
    // Switched off first, so later jobs run within submit and do not add to the count waited for.
    state->asyncWriterEnabled = false;
    waitFor (submittedCount());
    deliverResults();
}

void ReportWriter::finishAtExit()
{
    auto& s = *state;
    s.asyncWriterEnabled = false;
    std::deque<WriterJob> leftOver;
    bool finishedInTime = false;

    {
        std::unique_lock lock (s.writerMutex);
        s.writerStopRequested = true;
        // A job in hand has left the queue but is not yet completed: with 5 submitted, 2 completed
        // and 2 queued, one is still running.
        const auto jobRunning = [&s] { return s.writerQueue.size() < s.submittedJobs - s.completedJobs; };
        finishedInTime = s.writerCondition.wait_for (lock, std::chrono::milliseconds (waitMs),
                                                     [&] { return ! jobRunning(); });

        if (finishedInTime)
            std::swap (leftOver, s.writerQueue);
    }

    if (! finishedInTime)
    {
        if (logLine != nullptr)
            logLine ("exit(): the report writer did not finish its job in time; reports it had not started are not written");

        return;
    }

    // The remaining jobs run on the calling thread; their completions are not called.
    for (auto& job : leftOver)
    {
        logFailure (job.name, job.work != nullptr && job.work());

        const std::lock_guard guard (s.writerMutex);
        ++s.completedJobs;
        --s.pendingJobs;
    }
}

void ReportWriter::stop()
{
    auto& s = *state;
    // Messages already posted now find no owner and deliver nothing.
    s.owner = nullptr;

    // A drain must not run on over a writer that is going away; a job that is stuck does
    // not hold the process's end, though.
    std::unique_lock lock (s.writerMutex);
    s.writerStopRequested = true;
    s.writerCondition.wait_for (lock, std::chrono::milliseconds (waitMs), [&s] { return ! s.writerRunning; });
}

void ReportWriter::stopAndWait()
{
    stop();

    auto& s = *state;
    std::unique_lock lock (s.writerMutex);
    // Unlike stop, this has no time limit and returns only when the drain has ended.
    s.writerCondition.wait (lock, [&s] { return ! s.writerRunning; });
}

} // namespace ostrevane::diagnostics
