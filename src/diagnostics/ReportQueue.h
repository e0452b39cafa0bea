#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>

namespace ostrevane::diagnostics
{

/** The report queue on disk ("report-queue"): incident reports waiting for the page to
    upload them, one file each named by time and id, and beside it the quarantine
    ("report-quarantine") for reports that were rejected, too large, failed too often or
    cannot be read, each with its ".reason" file, held to 20 reports, 10 MiB and 30 days.

    persistReport may be called from any thread without the lock (reports appear by
    rename, so a listing never sees half of one). The page's four operations hold the
    queue lock for all their file work.
*/
class ReportQueue
{
public:
    /** What the queue needs from the rest of the diagnostics. */
    struct Links
    {
        /** Wall-clock milliseconds since 1970. */
        std::function<juce::int64()> now = [] { return juce::Time::currentTimeMillis(); };
        /** A recent event of the run (each quarantine is one). */
        std::function<void (const juce::String&)> recentEvent = [] (const juce::String&) {};
        /** A line of the diagnostic log (each delivered report is one). */
        std::function<void (const juce::String&)> diagnosticLine = [] (const juce::String&) {};
        /** No report is being written: only then are interrupted writes quarantined. */
        std::function<bool()> writerIdle = [] { return true; };
    };

    explicit ReportQueue (Links links);

    /** The queue folder; set once at start. Until then nothing is written or listed. */
    void setFolder (const juce::File& queueFolder) { folder = queueFolder; }
    juce::File getFolder() const { return folder; }
    juce::File getQuarantineFolder() const;

    /** Writes a report (an object with a file-safe "reportId") under its queue name,
        bounded to the report budget; with viaPartFile through a ".json.part" file moved
        into place. True when it is queued, also when it already was. */
    bool persistReport (const juce::var& report, bool viaPartFile);

    /** Every readable queued report, oldest first; quarantines unreadable files older
        than 60 s and, while the writer is idle, interrupted writes older than 10 minutes. */
    juce::var getQueuedReports();
    /** The queued report with this id; void when there is none. */
    juce::var getQueuedReport (const juce::String& reportId);
    /** Deletes a delivered report and its attempts file, and logs the delivery. */
    bool acknowledgeQueuedReport (const juce::String& reportId);
    /** Counts a failed upload ({"reportId", "kind", "status", ...}) and quarantines the
        report when it was rejected, too large, or failed repeatedly:
        {"found", "quarantined", "countedFailures"[, "reason"]}. */
    juce::var reportUploadFailed (const juce::var& failure);

    /** The number of reports the last listing found; -1 before the first. */
    int lastListedCount() const noexcept { return queuedReportCount.load(); }

    /** Seam for tests: called before a report is moved into the quarantine; false makes
        the move fail. */
    void setQuarantineMoveHook (std::function<bool (const juce::File& from, const juce::File& to)> hook);

private:
    bool moveIntoQuarantine (const juce::File& from, const juce::File& to);
    juce::var recordUploadFailure (const juce::File& file, const juce::String& reportId, const juce::var& failure, juce::int64 now);
    bool quarantineUnreadableFile (const juce::File& file, const juce::String& reportFileName, const juce::String& detail, juce::int64 now);
    void raiseQuarantineNotice (const juce::var& notice, juce::int64 now);
    void finishQuarantine (juce::int64 now);

    const Links links;
    juce::File folder;

    juce::CriticalSection queueLock;
    juce::StringArray unquarantinableFiles;
    std::atomic<int> queuedReportCount { -1 };
    std::function<bool (const juce::File&, const juce::File&)> quarantineMoveHook;

    JUCE_DECLARE_NON_COPYABLE (ReportQueue)
};

} // namespace ostrevane::diagnostics
