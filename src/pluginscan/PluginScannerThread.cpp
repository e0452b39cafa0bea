/*
 * Runs the scan loop on its own thread, taking each candidate's files from last to first. An
 * attempt is announced in the log, journal and progress fields, then examined, then concluded by
 * turning the result into one outcome that is remembered, reported and saved. The scan's state
 * lives in a context with a guard and a scannerAlive flag, because the scanner can be destroyed
 * while an examination is running. After taking the guard, the code checks that flag before it
 * touches the scanner again. When the loop ends, leftovers are restored, the list is saved and
 * completion is passed to the message thread.
 */
#include "pluginscan/BundleProbe.h"
#include "pluginscan/PluginScanner.h"
#include "pluginscan/ScanContext.h"
#include "pluginscan/ScanFailureTexts.h"
#include "pluginscan/ScanStateFolder.h"
#include "te/plugins/PluginManager.h"

/** The "PluginScan" thread: one plug-in file per attempt, each examined in the scan
    worker, its outcome remembered and reported. */
namespace ostrevane::pluginscan
{

namespace
{
    juce::StringArray readPedal (const juce::File& pedal)
    {
        return readLines (pedal, true);
    }

    void writePedal (const juce::File& pedal, const juce::StringArray& entries)
    {
        // As the framework's directory scanner writes it.
        if (entries.isEmpty())
            pedal.deleteFile();
        else
            pedal.replaceWithText (entries.joinIntoString ("\n"), true, true);
    }

    // These values agree with PluginManager's lastScanOutcome codes only up to 2. Code 4 there
    // means cancelled, while 4 here is workerUnavailable, so codes must go through the switch in
    // concludeAttempt and not be cast.
    enum Outcome { ok = 0, timeout, crashed, noTypes, workerUnavailable, cancelledOutcome, interrupted, exceptionOutcome };
} // namespace

//==============================================================================
juce::String PluginScanner::ScanCandidate::getNextPluginFileThatWillBeScanned() const
{
    // nextIndex is one past the file to come: at 3 the next one is files[2], and at 0 none is
    // left.
    if (nextIndex <= 0 || format == nullptr)
        return {};

    return format->getNameOfPluginFromIdentifier (files[nextIndex - 1]);
}

// Examines one file and returns whether more remain. With nextIndex at 3 it takes files[2] and
// returns true; at 1 it takes files[0] and returns false. An empty file name uses up its turn
// without an examination.
bool PluginScanner::ScanCandidate::scanNextFile (juce::KnownPluginList& list, const juce::File& pedal, juce::String& reportedName)
{
    const int index = --nextIndex;

    if (index >= 0 && format != nullptr)
    {
        const auto file = files[index];

        if (file.isNotEmpty())
        {
            reportedName = format->getNameOfPluginFromIdentifier (file);

            // The pedal names the file while it is examined, in case the examination
            // takes the whole program down.
            auto entries = readPedal (pedal);
            // Removing before adding moves a name left from an earlier run to the end instead of
            // listing it twice.
            entries.removeString (file);
            entries.add (file);
            writePedal (pedal, entries);

            juce::OwnedArray<juce::PluginDescription> found;
            list.scanAndAddFile (file, false, found, *format);

            // Reached only when the examination returns. If the program dies in it, the name stays
            // in the pedal file; if it throws, examineAttempt removes the name.
            entries.removeString (file);
            writePedal (pedal, entries);

            // A file that ended up blacklisted is not counted here, so growth of failedFiles means
            // an examination that found nothing without the file being blocked.
            if (found.isEmpty() && ! list.getBlacklistedFiles().contains (file))
                failedFiles.add (file);
        }
    }

    return index > 0;
}

// Uses up one turn without examining anything, so this index stays in step with the candidate's
// remaining count. From 2 it goes to 1 and returns true; from 1 or 0 it ends at 0 and returns
// false.
bool PluginScanner::ScanCandidate::skipNextFile()
{
    const int before = nextIndex;
    nextIndex = std::max (0, nextIndex - 1);
    return before > 1;
}

//==============================================================================
void PluginScanner::runScan (ScanContext& ctx, bool prepareFirst, bool full, bool retry, juce::Thread& thread)
{
    {
        // Candidates are prepared with the guard held, so the scanner cannot be torn down half-way
        // by code that takes the same guard. If it is gone before the thread gets here, no member
        // is touched.
        const std::lock_guard guard (ctx.guard);
        if (! ctx.scannerAlive)
            return;

        if (prepareFirst)
            prepareScanCandidates (full, retry);

        failureMemory->save();
        ctx.outOfProcessScanActive = true;
    }

    // nextCandidate moves on only when a candidate has no more files, so the same index usually
    // comes round several times. A false result means the scanner no longer exists, and endScan
    // must then be skipped too.
    while (! thread.threadShouldExit() && ctx.nextCandidate.load() < (int) ctx.candidates.size())
        if (! attemptOne (ctx, ctx.nextCandidate.load()))
            return;

    const std::lock_guard guard (ctx.guard);
    if (ctx.scannerAlive)
        endScan (ctx, thread.threadShouldExit());
}

/** One examination, from its announcement to its conclusion. */
struct PluginScanner::Attempt
{
    // Refers to an entry of ctx.candidates, which must not be replaced while the attempt lasts.
    ScanCandidate& candidate;
    juce::AudioPluginFormat* format = nullptr;
    juce::String formatName, identifier, displayName, reportedName;
    juce::int64 startMs = 0;
    // Counts taken before and after the examination; their differences show whether the file
    // failed and how many types it added.
    int failedBefore = 0, typesBefore = 0, typesAfter = 0;
    bool hasMore = false, scanFailed = false, exception = false;
};

// Takes the guard afresh for one attempt and lends it to examineAttempt, which releases it during
// the examination. Returns false only when the scanner has gone.
bool PluginScanner::attemptOne (ScanContext& ctx, int index)
{
    std::unique_lock guard (ctx.guard);
    if (! ctx.scannerAlive)
        return false;

    auto* format = index < (int) ctx.formats.size() ? ctx.formats[(size_t) index].get() : nullptr;
    Attempt attempt { *ctx.candidates[(size_t) index], format, format != nullptr ? format->getName() : juce::String ("unknown") };

    announceAttempt (ctx, attempt);
    if (! examineAttempt (ctx, attempt, guard))
        return false;

    concludeAttempt (ctx, attempt);
    return true;
}

// Works out which file comes next and makes it known before the examination starts, so that a hang
// or crash leaves its name in the log, the progress fields and the active journal.
void PluginScanner::announceAttempt (ScanContext& ctx, Attempt& a)
{
    auto& c = a.candidate;
    auto* format = a.format;
    const auto& formatName = a.formatName;

    // The candidate's remaining count and the scanner's own index are separate counters that
    // should point to the same file. If the names they lead to differ, the identifier is blanked,
    // and no stamp or failure is then recorded against the wrong file.
    auto identifier = c.remaining >= 1 ? c.files[c.remaining - 1] : juce::String();
    const auto scannerNext = c.getNextPluginFileThatWillBeScanned();
    const auto expected = format != nullptr && identifier.isNotEmpty() ? format->getNameOfPluginFromIdentifier (identifier) : juce::String();

    if (scannerNext != expected)
    {
        appendScanLogLine ("scanQueueOutOfStep id=" + identifier + " scannerNext=" + scannerNext);
        identifier = {};
    }

    const auto startMs = juce::Time::currentTimeMillis();
    const auto startedAt = juce::Time (startMs).toISO8601 (true);
    const auto displayName = identifier.isNotEmpty()
        ? displayNameFromPath (format != nullptr ? format->getNameOfPluginFromIdentifier (identifier) : juce::String(), identifier)
        : displayNameFromPath (scannerNext, {});
    const int total = ctx.filesTotal.load();
    // One-based and capped: with 9 of 10 files done it shows 10, and it stays at 10 if further
    // attempts follow.
    const int progressIndex = std::min (ctx.filesDone.load() + 1, total);

    {
        const juce::ScopedLock sl (ctx.progressLock);
        ctx.lastReportedName = displayName;
        ctx.progressIndex = progressIndex;
        ctx.currentIdentifier = identifier;
        ctx.currentFormat = formatName;
        ctx.currentStartedAt = startedAt;
        ctx.currentStart = startMs;
        ctx.phase = "scanningPlugin";
        ctx.phaseStartedAt = startedAt;
        ctx.phaseStart = startMs;
    }

    appendScanLogLine ("pluginAttemptStarted index=" + juce::String (ctx.filesDone.load() + 1) + " format=" + formatName
                       + " at=" + startedAt + " id=" + identifier);

    if (identifier.isNotEmpty())
        writeManualRescanJournal ("scanningPlugin", formatName, identifier, startedAt, {});

    postProgress (displayName, progressIndex, total);

    a.identifier = identifier;
    a.displayName = displayName;
    a.startMs = startMs;
}

// Runs the examination and gathers its raw result; concludeAttempt interprets it. pluginListLock
// is entered and left by hand around the whole examination, so each way out has to call exit.
bool PluginScanner::examineAttempt (ScanContext& ctx, Attempt& a, std::unique_lock<std::mutex>& guard)
{
    auto& c = a.candidate;
    const auto& formatName = a.formatName;
    const auto& identifier = a.identifier;
    auto& manager = engine.getPluginManager();

    a.failedBefore = c.failedFiles.size();
    // Cleared so that a code left by the attempt before is not taken for this one's result.
    manager.lastScanOutcome = 0;
    // Taken before the examination: if the file is replaced meanwhile, the new version's stamp is
    // not stored against results from the old one.
    const auto stampBefore = identifier.isNotEmpty() ? computePluginFileStamp (formatName, identifier) : juce::String();

    ctx.pluginListLock.enter();
    applyPendingUnblocks();
    auto& list = knownList();
    a.typesBefore = list.getNumTypes();
    // A copy, so that blocks which existed before this attempt can be told from those it adds.
    // Pending unblocks were applied first and are therefore not in it.
    const auto blacklistBefore = list.getBlacklistedFiles();

    const auto worker = engine.getEngineBehaviour().getScanWorkerExecutable();
    const bool workerMissing = (formatName.contains ("VST") || formatName.contains ("LADSPA") || formatName == "LV2")
                            && (worker.getFullPathName().isEmpty() || ! worker.existsAsFile());

    // A format with nothing to scan still costs one attempt; it never counts below 0.
    c.remaining = std::max (0, c.remaining - 1);

    if (workerMissing)
    {
        a.hasMore = c.skipNextFile();
        // Code 3 has no case of its own in concludeAttempt and falls to its default,
        // workerUnavailable. The file gets neither a stamp nor a remembered failure.
        manager.lastScanOutcome = 3;
        a.scanFailed = true;
        appendScanLogLine ("noScanWorker format=" + formatName + " id=" + identifier);
    }
    else
    {
        const auto pedal = deadMansPedalFile();

        // The examination may hang inside a plug-in: the scanner may be destroyed
        // meanwhile, so it runs without the guard.
        guard.unlock();
        try
        {
            a.hasMore = c.scanNextFile (list, pedal, a.reportedName);
        }
        catch (...)
        {
            a.exception = true;
        }
        guard.lock();

        // The scanner was destroyed during the examination. Only the context may be used from
        // here, and the list lock must still be released.
        if (! ctx.scannerAlive)
        {
            ctx.pluginListLock.exit();
            return false;
        }

        if (a.exception)
        {
            // scanNextFile returned no value, so the answer comes from remaining, which was
            // lowered before the examination. It is also the index of the file just tried: from 3
            // it went to 2, and the file was files[2].
            a.hasMore = c.remaining > 0;
            auto entries = readPedal (pedal);
            if (entries.contains (c.files[c.remaining]))
            {
                entries.removeString (c.files[c.remaining]);
                writePedal (pedal, entries);
            }
            // Taken again so that the finished line reports 0 discovered types for an attempt that
            // threw.
            a.typesBefore = list.getNumTypes();
            dropSetAsideEntries (identifier);
        }
        else
        {
            a.typesAfter = list.getNumTypes();
            const int code = manager.lastScanOutcome.load();

            // A cancelled file keeps its set-aside entries, which restoreUnscannedAfterCancel can
            // put back, and gets no stamp, so it does not pass for examined.
            if (code != 4)
            {
                dropSetAsideEntries (identifier);
                if (identifier.isNotEmpty())
                    pendingStamps[identifier] = stampBefore;
            }

            // A cancelled or interrupted examination finds nothing, but the file is not
            // to blame: it must not read as a file without plug-ins.
            if (code == 4 || code == 5)
                a.scanFailed = true;

            for (auto& entry : list.getBlacklistedFiles())
            {
                if (blacklistBefore.contains (entry))
                    continue;

                if (entry == identifier)
                    a.scanFailed = true;

                list.removeFromBlacklist (entry);
                appendScanLogLine ("clearedScanBlock=" + entry);
            }
        }
    }

    if (a.exception)
        a.typesAfter = list.getNumTypes();

    ctx.pluginListLock.exit();
    return true;
}

// Reduces the result to one outcome, then updates failure memory, log, journal and counters in
// that order. The guard is held throughout.
void PluginScanner::concludeAttempt (ScanContext& ctx, Attempt& a)
{
    const auto& formatName = a.formatName;
    const auto& identifier = a.identifier;
    const auto& reportedName = a.reportedName;
    const bool exception = a.exception;
    auto& manager = engine.getPluginManager();

    const auto elapsed = (double) (juce::Time::currentTimeMillis() - a.startMs);
    const int failedAfter = a.candidate.failedFiles.size();
    const int failedBefore = a.failedBefore;
    int outcome = ok;

    // An exception outranks the rest. Without a failed scan, growth of failedFiles separates
    // noTypes from ok; the manager's code is consulted only when scanFailed is set.
    if (exception)
        outcome = exceptionOutcome;
    else if (! a.scanFailed)
        outcome = failedAfter > failedBefore ? noTypes : ok;
    else
    {
        switch (manager.lastScanOutcome.load())
        {
            case 1:  outcome = timeout; break;
            case 2:  outcome = crashed; break;
            case 4:  outcome = cancelledOutcome; break;
            case 5:  outcome = interrupted; break;
            default: outcome = workerUnavailable; break;
        }
    }

    if (identifier.isNotEmpty())
    {
        if (outcome == ok)
        {
            failureMemory->forget (identifier);
        }
        else if (outcome == timeout || outcome == crashed || outcome == noTypes)
        {
            // Only these three outcomes are held against the file. A missing worker, a
            // cancellation, an interruption or an exception leaves its earlier record as it was.
            const auto reason = outcome == timeout ? FailureReason::timeout
                              : outcome == crashed ? FailureReason::crashed : FailureReason::noTypes;
            failureMemory->recordFailure (formatName, identifier, reason, reportedName);
            // Looked up after recording, because the text shown to the user comes from the stored
            // reason code.
            const auto record = failureMemory->find (identifier);
            const auto userText = record != nullptr ? describeSkipReason (record->reasonCode) : juce::String();
            pluginscan::noteScanFailure (*this, identifier, userText);
            const juce::ScopedLock sl (ctx.progressLock);
            ctx.skipReasonTexts.set (identifier, userText);
        }

        failureMemory->save();

        // Copied under the lock and called after its release, so a slow callback does not block a
        // thread that wants to set another one.
        AttemptCallback callback;
        {
            const juce::ScopedLock sl (callbackLock);
            callback = attemptCallback;
        }
        if (callback != nullptr)
            callback (reportedName.isNotEmpty() ? reportedName : identifier, identifier, elapsed, scanOutcomeName (outcome));
    }

    // The index matches the started line because filesDone is raised further down. scanFailed here
    // reflects failedFiles alone, so a blocked file that timed out can show scanFailed=0 beside
    // outcome=timeout.
    appendScanLogLine ("pluginAttemptFinished index=" + juce::String (ctx.filesDone.load() + 1) + " format=" + formatName
                       + " elapsedMs=" + juce::String ((juce::int64) elapsed) + " exception=" + (exception ? "1" : "0")
                       + " scanFailed=" + (failedAfter > failedBefore ? "1" : "0")
                       + " discoveredTypes=" + juce::String (a.typesAfter - a.typesBefore) + " hasMore=" + (a.hasMore ? "1" : "0")
                       + " reportedName=" + reportedName + " outcome=" + scanOutcomeName (outcome) + " id=" + identifier);

    const auto elapsedText = juce::String ((juce::int64) elapsed);
    if (exception)
        noteScanAbnormality ("scannerException elapsedMs=" + elapsedText + " id=" + identifier);
    if (failedAfter > failedBefore)
        noteScanAbnormality ("pluginScanFailed elapsedMs=" + elapsedText + " id=" + identifier);
    // Clears the "scanningPlugin" state once the plug-in is behind us, so a journal left by a
    // crash does not blame it. With earlier problems the file is rewritten instead of deleted, to
    // keep them.
    if (! exception && failedAfter <= failedBefore && journalActive->load())
    {
        if (journalHadProblems.load())
            writeManualRescanJournal ("betweenPlugins", {}, {}, {}, {});
        else
            manualRescanJournalFile().deleteFile();
    }

    ++ctx.filesDone;
    if (! a.hasMore)
        ++ctx.nextCandidate;

    // A cancelled last file does not make the scan complete at this point, although the counters
    // have passed the end.
    if (outcome != cancelledOutcome && ctx.nextCandidate.load() >= (int) ctx.candidates.size())
        ctx.allCandidatesAttempted = true;

    const auto status = a.displayName.isNotEmpty() ? a.displayName : juce::String ("Scanning plugins...");
    {
        const juce::ScopedLock sl (ctx.progressLock);
        ctx.lastReportedName = status;
        ctx.progressIndex = 0;
        ctx.currentIdentifier = {};
        ctx.currentFormat = {};
        ctx.currentStartedAt = {};
        ctx.currentStart = 0;
        ctx.setPhase ("betweenPlugins");
    }

    publishKnownPluginSnapshot();
    // Called after each attempt, but the ten-second interval inside keeps most quick attempts from
    // writing the cache.
    saveScanProgress (false);
    postProgress (status, std::min (ctx.filesDone.load(), ctx.filesTotal.load()), ctx.filesTotal.load());
}

// Settles whether the scan was complete, then restores, saves and hands over. runScan calls it
// with the guard held and the scanner alive.
void PluginScanner::endScan (ScanContext& ctx, bool threadAskedToExit)
{
    if (! threadAskedToExit && ctx.nextCandidate.load() >= (int) ctx.candidates.size())
        ctx.allCandidatesAttempted = true;

    const bool completed = ctx.allCandidatesAttempted.load();

    if (! completed)
        noteScanAbnormality ("scanCancelledBeforeCompletion");

    // Forced past the interval, so the latest results are kept even when the block below is
    // skipped.
    if (threadAskedToExit)
        saveScanProgress (true);

    // A scan stopped for shutdown leaves the files as its last progress save wrote them.
    if (completed || ! ctx.stopRequested.load())
    {
        // Restoring comes before saveKnownListAtEnd so that the entries put back are in the cache.
        // The first-scan marker goes last, and only after a completed scan.
        restoreUnscannedAfterCancel (completed);
        refreshFailureChecks();
        tryApplyPendingUnblocks();
        deadMansPedalFile().deleteFile();
        saveKnownListAtEnd();

        if (completed)
            firstScanIncompleteFile().deleteFile();
    }

    // completeScan runs later on the message thread, when the scanner may already be gone; the
    // copied flag is tested before this is used.
    juce::MessageManager::callAsync ([flag = alive, this, wasCancelled = ! completed]
    {
        if (flag->load())
            completeScan (wasCancelled);
    });
}

} // namespace ostrevane::pluginscan
