/*
 * Keeps the flat region list in step with the edit's tracks and logs each change as an op, so that
 * a later sync can work out a delta. A refresh plans the change, updates the cached texts, then
 * splices entries and rewrites the texts whose neighbours changed; until the splice starts, it can
 * still give way to a full rebuild. Segments map each track to a run of list entries, and the text
 * cache owns the quoted ids those entries point to. The ops are replayed against the baseline to
 * find removed ids and changed texts.
 */
#include "regions/RegionListSync.h"

#include "regions/RegionHost.h"

#include "base/JsonWriter.h"
#include "te/ClipTrack.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <unordered_set>

namespace ostrevane::regions
{

namespace
{
std::int64_t keyOf (const te::Clip& clip)
{
    // PlanView::indexNowOfKey casts the key back to the raw id, so the two conversions must stay
    // each other's inverse.
    return static_cast<std::int64_t> (clip.itemID.getRawID());
}

/** More ops than this since the last sync: copying the list is cheaper than replaying. */
constexpr size_t maxOpsSinceBaseline = 64;

/** How far, in milliseconds, an edge can be from another and touch it. */
constexpr double edgeReach = 10.001;

/** How far, in milliseconds, an entry's edge can be from a bound that moved and have
    its neighbours changed by it. */
constexpr double boundReach = 10.01;

/** Whether an edge at `value` touches one at `around`: within ten milliseconds. */
bool nearEdge (double value, double around) noexcept
{
    // The last test decides: edges 10.0 apart touch, while edges 10.0005 apart pass the wider
    // window and are still turned down.
    return value >= around - edgeReach && value <= around + edgeReach && ! (std::abs (value - around) > 10.0);
}
} // namespace

// Answers indexes local to the segment, as candidates only. For 2000 ms and a reach of 10.001 the
// window runs from 1.989998 to 2.010002 seconds. No value means that the track's index cannot
// stand for the list, and the caller has to scan the segment.
std::optional<std::vector<size_t>> RegionListSync::entriesWithEdgeNear (const Segment& segment, double ms, double reach,
                                                                      bool starts) const
{
    auto* track = segment.track;

    if (track == nullptr || segment.count != static_cast<size_t> (track->getNumClips()))
        return std::nullopt;

    // The entries' milliseconds are the clips' seconds times a thousand; the window is
    // widened by a microsecond so that no rounding leaves one out, and callers check
    // the entries' own values.
    const auto low = (ms - reach) / 1000.0 - 1.0e-6, high = (ms + reach) / 1000.0 + 1.0e-6;
    const auto& index = track->getClipIndex();
    const auto found = starts ? index.startingWithin (low, high) : index.endingWithin (low, high);
    std::vector<size_t> result;
    result.reserve (found.size());

    for (const auto j : found)
    {
        // The index speaks of the track as it is now, the list of the last sync. A position counts
        // only when both hold the same clip there.
        if (j < 0 || listEntries[segment.first + static_cast<size_t> (j)].clip != track->getClips().getUnchecked (j))
            return std::nullopt;

        result.push_back (static_cast<size_t> (j));
    }

    return result;
}

//==============================================================================
void RegionListSync::countEntry (const ListEntry& e, int delta)
{
    // An entry must be counted out with the id, key and clip it was counted in with, so a caller
    // that changes an id passes the copy taken before the change.
    regionIndex.count (e.id, e.key, e.clip, delta);
}

// Derives the lookups, the index and the byte total from the segments and entries, which must be
// complete by then: each entry's text is dereferenced here.
void RegionListSync::rebuildListModel()
{
    segmentOfTrack.clear();
    segmentOfGroup.clear();
    regionIndex.clear();
    totalTextBytes = 0;

    for (size_t s = 0; s < segments.size(); ++s)
    {
        auto& segment = segments[s];
        segmentOfTrack[segment.trackKey] = s;
        segment.clips.clear();

        for (size_t i = segment.first; i < segment.first + segment.count; ++i)
            segment.clips.push_back (listEntries[i].clip);

        for (size_t i = segment.first; i < segment.first + segment.count; ++i)
        {
            const auto [group, isNew] = segmentOfGroup.try_emplace (listEntries[i].trackId, static_cast<int> (s));

            // -1 marks a group whose entries lie in more than one segment, and it stays -1 for the
            // rest of the loop. It equals no segment number, so updateChangedTexts then asks for a
            // full rebuild.
            if (! isNew && group->second != static_cast<int> (s))
                group->second = -1;
        }
    }

    for (const auto& e : listEntries)
    {
        countEntry (e, 1);
        totalTextBytes += e.text->size();
    }

    listModelValid = true;
    // The ops do not describe a whole rebuild, so logging stops here and canTrackDelta answers
    // false while this flag is down.
    opsCoverBaseline = false;
    opsSinceBaseline.clear();
}

size_t RegionListSync::updateOrderTexts()
{
    // Each track keeps its part until one of its entries comes, goes or changes id.
    size_t bytes = 0;

    for (auto& segment : segments)
    {
        if (segment.count == 0)
            continue;

        if (! segment.orderTextCurrent)
        {
            // The entries before the first one that came, went or changed id keep
            // their text; only the rest is written again.
            const auto kept = std::min ({ segment.orderTextKept, segment.orderTextEnds.size(), segment.count });
            // For the ids a, b and c the quoted text ends at 3, 7 and 11. Keeping two entries cuts
            // it to 7, and the next one written starts with its comma.
            segment.orderText.resize (kept > 0 ? segment.orderTextEnds[kept - 1] : 0);
            segment.orderTextEnds.resize (kept);

            for (size_t i = kept; i < segment.count; ++i)
            {
                if (i > 0)
                    segment.orderText += ',';

                segment.orderText += *listEntries[segment.first + i].quotedId;
                segment.orderTextEnds.push_back (segment.orderText.size());
            }

            segment.orderTextCurrent = true;
            segment.orderTextKept = segment.count;
        }

        // The extra byte stands for a separator. Segment texts of 7 and 3 bytes give 12, one more
        // than the 11 of the joined text.
        bytes += segment.orderText.size() + 1;
    }

    return bytes;
}

// Appends the ids without enclosing brackets. Empty segments are skipped, as they would leave two
// commas in a row.
void RegionListSync::appendOrderText (std::string& out)
{
    updateOrderTexts();
    bool first = true;

    for (const auto& segment : segments)
    {
        if (segment.count == 0)
            continue;

        if (! first)
            out += ',';

        first = false;
        out += segment.orderText;
    }
}

bool RegionListSync::listIsCurrent() const
{
    auto* edit = host.getEdit();

    // The generation is compared as well as the pointer, since a later edit can sit at the address
    // of an earlier one. The change count catches edits made to the same tree after the refresh.
    return listModelValid && edit != nullptr && watcher != nullptr && watcher->getTree() == edit->state
        && edit == refreshEdit && host.getEditGeneration() == refreshGeneration
        && watcher->getChangeCount() == refreshChangeCount;
}

// Ops must be noted in the order they apply, because each position refers to the list as the ops
// before it left it.
void RegionListSync::noteListOp (ListOp op)
{
    if (! opsCoverBaseline)
        return;

    // The 65th op drops the whole log, since a log with a gap would replay to a different list.
    if (opsSinceBaseline.size() >= maxOpsSinceBaseline)
    {
        opsCoverBaseline = false;
        opsSinceBaseline.clear();
        return;
    }

    opsSinceBaseline.push_back (std::move (op));
}

//==============================================================================
std::string RegionListSync::adjacencySuffixAt (const Segment& segment, size_t index) const
{
    // The latest entry of the track that ends where this one starts (and that starts
    // where it ends), within ten milliseconds; when both sides have one, the side whose
    // first such entry comes first in the list is written first.
    struct Found { long latest = -1, earliest = -1; };
    Found left, right;
    const auto& e = listEntries[segment.first + index];

    const auto consider = [&] (size_t j)
    {
        if (j == index)
            return;

        const auto& other = listEntries[segment.first + j];
        const auto at = static_cast<long> (j);

        if (nearEdge (other.end, e.start))
        {
            // The latest match supplies the id that is written; the earliest serves only to order
            // the two sides.
            left.latest = std::max (left.latest, at);
            left.earliest = left.earliest < 0 ? at : std::min (left.earliest, at);
        }

        if (nearEdge (other.start, e.end))
        {
            right.latest = std::max (right.latest, at);
            right.earliest = right.earliest < 0 ? at : std::min (right.earliest, at);
        }
    };

    // Left neighbours are looked up by their end, right ones by their start. An entry found by
    // both lookups is considered twice, which changes nothing because only minima and maxima are
    // kept.
    const auto ending = entriesWithEdgeNear (segment, e.start, edgeReach, false);
    const auto starting = ending ? entriesWithEdgeNear (segment, e.end, edgeReach, true) : std::nullopt;

    if (ending && starting)
    {
        for (const auto j : *ending)
            consider (j);

        for (const auto j : *starting)
            consider (j);
    }
    else
    {
        // Without a usable index every entry of the segment goes through the same test, so the
        // result is the same and only the cost grows.
        for (size_t j = 0; j < segment.count; ++j)
            consider (j);
    }

    std::string s;

    const auto write = [&] (const char* key, long at)
    {
        s += key;
        json::appendQuoted (s, listEntries[segment.first + static_cast<size_t> (at)].id);
    };

    // If entries 1 and 5 end at this start and entry 3 starts at this end, left has earliest 1 and
    // latest 5. The left side goes first, with the id of entry 5, then the id of entry 3.
    if (left.latest >= 0 && right.latest >= 0 && right.earliest < left.earliest)
    {
        write (",\"adjacentRightId\":", right.latest);
        write (",\"adjacentLeftId\":", left.latest);
    }
    else
    {
        if (left.latest >= 0)
            write (",\"adjacentLeftId\":", left.latest);

        if (right.latest >= 0)
            write (",\"adjacentRightId\":", right.latest);
    }

    return s;
}

/** The list's segments and entries as the planner reads them. */
class RegionListSync::PlanView final : public RegionListView
{
public:
    // Holds a reference only, so a view must not outlive the list it reads.
    explicit PlanView (const RegionListSync& s) : sync (s) {}

    std::optional<size_t> segmentOfTrack (std::int64_t trackKey) const override
    {
        const auto it = sync.segmentOfTrack.find (trackKey);
        return it != sync.segmentOfTrack.end() ? std::optional<size_t> (it->second) : std::nullopt;
    }

    size_t entryCount (size_t s) const override                         { return sync.segments[s].count; }
    te::Clip* entryClip (size_t s, size_t i) const override             { return entry (s, i).clip; }
    std::int64_t entryKey (size_t s, size_t i) const override           { return entry (s, i).key; }
    // These are the clips recorded with the entries, not the track's present ones. The span is
    // empty after a splice that found the record out of step.
    std::span<te::Clip* const> lastClips (size_t s) const override      { return sync.segments[s].clips; }
    std::int64_t keyOfClip (te::Clip* clip) const override              { return keyOf (*clip); }
    te::Clip* listedClipOfKey (std::int64_t key) const override         { return sync.regionIndex.clipOfKey (key); }

    std::span<te::Clip* const> clipsNow (size_t s) const override
    {
        const auto& clips = sync.segments[s].track->getClips();
        // The span points into the track's array, so it holds only until clips come or go.
        return { clips.begin(), static_cast<size_t> (clips.size()) };
    }

    long indexNowOfKey (size_t s, std::int64_t key) const override
    {
        return sync.segments[s].track->indexOfClipWithID (te::EditItemID::fromRawID (static_cast<std::uint64_t> (key)));
    }

    long indexNowOfClip (size_t s, te::Clip* clip) const override      { return sync.segments[s].track->indexOfClip (clip); }

private:
    const RegionListSync& sync;

    const ListEntry& entry (size_t s, size_t i) const                   { return sync.listEntries[sync.segments[s].first + i]; }
};

// False means that the caller needs a full rebuild. Both such exits come before
// spliceChangedTracks, so the entries and segments are still untouched, though some cached texts
// may already be updated.
bool RegionListSync::refreshChangedTracks (const EditStateWatcher::Changes& changes)
{
    // First what changed, without touching the list, so that any surprise can still
    // fall back on a full rebuild.
    auto plan = planRegionListRefresh (PlanView (*this), changes);

    if (! plan.has_value())
        return false;

    std::vector<std::vector<size_t>> rebuilt;
    // There are three outcomes: no value asks for a rebuild, false means settled texts, and true
    // means that some text is provisional and the refresh does not count as clean.
    const auto anyProvisional = updateChangedTexts (*plan, rebuilt);

    if (! anyProvisional.has_value())
        return false;

    spliceChangedTracks (*plan, rebuilt);

    if (*anyProvisional)
        refreshClean = false;

    return true;
}

// Writes to the text cache and to `rebuilt` only. For each planned track, `rebuilt` receives the
// old local indexes of the entries that stay but need a new text.
std::optional<bool> RegionListSync::updateChangedTexts (const RegionListRefreshPlan& plan, std::vector<std::vector<size_t>>& rebuilt)
{
    bool anyProvisional = false;

    const auto groupIsOwn = [&] (size_t s, juce::int64 trackId)
    {
        const auto it = segmentOfGroup.find (trackId);
        // A group not seen before may be taken by this segment; one held by another segment, or
        // marked -1, may not.
        return it == segmentOfGroup.end() || it->second == static_cast<int> (s);
    };

    rebuilt.assign (plan.tracks.size(), {});

    for (size_t t = 0; t < plan.tracks.size(); ++t)
    {
        const auto& track = plan.tracks[t];
        const auto& segment = segments[track.segment];
        const auto& clips = segment.track->getClips();

        for (size_t i = track.prefix; i < track.prefix + track.newMiddle; ++i)
        {
            auto* clip = clips.getUnchecked (static_cast<int> (i));
            const auto key = keyOf (*clip);
            // The key can already be cached, for instance when a clip moves here from another
            // track, and its entry is then reused.
            auto [slot, isNew] = textCache.try_emplace (key);
            updateTextEntry (*clip, key, slot->second, isNew);
            anyProvisional = anyProvisional || slot->second.provisional;

            if (! groupIsOwn (track.segment, slot->second.trackId))
                return std::nullopt;
        }

        for (const auto index : track.changedEntries)
        {
            const auto& e = listEntries[segment.first + index];
            const auto cached = textCache.find (e.key);

            if (cached == textCache.end())
                return std::nullopt;

            updateTextEntry (*e.clip, e.key, cached->second, false);
            anyProvisional = anyProvisional || cached->second.provisional;

            if (! groupIsOwn (track.segment, cached->second.trackId))
                return std::nullopt;

            // A null text marks an entry whose text has to be joined again; the others keep theirs
            // unless their neighbours change.
            if (cached->second.text == nullptr)
                rebuilt[t].push_back (index);
        }

        auto& r = rebuilt[t];
        // The splice takes front() as the lowest changed index and handles each index once, so the
        // list must be sorted and free of repeats.
        std::sort (r.begin(), r.end());
        r.erase (std::unique (r.begin(), r.end()), r.end());

        // Every entry of a track is in its group: a group shared with another track
        // needs the whole list.
        if (segment.count > 0 && ! groupIsOwn (track.segment, listEntries[segment.first].trackId))
            return std::nullopt;
    }

    return anyProvisional;
}

// Relies on plan.tracks running from the last segment to the first, and on each clip named in the
// plan having a cache entry. Segment starts are renumbered only between and after the two passes.
void RegionListSync::spliceChangedTracks (const RegionListRefreshPlan& plan, const std::vector<std::vector<size_t>>& rebuilt)
{
    // First every entry that leaves, then every entry that arrives or changes, each
    // segment from the last, so that splicing a segment never moves the entries of
    // those still to come.
    const auto renumberSegments = [this]
    {
        size_t first = 0;

        for (auto& segment : segments)
        {
            segment.first = first;
            first += segment.count;
        }
    };

    std::vector<std::vector<double>> boundsOf (plan.tracks.size());     // where entries left, arrived or moved

    for (size_t t = 0; t < plan.tracks.size(); ++t)
    {
        const auto& w = plan.tracks[t];
        auto& segment = segments[w.segment];
        const auto& r = rebuilt[t];
        const auto firstTouched = std::min (w.prefix, r.empty() ? w.prefix : r.front());
        // The text stays good up to the first touched entry. With 10 current entries, a prefix of
        // 6 and a changed entry at 4, 4 are kept. If the text was already stale, an earlier, lower
        // limit still holds.
        segment.orderTextKept = std::min (segment.orderTextCurrent ? segment.count : segment.orderTextKept, firstTouched);
        segment.orderTextCurrent = false;

        // Going backwards keeps each noted position right for replay: erasing a later entry does
        // not move the earlier ones. The entries themselves go in one step after the loop, so the
        // references stay good inside it.
        for (size_t i = w.oldMiddle; i-- > 0;)
        {
            const auto pos = segment.first + w.prefix + i;
            const auto& e = listEntries[pos];
            boundsOf[t].insert (boundsOf[t].end(), { e.start, e.end });
            noteListOp ({ ListOp::erase, pos, {}, e.id, nullptr, e.text });
            countEntry (e, -1);
            totalTextBytes -= e.text->size();
        }

        listEntries.erase (segment.first + w.prefix, w.oldMiddle);
        segment.count -= w.oldMiddle;

        // The recorded clips are cut only when they matched the old entry count; otherwise they
        // are dropped, not left misaligned.
        if (segment.clips.size() == segment.count + w.oldMiddle)
        {
            const auto from = segment.clips.begin() + static_cast<std::ptrdiff_t> (w.prefix);
            segment.clips.erase (from, from + static_cast<std::ptrdiff_t> (w.oldMiddle));
        }
        else
        {
            segment.clips.clear();
        }
    }

    // The second pass inserts at segment.first, which is out of date for every segment behind an
    // erased run.
    renumberSegments();

    for (size_t t = 0; t < plan.tracks.size(); ++t)
    {
        const auto& w = plan.tracks[t];
        const auto s = w.segment;
        auto& segment = segments[s];
        auto& bounds = boundsOf[t];
        std::vector<size_t> affected;     // local indexes in the new layout

        const auto& clips = segment.track->getClips();
        const auto inserted = clips.begin() + static_cast<std::ptrdiff_t> (w.prefix);
        std::vector<ListEntry> arrivals;

        for (size_t i = 0; i < w.newMiddle; ++i)
        {
            auto* clip = inserted[i];
            const auto& cached = textCache.at (keyOf (*clip));
            // The text starts out null and is filled in by rewriteAffectedTexts once the
            // neighbours are known.
            arrivals.push_back ({ cached.id, cached.trackId, nullptr, &cached.quotedId, keyOf (*clip), clip, cached.start, cached.end });
            bounds.insert (bounds.end(), { cached.start, cached.end });
        }

        listEntries.insert (segment.first + w.prefix, arrivals);
        segment.count += arrivals.size();

        if (segment.clips.size() + arrivals.size() == segment.count)
            segment.clips.insert (segment.clips.begin() + static_cast<std::ptrdiff_t> (w.prefix), inserted, inserted + w.newMiddle);
        else
            segment.clips.clear();

        // Changed entries keep their place; their new id and bounds are in before any
        // neighbour's adjacency is worked out.
        std::vector<std::pair<size_t, ListEntry>> before;

        for (const auto oldIndex : rebuilt[t])
        {
            // An index behind the replaced run shifts by the arrivals less the leavers: with a
            // prefix of 2, 3 leaving and 2 arriving, 7 becomes 6. An index inside the leaving run
            // has no place here.
            const auto index = oldIndex < w.prefix ? oldIndex : oldIndex - w.oldMiddle + arrivals.size();
            auto& e = listEntries[segment.first + index];
            const auto& cached = textCache.at (e.key);
            // The copy keeps the old id, which is needed to count the entry out and to note what
            // was replaced.
            before.emplace_back (index, e);
            // Old and new bounds both count: neighbours at the old place lose this entry and those
            // at the new place gain it. Unmoved bounds matter too, because neighbours write this
            // entry's id.
            bounds.insert (bounds.end(), { e.start, e.end, cached.start, cached.end });
            e.id = cached.id;
            e.quotedId = &cached.quotedId;
            e.trackId = cached.trackId;
            e.start = cached.start;
            e.end = cached.end;
            affected.push_back (index);
        }

        // Arrivals are added whatever their bounds, since their null text would otherwise be
        // dereferenced when they are counted in.
        for (size_t i = 0; i < arrivals.size(); ++i)
            affected.push_back (w.prefix + i);

        addEntriesNearBounds (segment, bounds, affected);
        rewriteAffectedTexts (s, w.prefix, arrivals.size(), affected, before);

        if (segment.count > 0)
            adjacencySignatures.erase (listEntries[segment.first].trackId);
    }

    renumberSegments();

    // The cache is pruned last, as entries point to its quoted ids until they are spliced out. A
    // clip that left one track and arrived in another keeps its cached text.
    for (const auto key : plan.leaving)
        if (plan.arriving.count (key) == 0)
            textCache.erase (key);
}

// Adds to the indexes already in `affected` and leaves them sorted, each one once. The segment
// must already hold its new entries, ids and bounds.
void RegionListSync::addEntriesNearBounds (const Segment& segment, const std::vector<double>& bounds, std::vector<size_t>& affected) const
{
    // Entries whose neighbours may have changed: those near any bound that moved.
    const auto nearBound = [&] (size_t i)
    {
        const auto& e = listEntries[segment.first + i];

        for (const auto b : bounds)
            if (std::abs (e.start - b) <= boundReach || std::abs (e.end - b) <= boundReach)
                return true;

        return false;
    };

    bool indexed = true;
    std::vector<size_t> near;

    for (size_t b = 0; b < bounds.size() && indexed; ++b)
    {
        for (const bool starts : { true, false })
        {
            const auto found = entriesWithEdgeNear (segment, bounds[b], boundReach, starts);
            // One failed lookup rules out the index for all bounds, and the full scan below takes
            // over.
            indexed = indexed && found.has_value();

            if (indexed)
                near.insert (near.end(), found->begin(), found->end());
        }
    }

    if (indexed)
    {
        // The lookup window is slightly wide, so each candidate is checked again with its own
        // milliseconds.
        for (const auto i : near)
            if (nearBound (i))
                affected.push_back (i);
    }
    else
    {
        for (size_t i = 0; i < segment.count; ++i)
            if (nearBound (i))
                affected.push_back (i);
    }

    std::sort (affected.begin(), affected.end());
    affected.erase (std::unique (affected.begin(), affected.end()), affected.end());
}

// Gives each affected entry its current text, then counts and logs what changed. Positions refer
// to the layout with the arrivals in place.
void RegionListSync::rewriteAffectedTexts (size_t s, size_t firstArrival, size_t arrivals, const std::vector<size_t>& affected,
                                           const std::vector<std::pair<size_t, ListEntry>>& before)
{
    const auto& segment = segments[s];
    std::vector<std::string> suffixes;
    suffixes.reserve (affected.size());

    for (const auto i : affected)
        suffixes.push_back (adjacencySuffixAt (segment, i));

    std::vector<ListOp> replaced;

    for (size_t a = 0; a < affected.size(); ++a)
    {
        const auto i = affected[a];
        auto& e = listEntries[segment.first + i];
        auto& cached = textCache.at (e.key);

        // A text is joined again only when it was dropped or its neighbours differ; otherwise the
        // shared string stays the same object, and the pointer test below skips the entry.
        if (cached.text == nullptr || cached.adjacencySuffix != suffixes[a])
        {
            cached.text = joinRegionText (cached, suffixes[a]);
            cached.adjacencySuffix = std::move (suffixes[a]);
        }

        if (e.text == cached.text)
            continue;

        // Arrivals only take their text here; the loop further down counts and logs them as
        // inserts, not as replacements.
        if (i >= firstArrival && i < firstArrival + arrivals)
        {
            e.text = cached.text;
            continue;
        }

        const auto old = std::find_if (before.begin(), before.end(), [&] (const auto& b) { return b.first == i; });
        // An entry missing from `before` changed its neighbours only, so its present id is also
        // its old one.
        const auto& oldEntry = old != before.end() ? old->second : e;
        replaced.push_back ({ ListOp::replace, segment.first + i, cached.id, oldEntry.id, cached.text, e.text });
        // Counting out under the old id and in under the new one keeps the shared-id tally right
        // when the id changed. The byte total must give up the old text before it is overwritten.
        countEntry (oldEntry, -1);
        totalTextBytes -= e.text->size();
        e.text = cached.text;
        countEntry (e, 1);
        totalTextBytes += e.text->size();
    }

    for (size_t i = 0; i < arrivals; ++i)
    {
        const auto& e = listEntries[segment.first + firstArrival + i];
        // Inserts are logged front to back, so each position already exists when the ops are
        // replayed.
        noteListOp ({ ListOp::insert, segment.first + firstArrival + i, e.id, {}, e.text, nullptr });
        countEntry (e, 1);
        totalTextBytes += e.text->size();
        segmentOfGroup.try_emplace (e.trackId, static_cast<int> (s));
    }

    // Replacements are logged after the inserts because their positions include the arrivals: with
    // two arrivals at 2 and 3, the entry formerly at 2 is replaced at 4.
    for (auto& op : replaced)
        noteListOp (std::move (op));
}

//==============================================================================
bool RegionListSync::canTrackDelta() const
{
    // The delta matches entries by id, so ids must be unique in the baseline and in the list now.
    return opsCoverBaseline && baselineIdsUnique && idsUnique() && baseline.valid
        && baseline.edit == host.getEdit() && baseline.generation == host.getEditGeneration();
}

// Replays the ops to find the baseline text of each id that left or changed, and the final
// positions of the entries touched. The caller must check `valid`, which can turn false on the
// way.
RegionListSync::TrackedDelta RegionListSync::computeTrackedDelta()
{
    TrackedDelta d;
    d.valid = true;
    std::unordered_set<juce::String> introduced;
    bool orderTouched = false;

    const auto recordLeaving = [&] (const juce::String& id, const std::shared_ptr<const std::string>& text)
    {
        if (introduced.count (id) == 0)
            d.baseTexts.try_emplace (id, text);
    };

    const auto recordArriving = [&] (const juce::String& id)
    {
        if (d.baseTexts.count (id) != 0)
            return;

        // An id the baseline holds on an entry that has not left yet: the ops alone
        // cannot tell which text it had.
        if (baseline.ids.count (id) != 0)
            d.valid = false;

        introduced.insert (id);
    };

    for (const auto& op : opsSinceBaseline)
    {
        switch (op.kind)
        {
            case ListOp::insert:
                // Positions recorded earlier follow the list: with 3 and 5 touched, an insert at 4
                // gives 3, 6 and 4. Erasing 4 again brings back 3 and 5.
                for (auto& t : d.touched)
                    if (t >= op.pos)
                        ++t;

                d.touched.push_back (op.pos);
                recordArriving (op.id);
                orderTouched = true;
                break;

            case ListOp::erase:
                d.touched.erase (std::remove (d.touched.begin(), d.touched.end(), op.pos), d.touched.end());

                for (auto& t : d.touched)
                    if (t > op.pos)
                        --t;

                recordLeaving (op.oldId, op.oldText);
                orderTouched = true;
                break;

            case ListOp::replace:
                // Leaving is recorded before arriving, so that a replacement under the same id
                // finds its baseline text and does not make the delta invalid.
                recordLeaving (op.oldId, op.oldText);
                recordArriving (op.id);
                d.touched.push_back (op.pos);
                orderTouched = orderTouched || op.id != op.oldId;
                break;
        }
    }

    std::sort (d.touched.begin(), d.touched.end());
    d.touched.erase (std::unique (d.touched.begin(), d.touched.end()), d.touched.end());

    // A replacement that keeps its id cannot alter the order, so the comparison with the baseline
    // is skipped when there was nothing else.
    d.sameOrder = ! orderTouched || listOrderMatchesBaseline();

    std::vector<juce::String> removed;

    // An id that left and came back is still in the index, so it does not count as removed.
    for (const auto& [id, text] : d.baseTexts)
        if (! regionIndex.contains (id))
            removed.push_back (id);

    if (removed.size() > 1)
    {
        // In the baseline's order.
        const std::unordered_set<juce::String> leaving (removed.begin(), removed.end());
        removed.clear();

        for (const auto& b : baseline.entries)
            if (leaving.count (b.id) != 0)
                removed.push_back (b.id);
    }

    d.removed = std::move (removed);
    return d;
}

// Collects the touched entries that differ from the baseline, in list order because `touched` is
// sorted. The pointers lead into the list and hold only until it changes.
bool RegionListSync::upsertsTracked (const TrackedDelta& d, std::vector<const ListEntry*>& upserts) const
{
    for (const auto i : d.touched)
    {
        const auto& e = listEntries[i];
        const auto base = d.baseTexts.find (e.id);

        // An id without a baseline text is new and goes in. Otherwise the shared pointers are
        // compared first, and the characters only when they differ, so a text rebuilt to the same
        // content is left out.
        if (base == d.baseTexts.end() || base->second == nullptr || (base->second != e.text && *base->second != *e.text))
            upserts.push_back (&e);
    }

    return ! upserts.empty();
}

} // namespace ostrevane::regions
