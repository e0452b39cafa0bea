/*
 * Counts list entries per region id and remembers a clip per id and per item key. Entries pass
 * through count one by one, which keeps the tally of shared ids current without a scan.
 */
#include "regions/RegionIndex.h"

namespace ostrevane::regions
{

void RegionIndex::count (const juce::String& id, std::int64_t key, te::Clip* clip, int delta)
{
    const auto entry = ids.try_emplace (id).first;
    auto& n = entry->second.count;
    const auto was = n;
    n += delta;
    // Going from 1 to 2 adds one shared id, from 2 to 1 takes it away, from 2 to 3 changes
    // nothing.
    sharedIdCount += (n > 1 ? 1 : 0) - (was > 1 ? 1 : 0);

    if (delta > 0)
    {
        if (n == 1)
            entry->second.clip = clip;

        clipsByKey[key] = clip;
    }
    else
    {
        if (entry->second.clip == clip)
            entry->second.clip = nullptr;

        if (n <= 0)
            ids.erase (entry);

        // Another clip may have taken the key since; its entry stays.
        if (const auto it = clipsByKey.find (key); it != clipsByKey.end() && it->second == clip)
            clipsByKey.erase (it);
    }
}

void RegionIndex::clear()
{
    ids.clear();
    clipsByKey.clear();
    sharedIdCount = 0;
}

te::Clip* RegionIndex::clipOfId (const juce::String& id) const
{
    const auto it = ids.find (id);
    return it != ids.end() ? it->second.clip : nullptr;
}

te::Clip* RegionIndex::clipOfKey (std::int64_t key) const
{
    const auto it = clipsByKey.find (key);
    return it != clipsByKey.end() ? it->second : nullptr;
}

} // namespace ostrevane::regions
