/*
 * Keeps two separate memories of barred plug-ins. The crash memory stops loading: loadCrashLists,
 * a leftover load pedal and an attributed fault of the previous run fill it, and match keys extend
 * it to other installs of the same plug-in. Its state is guarded by crashMemoryLock, which callers
 * of the methods ending in Locked must already hold. The scan side merges the blacklist snapshot,
 * remembered failures and architecture skips into rows and file lists. Unblocking there changes
 * the published snapshot at once, while the framework's own list follows when pluginListLock is
 * free, retried by a timer.
 */
#include "diagnostics/PluginFaultCapture.h"
#include "base/Launch.h"
#include "pluginscan/PluginScanner.h"
#include "pluginscan/ScanContext.h"
#include "pluginscan/ScanStateFolder.h"
#include "te/plugins/PluginManager.h"

#include <iostream>

/** Plug-ins kept out: blocked from loading after they crashed the program (crash
    memory), and kept out of scanning (blacklist, remembered failures, architecture). */
namespace ostrevane::pluginscan
{

namespace
{
    /** The key under which other installs of one plug-in are found: format, name,
        manufacturer and kind. */
    juce::String formatMatchKey (const juce::PluginDescription& d)
    {
        // Name and manufacturer are trimmed and lower-cased, so " Echo " and "echo" by one maker
        // match, while the format stays as given, so a VST3 and an LV2 build get different keys.
        // The control character keeps the fields apart: without it "ab" with "c" and "a" with "bc"
        // would give one key.
        const auto normalise = [] (const juce::String& s) { return s.trim().toLowerCase(); };
        const juce::juce_wchar sep = 0x1f;
        return d.pluginFormatName + juce::String::charToString (sep) + normalise (d.name) + juce::String::charToString (sep)
             + normalise (d.manufacturerName) + juce::String::charToString (sep) + (d.isInstrument ? "instrument" : "effect");
    }

    juce::StringArray copiesFileLines (const std::map<juce::String, juce::StringArray>& copies)
    {
        // An identifier with two keys gives two lines, which loadCrashLists joins again under that
        // identifier.
        juce::StringArray lines;
        for (auto& [id, keys] : copies)
            for (auto& k : keys)
                lines.add (id + "\t" + k);
        return lines;
    }
} // namespace

//==============================================================================
void PluginScanner::loadCrashLists()
{
    const std::lock_guard guard (crashMemoryLock);

    // Without the block list the other two files mean nothing, since their entries count only for
    // identifiers that are in it.
    if (! crashBlockListFile().existsAsFile())
        return;

    for (auto& id : readLines (crashBlockListFile(), true))
        crashBlockedFiles.addIfNotAlreadyThere (id);

    for (auto& line : readLines (crashBlockCopiesFile(), false))
    {
        // The key is all that follows the first tab; a line without a tab, or with either half
        // empty, is dropped. So is a line whose identifier is no longer blocked, which keeps a
        // released plug-in's old keys from blocking its other installs.
        const auto id = line.upToFirstOccurrenceOf ("\t", false, false);
        const auto key = line.containsChar ('\t') ? line.fromFirstOccurrenceOf ("\t", false, false) : juce::String();
        if (id.isNotEmpty() && key.isNotEmpty() && crashBlockedFiles.contains (id))
            crashBlockedCopies[id].addIfNotAlreadyThere (key);
    }

    // Runs once the saved keys are in, so that only keys not yet on file cause a write.
    refreshBlockedCopiesLocked();

    // Filtering against the block list makes this a subset of crashBlockedFiles;
    // crashBlockReasonForLocked uses it to tell a crash while playing from one while loading.
    for (auto& id : readLines (playbackCrashListFile(), true))
        if (crashBlockedFiles.contains (id))
            instantiationBlockedFiles.addIfNotAlreadyThere (id);
}

// Turns a leftover pedal file into a block. The identifier joins crashBlockedFiles but not
// instantiationBlockedFiles, so its reason reads "crashed while loading". An empty pedal is
// removed and gives false.
bool PluginScanner::consumeInstantiatePedal()
{
    const auto pedal = instantiatePedalFile();
    if (! pedal.existsAsFile())
        return false;

    const auto id = pedal.loadFileAsString().trim();
    bool found = false;

    if (id.isNotEmpty())
    {
        const std::lock_guard guard (crashMemoryLock);
        crashBlockedFiles.addIfNotAlreadyThere (id);
        saveCrashBlockListLocked();
        found = true;
    }

    // Deleted after the list is saved: if the program ended in between, the next start would find
    // the pedal again, and adding the same identifier twice leaves one entry.
    pedal.deleteFile();
    return found;
}

// Blocks the plug-ins blamed for a crash of the previous run, unless another record accounts for
// it. The tests narrow step by step: a fault is present, a plug-in is the culprit, no load or
// measurement pedal was left, and the culprit is not listed in the editor pedal.
void PluginScanner::checkPreviousRunPluginFault (bool loadPedalFound)
{
    const auto folder = stateFolder();
    // The fault is attributed before its records are deleted, and they go whatever the outcome, so
    // one crash is not counted again at the next start.
    const auto fault = diagnostics::attributePreviousPluginFault (folder);
    folder.getChildFile ("plugin-fault-record.txt").deleteFile();
    folder.getChildFile ("plugin-fault-modules.json").deleteFile();

    if (! fault.present)
        return;

    std::cout << "[Ostrevane][plugin-fault] previous run crashed: " << diagnostics::pluginFaultCulpritName (fault.culprit)
              << " (frame " << fault.frameIndex << ", code " << fault.code << ")" << std::endl;

    if (fault.culprit != diagnostics::PluginFaultCulprit::plugin)
        return;

    // With a load or measurement pedal left behind, the crash is put down to that step and the
    // fault adds no block here.
    if (loadPedalFound || folder.getChildFile ("plugin-measurement-pedal.json").existsAsFile())
        return;

    // The key is the part before the first tab; a line without a tab is taken whole.
    juce::StringArray editorKeys;
    for (auto& line : readLines (editorPedalFile(), false))
        editorKeys.add (line.upToFirstOccurrenceOf ("\t", false, false).trim());

    std::vector<diagnostics::measurementguard::PluginEntry> kept;
    const std::lock_guard guard (crashMemoryLock);

    for (auto& culprit : fault.culprits)
    {
        // The editor pedal holds keys while a culprit is known by its identifier, so the recorded
        // modules link the two: one entry with this identifier and a listed key is enough to leave
        // the culprit unblocked.
        const bool editorCrash = std::any_of (fault.modules.plugins.begin(), fault.modules.plugins.end(), [&] (const auto& m)
        {
            return m.identifier == culprit.identifier && editorKeys.contains (m.key);
        });

        if (editorCrash)
            continue;

        crashBlockedFiles.addIfNotAlreadyThere (culprit.identifier);
        instantiationBlockedFiles.addIfNotAlreadyThere (culprit.identifier);
        kept.push_back (culprit);
    }

    if (kept.empty())
        return;

    // The block list is written first, as loadCrashLists accepts a playback entry only when its
    // identifier is in that list. If the program ended between the two writes, the plug-in would
    // still be blocked, with the loading reason.
    saveCrashBlockListLocked();
    writeLinesReplacing (playbackCrashListFile(), instantiationBlockedFiles);

    // The juce::var made below takes shared ownership of this reference-counted object, so it is
    // not deleted by hand.
    auto* notice = new juce::DynamicObject();
    notice->setProperty ("code", "plugin-crashed-while-playing");
    notice->setProperty ("title", "A plug-in closed Ostrevane Pro");
    notice->setProperty ("message", diagnostics::describeCrashBlockedPlugins (kept));
    startupNotices.add (juce::var (notice));
}

// Refreshing the keys as part of the save lets a newly blocked file gain its match keys while it
// is still in the known list; those keys are what blocks its other installs.
void PluginScanner::saveCrashBlockListLocked()
{
    stateFolder().createDirectory();
    writeLinesReplacing (crashBlockListFile(), crashBlockedFiles);
    ++crashBlockSaveCount;
    refreshBlockedCopiesLocked();
}

void PluginScanner::refreshBlockedCopies()
{
    // The new keys are gathered from the published snapshot without the lock.
    const std::lock_guard guard (crashMemoryLock);
    refreshBlockedCopiesLocked();
}

// Drops the keys of released files, adds those of blocked files in the known list, and writes the
// file only if something changed. A file that stays blocked loses no keys, so they still work
// after it has left the known list.
bool PluginScanner::refreshBlockedCopiesLocked()
{
    bool changed = false;

    for (auto it = crashBlockedCopies.begin(); it != crashBlockedCopies.end();)
    {
        if (! crashBlockedFiles.contains (it->first))
        {
            // erase returns the next element, so this path must not advance the iterator again.
            it = crashBlockedCopies.erase (it);
            changed = true;
        }
        else
        {
            ++it;
        }
    }

    if (! crashBlockedFiles.isEmpty())
    {
        // One file can hold several plug-ins, so each type found in a blocked file adds its own
        // key.
        for (auto& t : getKnownPluginTypes())
        {
            if (! crashBlockedFiles.contains (t.fileOrIdentifier))
                continue;

            auto& keys = crashBlockedCopies[t.fileOrIdentifier];
            const auto key = formatMatchKey (t);
            if (! keys.contains (key))
            {
                keys.add (key);
                changed = true;
            }
        }
    }

    if (changed)
        writeLinesReplacing (crashBlockCopiesFile(), copiesFileLines (crashBlockedCopies));

    return changed;
}

// Stored keys come first, as they outlast the known list; a file without any is looked up there,
// and one that neither knows gives an empty list.
juce::StringArray PluginScanner::getBlockedCopyKeysLocked (const juce::String& identifier) const
{
    if (const auto it = crashBlockedCopies.find (identifier); it != crashBlockedCopies.end())
        return it->second;

    juce::StringArray keys;
    for (auto& t : getKnownPluginTypes())
        if (t.fileOrIdentifier == identifier)
            keys.addIfNotAlreadyThere (formatMatchKey (t));
    return keys;
}

juce::String PluginScanner::crashBlockReasonForLocked (const juce::String& identifier) const
{
    if (! crashBlockedFiles.contains (identifier))
        return {};
    return instantiationBlockedFiles.contains (identifier) ? "crashed while playing" : "crashed while loading";
}

// Compares the file first and the match key second: if /a/Echo.vst3 is blocked and its key stored,
// the same plug-in installed as /b/Echo.vst3 is refused too.
bool PluginScanner::isInstantiationBlocked (const juce::PluginDescription& d) const
{
    const std::lock_guard guard (crashMemoryLock);
    if (crashBlockedFiles.contains (d.fileOrIdentifier))
        return true;

    if (crashBlockedCopies.empty())
        return false;

    const auto key = formatMatchKey (d);
    for (auto& [id, keys] : crashBlockedCopies)
        if (keys.contains (key))
            return true;

    return false;
}

// Looks in the same order as isInstantiationBlocked. A match by key gives the reason of the
// blocked install, since the file asked about has none of its own; empty means not blocked.
juce::String PluginScanner::getInstantiationBlockReason (const juce::PluginDescription& d) const
{
    const std::lock_guard guard (crashMemoryLock);
    if (crashBlockedFiles.contains (d.fileOrIdentifier))
        return crashBlockReasonForLocked (d.fileOrIdentifier);

    const auto key = formatMatchKey (d);
    for (auto& [id, keys] : crashBlockedCopies)
        if (keys.contains (key))
            return crashBlockReasonForLocked (id);

    return {};
}

// Puts blocked files that are installs of one plug-in into one group, joined by a shared match
// key.
std::vector<juce::StringArray> PluginScanner::getInstantiationBlockedRows() const
{
    const std::lock_guard guard (crashMemoryLock);
    std::vector<juce::StringArray> groups;
    std::vector<juce::StringArray> groupKeys;

    for (auto& id : crashBlockedFiles)
    {
        const auto keys = getBlockedCopyKeysLocked (id);
        bool placed = false;

        for (size_t g = 0; g < groups.size() && ! placed && ! keys.isEmpty(); ++g)
        {
            for (auto& k : keys)
            {
                if (groupKeys[g].contains (k))
                {
                    groups[g].add (id);
                    // Joining the keys lets a later file match through any member: with A {x}, B
                    // {x, y} and C {y}, B joins A through x and C then joins through y, giving one
                    // group of three.
                    groupKeys[g].addArray (keys);
                    placed = true;
                    break;
                }
            }
        }

        if (! placed)
        {
            // A file without keys skips the search above and gets a group of its own.
            groups.push_back ({ id });
            groupKeys.push_back (keys);
        }
    }

    return groups;
}

juce::StringArray PluginScanner::getInstantiationBlockedFiles() const
{
    const std::lock_guard guard (crashMemoryLock);
    return instantiationBlockedFiles;
}

juce::StringArray PluginScanner::getCrashBlockedFiles() const
{
    const std::lock_guard guard (crashMemoryLock);
    return crashBlockedFiles;
}

// Releases the file together with the blocked files that share a key with it; one of those left
// blocked would keep this plug-in refused through the common key.
void PluginScanner::unblockInstantiation (const juce::String& identifier)
{
    const std::lock_guard guard (crashMemoryLock);
    const auto keys = getBlockedCopyKeysLocked (identifier);
    juce::StringArray release { identifier };

    // Collected beforehand, because the loop below removes entries from the very list walked here.
    for (auto& id : crashBlockedFiles)
        for (auto& k : getBlockedCopyKeysLocked (id))
            if (keys.contains (k)) { release.addIfNotAlreadyThere (id); break; }

    bool changed = false;
    for (auto& id : release)
    {
        if (instantiationBlockedFiles.contains (id))
        {
            instantiationBlockedFiles.removeString (id);
            writeLinesReplacing (playbackCrashListFile(), instantiationBlockedFiles);
        }

        if (crashBlockedFiles.contains (id))
        {
            crashBlockedFiles.removeString (id);
            changed = true;
        }

        crashBlockedCopies.erase (id);
    }

    if (changed)
        saveCrashBlockListLocked();
}

// The list is emptied as it is handed over, so a notice is given out once.
juce::Array<juce::var> PluginScanner::takeStartupNotices()
{
    const std::lock_guard guard (crashMemoryLock);
    return std::exchange (startupNotices, {});
}

//==============================================================================
PluginScanner::BlockedRows buildBlockedPluginRows (const juce::StringArray& blacklist,
                                                   const juce::Array<FailureRecord>& records,
                                                   const FailureMemory& memory)
{
    // Blacklisted files come first, then files known only from failure records. A blacklisted file
    // without a record still gets a row, with no reason filled in.
    juce::StringArray files (blacklist);
    for (auto& r : records)
        files.addIfNotAlreadyThere (r.file);

    PluginScanner::BlockedRows rows;
    for (auto& f : files)
    {
        PluginScanner::BlockedPluginRow row;
        row.file = f;
        for (auto& r : records)
        {
            if (r.file == f)
            {
                row.reasonCode = r.reasonCode;
                row.reasonText = describeSkipReason (r.reasonCode);
                break;
            }
        }
        row.name = blockedRowName (memory, f);
        rows.push_back (row);
    }

    return rows;
}

juce::String blockedRowName (const FailureMemory& memory, const juce::String& file)
{
    // A recorded name that is empty or only repeats the path tells the user nothing, so the name
    // is then derived from the path.
    if (const auto r = memory.find (file); r != nullptr && r->name.isNotEmpty() && r->name != file)
        return r->name;
    return displayNameFromPath ({}, file);
}

namespace
{
    void appendRows (PluginScanner::BlockedRows& rows, const PluginScanner::BlockedRows& more)
    {
        // The first row for a file wins, so one that already has a failure row keeps that reason
        // when it was also skipped for its architecture.
        for (auto& row : more)
            if (std::none_of (rows.begin(), rows.end(), [&] (const auto& r) { return r.file == row.file; }))
                rows.push_back (row);
    }
}

PluginScanner::BlockedRows PluginScanner::getSkippedPluginRows() const
{
    // prepareFormat fills these arrays side by side under this lock, so one index gives the file,
    // name and reason that belong together.
    const juce::ScopedLock sl (context->progressLock);
    BlockedRows rows;
    for (int i = 0; i < context->skippedArchFiles.size(); ++i)
        rows.push_back ({ context->skippedArchFiles[i], describeSkipReason (context->skippedArchReasons[i]),
                          context->skippedArchReasons[i], context->skippedArchNames[i] });
    return rows;
}

PluginScanner::BlockedRows PluginScanner::getBlockedPluginRows() const
{
    const auto blacklist = getBlacklistSnapshot();
    auto rows = buildBlockedPluginRows (*blacklist, failureCheckSnapshot->refresh (*failureMemory), *failureMemory);
    appendRows (rows, getSkippedPluginRows());
    return rows;
}

// Gives the rows of getBlockedPluginRows without making the caller wait. The work captures its own
// copies of the snapshots and pointers instead of this, so it does not touch the scanner from the
// other thread.
void PluginScanner::requestBlockedPluginRows (std::function<void (BlockedRows)> callback) const
{
    auto work = [blacklist = getBlacklistSnapshot(), memory = failureMemory, checks = failureCheckSnapshot,
                 skipped = getSkippedPluginRows()]
    {
        auto rows = buildBlockedPluginRows (*blacklist, checks->refresh (*memory), *memory);
        appendRows (rows, skipped);
        return rows;
    };

    const bool started = threads::launch ([work, callback, flag = alive]
    {
        auto rows = work();
        juce::MessageManager::callAsync ([callback, flag, rows = std::move (rows)]() mutable
        {
            // Tested on the message thread just before the call, so no rows are delivered once the
            // flag has been lowered.
            if (flag->load() && callback != nullptr)
                callback (std::move (rows));
        });
    });

    // If no thread could be started, the rows are built on the calling thread and the callback
    // runs before this method returns.
    if (! started && callback != nullptr)
        callback (work());
}

// A single failed run is not enough: a remembered file is listed from the second on, and only
// while its record still applies.
juce::StringArray PluginScanner::getKnownBadFiles() const
{
    juce::StringArray files (*getBlacklistSnapshot());
    for (auto& r : failureMemory->getAll())
        if (r.failedRuns > 1 && failureCheckSnapshot->stillApplies (r))
            files.addIfNotAlreadyThere (r.file);
    return files;
}

// Unlike getKnownBadFiles, this compares each record with its file directly instead of asking the
// check snapshot, and adds the architecture skips.
juce::StringArray PluginScanner::getScanBlockedFiles() const
{
    juce::StringArray files (*getBlacklistSnapshot());
    for (auto& r : failureMemory->getAll())
        if (r.failedRuns > 1 && r.stillMatchesFile())
            files.addIfNotAlreadyThere (r.file);
    for (auto& row : getSkippedPluginRows())
        files.addIfNotAlreadyThere (row.file);
    return files;
}

// Lifts the block in three places: the failure memory, the framework's blacklist by way of
// pendingUnblocks, and the published snapshot. The last changes at once, so readers see the file
// freed even while the list is locked.
void PluginScanner::unblockPlugin (const juce::String& file)
{
    if (failureMemory->forget (file))
        threads::launch ([memory = failureMemory] { memory->save(); });

    {
        const juce::ScopedLock sl (unblockLock);
        pendingUnblocks.addIfNotAlreadyThere (file);
    }

    {
        const juce::ScopedLock sl (snapshotLock);
        if (blacklistSnapshot != nullptr && blacklistSnapshot->contains (file))
        {
            // Replaced by a changed copy rather than edited, since a reader such as
            // requestBlockedPluginRows may still hold the old array on another thread.
            auto copy = std::make_shared<juce::StringArray> (*blacklistSnapshot);
            copy->removeString (file);
            blacklistSnapshot = std::move (copy);
        }
    }

    if (! tryApplyPendingUnblocks())
        scheduleUnblockRetry();
}

// Call with pluginListLock held. The files are swapped out so that unblockLock is free again
// before the list is changed; one added meanwhile waits for the next call.
void PluginScanner::applyPendingUnblocks()
{
    juce::StringArray taken;
    {
        const juce::ScopedLock sl (unblockLock);
        taken.swapWith (pendingUnblocks);
    }

    for (auto& f : taken)
        knownList().removeFromBlacklist (f);
}

bool PluginScanner::tryApplyPendingUnblocks()
{
    // Tries without waiting, so that unblocking does not stall behind another thread that holds
    // the list.
    const juce::ScopedTryLock sl (context->pluginListLock);
    if (! sl.isLocked())
        return false;

    applyPendingUnblocks();
    publishKnownPluginSnapshot();
    return true;
}

void PluginScanner::scheduleUnblockRetry()
{
    // One waiting timer is enough for several requests, because pendingUnblocks collects all their
    // files.
    if (unblockRetryScheduled.exchange (true))
        return;

    juce::Timer::callAfterDelay (100, [this, flag = alive]
    {
        if (! flag->load())
            return;

        // Lowered before the attempt; otherwise the call below would find the flag still raised
        // and return without starting a timer.
        unblockRetryScheduled = false;
        if (! tryApplyPendingUnblocks())
            scheduleUnblockRetry();
    });
}

void PluginScanner::refreshFailureChecks()
{
    if (failureMemory != nullptr && failureCheckSnapshot != nullptr)
        FailureCheckSnapshot::refreshInBackground (failureCheckSnapshot, failureMemory);
}

} // namespace ostrevane::pluginscan
