#include "regions/RegionListPlan.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <unordered_set>

namespace ostrevane::regions
{

namespace
{
struct PlannedTrackWork
{
    bool newOrder = false;
    std::vector<std::int64_t> changedClips;
};

/** The clips that came and went are those between the longest run that stayed at the
    start and the longest that stayed at the end: (p, q), or none when the track's
    clip count changed without a new order. */
std::optional<std::pair<size_t, size_t>> keptEnds (const RegionListView& view, size_t s, const PlannedTrackWork& w)
{
    const auto clips = view.clipsNow (s);
    const auto n = clips.size(), m = view.entryCount (s);
    const auto sameAt = [&] (size_t clipIndex, size_t entryIndex)
    {
        auto* c = clips[clipIndex];
        return view.entryClip (s, entryIndex) == c && view.entryKey (s, entryIndex) == view.keyOfClip (c);
    };

    size_t p = 0, q = 0;
    const auto last = view.lastClips (s);

    if (w.newOrder && last.size() == m)
    {
        // The clips side by side first; then, since a new clip may sit where a removed
        // one was, every changed clip's entry is checked by key.
        const auto* now = clips.data();
        const auto* was = last.data();
        const auto common = std::min (n, m);
        p = static_cast<size_t> (std::mismatch (now, now + common, was).first - now);
        q = static_cast<size_t> (std::mismatch (std::make_reverse_iterator (now + n), std::make_reverse_iterator (now + n - (common - p)),
                                                std::make_reverse_iterator (was + m)).first
                                 - std::make_reverse_iterator (now + n));

        for (const auto key : w.changedClips)
        {
            const auto t = view.indexNowOfKey (s, key);

            if (t < 0)
                continue;

            const auto clipIndex = static_cast<size_t> (t);

            if (clipIndex < p && ! sameAt (clipIndex, clipIndex))
                p = clipIndex;

            if (clipIndex >= n - q && ! sameAt (clipIndex, m - (n - clipIndex)))
                q = n - 1 - clipIndex;
        }
    }
    else if (w.newOrder)
    {
        while (p < n && p < m && sameAt (p, p))
            ++p;

        while (q < n - p && q < m - p && sameAt (n - 1 - q, m - 1 - q))
            ++q;
    }
    else if (n == m)
    {
        p = n;
    }
    else
    {
        return std::nullopt;
    }

    return std::pair { p, q };
}
} // namespace

std::optional<RegionListRefreshPlan> planRegionListRefresh (const RegionListView& view, const EditStateWatcher::Changes& changes)
{
    // By segment, last first.
    std::map<size_t, PlannedTrackWork, std::greater<>> work;

    for (const auto trackKey : changes.tracksWithNewClipOrder)
    {
        const auto s = view.segmentOfTrack (trackKey);

        if (! s.has_value())
            return std::nullopt;

        work[*s].newOrder = true;
    }

    for (const auto& [trackKey, clipKey] : changes.clips)
    {
        const auto s = view.segmentOfTrack (trackKey);

        if (! s.has_value())
            return std::nullopt;

        work[*s].changedClips.push_back (clipKey);
    }

    RegionListRefreshPlan plan;
    plan.tracks.reserve (work.size());
    auto& leaving = plan.leaving;
    auto& arriving = plan.arriving;

    for (const auto& [s, w] : work)
    {
        const auto ends = keptEnds (view, s, w);

        if (! ends.has_value())
            return std::nullopt;

        const auto [p, q] = *ends;
        const auto clips = view.clipsNow (s);
        const auto n = clips.size(), m = view.entryCount (s);

        auto& t = plan.tracks.emplace_back();
        t.segment = s;
        t.newOrder = w.newOrder;
        t.prefix = p;
        t.oldMiddle = m - p - q;
        t.newMiddle = n - p - q;

        if (t.oldMiddle + t.newMiddle > maxEntriesMovedPerTrack)
            return std::nullopt;

        for (size_t i = p; i < n - q; ++i)
        {
            const auto key = view.keyOfClip (clips[i]);

            if (! arriving.insert (key).second)
                return std::nullopt;
        }

        for (size_t i = p; i < p + t.oldMiddle; ++i)
            leaving.insert (view.entryKey (s, i));
    }

    for (const auto key : arriving)
        if (view.listedClipOfKey (key) != nullptr && leaving.count (key) == 0)
            return std::nullopt;

    // Which kept entry each changed clip has, as the list stands.
    for (auto& t : plan.tracks)
    {
        const auto& w = work.at (t.segment);
        const auto count = view.entryCount (t.segment);

        for (const auto key : w.changedClips)
        {
            if (arriving.count (key) != 0)
                continue;

            size_t index = count;
            auto* known = view.listedClipOfKey (key);
            const auto now = known != nullptr ? view.indexNowOfClip (t.segment, known) : -1;

            if (now >= 0)
            {
                // The clips before the middle kept their places, those after it moved
                // with its size.
                const auto clipIndex = static_cast<size_t> (now);
                const auto old = clipIndex < t.prefix ? clipIndex : clipIndex >= t.prefix + t.newMiddle ? clipIndex - t.newMiddle + t.oldMiddle : count;

                if (old < count && view.entryKey (t.segment, old) == key)
                    index = old;
            }

            // A clip that left the track had its entry in the middle, or none.
            if (now < 0 && (leaving.count (key) != 0 || t.newOrder))
                continue;

            if (index == count)
                for (size_t i = 0; i < count; ++i)
                    if (view.entryKey (t.segment, i) == key)
                        index = i;

            if (index == count)
            {
                if (leaving.count (key) != 0 || t.newOrder)
                    continue;

                return std::nullopt;
            }

            if (index >= t.prefix && index < t.prefix + t.oldMiddle)
                continue;

            t.changedEntries.push_back (index);
        }
    }

    return plan;
}

} // namespace ostrevane::regions
