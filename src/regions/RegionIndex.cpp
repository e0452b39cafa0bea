#include "regions/RegionIndex.h"

namespace ostrevane::regions
{

void RegionIndex::count (const juce::String& id, std::int64_t key, te::Clip* clip, int delta)
{
    auto& n = idCounts[id];
    const auto was = n;
    n += delta;
    sharedIdCount += (n > 1 ? 1 : 0) - (was > 1 ? 1 : 0);

    if (delta > 0)
    {
        if (n == 1)
            clipsById[id] = clip;

        clipsByKey[key] = clip;
    }
    else
    {
        if (const auto it = clipsById.find (id); it != clipsById.end() && it->second == clip)
            clipsById.erase (it);

        if (n <= 0)
            idCounts.erase (id);

        if (const auto it = clipsByKey.find (key); it != clipsByKey.end() && it->second == clip)
            clipsByKey.erase (it);
    }
}

void RegionIndex::clear()
{
    idCounts.clear();
    clipsById.clear();
    clipsByKey.clear();
    sharedIdCount = 0;
}

te::Clip* RegionIndex::clipOfId (const juce::String& id) const
{
    const auto it = clipsById.find (id);
    return it != clipsById.end() ? it->second : nullptr;
}

te::Clip* RegionIndex::clipOfKey (std::int64_t key) const
{
    const auto it = clipsByKey.find (key);
    return it != clipsByKey.end() ? it->second : nullptr;
}

} // namespace ostrevane::regions
