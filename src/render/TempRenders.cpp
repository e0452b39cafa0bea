/*
 * Recognises, ages and deletes temporary bounce files. A render in use is marked in one
 * process-wide list by ScopedInUse, and deletePendingRenders consults that list before it hands
 * each queued path to deleteRender, which does its own checks on path, name and file type. The
 * in-use list and the deletion queue have separate mutexes, and neither is held while a file is
 * deleted.
 */
#include "render/TempRenders.h"

#include "base/PathPolicy.h"

#include <sys/stat.h>

namespace ostrevane::render::temprender
{
namespace
{
    bool allDigits (const juce::String& text)
    {
        // containsOnly is true for empty text, so emptiness is tested apart; without it a name
        // with no digits after its prefix would pass.
        return text.isNotEmpty() && text.containsOnly ("0123456789");
    }
}

juce::int64 lastWriteMs (const juce::File& file)
{
    struct stat info {};
    if (::stat (file.getFullPathName().toRawUTF8(), &info) != 0)
        return 0;

    // The cast widens the seconds before the multiplication. 12 s and 345678901 ns give 12000 +
    // 345 = 12345, the fraction being cut off, not rounded.
    return (juce::int64) info.st_mtim.tv_sec * 1000 + info.st_mtim.tv_nsec / 1000000;
}

juce::File rendersFolder()
{
    return juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("Ostrevane Pro").getChildFile ("Renders");
}

bool isRenderFileName (const juce::String& fileName)
{
    if (! fileName.endsWith (".wav") || fileName.containsChar ('/'))
        return false;

    const auto stem = fileName.dropLastCharacters (4);

    // The mix prefix is tested first: a name that begins with it is never a region name.
    if (stem.startsWith ("ostrevane_bounce_mix_"))
        return allDigits (stem.fromFirstOccurrenceOf ("ostrevane_bounce_mix_", false, false));

    if (stem.startsWith ("ostrevane_bounce_region_"))
    {
        const auto rest = stem.fromFirstOccurrenceOf ("ostrevane_bounce_region_", false, false);
        juce::StringArray pieces;
        pieces.addTokens (rest, "_", {});
        // "12_34" splits into two digit pieces and passes; "1_2_3" gives three pieces and "12_"
        // leaves no digits after the underscore, so both fail.
        return pieces.size() == 2 && allDigits (pieces[0]) && allDigits (pieces[1]);
    }

    return false;
}

void sweepRenders (const juce::File& folder, const std::function<bool (const juce::String&)>& test,
                   juce::int64 cutoffMs, int& deleted, int& failed)
{
    if (! folder.isDirectory())
        return;

    // Listed by the path policy: the shared temporary folder may hold any name.
    for (auto& name : paths::namesInFolder (folder))
    {
        const auto file = folder.getChildFile (name);

        if (! name.endsWithIgnoreCase (".wav") || ! test (name) || file.isSymbolicLink() || file.isDirectory())
            continue;

        // A file written exactly at the cutoff is kept.
        if (lastWriteMs (file) >= cutoffMs)
            continue;

        if (file.deleteFile())
            ++deleted;
        else
            ++failed;
    }
}

namespace
{
    std::mutex& inUseLock()              { static std::mutex m; return m; }
    juce::StringArray& inUseList()       { static juce::StringArray list; return list; }
}

bool isInUse (const juce::String& path)
{
    // The path is resolved before the lock is taken, so the mutex covers only the list lookup.
    const auto canonical = canonicalPath (path);
    const std::lock_guard guard (inUseLock());
    return canonical.isNotEmpty() && inUseList().contains (canonical);
}

ScopedInUse::ScopedInUse (const juce::String& path) : canonical (canonicalPath (path))
{
    const std::lock_guard guard (inUseLock());
    // Added without a duplicate test: two holders of one path make two entries, and the path stays
    // in use until both are gone.
    inUseList().add (canonical);
}

ScopedInUse::~ScopedInUse()
{
    const std::lock_guard guard (inUseLock());
    inUseList().remove (inUseList().indexOf (canonical));   // one mark: another holder keeps its own
}

std::shared_ptr<ScopedInUse> makeScopedInUse (const juce::String& path)
{
    return std::make_shared<ScopedInUse> (path);
}

void PendingDeletions::add (const juce::String& path)
{
    const std::lock_guard guard (lock);
    queued.addIfNotAlreadyThere (path);
}

int PendingDeletions::size()
{
    const std::lock_guard guard (lock);
    return queued.size();
}

PendingDeletions& pendingDeletions()
{
    static PendingDeletions queue;
    return queue;
}

int deletePendingRenders (PendingDeletions& pending, const juce::File& folder)
{
    juce::StringArray paths;

    {
        const std::lock_guard guard (pending.lock);
        // The swap empties the queue in one step, so paths added by other threads during the
        // deletions collect in it and are not lost.
        std::swap (paths, pending.queued);
    }

    // No lock while files are deleted: a render in use or whose deletion failed stays.
    juce::StringArray remaining;

    // Only a path in use or a failed deletion is kept for another try; one that is missing or
    // refused leaves the queue for good.
    for (auto& path : paths)
        if (isInUse (path) || deleteRender (folder, path) == deleteFailed)
            remaining.add (path);

    const std::lock_guard guard (pending.lock);

    // The queue may have gained the same path meanwhile, so the merge skips duplicates.
    for (auto& path : remaining)
        pending.queued.addIfNotAlreadyThere (path);

    return pending.queued.size();
}

juce::File mixRenderFile (const juce::File& folder, juce::int64 stamp)
{
    return folder.getChildFile ("ostrevane_bounce_mix_" + juce::String (stamp) + ".wav");
}

juce::String canonicalPath (const juce::String& path)
{
    if (! paths::isAbsolute (path))
        return path;

    const auto canonical = paths::canonicalPath (path);
    // A path that cannot be resolved keeps its own text, so marking it and asking about it still
    // compare equal.
    return canonical.isNotEmpty() ? canonical : path;
}

namespace
{
    bool hasDotPiece (const juce::String& path)
    {
        juce::StringArray pieces;
        // Whole pieces are compared, with backslashes counted as separators: "a/../b" is caught,
        // while a name such as "a..b" is not.
        pieces.addTokens (path.replaceCharacter ('\\', '/'), "/", {});
        return pieces.contains (".") || pieces.contains ("..");
    }
}

int deleteRender (const juce::File& rendersFolder, const juce::String& path)
{
    if (path.isEmpty() || ! paths::isAbsolute (path) || hasDotPiece (path))
        return refused;

    // The parent is compared canonically (the temporary folder may itself be reached
    // through a link); the file itself is not resolved, so a link named like a render
    // is seen as the link it is.
    const juce::File file (path);
    const auto folder = paths::canonicalPath (rendersFolder.getFullPathName());

    if (folder.isEmpty() || paths::canonicalPath (file.getParentDirectory().getFullPathName()) != folder
        || ! isRenderFileName (file.getFileName()))
        return refused;

    struct stat info {};

    // lstat describes the name itself. stat would follow a link, and the S_ISLNK test below could
    // then never succeed.
    if (::lstat (path.toRawUTF8(), &info) != 0)
        return missing;

    if (S_ISLNK (info.st_mode) || S_ISDIR (info.st_mode))
        return refused;

    return file.deleteFile() ? deleted : deleteFailed;
}

} // namespace ostrevane::render::temprender
