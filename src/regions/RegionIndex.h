#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <unordered_map>

namespace te { class Clip; }

namespace ostrevane::regions
{

/** The region list's indexes: how many entries carry each region id, the clip of each
    id (the first entry that took it) and the clip of each engine item id. Entries come
    and go one at a time as the list changes; while two entries share an id the index
    by id must not be trusted, which `idsUnique` says. Message thread only. */
class RegionIndex
{
public:
    /** An entry arrives (delta 1) or leaves (delta -1). */
    void count (const juce::String& id, std::int64_t key, te::Clip* clip, int delta);
    void clear();

    bool idsUnique() const noexcept                         { return sharedIdCount == 0; }
    bool contains (const juce::String& id) const            { return ids.count (id) != 0; }

    /** Null when no entry took the id (or the key). */
    te::Clip* clipOfId (const juce::String& id) const;
    te::Clip* clipOfKey (std::int64_t key) const;

private:
    // One entry per id, so that an entry coming or going hashes its id once.
    struct Id
    {
        int count = 0;
        te::Clip* clip = nullptr;       ///< the first entry's, while it stays
    };

    std::unordered_map<juce::String, Id> ids;
    std::unordered_map<std::int64_t, te::Clip*> clipsByKey;
    int sharedIdCount = 0;
};

} // namespace ostrevane::regions
