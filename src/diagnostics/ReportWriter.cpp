#include "diagnostics/ReportWriter.h"
#include "base/Launch.h"
#include "diagnostics/CrashCapture.h"

#include <juce_events/juce_events.h>

namespace ostrevane::diagnostics
{

ReportWriter::ReportWriter (std::function<void (const juce::String&)> lineWriter)
    : logLine (std::move (lineWriter)),
      aliveToken (std::make_shared<ReportWriter*> (this))
{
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
    if (! asyncWriterEnabled.load())
    {
        const bool ok = job.work != nullptr && job.work();
        logFailure (job.name, ok);

        if (job.completion != nullptr)
            job.completion (ok);

        return;
    }

    {
        const std::lock_guard guard (writerMutex);
        writerQueue.push_back (std::move (job));
        ++submittedJobs;
        ++pendingJobs;

        if (writerRunning)
            return;

        writerRunning = true;
    }

    if (! threads::launch ([this] { crashcapture::prepareThread(); drain(); }))
        drain();
}

void ReportWriter::drain()
{
    std::unique_lock lock (writerMutex);

    for (;;)
    {
        if (writerQueue.empty() || writerStopRequested)
        {
            writerRunning = false;
            lock.unlock();
            writerCondition.notify_all();
            return;
        }

        auto job = std::move (writerQueue.front());
        writerQueue.pop_front();
        lock.unlock();

        const bool ok = job.work != nullptr && job.work();

        lock.lock();
        writerResults.push_back ({ job.name, ok, std::move (job.completion) });
        ++completedJobs;
        --pendingJobs;
        lock.unlock();
        writerCondition.notify_all();

        if (asyncWriterEnabled.load() && juce::MessageManager::getInstanceWithoutCreating() != nullptr)
        {
            juce::MessageManager::callAsync ([weak = std::weak_ptr<ReportWriter*> (aliveToken)]
            {
                if (auto alive = weak.lock(); alive != nullptr && *alive != nullptr)
                    (*alive)->deliverResults();
            });
        }

        lock.lock();
    }
}

void ReportWriter::deliverResults()
{
    std::vector<Result> results;
    {
        const std::lock_guard guard (writerMutex);
        std::swap (results, writerResults);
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
    std::unique_lock lock (writerMutex);
    return writerCondition.wait_for (lock, std::chrono::milliseconds (waitMs), [&] { return completedJobs >= target; });
}

juce::uint64 ReportWriter::submittedCount() const
{
    const std::lock_guard guard (writerMutex);
    return submittedJobs;
}

bool ReportWriter::isRunning() const
{
    const std::lock_guard guard (writerMutex);
    return writerRunning;
}

void ReportWriter::finishForCleanShutdown()
{
    asyncWriterEnabled = false;
    waitFor (submittedCount());
    deliverResults();
}

void ReportWriter::finishAtExit()
{
    asyncWriterEnabled = false;
    std::deque<WriterJob> leftOver;
    bool finishedInTime = false;

    {
        std::unique_lock lock (writerMutex);
        writerStopRequested = true;
        const auto jobRunning = [this] { return writerQueue.size() < submittedJobs - completedJobs; };
        finishedInTime = writerCondition.wait_for (lock, std::chrono::milliseconds (waitMs),
                                                   [&] { return ! jobRunning(); });

        if (finishedInTime)
            std::swap (leftOver, writerQueue);
    }

    if (! finishedInTime)
    {
        if (logLine != nullptr)
            logLine ("exit(): the report writer did not finish its job in time; reports it had not started are not written");

        return;
    }

    for (auto& job : leftOver)
    {
        logFailure (job.name, job.work != nullptr && job.work());

        const std::lock_guard guard (writerMutex);
        ++completedJobs;
        --pendingJobs;
    }
}

void ReportWriter::stop()
{
    *aliveToken = nullptr;

    // A drain must not run on over a writer that is going away; a job that is stuck does
    // not hold the process's end, though.
    std::unique_lock lock (writerMutex);
    writerStopRequested = true;
    writerCondition.wait_for (lock, std::chrono::milliseconds (waitMs), [this] { return ! writerRunning; });
}

} // namespace ostrevane::diagnostics
