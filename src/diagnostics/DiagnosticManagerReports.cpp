/*
 * Turns an incident into a job for the report writer and gives the page access to the finished
 * queue. Both enqueue variants end in enqueueLiveReport(), which captures on the calling thread
 * what may change (run record, application state, events, log sizes) and leaves building and
 * storing the report to the writer thread. The queue calls then pass through to the report queue,
 * and listing first waits for jobs already submitted.
 */
#include "diagnostics/DiagnosticManager.h"
#include "base/JsonReader.h"
#include "diagnostics/DiagnosticLog.h"
#include "diagnostics/IncidentReport.h"
#include "diagnostics/ReportQueue.h"
#include "diagnostics/ReportWriter.h"
#include "diagnostics/RunRecordWriter.h"

namespace ostrevane::diagnostics
{

bool DiagnosticManager::enqueueReport (const juce::String& incidentType, const juce::var& details,
                                       std::function<void (bool)> onWritten)
{
    // Copying a juce::var that holds an object shares that object, so the caller should leave
    // details unchanged until the report is written.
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
        // The refusal is reported on the caller's own thread, before this method returns, so
        // onWritten must cope with being called from inside the enqueue call.
        if (onWritten != nullptr)
            onWritten (false);

        return false;
    }

    // Built once, at the moment of the incident; the run file and the report both start from this
    // same record.
    auto record = buildRunRecord();

    if (persistRunFile)
        recordWriter->submit (record, false);

    const auto occurredAt = currentTimeIso8601();
    juce::int64 startedMs = 0;
    {
        const std::lock_guard guard (valueLock);
        startedMs = runStartedAtMs;
    }

    auto* snapshot = new juce::DynamicObject();
    snapshot->setProperty ("appState", getAppState());
    snapshot->setProperty ("recentEvents", getRecentEvents());
    // Both times pass through ISO text, so the duration is exact to the millisecond: a run begun
    // 90.5 seconds earlier gives 90.5.
    snapshot->setProperty ("runDurationSeconds", secondsBetweenIsoTimes (isoTimeOfMs (startedMs), occurredAt));
    const juce::var appSnapshot (snapshot);

    // Sizes are read now because the logs may grow before the job runs.
    const auto logBytes = logWriter->diagnosticLogBytes();
    const auto sessionBytes = logWriter->sessionLogBytes();

    WriterJob job;
    job.name = incidentType;
    job.completion = std::move (onWritten);
    job.work = [this, incidentType, record, appSnapshot, occurredAt, logBytes, sessionBytes, build = std::move (buildDetails)]
    {
        // Runs on the writer thread, so buildDetails must own or safely share whatever it reads;
        // without one the details are void.
        const auto details = build != nullptr ? build() : juce::var();
        // The report owns its copy: the caller may go on changing the live record.
        const auto context = json::parseOrVoid (toOneLineJson (record));
        const auto report = buildIncidentReport (*this, incidentType, context, {}, details, appSnapshot,
                                                 false, occurredAt, logBytes, sessionBytes);
        return queueStore->persistReport (report, true);
    };

    incidentWriter->submit (std::move (job));
    return true;
}

void DiagnosticManager::runOnReportWriter (std::function<void()> fn)
{
    // A null function still takes its turn in the queue and does nothing.
    incidentWriter->submit ({ {}, [fn = std::move (fn)] { if (fn != nullptr) fn(); return true; }, {} });
}

//==============================================================================
juce::var DiagnosticManager::getQueuedReports()
{
    // Reports already raised are listed with the rest.
    incidentWriter->waitFor (incidentWriter->submittedCount());
    // The count was read once, before the wait, so a report raised in the meantime may be absent
    // from this list.
    return queueStore->getQueuedReports();
}

juce::var DiagnosticManager::getQueuedReport (const juce::String& reportId) { return queueStore->getQueuedReport (reportId); }
bool DiagnosticManager::acknowledgeQueuedReport (const juce::String& reportId) { return queueStore->acknowledgeQueuedReport (reportId); }

juce::var DiagnosticManager::reportUploadFailed (const juce::var& failure, juce::int64)
{
    // Before initialise the answer is a plain false, and the queue is not touched.
    if (! initialised.load())
        return false;

    return queueStore->reportUploadFailed (failure);
}

} // namespace ostrevane::diagnostics
