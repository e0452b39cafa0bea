/*
 * Keeps incident reports on disk, one JSON file each, until their delivery is acknowledged, and
 * moves aside those that cannot be delivered or read. persistReport names and writes a file;
 * getQueuedReports hands out the readable ones and quarantines broken files on the way; after an
 * upload, acknowledgeQueuedReport deletes the file or reportUploadFailed updates the ".attempts"
 * file beside it. Both ways into quarantine keep one order: reason file, move, notice report,
 * running total, pruning. The notice is itself a new queue entry, written through persistReport.
 * setFolder must come first, as persistReport refuses to write without a folder.
 */
#include "diagnostics/ReportQueue.h"
#include "diagnostics/DiagnosticManager.h"
#include "base/ValueReading.h"
#include "diagnostics/PrivateFiles.h"
#include "diagnostics/ReportBounds.h"

namespace ostrevane::diagnostics
{
namespace
{
    constexpr juce::int64 unreadableAgeMs = 60000;
    constexpr juce::int64 interruptedAgeMs = 600000;
    constexpr juce::int64 countingIntervalMs = 3600000;
    // 3 days, required in addition to the count below, so a burst of failures in a short outage
    // does not remove a report.
    constexpr juce::int64 repeatedFailureSpanMs = 259200000;
    constexpr int repeatedFailureCount = 10;
    constexpr int quarantineKeepCount = 20;
    constexpr juce::int64 quarantineKeepBytes = 10485760;
    // 30 days. The value is above the range of a 32-bit int, so ages compared with it must stay
    // 64-bit.
    constexpr juce::int64 quarantineKeepAgeMs = 2592000000LL;

    // Reads a property as text: a missing one gives an empty string, and a negative maxChars means
    // no limit.
    juce::String textOf (const juce::var& object, const char* key, int maxChars = -1)
    {
        const auto value = object.getProperty (key, {});
        const auto text = value.isVoid() ? juce::String() : value.toString();
        return maxChars >= 0 ? text.substring (0, maxChars) : text;
    }

    juce::int64 modifiedMs (const juce::File& file)
    {
        return juce::jmax ((juce::int64) 0, file.getLastModificationTime().toMilliseconds());
    }

    juce::Array<juce::File> sortedQueueFiles (const juce::File& folder)
    {
        auto files = folder.findChildFiles (juce::File::findFiles, false, "*.json");
        files.removeIf ([] (const juce::File& f) { return ! isQueueFileName (f.getFileName()); });
        // The time in the name is padded to 20 digits, so sorting by text is sorting by time,
        // oldest first; reports of the same millisecond follow by id.
        std::sort (files.begin(), files.end(), [] (const juce::File& a, const juce::File& b)
        {
            return a.getFullPathName().compareIgnoreCase (b.getFullPathName()) < 0;
        });
        return files;
    }

    // Finds a report by the id in its file name, which starts at index 21, after 20 digits and the
    // dash. Returns an empty File when nothing matches, which the callers treat as not found.
    juce::File findQueuedReportFile (const juce::File& folder, const juce::String& reportId)
    {
        if (reportId.isEmpty() || ! folder.isDirectory())
            return {};

        for (auto& file : folder.findChildFiles (juce::File::findFiles, false, "*.json"))
            if (isQueueFileName (file.getFileName()) && file.getFileName().substring (21) == reportId + ".json")
                return file;

        // Ids that cannot stand in a file name plainly: open those files and compare.
        for (auto& file : sortedQueueFiles (folder))
        {
            const auto idPart = file.getFileName().substring (21).dropLastCharacters (5);
            bool plain = idPart.isNotEmpty();

            // Plain means characters from '!' to '~'. An id such as "a b" or one with an accented
            // letter is not plain, and a file system may store such a name in another form, so the
            // id inside the file decides.
            for (auto p = idPart.getCharPointer(); ! p.isEmpty();)
                if (const auto c = p.getAndAdvance(); c < '!' || c > '~')
                    plain = false;

            if (! plain && json::textOf (readJsonFile (file).getProperty ("reportId", {})) == reportId)
                return file;
        }

        return {};
    }

    juce::File attemptsFileOf (const juce::File& reportFile)
    {
        return reportFile.getSiblingFile (reportFile.getFileName() + ".attempts");
    }

    // The running total of quarantined reports, kept in its own file because pruning lowers the
    // number of files present. A missing file counts as 0.
    juce::int64 readQuarantinedTotal (const juce::File& quarantine)
    {
        const auto file = quarantine.getChildFile ("quarantined-total.txt");
        return file.existsAsFile() ? file.loadFileAsString().trim().getLargeIntValue() : 0;
    }

    void pruneQuarantine (const juce::File& quarantine, juce::int64 now)
    {
        if (! quarantine.isDirectory())
            return;

        struct Entry { juce::File report, reason; juce::int64 at, bytes; };
        std::vector<Entry> entries;

        for (auto& report : quarantine.findChildFiles (juce::File::findFiles, false, "*.json"))
        {
            const auto reason = report.getSiblingFile (report.getFileName() + ".reason");
            // The age counts from the time in the reason file. Without a readable one, the
            // report's modification time stands in, so the entry still ages and can be pruned.
            auto at = juce::Time::fromISO8601 (json::textOf (readJsonFile (reason).getProperty ("quarantinedAt", {}))).toMilliseconds();

            if (at <= 0)
                at = modifiedMs (report);

            entries.push_back ({ report, reason, at, report.getSize() + (reason.existsAsFile() ? reason.getSize() : 0) });
        }

        // Newest first, so the limits below are used up by recent entries and older ones are
        // dropped.
        std::stable_sort (entries.begin(), entries.end(), [] (auto& a, auto& b) { return a.at > b.at; });
        int keptCount = 0;
        juce::int64 keptBytes = 0;

        for (auto& entry : entries)
        {
            // An entry that does not fit is deleted, but the loop goes on, and a smaller, older
            // one may still be kept. With sizes of 6000000, 5000000 and 3000000 bytes, the second
            // would make 11000000, above 10485760, and goes; the third makes 9000000 and stays. An
            // entry above the byte limit on its own is deleted even when it is the newest.
            if (keptCount < quarantineKeepCount && keptBytes + entry.bytes <= quarantineKeepBytes && now - entry.at <= quarantineKeepAgeMs)
            {
                ++keptCount;
                keptBytes += entry.bytes;
                continue;
            }

            entry.report.deleteFile();
            entry.reason.deleteFile();
        }

        // Removes reasons whose report is gone. Taking the last extension off "x.json.reason"
        // gives the report's name, "x.json".
        for (auto& reason : quarantine.findChildFiles (juce::File::findFiles, false, "*.json.reason"))
            if (! reason.getSiblingFile (reason.getFileNameWithoutExtension()).existsAsFile())
                reason.deleteFile();
    }
}

//==============================================================================
bool isQueueFileName (const juce::String& name)
{
    // 20 digits, the dash and ".json" make 26 characters, so a longer name has an id of at least
    // one character. Checking the length first also keeps index 20 within the name.
    if (name.length() <= 26 || ! name.endsWith (".json") || name[20] != '-')
        return false;

    return name.substring (0, 20).containsOnly ("0123456789");
}

juce::String queueFileNameFor (const juce::var& report, juce::int64 nowMs)
{
    // A readable occurredAt gives the same report the same name on every call, which persistReport
    // needs to recognise a report that is already queued. Time 1700000000000 and id "a1" give
    // "00000001700000000000-a1.json".
    auto at = juce::Time::fromISO8601 (json::textOf (report.getProperty ("occurredAt", {}))).toMilliseconds();

    if (at <= 0)
        at = nowMs;

    return juce::String (at).paddedLeft ('0', 20) + "-" + json::textOf (report.getProperty ("reportId", {})) + ".json";
}

bool isSafeReportId (const juce::String& reportId)
{
    if (reportId.isEmpty() || reportId == "." || reportId == "..")
        return false;

    for (auto p = reportId.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();

        // A separator would turn part of the id into a folder step when the name is joined to the
        // queue folder. Control characters are refused as well; spaces and non-ASCII letters pass,
        // and findQueuedReportFile has its second pass for them.
        if (c == '/' || c == '\\' || c < 32 || c == 127)
            return false;
    }

    return true;
}

//==============================================================================
ReportQueue::ReportQueue (Links queueLinks)
    : links (std::move (queueLinks))
{
}

void ReportQueue::setQuarantineMoveHook (std::function<bool (const juce::File&, const juce::File&)> hook)
{
    quarantineMoveHook = std::move (hook);
}

juce::File ReportQueue::getQuarantineFolder() const
{
    // The quarantine lies beside the queue folder, with any other text in the name kept:
    // "report-queue-2" gives "report-quarantine-2". The queue folder's name must contain
    // "report-queue", or both paths would be the same.
    return folder.getSiblingFile (folder.getFileName().replace ("report-queue", "report-quarantine"));
}

bool ReportQueue::persistReport (const juce::var& report, bool viaPartFile)
{
    if (! json::isObject (report) || folder == juce::File() || ! folder.createDirectory())
        return false;

    // The id becomes part of a file name, and reports also come from files on disk.
    const auto reportId = json::textOf (report.getProperty ("reportId", {}));

    if (! isSafeReportId (reportId))
        return false;

    const auto target = folder.getChildFile (queueFileNameFor (report, links.now()));

    // The same time and id are already queued. The file is left as it is, and the caller gets
    // success, so repeating a call does no harm to the queued report.
    if (target.exists())
        return true;

    const auto text = toOneLineJson (fitReportToBudget (report));

    if (! viaPartFile)
        return writePrivateText (target, text);

    // The listing looks for "*.json", which a name ending in ".part" does not match, so the report
    // shows up only once the finished file is renamed.
    const auto part = target.getSiblingFile (target.getFileName() + ".part");

    if (! writePrivateText (part, text))
        return false;

    if (part.moveFileTo (target))
        return true;

    // Without this, the failed move would leave a part file that a later listing takes for an
    // interrupted write.
    part.deleteFile();
    return false;
}

juce::var ReportQueue::getQueuedReports()
{
    const juce::ScopedLock sl (queueLock);
    juce::Array<juce::var> reports;
    const auto now = links.now();

    if (! folder.isDirectory())
    {
        queuedReportCount = 0;
        return reports;
    }

    const auto files = sortedQueueFiles (folder);
    // Counts the queue files by name, before they are read, so unreadable ones are included.
    queuedReportCount = files.size();

    for (auto& file : files)
    {
        const auto parsed = readJsonFile (file);

        if (json::isObject (parsed) && json::textOf (parsed.getProperty ("reportId", {})).isNotEmpty())
        {
            reports.add (parsed);
            continue;
        }

        // A young file may still be in the middle of a direct write, so it gets 60 s before it is
        // judged. Names whose move failed once are skipped for the life of this object; otherwise
        // each listing would try them again.
        if (now - modifiedMs (file) < unreadableAgeMs || unquarantinableFiles.contains (file.getFileName()))
            continue;

        if (quarantineUnreadableFile (file, file.getFileName(), json::isObject (parsed) ? "no_report_id" : "not_json", now))
            links.recentEvent ("unreadable diagnostic report " + file.getFileName() + " quarantined");
        else
            unquarantinableFiles.add (file.getFileName());
    }

    // While a report is being written, its part file is work in progress and not a leftover, so
    // this step waits for an idle writer.
    if (links.writerIdle())
    {
        auto leftovers = folder.findChildFiles (juce::File::findFiles, false, "*.json.part");
        leftovers.addArray (folder.findChildFiles (juce::File::findFiles, false, ".*_temp*.json"));

        for (auto& file : leftovers)
        {
            const auto name = file.getFileName();
            // Works out the name the finished report would have had.
            // "00000001700000000000-a1.json.part" loses its last 5 characters, and
            // ".00000001700000000000-a1_temp3f.json" is cut to the part between the dot and
            // "_temp" and gets ".json" again.
            const auto reportName = name.endsWith (".json.part") ? name.dropLastCharacters (5)
                                                                 : name.substring (1).upToFirstOccurrenceOf ("_temp", false, false) + ".json";

            // Files whose derived name is not a queue name are left alone, whatever their age.
            if (! isQueueFileName (reportName) || now - modifiedMs (file) < interruptedAgeMs || unquarantinableFiles.contains (name))
                continue;

            if (quarantineUnreadableFile (file, reportName, "interrupted_write", now))
                links.recentEvent ("interrupted diagnostic report write " + name + " quarantined");
            else
                unquarantinableFiles.add (name);
        }
    }

    return reports;
}

juce::var ReportQueue::getQueuedReport (const juce::String& reportId)
{
    const juce::ScopedLock sl (queueLock);
    const auto parsed = readJsonFile (findQueuedReportFile (folder, reportId));

    // The file name alone does not prove a match: the id inside must be the same, or the caller
    // gets void.
    if (json::isObject (parsed) && json::textOf (parsed.getProperty ("reportId", {})) == reportId)
        return parsed;

    return {};
}

bool ReportQueue::acknowledgeQueuedReport (const juce::String& reportId)
{
    if (reportId.isEmpty())
        return false;

    const juce::ScopedLock sl (queueLock);
    const auto file = findQueuedReportFile (folder, reportId);
    const auto parsed = readJsonFile (file);

    if (! json::isObject (parsed) || json::textOf (parsed.getProperty ("reportId", {})) != reportId)
        return false;

    // The report goes before its attempts file, so when the deletion fails the report stays queued
    // with its failure count intact.
    if (! file.deleteFile())
        return false;

    attemptsFileOf (file).deleteFile();
    links.diagnosticLine ("report " + reportId + " delivered");
    return true;
}

juce::var ReportQueue::reportUploadFailed (const juce::var& failure)
{
    const auto now = links.now();
    const auto reportId = textOf (failure, "reportId");
    juce::var result;

    {
        // The lock covers only the file work. The recent event is sent after this block, so its
        // callback does not hold up other queue operations.
        const juce::ScopedLock sl (queueLock);
        result = recordUploadFailure (findQueuedReportFile (folder, reportId), reportId, failure, now);
    }

    if ((bool) result.getProperty ("quarantined", false))
        links.recentEvent ("diagnostic report " + reportId + " quarantined: " + json::textOf (result.getProperty ("reason", {})));

    return result;
}

bool ReportQueue::moveIntoQuarantine (const juce::File& from, const juce::File& to)
{
    if (quarantineMoveHook != nullptr && ! quarantineMoveHook (from, to))
        return false;

    return from.moveFileTo (to);
}

// Counts one failure and, when a reason results, moves the report to quarantine. The caller holds
// queueLock. Each early return hands back what is known so far: "quarantined" stays false and the
// report stays in the queue until the move has succeeded.
juce::var ReportQueue::recordUploadFailure (const juce::File& file, const juce::String& reportId,
                                                  const juce::var& failure, juce::int64 now)
{
    auto* result = new juce::DynamicObject();
    // Takes shared ownership of the object, so the raw pointer stays valid through all the early
    // returns.
    const juce::var resultVar (result);
    result->setProperty ("found", false);
    result->setProperty ("quarantined", false);
    result->setProperty ("countedFailures", 0);

    if (file == juce::File())
        return resultVar;

    result->setProperty ("found", true);
    const auto kind = textOf (failure, "kind");
    const auto attemptsFile = attemptsFileOf (file);
    const auto attempts = readJsonFile (attemptsFile);
    // Without an attempts file these all read as 0, which marks the first failure.
    auto counted = (int) attempts.getProperty ("countedFailures", 0);
    auto firstAt = (juce::int64) attempts.getProperty ("firstCountedAtMs", 0);
    auto lastAt = (juce::int64) attempts.getProperty ("lastCountedAtMs", 0);
    juce::String reason;

    if (kind != "rejected" && kind != "too_large")
    {
        // A passing failure counts at most once an hour.
        if (counted == 0 || now - lastAt >= countingIntervalMs)
        {
            // The hour runs from the last counted failure, not from the last failure: at 0, 20 and
            // 61 minutes the count is 1, 1 and 2.
            ++counted;
            lastAt = now;

            if (firstAt == 0)
                firstAt = now;
        }

        auto* record = new juce::DynamicObject();
        record->setProperty ("countedFailures", counted);
        record->setProperty ("firstCountedAtMs", firstAt);
        record->setProperty ("lastCountedAtMs", lastAt);
        record->setProperty ("lastStatus", failure.getProperty ("status", 0));
        // Written even when the failure was not counted, so lastStatus is that of the latest
        // attempt.
        writePrivateText (attemptsFile, toOneLineJson (juce::var (record)));

        // Both limits must be met. Ten failures an hour apart span only 9 hours, so the report
        // stays until a failure comes 72 hours or more after the first counted one.
        if (counted >= repeatedFailureCount && now - firstAt >= repeatedFailureSpanMs)
            reason = "server_error_repeated";
    }
    else
    {
        // Trying again would not help here, so one such answer is enough; the count from earlier
        // failures is reported unchanged.
        reason = kind;
    }

    result->setProperty ("countedFailures", counted);

    if (reason.isEmpty())
        return resultVar;

    const auto quarantine = getQuarantineFolder();

    if (! quarantine.createDirectory())
        return resultVar;

    restrictToOwner (quarantine);
    const auto report = readJsonFile (file);

    auto* notice = new juce::DynamicObject();
    const juce::var noticeVar (notice);
    notice->setProperty ("reportId", reportId);
    notice->setProperty ("incidentType", textOf (report, "incidentType"));
    notice->setProperty ("fileName", file.getFileName());
    notice->setProperty ("quarantinedAt", isoTimeOfMs (now));
    notice->setProperty ("reason", reason);
    notice->setProperty ("httpStatus", failure.getProperty ("status", 0));
    notice->setProperty ("answer", textOf (failure, "answer", 500));
    notice->setProperty ("failedEvent", textOf (failure, "failedEvent", 200));
    notice->setProperty ("failedPayloadIndex", failure.getProperty ("failedPayloadIndex", -1));
    notice->setProperty ("trimmed", (bool) failure.getProperty ("trimmed", false));
    notice->setProperty ("countedFailures", counted);
    // The total on disk is raised only in finishQuarantine, after the move, so the notice adds
    // this report itself: with 7 on disk it says 8, and 8 is written later.
    notice->setProperty ("quarantinedTotal", readQuarantinedTotal (quarantine) + 1);

    const auto target = quarantine.getChildFile (file.getFileName());
    const auto reasonFile = target.getSiblingFile (target.getFileName() + ".reason");

    // The reason is written before the move, so a report does not arrive in quarantine without
    // one; a failed move takes it back.
    if (! writePrivateText (reasonFile, toOneLineJson (noticeVar)))
        return resultVar;

    target.deleteFile();

    // The notice report announces a move, so it is queued only once the move happened.
    if (! moveIntoQuarantine (file, target))
    {
        reasonFile.deleteFile();
        return resultVar;
    }

    raiseQuarantineNotice (noticeVar, now);
    // The count belongs to the queued file and has no use once that file has moved.
    attemptsFile.deleteFile();
    result->setProperty ("quarantined", true);
    result->setProperty ("reason", reason);
    finishQuarantine (now);

    // Clears attempts files left by reports that are no longer queued, for instance when deleting
    // one failed after a delivery.
    for (auto& orphan : folder.findChildFiles (juce::File::findFiles, false, "*.json.attempts"))
        if (! orphan.getSiblingFile (orphan.getFileNameWithoutExtension()).existsAsFile())
            orphan.deleteFile();

    return resultVar;
}

// Moves a file that cannot be used as a report. reportFileName is the name it gets in quarantine,
// which for an interrupted write differs from its present one. The caller holds queueLock; false
// leaves the file where it was.
bool ReportQueue::quarantineUnreadableFile (const juce::File& file, const juce::String& reportFileName,
                                                  const juce::String& detail, juce::int64 now)
{
    const auto quarantine = getQuarantineFolder();

    if (! file.existsAsFile() || ! quarantine.createDirectory())
        return false;

    restrictToOwner (quarantine);
    const auto parsed = readJsonFile (file);

    auto* notice = new juce::DynamicObject();
    const juce::var noticeVar (notice);
    // The content may be unreadable, so the id is taken from the name:
    // "00000001700000000000-a1.json" gives "a1".
    notice->setProperty ("reportId", isQueueFileName (reportFileName) ? reportFileName.substring (21).dropLastCharacters (5) : juce::String());
    notice->setProperty ("incidentType", json::isObject (parsed) ? textOf (parsed, "incidentType", 200) : juce::String());
    notice->setProperty ("fileName", file.getFileName().substring (0, 200));
    notice->setProperty ("fileBytes", file.getSize());
    notice->setProperty ("quarantinedAt", isoTimeOfMs (now));
    notice->setProperty ("reason", "unreadable");
    notice->setProperty ("detail", detail);
    notice->setProperty ("httpStatus", 0);
    notice->setProperty ("countedFailures", 0);
    notice->setProperty ("quarantinedTotal", readQuarantinedTotal (quarantine) + 1);

    auto target = quarantine.getChildFile (reportFileName);

    // An entry already there is kept and the new file gets a free name, while recordUploadFailure
    // replaces an entry of the same name.
    if (target.exists())
        target = quarantine.getNonexistentChildFile (target.getFileNameWithoutExtension(), ".json", true);

    // Built after the final name is chosen, because pruning pairs report and reason by name.
    const auto reasonFile = target.getSiblingFile (target.getFileName() + ".reason");

    if (! writePrivateText (reasonFile, toOneLineJson (noticeVar)))
        return false;

    if (! moveIntoQuarantine (file, target))
    {
        reasonFile.deleteFile();
        return false;
    }

    raiseQuarantineNotice (noticeVar, now);
    attemptsFileOf (file).deleteFile();
    finishQuarantine (now);
    return true;
}

void ReportQueue::finishQuarantine (juce::int64 now)
{
    const auto quarantine = getQuarantineFolder();
    writePrivateText (quarantine.getChildFile ("quarantined-total.txt"), juce::String (readQuarantinedTotal (quarantine) + 1));
    // Pruning comes after the move, so the new entry counts towards the limits; the total just
    // written is not lowered by what is deleted here.
    pruneQuarantine (quarantine, now);
}

void ReportQueue::raiseQuarantineNotice (const juce::var& notice, juce::int64 now)
{
    // No notice about a notice: a quarantined notice report goes quietly.
    if (textOf (notice, "incidentType") == "diagnostic_report_quarantined")
        return;

    auto* details = new juce::DynamicObject();
    details->setProperty ("quarantinedReportId", textOf (notice, "reportId"));
    details->setProperty ("quarantinedIncidentType", textOf (notice, "incidentType"));
    details->setProperty ("reason", textOf (notice, "reason"));
    details->setProperty ("httpStatus", notice.getProperty ("httpStatus", 0));
    details->setProperty ("failedEvent", textOf (notice, "failedEvent"));
    details->setProperty ("countedFailures", notice.getProperty ("countedFailures", 0));
    details->setProperty ("trimmed", (bool) notice.getProperty ("trimmed", false));
    details->setProperty ("quarantinedTotal", notice.getProperty ("quarantinedTotal", 0));

    // Only unreadable files have "detail", and with it the file name and size that help to
    // identify them.
    if (notice.hasProperty ("detail"))
    {
        details->setProperty ("detail", textOf (notice, "detail"));
        details->setProperty ("quarantinedFileName", textOf (notice, "fileName"));
        details->setProperty ("quarantinedFileBytes", notice.getProperty ("fileBytes", 0));
    }

    auto* report = new juce::DynamicObject();
    report->setProperty ("schemaVersion", 3);
    report->setProperty ("reportId", makeReportId());
    // Must stay the same text as in the check at the top, or a failing notice would raise further
    // notices.
    report->setProperty ("incidentType", "diagnostic_report_quarantined");
    report->setProperty ("occurredAt", isoTimeOfMs (now));
    report->setProperty ("appVersion", DiagnosticManager::appVersion);
    report->setProperty ("operatingSystem", juce::SystemStats::getOperatingSystemName());
    report->setProperty ("cpuVendor", juce::SystemStats::getCpuVendor());
    report->setProperty ("cpuModel", juce::SystemStats::getCpuModel());
    report->setProperty ("logicalCpuCount", juce::SystemStats::getNumCpus());
    report->setProperty ("details", juce::var (details));
    // Called with queueLock held; persistReport does not take it. A listing in progress has
    // already collected its files, so the notice appears in the next one.
    persistReport (juce::var (report), true);
}

} // namespace ostrevane::diagnostics
