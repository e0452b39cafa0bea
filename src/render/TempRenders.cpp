#include "render/TempRenders.h"

#include "base/PathPolicy.h"

#include <sys/stat.h>

namespace ostrevane::temprender
{
namespace
{
    bool allDigits (const juce::String& text)
    {
        return text.isNotEmpty() && text.containsOnly ("0123456789");
    }
}

juce::int64 lastWriteMs (const juce::File& file)
{
    struct stat info {};
    if (::stat (file.getFullPathName().toRawUTF8(), &info) != 0)
        return 0;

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
    const auto canonical = paths::canonicalPath (path);
    const std::lock_guard guard (inUseLock());
    return canonical.isNotEmpty() && inUseList().contains (canonical);
}

ScopedInUse::ScopedInUse (const juce::String& path) : canonical (paths::canonicalPath (path))
{
    const std::lock_guard guard (inUseLock());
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

void PendingDeletions::add (const juce::File& render)
{
    const std::lock_guard guard (lock);
    queued.addIfNotAlreadyThere (render);
}

int PendingDeletions::deleteUnused (const juce::File& folder)
{
    const std::lock_guard guard (lock);
    int deleted = 0;

    for (int i = queued.size(); --i >= 0;)
    {
        const auto& file = queued.getReference (i);

        if (! file.isAChildOf (folder) || isInUse (file.getFullPathName()))
            continue;

        if (file.deleteFile())
            ++deleted;

        queued.remove (i);
    }

    return deleted;
}

PendingDeletions& pendingDeletions()
{
    static PendingDeletions queue;
    return queue;
}

int deletePendingRenders (PendingDeletions& pending, const juce::File& folder)
{
    return pending.deleteUnused (folder);
}

} // namespace ostrevane::temprender
