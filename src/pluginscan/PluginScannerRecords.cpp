/*
 * Keeps the written record of plug-in scans and carries their results from one run of the program
 * to the next. A scan starts a fresh log and adds lines as it goes; while the journal is active, a
 * file on disk also names the plug-in being examined and the problems met so far. The
 * known-plug-in list is written to the cache file first and its file stamps are committed
 * afterwards, so that a stamp does not vouch for results that were not saved. The log, the
 * journal's problems, the progress fields and the plug-in list each have their own lock.
 */
#include "diagnostics/DiagnosticManager.h"
#include "pluginscan/KnownListLoading.h"
#include "pluginscan/PluginScanner.h"
#include "pluginscan/ScanContext.h"
#include "pluginscan/ScanStateFolder.h"
#include "te/plugins/PluginManager.h"

#include <iostream>

/** The scan log, the manual-rescan journal, the rescan report and the known-plug-in
    cache files. */
namespace ostrevane::pluginscan
{

//==============================================================================
void PluginScanner::appendScanLogLine (const juce::String& line)
{
    {
        // Held for the buffer alone: the console write below happens after release, so slow output
        // does not hold up other threads that log or read the log.
        const juce::ScopedLock sl (scanLogLock);
        scanLog.add (line, isScanFailureLine (line));
    }

    // Lines with these two prefixes stay in the buffer and are kept off the console; they still
    // appear in the debug log text.
    if (! line.startsWith ("candidate=") && ! line.startsWith ("skipUpToDate="))
        std::cout << "[PluginScanner] scanLog " << ScanLogBuffer::limitLine (line) << std::endl;
}

// Archives the log of the scan before and opens a new one with a fixed header. The worker's path,
// existence and size are looked up before the lock is taken, so no file access happens while it is
// held.
void PluginScanner::beginScanLog (const juce::String& reason)
{
    const auto scanId = "scanId=" + newScanId();
    const auto reasonLine = "reason=" + reason;
    const auto startedAt = "startedAt=" + isoNow();
    const auto worker = engine.getEngineBehaviour().getScanWorkerExecutable();
    const bool workerExists = worker.getFullPathName().isNotEmpty() && worker.existsAsFile();

    {
        const juce::ScopedLock sl (scanLogLock);

        if (! scanLog.isEmpty())
        {
            // The newest log goes to the front and the resize cuts from the back, so with three
            // logs kept already, the oldest is the one dropped. An empty log is not archived.
            previousScanLogs.insert (previousScanLogs.begin(), scanLog.render());
            if (previousScanLogs.size() > 3)
                previousScanLogs.resize (3);
        }

        scanLog.clear();

        // This host can load VST3 plug-ins only: neither VST2 nor Audio Units.
        for (auto& line : { juce::String ("schemaVersion=2"), scanId, reasonLine, startedAt,
                            juce::String ("jucePluginhostVst=0"), juce::String ("jucePluginhostVst3=1"), juce::String ("jucePluginhostAu=0"),
                            juce::String ("separateProcess=") + (engine.getPluginManager().usesSeparateProcessForScanning() ? "1" : "0"),
                            "scanWorkerPath=" + worker.getFullPathName(),
                            juce::String ("scanWorkerExists=") + (workerExists ? "1" : "0"),
                            "scanWorkerSizeBytes=" + juce::String (workerExists ? worker.getSize() : 0) })
            scanLog.add (line, false);
    }

    std::cout << "[PluginScanner] scanLog " << scanId << " " << reasonLine << " " << startedAt << std::endl;
}

// Records a problem in three places: the scan log, the problem list and the journal file. The
// progress fields are copied out and their lock released before the journal is written, so
// progressLock is not held while journalLock is taken or during file access. Without an active
// journal nothing is recorded, not even in the log.
void PluginScanner::noteScanAbnormality (const juce::String& reason)
{
    if (! journalActive->load())
        return;

    // Stays set for the rest of the rescan as far as the code here goes: it decides whether the
    // journal is kept after later good plug-ins and reported at the end.
    journalHadProblems = true;
    appendScanLogLine ("abnormality at=" + isoNow() + " reason=" + reason);

    {
        const juce::ScopedLock sl (journalLock);
        journalProblems.add (reason);
    }

    juce::String format, identifier, startedAt;
    {
        const juce::ScopedLock sl (context->progressLock);
        format = context->currentFormat;
        identifier = context->currentIdentifier;
        startedAt = context->currentStartedAt;
    }

    writeManualRescanJournal ("pluginFailed", format, identifier, startedAt, reason);
}

// Replaces the whole journal with a snapshot of the present state, so one call does not build on
// the text of an earlier one. Problems accumulate in journalProblems instead: after two of them
// each snapshot has problemCount=2 and two "problem=" lines. An empty identifier leaves out the
// three current-plug-in lines, and an empty error leaves out the error line.
void PluginScanner::writeManualRescanJournal (const juce::String& state, const juce::String& format, const juce::String& identifier,
                                              const juce::String& startedAt, const juce::String& error)
{
    if (! journalActive->load())
        return;

    const juce::ScopedLock sl (journalLock);
    juce::StringArray lines { "schemaVersion=3", "scanId=" + journalScanId, "scanStartedAt=" + journalStartedAt,
                              "snapshotAt=" + isoNow(), "state=" + state, "problemCount=" + juce::String (journalProblems.size()) };

    for (auto& p : journalProblems)
        lines.add ("problem=" + p);

    if (identifier.isNotEmpty())
    {
        lines.add ("currentPluginFormat=" + format);
        lines.add ("currentPluginIdentifier=" + identifier);
        lines.add ("currentPluginStartedAt=" + startedAt);
    }

    if (error.isNotEmpty())
        lines.add ("error=" + error);

    // Still under journalLock, so two threads cannot write their snapshots over each other and the
    // count matches the problems listed.
    writeTextReplacing (manualRescanJournalFile(), lines.joinIntoString ("\r\n") + "\r\n");
}

// Closes the journal in one of two ways: a rescan without problems deletes it, one with problems
// keeps it until a deferred report has been written.
void PluginScanner::finishManualRescanJournal()
{
    if (! journalActive->load())
        return;

    appendScanLogLine ("manualRescanFinishedAt=" + isoNow());

    if (journalHadProblems.load())
    {
        // Has to come before journalActive is cleared, because the writer returns at once when the
        // journal is inactive.
        writeManualRescanJournal ("completedWithProblems", {}, {}, {}, {});
        journalActive->store (false);

        const auto journal = manualRescanJournalFile();
        // Both callbacks may run later, so they capture the journal's path and copies of the flag
        // handles rather than this. The journal is read when the first callback runs, not when the
        // report is queued.
        diagnostics::DiagnosticManager::getInstance().enqueueDeferredReport ("plugin_scan_abnormality",
            [journal]
            {
                auto* details = new juce::DynamicObject();
                details->setProperty ("scanDebugLog", journal.loadFileAsString());
                details->setProperty ("recoveredAfterRestart", false);
                details->setProperty ("journalFileName", journal.getFileName());
                return juce::var (details);
            },
            [journal, flag = alive, active = journalActive] (bool written)
            {
                // A report not written leaves the journal for the next start; a journal
                // of a newer rescan stays.
                if (written && ! (flag->load() && active->load()))
                    journal.deleteFile();
            });
        return;
    }

    journalActive->store (false);
    manualRescanJournalFile().deleteFile();
}

// Builds the report from sections that each take their own lock for a short time. During a running
// scan the sections may therefore differ by a moment, for instance a plug-in count newer than the
// current plug-in named above it.
juce::String PluginScanner::getRescanDebugLogText() const
{
    juce::StringArray lines;
    {
        const juce::ScopedLock sl (scanLogLock);
        lines = scanLog.render();
    }

    const auto now = juce::Time::currentTimeMillis();
    // A start of 0 means nothing is under way and gives 0 instead of the whole time since the
    // epoch; with now at 5000, a start of 3000 gives 2000.
    const auto elapsedSince = [now] (juce::int64 start) { return juce::String (start > 0 ? now - start : 0); };
    const auto& ctx = *context;

    lines.add ("snapshotAt=" + isoNow());
    lines.add (juce::String ("isScanning=") + (scanning.load() ? "1" : "0"));
    lines.add ("preparedTotalToScan=" + juce::String (ctx.filesTotal.load()));
    lines.add ("scannedCount=" + juce::String (ctx.filesDone.load()));

    {
        const juce::ScopedLock sl (ctx.progressLock);
        lines.add ("lastReportedPluginName=" + ctx.lastReportedName);
        lines.add ("currentScanPhase=" + ctx.phase);
        lines.add ("currentScanPhaseStartedAt=" + ctx.phaseStartedAt);
        lines.add ("currentScanPhaseElapsedMs=" + elapsedSince (ctx.phaseStart));
        lines.add ("currentPluginFormat=" + ctx.currentFormat);
        lines.add ("currentPluginIdentifier=" + ctx.currentIdentifier);
        lines.add ("currentPluginStartedAt=" + ctx.currentStartedAt);
        lines.add ("currentPluginElapsedMs=" + elapsedSince (ctx.currentStart));
    }

    const auto pedal = deadMansPedalFile();
    lines.add ("deadMansPedalPath=" + pedal.getFullPathName());
    lines.add (juce::String ("deadMansPedalExists=") + (pedal.existsAsFile() ? "1" : "0"));
    if (pedal.existsAsFile())
        for (auto& entry : readLines (pedal, true))
            lines.add ("deadMansPedalEntry=" + entry);

    const auto blocked = getScanBlockedFiles();
    lines.add ("scanBlockedCount=" + juce::String (blocked.size()));
    for (auto& f : blocked)
        lines.add ("scanBlocked=" + f);

    for (auto& r : failureMemory->getAll())
        lines.add ("scanFailedRemembered reason=" + failureReasonName (r.reason) + " failedAt=" + r.failedAt + " id=" + r.file);

    const auto crashBlocked = getCrashBlockedFiles();
    lines.add ("instantiationBlockedCount=" + juce::String (crashBlocked.size()));
    for (auto& f : crashBlocked)
        lines.add ("instantiationBlocked=" + f);

    const auto known = getKnownPluginTypes();
    lines.add ("knownPluginCount=" + juce::String (known.size()));
    for (auto& d : known)
        lines.add ("knownPlugin format=" + d.pluginFormatName + " name=" + d.name + " manufacturer=" + d.manufacturerName
                   + " category=" + d.category + " instrument=" + (d.isInstrument ? "1" : "0") + " id=" + d.fileOrIdentifier);

    std::vector<juce::StringArray> previous;
    {
        const juce::ScopedLock sl (scanLogLock);
        previous = previousScanLogs;
    }

    lines.add ("previousScanLogCount=" + juce::String ((int) previous.size()));
    // Number 1 is the most recent earlier scan, because beginScanLog inserts at the front.
    for (size_t i = 0; i < previous.size(); ++i)
    {
        lines.add ("--- previous scan " + juce::String ((int) i + 1) + " (newest first) ---");
        lines.addArray (previous[i]);
    }

    return lines.joinIntoString ("\n");
}

//==============================================================================
void seedDevelopmentStateFolder (bool developmentBuild)
{
    // A development build starts from the installed product's knowledge once, and
    // never writes back into it.
    if (! developmentBuild)
        return;

    // The folder itself is the marker that seeding has been done: once it exists nothing is copied
    // again, whatever it contains. Source files that do not exist are passed over.
    const auto folder = stateFolder();
    if (folder.isDirectory())
        return;

    folder.createDirectory();
    for (auto* name : { "plugin-cache.xml", "plugin-scan-failures.xml", "plugin-crash-blocklist.txt",
                        "plugin-playback-crash-list.txt", "plugin-crash-blocklist-copies.txt",
                        "plugin-editor-crash-list.txt", "plugin-cache-first-scan-incomplete.txt" })
        if (const auto source = appDataFolder().getChildFile (name); source.existsAsFile())
            source.copyFileTo (folder.getChildFile (name));
}

// The cache file alone proves nothing, since progress saves write it during a first scan too. The
// marker file tells such a partial cache from a finished one.
bool PluginScanner::hasCompletedFirstScan() const
{
    return pluginCacheFile().existsAsFile() && ! firstScanIncompleteFile().existsAsFile();
}

// Fills the known list from the cache. A file that cannot be parsed is deleted, after which
// hasCompletedFirstScan returns false. Parsing, disk checks and filtering happen on a local copy,
// and pluginListLock is held just for the swap.
void PluginScanner::loadPluginCache()
{
    const auto file = pluginCacheFile();
    if (! file.existsAsFile())
        return;

    const auto xml = juce::parseXML (file);
    if (xml == nullptr)
    {
        file.deleteFile();
        return;
    }

    cacheStamps->load();

    // Read in one pass and handed to the list whole: JUCE's own reading compares every
    // cached plug-in with every other.
    auto contents = readKnownListXml (*xml);
    contents.types.removeIf ([] (const juce::PluginDescription& t)
    {
        // Applies to VST entries alone; other formats are kept without a check. The test for a
        // leading slash comes first because juce::File expects an absolute path.
        return (t.pluginFormatName == "VST3" || t.pluginFormatName == "VST")
            && (! t.fileOrIdentifier.startsWithChar ('/') || ! juce::File (t.fileOrIdentifier).exists());
    });
    removeSupersededVersionedBundles (contents.types);
    removeOwnFxDesignerTypes (contents.types);

    {
        const juce::ScopedLock sl (context->pluginListLock);
        replaceKnownListContents (knownList(), std::move (contents));
    }

    publishKnownPluginSnapshot();
}

// Saves the list part-way through a scan, at most every ten seconds unless forced. After a save at
// 40000 ms, a call at 47000 returns and one at 50000 saves. A forced full rescan is not saved here
// even with force set, so the previous cache stays until the end of the scan.
void PluginScanner::saveScanProgress (bool force)
{
    if (forceFullRescan.load())
        return;

    const auto now = juce::Time::getMillisecondCounterHiRes();
    if (! force && now - lastProgressSaveMs < 10000.0)
        return;

    // Set before the write, so a failed write also waits for the interval instead of being tried
    // again after each plug-in.
    lastProgressSaveMs = now;

    // The marker must be on disk before the cache. In the other order, a stop between the two
    // writes would leave a partial cache that counts as a completed first scan.
    if (firstScanIncomplete.load() && ! firstScanIncompleteFile().existsAsFile())
        writeTextReplacing (firstScanIncompleteFile(), "A first plug-in scan was saved part-way; it is not finished.\r\n");

    std::unique_ptr<juce::XmlElement> xml;
    int numTypes = 0;
    std::unordered_map<juce::String, juce::String> stamps;
    {
        const juce::ScopedLock sl (context->pluginListLock);
        xml = knownList().createXml();
        numTypes = knownList().getNumTypes();
        // Copied under the same lock as the list, so the stamps belong to exactly the results in
        // this XML and not to ones added during the write.
        stamps = pendingStamps;
    }

    if (xml != nullptr && writeXmlToFile (*xml, pluginCacheFile()))
    {
        appendScanLogLine ("progressSaved types=" + juce::String (numTypes));
        commitPendingStamps (stamps);
    }
}

// Moves stamps whose results are now on disk into the stamp store. A pending entry is erased only
// if it still has the copied value: if "A" was copied and the file has since been given "B", "B"
// stays pending for the next save.
void PluginScanner::commitPendingStamps (const std::unordered_map<juce::String, juce::String>& copy)
{
    for (auto& [file, stamp] : copy)
        cacheStamps->setStamp (file, stamp);

    {
        const juce::ScopedLock sl (context->pluginListLock);
        for (auto& [file, stamp] : copy)
            if (const auto it = pendingStamps.find (file); it != pendingStamps.end() && it->second == stamp)
                pendingStamps.erase (it);
    }

    cacheStamps->save();
}

// Unlike saveScanProgress, this ignores both the interval and forceFullRescan, so it is where the
// results of a forced full rescan reach the cache.
void PluginScanner::saveKnownListAtEnd()
{
    std::unique_ptr<juce::XmlElement> xml;
    std::unordered_map<juce::String, juce::String> stamps;
    {
        const juce::ScopedLock sl (context->pluginListLock);
        xml = knownList().createXml();
        stamps = pendingStamps;
    }

    if (xml != nullptr && writeXmlToFile (*xml, pluginCacheFile()))
        commitPendingStamps (stamps);
}

// Forgets the set-aside entries of a file that has been examined, so that
// restoreUnscannedAfterCancel does not bring old results back over new ones. It takes no lock;
// examineAttempt calls it with pluginListLock held.
void PluginScanner::dropSetAsideEntries (const juce::String& file)
{
    if (file.isEmpty())
        return;

    // Runs backwards so that a removal does not shift entries still to be visited.
    for (int i = setAsideTypes.size(); --i >= 0;)
    {
        const auto& t = setAsideTypes.getReference (i).fileOrIdentifier;
        const auto p = t.replaceCharacter ('\\', '/');
        const int contents = p.indexOfIgnoreCase (".vst3/Contents");
        // Matches a module inside the bundle. For file "/P/A.vst3" and entry
        // "/P/A.vst3/Contents/x/A.so", contents is 4 and the first 4 + 5 characters are
        // "/P/A.vst3". The slash replacement keeps the length, so the index is valid in t as well.
        const bool inBundle = t.length() > file.length() && t.startsWith (file) && contents > 0 && t.substring (0, contents + 5) == file;

        if (t == file || inBundle)
            setAsideTypes.remove (i);
    }

    setAsideBlacklist.removeString (file);
}

// Puts back what was set aside and not examined when a scan ends early. After a completed scan the
// set-aside entries are simply discarded; either way both collections end up empty.
void PluginScanner::restoreUnscannedAfterCancel (bool scanCompleted)
{
    int restored = 0;

    {
        const juce::ScopedLock sl (context->pluginListLock);

        if (! scanCompleted && (! setAsideTypes.isEmpty() || ! setAsideBlacklist.isEmpty()))
        {
            auto& list = knownList();
            auto current = list.getTypes();
            const auto identity = [] (const juce::PluginDescription& d)
            {
                return juce::String (d.deprecatedUid) + "|" + juce::String (d.uniqueId) + "|" + d.fileOrIdentifier;
            };

            juce::Array<juce::PluginDescription> taken;
            for (auto& t : setAsideTypes)
            {
                bool placed = false;
                // An entry already in the list is overwritten in place by its set-aside version
                // and does not count as restored. The next loop does the same for two set-aside
                // entries with one identity: the later one wins.
                for (auto& c : current)
                    if (identity (c) == identity (t)) { c = t; placed = true; break; }

                if (! placed)
                    for (auto& r : taken)
                        if (identity (r) == identity (t)) { r = t; placed = true; break; }

                if (! placed)
                {
                    taken.add (t);
                    ++restored;
                }
            }

            auto blacklist = list.getBlacklistedFiles();
            for (auto& f : setAsideBlacklist)
                blacklist.addIfNotAlreadyThere (f);

            // The list is rebuilt whole, and recreateFromXml clears it first, so the document has
            // to hold the current types and the complete blacklist as well as the restored
            // entries.
            juce::XmlElement xml ("KNOWNPLUGINS");
            for (int i = taken.size(); --i >= 0;)
                xml.addChildElement (taken.getReference (i).createXml().release());
            for (auto& c : current)
                xml.addChildElement (c.createXml().release());
            for (auto& f : blacklist)
                xml.createNewChildElement ("BLACKLISTED")->setAttribute ("id", f);

            list.recreateFromXml (xml);
        }

        setAsideTypes.clear();
        setAsideBlacklist.clear();
    }

    if (restored > 0)
        appendScanLogLine ("restoredUnscannedAfterCancel=" + juce::String (restored));

    publishKnownPluginSnapshot();
    refreshBlockedCopies();
}

} // namespace ostrevane::pluginscan
