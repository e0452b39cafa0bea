#pragma once

#include "regions/EditStateWatcher.h"

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

namespace te { class Clip; }

namespace ostrevane::regions
{

/** The region list as a refresh that touches only the changed tracks sees it: per
    track (a segment of the list) its entries as they stand and its clips now. Clips
    are only compared here, never looked into. */
class RegionListView
{
public:
    virtual ~RegionListView() = default;

    /** The list segment of an engine track, or none. */
    virtual std::optional<size_t> segmentOfTrack (std::int64_t trackKey) const = 0;

    /** The segment's entries: each one's clip and item id, in list order. */
    virtual size_t entryCount (size_t segment) const = 0;
    virtual te::Clip* entryClip (size_t segment, size_t index) const = 0;
    virtual std::int64_t entryKey (size_t segment, size_t index) const = 0;

    /** The clips the segment's entries were made from, side by side; it may be shorter
        than the entries when it no longer mirrors them. */
    virtual std::span<te::Clip* const> lastClips (size_t segment) const = 0;

    /** The track's clips now, in clip order, and a clip's item id. */
    virtual std::span<te::Clip* const> clipsNow (size_t segment) const = 0;
    virtual std::int64_t keyOfClip (te::Clip*) const = 0;

    /** Where the track has the clip with this item id now (or this clip); -1 when not. */
    virtual long indexNowOfKey (size_t segment, std::int64_t key) const = 0;
    virtual long indexNowOfClip (size_t segment, te::Clip*) const = 0;

    /** The clip the whole list has an entry for under this item id, or null. */
    virtual te::Clip* listedClipOfKey (std::int64_t key) const = 0;
};

/** What one track's part of the list becomes: the entries from `prefix` to
    prefix + oldMiddle leave, the track's clips from `prefix` to prefix + newMiddle
    arrive in their place, and the kept entries at `changedEntries` (their local
    indexes as the list stands, in the order the changes named them) have their texts
    brought up to date. */
struct TrackRefreshPlan
{
    size_t segment = 0;
    bool newOrder = false;
    size_t prefix = 0, oldMiddle = 0, newMiddle = 0;
    std::vector<size_t> changedEntries;
};

/** Every changed track, the last segment first (splicing one never moves the entries
    of those before it), with the item ids that leave the list and that arrive in it. */
struct RegionListRefreshPlan
{
    std::vector<TrackRefreshPlan> tracks;
    std::unordered_set<std::int64_t> leaving, arriving;
};

/** An edit that moves more entries than this on one track is cheaper to rebuild. */
constexpr size_t maxEntriesMovedPerTrack = 16;

/** Works out, without changing anything, how the changes map onto the list; none when
    they cannot be applied track by track (a track the list does not know, a changed
    count without a new order, too many entries moving, a clip arriving twice or
    arriving while its entry stays elsewhere, a changed clip without an entry): then
    only a full rebuild is right. */
std::optional<RegionListRefreshPlan> planRegionListRefresh (const RegionListView&, const EditStateWatcher::Changes&);

} // namespace ostrevane::regions
