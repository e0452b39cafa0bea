#include "diagnostics/DiagnosticManager.h"
#include "base/JsonReader.h"
#include "base/Launch.h"
#include "diagnostics/CrashCapture.h"
#include "diagnostics/IncidentReport.h"

#include <juce_events/juce_events.h>

namespace ostrevane::diagnostics
{

bool DiagnosticManager::enqueueReport (const juce::String& incidentType, const juce::var& details,
                                       std::function<void (bool)> onWritten)
{
    return enqueueLiveReport (incidentType, [details] { return details; }, std::move (onWritten), true);
}

bool DiagnosticManager::enqueueDeferredReport (const juce::String& incidentType, std::function<juce::var()> buildDetails,
                                               std::function<void (bool)> onWritten)
{
    return enqueueLiveReport (incidentType, std::move (buildDetails), std::move (onWritten), true);
}

bool DiagnosticManager::enqueueLiveReport (const juce::String& incidentType, std::function<juce::var()> buildDetails,
                                           std::function<void (bool)> onWritten, bool persistRunFile)
{
    if (! initialised.load())
    {
        if (onWritten != nullptr)
            onWritten (false);

        return false;
    }

    auto record = buildRunRecord();

    if (persistRunFile)
        submitRunRecord (record, false);

    const auto occurredAt = currentTimeIso8601();
    juce::int64 startedMs = 0;
    {
        const std::lock_guard guard (valueLock);
        startedMs = runStartedAtMs;
    }

    auto* snapshot = new juce::DynamicObject();
    snapshot->setProperty ("appState", getAppState());
    snapshot->setProperty ("recentEvents", getRecentEvents());
    snapshot->setProperty ("runDurationSeconds", secondsBetweenIsoTimes (isoTimeOfMs (startedMs), occurredAt));
    const juce::var appSnapshot (snapshot);

    const auto logBytes = diagnosticLogFile.existsAsFile() ? diagnosticLogFile.getSize() : (juce::int64) 0;
    const auto sessionPath = sessionLogPath();
    const auto sessionBytes = sessionPath.isNotEmpty() ? juce::File (sessionPath).getSize() : (juce::int64) 0;

    WriterJob job;
    job.name = incidentType;
    job.completion = std::move (onWritten);
    job.work = [this, incidentType, record, appSnapshot, occurredAt, logBytes, sessionBytes, build = std::move (buildDetails)]
    {
        const auto details = build != nullptr ? build() : juce::var();
        // The report owns its copy: the caller may go on changing the live record.
        const auto context = json::parseOrVoid (toOneLineJson (record));
        const auto report = buildIncidentReport (*this, incidentType, context, {}, details, appSnapshot,
                                                 false, occurredAt, logBytes, sessionBytes);
        return persistReport (report, true);
    };

    submitToWriter (std::move (job));
    return true;
}

void DiagnosticManager::runOnReportWriter (std::function<void()> fn)
{
    submitToWriter ({ {}, [fn = std::move (fn)] { if (fn != nullptr) fn(); return true; }, {} });
}

void DiagnosticManager::submitToWriter (WriterJob job)
{
    if (shutdownRecorded.load() || ! asyncWriterEnabled.load())
    {
        const bool ok = job.work != nullptr && job.work();

        if (! ok && job.name.isNotEmpty())
            appendDiagnosticLine ("failed to persist diagnostic report " + job.name);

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

    if (! threads::launch ([this] { crashcapture::prepareThread(); drainWriter(); }))
        drainWriter();
}

void DiagnosticManager::drainWriter()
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
            juce::MessageManager::callAsync ([weak = std::weak_ptr<DiagnosticManager*> (aliveToken)]
            {
                if (auto alive = weak.lock(); alive != nullptr && *alive != nullptr)
                    (*alive)->deliverWriterResults();
            });
        }

        lock.lock();
    }
}

void DiagnosticManager::deliverWriterResults()
{
    std::vector<WriterResult> results;
    {
        const std::lock_guard guard (writerMutex);
        std::swap (results, writerResults);
    }

    for (auto& result : results)
    {
        if (! result.ok && result.name.isNotEmpty())
            appendDiagnosticLine ("failed to persist diagnostic report " + result.name);

        if (result.completion != nullptr)
            result.completion (result.ok);
    }
}

bool DiagnosticManager::waitForWriter (juce::uint64 target)
{
    std::unique_lock lock (writerMutex);
    return writerCondition.wait_for (lock, std::chrono::milliseconds (2000), [&] { return completedJobs >= target; });
}

juce::uint64 DiagnosticManager::submittedJobCount() const
{
    const std::lock_guard guard (writerMutex);
    return submittedJobs;
}

bool DiagnosticManager::isReportWriterRunning() const
{
    const std::lock_guard guard (writerMutex);
    return writerRunning;
}

} // namespace ostrevane::diagnostics
