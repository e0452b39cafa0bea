#pragma once

#include "regions/MidiTakes.h"

#include <map>
#include <optional>
#include <set>
#include <vector>

namespace ostrevane::regions
{

/** What a loop take has put on one track while it records: the passes merged so far,
    the regions they created or changed, and the preview of the pass in progress (its
    baseline, its clips by rounded start tick, the regions it changed and the note and
    controller counts it showed). */
struct LoopMergePasses
{
    double takeStartSeconds = 0.0;
    int passesApplied = 0;
    std::set<juce::String> createdIdSet;
    juce::StringArray createdRegionIds, changedRegionIds;
    std::set<juce::uint64> createdClipIds;
    int livePass = -1;
    std::vector<RegionContent> baseline;
    std::map<juce::int64, juce::String> liveClipByStart;
    std::set<juce::String> liveChangedIds;
    std::int64_t liveSignature = 0;

    // What the preview's take was made from (the engine's sequences, the captured
    // notes, the loop and the tempo map), so an update with nothing new played is
    // answered before the take is built again; valid only while liveSignature is.
    std::optional<std::uint64_t> liveInputFingerprint;
};

} // namespace ostrevane::regions
