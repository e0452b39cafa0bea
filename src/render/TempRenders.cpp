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

} // namespace ostrevane::temprender
