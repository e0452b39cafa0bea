#pragma once

#include "regions/RegionRequests.h"

#include <set>

namespace te
{
class Clip;
}

namespace ostrevane::regions
{

class RegionHost;
class RegionManager;

/** The edits of regions on the timeline: create an audio region, move, split, transfer
    and delete regions, their loop, crossfade and clip, and the upkeep every edit leaves
    behind (crossfades mended after a move, the parts of other regions a region now
    covers cut away). Overlap clean-up can be suspended while a bulk edit runs.

    Regions are found and written as the page sees them through the manager (its ids,
    its JSON and its clip library); the edits themselves, and whether overlap clean-up is
    suspended, are this class's (RegionEditor.cpp; the upkeep after an edit in
    RegionPlacement.cpp). Message thread only. */
class RegionEditor
{
public:
    RegionEditor (RegionHost&, RegionManager&);

    juce::var createRegion (const CreateRegionRequest&);
    juce::var moveRegion (const juce::String& regionId, double startTicks, double endTicks, double clipStartOffsetTicks);
    juce::var moveRegions (const juce::var& moves);
    bool deleteRegion (const juce::String& regionId);
    juce::var splitRegion (const juce::String& regionId, double splitTicks, const juce::String& leftId, const juce::String& rightId);
    juce::var transferRegion (const juce::String& regionId, const juce::String& newTrackId, double startTicks, double endTicks);
    juce::var setRegionLoop (const juce::String& regionId, bool loopEnabled, double loopLengthTicks, double loopLengthMillis,
                             bool hasLoopEnabled, bool hasLoopLength);
    juce::var setRegionCrossfade (const juce::String& regionId, const juce::var& crossfadeMs);

    /** Lets a wave region play the file of another imported clip, keeping its position,
        gain, fades and the program's properties; void when the region is not a wave
        region or the clip id names no existing file. */
    juce::var setRegionClipId (const juce::String& regionId, const juce::String& clipId);

    /** Crossfade upkeep after a clip moved away from oldLeft and oldRight. */
    void updateCrossfadesAfterMove (te::Clip&, te::Clip* oldLeft, te::Clip* oldRight);

    /** Cuts what the clip covers out of the other clips of its track, except those whose
        region ids are protected; nothing while overlap edits are suspended. */
    void clearOverlapsUnder (te::Clip&, const std::set<juce::String>& protectedIds);

    /** Turning it off drops the crossfades still pending on every clip. */
    void setOverlapEditsSuspended (bool);
    bool areOverlapEditsSuspended() const noexcept        { return overlapEditsSuspended; }

private:
    RegionHost& host;
    RegionManager& manager;
    bool overlapEditsSuspended = false;

    JUCE_DECLARE_NON_COPYABLE (RegionEditor)
};

} // namespace ostrevane::regions
