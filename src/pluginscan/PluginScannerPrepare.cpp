/*
 * Works out which files each format still has to examine and returns how many there are.
 * prepareScanCandidates resets the shared scan context, tidies the known list, makes the formats
 * and runs prepareFormat for each, which enumerates files, drops those that are known, failing or
 * of the wrong architecture, and pushes one ScanCandidate. Types of changed files are withdrawn
 * from the known list only after the last format. The free functions before them recognise
 * versioned bundles, the program's own effect plug-in and names in paths. The known list is
 * changed under pluginListLock, the skip arrays and the phase under progressLock.
 */
#include "pluginscan/BundleProbe.h"
#include "pluginscan/KnownListLoading.h"
#include "pluginscan/Lv2Bundles.h"
#include "pluginscan/PluginScanner.h"
#include "pluginscan/ScanContext.h"
#include "pluginscan/ScanStateFolder.h"
#include "te/plugins/PluginManager.h"

/** Deciding which plug-in files a scan examines. */
namespace ostrevane::pluginscan
{

    // Judges by the text alone, without looking at the disk. AudioUnit identifiers give false, as
    // does an LV2 URI without one of these endings; readDeadMansPedal and cleanKnownList sort
    // their entries by this answer.
    bool isPluginFilePath (const juce::String& identifier)
    {
        if (identifier.startsWith ("AudioUnit:"))
            return false;

        return identifier.endsWithIgnoreCase (".vst3") || identifier.endsWithIgnoreCase (".dll")
            || identifier.endsWithIgnoreCase (".vst") || identifier.endsWithIgnoreCase (".so");
    }

    namespace
    {
        int leadingInteger (const juce::String& text)
        {
            // Reads the number as far as it goes: "12b" gives 12, "-3" gives -3, and text without
            // leading digits gives 0 rather than an error.
            auto t = text.trimStart();
            bool negative = false;
            if (t.startsWithChar ('-') || t.startsWithChar ('+'))
            {
                negative = t[0] == '-';
                t = t.substring (1);
            }
            const auto digits = t.initialSectionContainingOnly ("0123456789");
            const int value = digits.isEmpty() ? 0 : digits.getIntValue();
            return negative ? -value : value;
        }

        juce::String versionKey (const VersionedBundleName& v)
        {
            // The major number is part of the key, so versions 14 and 15 of one bundle stay side
            // by side and only minor versions compete.
            return v.name.toLowerCase() + "#" + juce::String (v.major);
        }

        bool isVersioned (const VersionedBundleName& v)    { return v.name.isNotEmpty() && v.major >= 0; }
        bool newer (const VersionedBundleName& a, const VersionedBundleName& b)
        {
            // Compares numbers, not text, so 14.12 is newer than 14.9.
            return a.major != b.major ? a.major > b.major : a.minor > b.minor;
        }
    } // namespace

    // Splits a file name of the form "name major.minor.vst3"; what does not fit gives an empty
    // result, which isVersioned reads as not versioned. A stem ending in " 14.12.3" gives major 14
    // and minor 12, the third part being ignored, and one ending in " 14" gets minor 0.
    VersionedBundleName parseVersionedBundleName (const juce::String& rawPath)
    {
        // Most names are not versioned: a cheap look first, as the start-up reading of the
        // cache asks this of every known plug-in.
        if (! rawPath.containsIgnoreCase ("WaveShell"))
            return {};

        const auto path = rawPath.replaceCharacter ('\\', '/');
        // Accepts "/..." and "C:/..."; the backslashes have been turned round just before, so a
        // Windows drive path passes as well.
        const bool absolute = path.startsWithChar ('/')
            || (path.length() > 2 && juce::CharacterFunctions::isLetter (path[0]) && path[1] == ':' && path[2] == '/');
        if (! absolute)
            return {};

        const auto fileName = path.fromLastOccurrenceOf ("/", false, false);
        if (! fileName.endsWithIgnoreCase (".vst3"))
            return {};

        const auto stem = fileName.dropLastCharacters (5);
        const int lastSpace = stem.lastIndexOfChar (' ');
        // The quick look searched the whole path, so the prefix is tested again at the start of
        // the file name: a folder of that name is not enough. The name also needs text before its
        // last space, which is where the version begins.
        if (! stem.substring (0, 9).equalsIgnoreCase ("WaveShell") || lastSpace < 1)
            return {};

        VersionedBundleName result;
        result.name = stem.substring (0, lastSpace).trim();
        const auto versionText = stem.substring (lastSpace + 1).trim();
        if (versionText.isEmpty())
            return {};

        juce::StringArray parts;
        parts.addTokens (versionText, ".", {});
        result.major = leadingInteger (parts[0]);
        result.minor = parts.size() > 1 ? leadingInteger (parts[1]) : 0;

        if (result.major < 0)
            return {};

        return result;
    }

    // Files without a version come first in their given order; the newest of each bundle follow,
    // sorted by key. Of two equal versions at different paths, the one met first is kept.
    juce::StringArray keepNewestVersionedBundles (const juce::StringArray& files)
    {
        juce::StringArray result;
        std::map<juce::String, std::pair<VersionedBundleName, juce::String>> newest;

        for (auto& f : files)
        {
            const auto v = parseVersionedBundleName (f);
            if (! isVersioned (v))
            {
                result.add (f);
                continue;
            }

            // try_emplace leaves an existing entry alone, so a later file is compared with the
            // newest seen so far and replaces it only when strictly newer.
            auto [it, inserted] = newest.try_emplace (versionKey (v), v, f);
            if (! inserted && newer (v, it->second.first))
                it->second = { v, f };
        }

        // std::map orders the keys ordinally.
        for (auto& [key, kept] : newest)
            result.add (kept.second);

        return result;
    }

    namespace
    {
        /** Answers whether a type lies in a versioned bundle that a newer version of the
            same bundle among these types supersedes. */
        std::function<bool (const juce::PluginDescription&)> supersededVersionedBundleTest (const juce::Array<juce::PluginDescription>& types)
        {
            // Remembers the newest version for each key together with its path. The answer
            // compares paths, so all types of the kept file survive, while the same version at a
            // second path counts as superseded.
            std::map<juce::String, std::pair<VersionedBundleName, juce::String>> kept;

            for (auto& t : types)
            {
                const auto v = parseVersionedBundleName (t.fileOrIdentifier);
                if (! isVersioned (v))
                    continue;

                auto [it, inserted] = kept.try_emplace (versionKey (v), v, t.fileOrIdentifier);
                if (! inserted && newer (v, it->second.first))
                    it->second = { v, t.fileOrIdentifier };
            }

            return [kept = std::move (kept)] (const juce::PluginDescription& t)
            {
                const auto v = parseVersionedBundleName (t.fileOrIdentifier);
                if (! isVersioned (v))
                    return false;

                const auto it = kept.find (versionKey (v));
                // Meant for the types the test was built from: a versioned bundle that has no
                // entry here counts as superseded too.
                return it == kept.end() || it->second.second != t.fileOrIdentifier;
            };
        }
    } // namespace

    void removeSupersededVersionedBundles (juce::KnownPluginList& list)
    {
        // The test is built from this copy before the first removal, so its answers do not shift
        // while the list shrinks.
        const auto types = list.getTypes();
        const auto superseded = supersededVersionedBundleTest (types);

        for (auto& t : types)
            if (superseded (t))
                list.removeType (t);
    }

    void removeSupersededVersionedBundles (juce::Array<juce::PluginDescription>& types)
    {
        // The test owns its map, so removing entries from the array it was built from does not
        // disturb it.
        types.removeIf (supersededVersionedBundleTest (types));
    }

    bool isOwnFxDesignerFile (const juce::String& formatName, const juce::String& file)
    {
        // A quick search of the whole path settles most calls before the name is cut out below.
        if (formatName != "VST3" || ! file.containsIgnoreCase ("Ostrevane FX Designer"))
            return false;

        const auto path = file.replaceCharacter ('/', '\\');
        const int slash = path.lastIndexOfChar ('\\');
        const int dot = path.lastIndexOfChar ('.');
        // Takes the part between the last separator and the last dot, so the exact name with
        // ".vst3" matches, while the same name with " 2" before the ending does not. A dot right
        // after the separator is not taken for an extension.
        const auto base = dot > slash + 1 ? path.substring (slash + 1, dot) : path.substring (slash + 1);
        return base.equalsIgnoreCase ("Ostrevane FX Designer");
    }

    bool isOwnFxDesignerVst3 (const juce::PluginDescription& d)
    {
        if (d.pluginFormatName != "VST3")
            return false;

        // Either sign is enough, so a renamed file is still recognised by the plug-in's name, and
        // a differing name by the file.
        return d.name.trim().equalsIgnoreCase ("Ostrevane FX Designer") || isOwnFxDesignerFile ("VST3", d.fileOrIdentifier);
    }

    void removeOwnFxDesignerTypes (juce::KnownPluginList& list)
    {
        for (auto& t : list.getTypes())
            if (isOwnFxDesignerVst3 (t))
                list.removeType (t);
    }

    void removeOwnFxDesignerTypes (juce::Array<juce::PluginDescription>& types)
    {
        types.removeIf (isOwnFxDesignerVst3);
    }

    // A hint that is not blank is used before the path. "/p/Foo.vst3/" becomes "Foo",
    // "/p/Foo.1.vst3" becomes "Foo.1", and an AudioUnit identifier or text without a separator
    // comes back as it is.
    juce::String displayNameFromPath (const juce::String& hint, const juce::String& file)
    {
        const auto s = hint.trim().isNotEmpty() ? hint.trim() : file;
        if (s.startsWith ("AudioUnit:") || (! s.containsChar ('/') && ! s.containsChar ('\\')))
            return s;

        auto t = s.replaceCharacter ('\\', '/');
        while (t.endsWithChar ('/'))
            t = t.dropLastCharacters (1);

        auto last = t.fromLastOccurrenceOf ("/", false, false);
        if (last.lastIndexOfChar ('.') > 0)
            last = last.upToLastOccurrenceOf (".", false, false);

        // When only an empty name or one starting with a dot is left, as with "/p/.vst3", the
        // whole text is more useful than the remainder.
        return last.isEmpty() || last.startsWithChar ('.') ? s : last;
    }

namespace
{
    using TypesByFile = std::unordered_map<juce::String, juce::Array<juce::PluginDescription>>;

    /** The folder of the ".vst3" bundle a path lies in, or empty. */
    juce::String bundleRootOf (const juce::String& path)
    {
        const auto p = path.replaceCharacter ('\\', '/');
        const int contents = p.indexOfIgnoreCase (".vst3/Contents");
        // Cuts just behind ".vst3": in "/p/Foo.vst3/Contents/x/Foo.so" the match is at 6, and 6 +
        // 5 = 11 characters give "/p/Foo.vst3". The index fits the unchanged path, since swapping
        // separators keeps the length.
        return contents > 0 ? path.substring (0, contents + 5) : juce::String();
    }

    void addToMap (TypesByFile& map, const juce::PluginDescription& d)
    {
        // A known type may name the module inside a bundle while the search finds the bundle's
        // folder; entering it under both paths lets prepareFormat find it either way.
        map[d.fileOrIdentifier].add (d);
        if (const auto root = bundleRootOf (d.fileOrIdentifier); root.isNotEmpty())
            map[root].add (d);
    }

    bool liesInside (const juce::String& file, const juce::String& folder)
    {
        // The added slash stops "/plug" from claiming "/plugins/x"; a slash the folder already
        // ends with is trimmed first, so that there is just one.
        return file.equalsIgnoreCase (folder) || file.startsWithIgnoreCase (folder.trimCharactersAtEnd ("/") + "/");
    }

    juce::String decisionLine (const char* key, const juce::String& format, const juce::String& file)
    {
        return juce::String (key) + format + " " + file;
    }

    /** The plug-in files (or LV2 URIs) the format finds in the search path. */
    juce::StringArray enumeratePluginFiles (juce::AudioPluginFormat& format, const juce::FileSearchPath& path)
    {
        const auto name = format.getName();
        juce::StringArray files;
        if (const auto test = testFolderOverride(); name == "LV2" && test.has_value())
        {
            // LV2's search always includes the system's bundles, which a test run with its
            // own folders must not see: only the plug-ins of bundles in those folders count.
            juce::StringArray folderList;
            for (int i = 0; i < path.getNumPaths(); ++i)
                folderList.add (path[i].getFullPathName());

            const auto inFolders = lv2PluginUrisIn (folderList);

            for (auto& uri : format.searchPathsForPlugins (path, true, true))
                if (inFolders.contains (uri))
                    files.add (uri);
        }
        else if (name == "LV2")
        {
            // LV2 has read its own locations already when it was made; reading them again
            // only makes the library warn about every plug-in it reloads.
            const auto defaults = format.getDefaultLocationsToSearch();
            juce::FileSearchPath extra;
            for (int i = 0; i < path.getNumPaths(); ++i)
            {
                bool isDefault = false;
                for (int j = 0; j < defaults.getNumPaths(); ++j)
                    isDefault = isDefault || defaults[j] == path[i];
                if (! isDefault)
                    extra.add (path[i]);
            }
            files = format.searchPathsForPlugins (extra, true, true);
        }
        else
        {
            files = format.searchPathsForPlugins (path, true, true);
        }
        return files;
    }

    /** Whether a file with known types is unchanged since they were read: its stored stamp
        equals the current one; with no stamp stored, unless its bundle's time is later than
        the oldest type's (then the current stamp is stored). An empty stored stamp (a file
        that cannot be stamped) counts as unchanged. */
    bool isKnownFileUpToDate (PluginCacheStamps& stamps, const juce::String& formatName, const juce::String& file,
                              const juce::Array<juce::PluginDescription>& knownTypes)
    {
        const auto stored = stamps.findStamp (file);
        if (stored.has_value() && stored->isEmpty())
            return true;

        const auto current = computePluginFileStamp (formatName, file);
        if (stored.has_value())
            return *stored == current;

        // From a stamp such as "bundle:2000:..." this takes "2000", which is compared in
        // milliseconds. With type times of 1500 and 3000 the oldest is 1500, and 2000 being later
        // means the bundle changed after that type was read. Types with a time of 0 are left out.
        const auto first = current.fromFirstOccurrenceOf ("bundle:", false, false).upToFirstOccurrenceOf (":", false, false);
        juce::int64 oldest = 0;
        for (auto& t : knownTypes)
            if (const auto ms = t.lastInfoUpdateTime.toMilliseconds(); ms > 0 && (oldest == 0 || ms < oldest))
                oldest = ms;

        // Missing evidence counts as unchanged: a stamp of another form, a part that is not a
        // positive number, or no type with a time.
        const bool changed = current.startsWith ("bundle:") && first.isNotEmpty()
                          && first.containsOnly ("0123456789") && first.getLargeIntValue() > 0
                          && oldest > 0 && first.getLargeIntValue() > oldest;
        // Stored only for an unchanged file, so the next scan can compare the two stamps directly.
        if (! changed)
            stamps.setStamp (file, current);
        return ! changed;
    }
} // namespace

// With full the known list is emptied first, so no file is passed over as known; full and retry
// both ignore remembered failures. The order matters: the known list is tidied and pedal entries
// are recorded as crashes before prepareFormat consults either.
int PluginScanner::prepareScanCandidates (bool full, bool retry)
{
    auto& ctx = *context;
    beginScanLog (full ? "forceFullRescan" : "incrementalScan");

    {
        // The lock getSkippedPluginRows takes as well; clearing the parallel arrays in one hold
        // keeps a reader from finding them at different lengths.
        const juce::ScopedLock sl (ctx.progressLock);
        ctx.skippedBadFiles.clear();
        ctx.skippedBadNames.clear();
        ctx.skipReasonTexts.clear();
        ctx.skippedArchFiles.clear();
        ctx.skippedArchNames.clear();
        ctx.skippedArchReasons.clear();
    }

    juce::StringArray folders, removedFolders;
    {
        const juce::ScopedLock sl (searchFolderLock);
        folders = searchFolders;
        // Swapped out, so a removed folder is dealt with by one preparation, whereas the search
        // folders are copied because later scans need them again.
        removedFolders.swapWith (removedSearchFolders);
    }

    forceFullRescan = full;
    engine.getPluginManager().scanTimeoutMs = settings.scanTimeoutMs;
    firstScanIncomplete = ! hasCompletedFirstScan();
    lastProgressSaveMs = juce::Time::getMillisecondCounterHiRes();
    deleteScanObjects();
    ctx.nextCandidate = 0;
    ctx.filesDone = 0;
    ctx.filesTotal = 0;

    {
        const juce::ScopedLock sl (ctx.progressLock);
        ctx.lastReportedName = {};
        ctx.currentIdentifier = {};
        ctx.currentFormat = {};
        ctx.currentStartedAt = {};
        ctx.currentStart = 0;
        ctx.setPhase ("preparing");
    }

    juce::StringArray inProcessEntries;
    // Read before the file is deleted, and deleted so that the same entries are not blamed again
    // by the next preparation.
    readDeadMansPedal (inProcessEntries);
    deadMansPedalFile().deleteFile();

    // Both are filled while cleanKnownList holds the list lock, so the slower work on each format
    // can look files up without holding it.
    juce::StringArray blacklistCopy;
    TypesByFile byFile;
    cleanKnownList (full, blacklistCopy, byFile);

    // Stays false when the formats come from settings.makeFormats, since this method then leaves
    // nothing out itself.
    lv2LeftOut = false;

    if (settings.makeFormats != nullptr)
        ctx.formats = settings.makeFormats();
    else
    {
        ctx.formats.push_back (std::make_unique<juce::VST3PluginFormat>());
        ctx.formats.push_back (std::make_unique<VstStubFormat>());

        // Describing every installed LV2 plug-in takes seconds (the library parses each
        // one's data), too long for the splash: LV2 joins the scans started later.
        if (! startupPreparation.load())
            ctx.formats.push_back (std::make_unique<juce::LV2PluginFormat>());
        else
            lv2LeftOut = true;
    }

    for (auto& entry : inProcessEntries)
    {
        // An entry that no format claims is booked under VST3; one with the AudioUnit prefix is
        // not offered to the formats at all.
        juce::String format = entry.startsWith ("AudioUnit:") ? "AudioUnit" : "VST3";
        if (format != "AudioUnit")
            for (auto& f : ctx.formats)
                if (f->fileMightContainThisPluginType (entry)) { format = f->getName(); break; }

        failureMemory->recordFailure (format, entry, FailureReason::crashed, {});
    }

    juce::Array<juce::PluginDescription> changedTypes;
    for (int i = 0; i < (int) ctx.formats.size(); ++i)
        prepareFormat (i, full, retry, folders, removedFolders, blacklistCopy, byFile, changedTypes);

    // Withdrawn from the list but kept in setAsideTypes: if they are still there when the next
    // preparation starts, cleanKnownList calls restoreUnscannedAfterCancel before it goes on.
    if (! changedTypes.isEmpty())
    {
        const juce::ScopedLock sl (ctx.pluginListLock);
        for (auto& t : changedTypes)
        {
            knownList().removeType (t);
            setAsideTypes.add (t);
        }
    }

    // Saved after the last format, since isKnownFileUpToDate may have stored new stamps for any of
    // them; the snapshot is likewise published after the last change to the list.
    cacheStamps->save();
    publishKnownPluginSnapshot();
    appendScanLogLine ("totalToScan=" + juce::String (ctx.filesTotal.load()));
    refreshFailureChecks();
    return ctx.filesTotal.load();
}

void PluginScanner::readDeadMansPedal (juce::StringArray& inProcessEntries)
{
    for (auto& entry : readLines (deadMansPedalFile(), true))
    {
        // A plug-in file was being examined outside the program when the program ended, so it is
        // only logged. Other entries were examined inside it and are handed back to be recorded as
        // crashes.
        if (isPluginFilePath (entry))
        {
            appendScanLogLine ("appExitedDuringOutOfProcessScan=" + entry);
        }
        else
        {
            appendScanLogLine ("appExitedDuringInProcessScan=" + entry);
            inProcessEntries.add (entry);
        }
    }
}

// The order carries the result: plug-in files leave the blacklist before it is set aside or
// copied, leftovers of an earlier scan are dealt with before a full scan sets the list aside anew,
// and the two outputs are built last, from what remains.
void PluginScanner::cleanKnownList (bool full, juce::StringArray& blacklistCopy, TypesByFile& byFile)
{
    const juce::ScopedLock sl (context->pluginListLock);
    auto& list = knownList();

    // Plug-in files are kept out of scans by the failure memory, never by the
    // framework's blacklist.
    for (auto& file : list.getBlacklistedFiles())
    {
        if (isPluginFilePath (file))
        {
            list.removeFromBlacklist (file);
            appendScanLogLine ("droppedAppExitScanBlock=" + file);
        }
    }

    // Emptied once the restore has run; otherwise types of an earlier scan would mix with those
    // set aside for this one.
    if (! setAsideTypes.isEmpty() || ! setAsideBlacklist.isEmpty())
    {
        restoreUnscannedAfterCancel (false);
        setAsideTypes.clear();
        setAsideBlacklist.clear();
    }

    // Leaves the list empty, so blacklistCopy and byFile come out empty as well and prepareFormat
    // skips no file as blacklisted or up to date. The program's own effect plug-in is not set
    // aside, so it cannot come back by a restore.
    if (full)
    {
        for (auto& t : list.getTypes())
            if (! isOwnFxDesignerVst3 (t))
                setAsideTypes.add (t);

        setAsideBlacklist = list.getBlacklistedFiles();
        list.clearBlacklistedFiles();
        list.clear();
    }

    removeSupersededVersionedBundles (list);
    removeOwnFxDesignerTypes (list);

    blacklistCopy = list.getBlacklistedFiles();
    for (auto& t : list.getTypes())
        addToMap (byFile, t);
}

juce::FileSearchPath PluginScanner::searchPathFor (juce::AudioPluginFormat& format, const juce::StringArray& folders) const
{
    juce::FileSearchPath path;

    // Test folders replace the format's default locations, while the folders passed in are added
    // in both cases.
    if (const auto test = testFolderOverride(); test.has_value())
    {
        for (auto& f : *test)
            path.add (juce::File (f));
    }
    else
    {
        path = format.getDefaultLocationsToSearch();
    }

    for (auto& f : folders)
    {
        if (f.isEmpty())
            continue;

        bool present = false;
        // Compared without regard to case, so a folder already on the path in other letters is not
        // searched twice.
        for (int i = 0; i < path.getNumPaths(); ++i)
            present = present || path[i].getFullPathName().equalsIgnoreCase (f);

        if (! present)
            path.add (juce::File (f));
    }

    return path;
}

// Takes one format from its search path to its candidate. A file runs through the filters in turn;
// the first that applies logs its decision and drops the file, and what passes them all goes into
// toScan.
void PluginScanner::prepareFormat (int formatIndex, bool full, bool retry, const juce::StringArray& folders,
                                   const juce::StringArray& removedFolders, const juce::StringArray& blacklistCopy,
                                   TypesByFile& byFile, juce::Array<juce::PluginDescription>& changedTypes)
{
    auto& ctx = *context;
    auto& format = *ctx.formats[(size_t) formatIndex];
    const auto name = format.getName();
    const auto path = searchPathFor (format, folders);

    // A type leaves only if it lies in a removed folder and in none still searched: with "/a"
    // removed and "/a/b" still on the path, a plug-in in "/a/b" stays. Types of other formats are
    // left to their own call.
    if (! removedFolders.isEmpty())
    {
        const juce::ScopedLock sl (ctx.pluginListLock);

        for (auto& t : knownList().getTypes())
        {
            if (t.pluginFormatName != name)
                continue;

            bool removed = false, searched = false;
            for (auto& f : removedFolders)
                removed = removed || liesInside (t.fileOrIdentifier, f);
            for (int i = 0; i < path.getNumPaths(); ++i)
                searched = searched || liesInside (t.fileOrIdentifier, path[i].getFullPathName());

            if (removed && ! searched)
            {
                knownList().removeType (t);
                byFile.erase (t.fileOrIdentifier);
                appendScanLogLine (decisionLine ("droppedRemovedFolder=", name, t.fileOrIdentifier));
            }
        }
    }

    {
        const juce::ScopedLock sl (ctx.progressLock);
        ctx.setPhase ("enumeratingPluginFiles");
        ctx.currentFormat = name;
    }

    appendScanLogLine ("format=" + name);
    appendScanLogLine ("formatPaths=" + name + " paths=" + path.toString());
    appendScanLogLine ("phaseStarted phase=enumeratingPluginFiles format=" + name + " at=" + isoNow());
    writeManualRescanJournal ("enumeratingPluginFiles", name, {}, {}, {});

    auto files = enumeratePluginFiles (format, path);

    {
        const juce::ScopedLock sl (ctx.progressLock);
        ctx.setPhase ("filteringPluginFiles");
    }

    appendScanLogLine ("formatFound=" + name + " count=" + juce::String (files.size()));
    for (auto& f : files)
        appendScanLogLine (decisionLine ("candidate=", name, f));

    // LV2 plug-ins are described on the spot; clearing the files then leaves the filters nothing
    // to do and the candidate without work.
    if (name == "LV2")
    {
        describeLv2Plugins (format, files, byFile);
        files.clear();
    }

    juce::StringArray toScan;
    std::unordered_map<juce::String, juce::Array<juce::PluginDescription>> changedBundles;

    for (auto& f : files)
    {
        if (isOwnFxDesignerFile (name, f))
        {
            appendScanLogLine (decisionLine ("skipBundledEquivalent=", name, f));
            continue;
        }

        if (blacklistCopy.contains (f))
        {
            appendScanLogLine (decisionLine ("skipBlacklisted=", name, f));
            continue;
        }

        // Being known is not enough to skip a file: the format may ask for a new reading, and if
        // it does not, the stored stamp decides.
        if (const auto known = byFile.find (f); known != byFile.end())
        {
            bool needsRescan = false;

            // LV2 answers that every known plug-in needs rescanning, which would examine
            // every installed LV2 plug-in at every start: a known URI counts as known.
            if (name != "LV2")
                for (auto& t : known->second)
                    needsRescan = needsRescan || format.pluginNeedsRescanning (t);

            if (! needsRescan)
            {
                if (isKnownFileUpToDate (*cacheStamps, name, f, known->second))
                {
                    appendScanLogLine (decisionLine ("skipUpToDate=", name, f));
                    continue;
                }

                appendScanLogLine (decisionLine ("bundleContentChanged=", name, f));
                // Only noted here, since a later filter may still drop the file; its types are
                // withdrawn further down if it is really to be scanned.
                changedBundles[f] = known->second;
            }
        }

        // A file is kept out from its second failed run on, and only while the record still fits
        // the file and names this format. After a single failure it is therefore tried once more.
        if (! full && ! retry)
        {
            if (const auto record = failureMemory->find (f);
                record != nullptr && record->format == name && record->failedRuns >= 2 && record->stillMatchesFile())
            {
                appendScanLogLine (decisionLine ("skipKnownFailed=", name, f));
                const juce::ScopedLock sl (ctx.progressLock);
                ctx.skippedBadFiles.add (f);
                ctx.skippedBadNames.add (record->name.isNotEmpty() ? record->name : format.getNameOfPluginFromIdentifier (f));
                continue;
            }
        }

        // Unlike remembered failures, the architecture also counts in full and retry scans,
        // because another try would not change what the file contains.
        if (isOnly32Bit (getPluginArchitectures (f)))
        {
            appendScanLogLine (decisionLine ("skip32Bit=", name, f));
            const juce::ScopedLock sl (ctx.progressLock);
            ctx.skippedArchFiles.add (f);
            // The three arrays must grow together under one lock, as getSkippedPluginRows reads
            // them by a common index.
            ctx.skippedArchNames.add (displayNameFromPath (format.getNameOfPluginFromIdentifier (f), f));
            ctx.skippedArchReasons.add ("32_bit");
            continue;
        }

        // This host loads the "-linux" modules of a bundle, built for its own processor.
        if (const auto reason = architectureSkipReason (getPluginArchitecturesForPlatform (f, ModulePlatform::linux),
                                                        hostArchitectureName(), ModulePlatform::linux);
            reason.isNotEmpty())
        {
            appendScanLogLine ("skipArchitecture=" + name + " " + reason + " " + f);
            const juce::ScopedLock sl (ctx.progressLock);
            ctx.skippedArchFiles.add (f);
            ctx.skippedArchNames.add (displayNameFromPath (format.getNameOfPluginFromIdentifier (f), f));
            ctx.skippedArchReasons.add (reason);
            continue;
        }

        toScan.add (f);
    }

    if (name == "VST3")
    {
        // Chosen after the filters, so a newer version that was refused above does not displace an
        // older one that can be scanned. The records get every enumerated file, so that a skipped
        // one does not lose its entry.
        toScan = keepNewestVersionedBundles (toScan);
        updateCompatibilityRecords (files, toScan);
    }

    // Limited to files that will be scanned: a changed file that was dropped afterwards keeps its
    // known types, as nothing would replace them.
    for (auto& f : toScan)
        if (const auto it = changedBundles.find (f); it != changedBundles.end())
            changedTypes.addArray (it->second);

    appendScanLogLine ("formatNeedScan=" + name + " count=" + juce::String (toScan.size()));
    // Adds up over the formats; prepareScanCandidates set it to 0 beforehand and returns the sum.
    ctx.filesTotal += toScan.size();

    // Pushed even when no file is left, so each prepared format has a candidate. It holds a plain
    // pointer to the format, so the entry in ctx.formats must outlive it.
    auto candidate = std::make_unique<ScanCandidate>();
    candidate->format = &format;
    candidate->files = toScan;
    candidate->remaining = toScan.size();
    candidate->nextIndex = toScan.size();
    ctx.candidates.push_back (std::move (candidate));
}

void PluginScanner::describeLv2Plugins (juce::AudioPluginFormat& format, const juce::StringArray& uris, const TypesByFile& byFile)
{
    // An LV2 plug-in is described by its bundle's data, which the format reads without
    // loading the plug-in's code: there is nothing for the scan worker to isolate, so
    // the new ones are described here and none waits for a scan.
    juce::OwnedArray<juce::PluginDescription> found;
    // The descriptions are gathered before pluginListLock is taken, so other users of the list do
    // not wait while bundles are read.
    for (auto& uri : uris)
    {
        if (byFile.find (uri) != byFile.end())
            appendScanLogLine (decisionLine ("skipUpToDate=", format.getName(), uri));
        else
            format.findAllTypesForFile (found, uri);
    }

    const juce::ScopedLock sl (context->pluginListLock);
    // New types are added and vanished ones removed in one hold of the lock. Removal goes by the
    // full enumeration and touches only this format's types; if the search finds nothing, all of
    // them leave the list.
    auto& list = knownList();

    for (auto* d : found)
        list.addType (*d);

    // Plug-ins whose bundles are gone leave the list.
    for (auto& t : list.getTypes())
        if (t.pluginFormatName == format.getName() && ! uris.contains (t.fileOrIdentifier))
            list.removeType (t);
}

// Keeps one record of compatible identifiers for each enumerated file. Only files without a
// record, or about to be scanned, are read again; the others keep what was read earlier.
void PluginScanner::updateCompatibilityRecords (const juce::StringArray& enumerated, const juce::StringArray& toScan)
{
    int read = 0;
    auto& records = compatRecords->records;

    for (auto& f : enumerated)
    {
        const auto existing = records.find (f);
        if (existing != records.end() && ! toScan.contains (f))
            continue;

        // A path that is not absolute gets an empty list, and that is recorded too, so the entry
        // does not count as new next time.
        const auto ids = f.startsWithChar ('/') ? readBundleCompatibleIds (juce::File (f)) : juce::StringArray();
        ++read;

        // The comparison with end comes first, because existing may be dereferenced only when a
        // record was found.
        if (existing == records.end() || existing->second != ids)
        {
            records[f] = ids;
            compatRecords->dirty = true;
        }
    }

    // Files that are gone from the enumeration lose their record; one merely kept out of the scan
    // is still enumerated and keeps it.
    for (auto it = records.begin(); it != records.end();)
    {
        if (! enumerated.contains (it->first))
        {
            it = records.erase (it);
            compatRecords->dirty = true;
        }
        else
        {
            ++it;
        }
    }

    // Saved and published after both passes, so neither the file nor the snapshot is made from
    // half-updated records.
    compatRecords->save();
    publishCompatSnapshot();
    appendScanLogLine ("moduleInfoCompatibilityRead=" + juce::String (read));
}

} // namespace ostrevane::pluginscan
