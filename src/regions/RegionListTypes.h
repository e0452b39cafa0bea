#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include <cstdint>
#include <memory>
#include <string>

namespace ostrevane::regions
{

/** One region's cached text, kept per clip by the region list. The full list text of a
    region is prefix + notesText + suffix + adjacencySuffix + "}". */
struct RegionTextEntry
{
    bool provisional = false;
    std::string prefix, notesText, suffix;
    juce::ValueTree notesState;
    juce::String id;
    std::string quotedId;       ///< the id as a JSON string
    juce::int64 trackId = 0;
    double start = 0.0, end = 0.0;
    bool isAudio = false;

    std::uint64_t revision = 0, contentRevision = 0;
    std::string adjacencySuffix;
    std::shared_ptr<const std::string> text;    ///< shared with the sync baseline
    std::uint64_t seenInRefresh = 0;
};

/** A region's full list text, with these adjacency keys. */
std::shared_ptr<const std::string> joinRegionText (const RegionTextEntry&, const std::string& adjacencySuffix);

/** A numbered sync text for the page's region list. */
struct RegionListSyncResult
{
    std::string text;
    bool full = false;
    int upserts = 0, removed = 0;
    std::uint64_t sequence = 0;
};

} // namespace ostrevane::regions
