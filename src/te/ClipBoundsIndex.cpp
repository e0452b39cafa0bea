/*
 * Answers time questions about a track's clips from sorted copies of their bounds, then turns the
 * clips found back into child indexes. Edits come in by child index and update parallel vectors of
 * clips, bounds and ranks together with the sorted containers, so all of them must describe the
 * same clips when a method returns. A clip's rank links the two sides: it is looked up by pointer
 * and then binary searched to give the index. A running count of out-of-order neighbours tells
 * when the bounds vector itself can be binary searched. The owner has to report each change of a
 * clip's place or bounds.
 */
#include "te/ClipBoundsIndex.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace te
{

namespace
{
    /** Room left between neighbouring ranks: inserting at one place again and again
        halves it each time, so a renumbering comes only after some twenty of those. */
    constexpr std::uint64_t rankSpacing = std::uint64_t (1) << 24;

    /** How far a search window is widened so that rounding in `end - start` never
        leaves a clip out; the answers are then checked against the exact bounds. */
    double slack (double a, double b) noexcept
    {
        return 1.0e-9 * (1.0 + std::abs (a) + std::abs (b));
    }
}

void ClipBoundsIndex::assign (const std::vector<Clip*>& newClips, std::vector<Bounds> newBounds)
{
    clips = newClips;
    bounds = std::move (newBounds);
    // Bounds left out by the caller become 0..0 and surplus ones are dropped, so the vectors can
    // share one index.
    bounds.resize (clips.size());
    starts.clear();
    ends.clear();
    lengths.clear();
    renumber();

    for (size_t i = 0; i < clips.size(); ++i)
        addSorted (clips[i], bounds[i]);

    descents = 0;

    for (int i = 0; i + 1 < size(); ++i)
        descents += descentAt (i);
}

void ClipBoundsIndex::renumber()
{
    ranks.resize (clips.size());
    rankOf.clear();
    rankOf.reserve (clips.size());

    for (size_t i = 0; i < clips.size(); ++i)
    {
        // Numbering starts at one full spacing, not at 0, which leaves room to insert before the
        // first clip.
        ranks[i] = (i + 1) * rankSpacing;
        rankOf[clips[i]] = ranks[i];
    }
}

std::uint64_t ClipBoundsIndex::rankFor (int index) const
{
    const auto below = index > 0 ? ranks[(size_t) index - 1] : 0;

    if (index >= size())
        return below + rankSpacing;

    const auto above = ranks[(size_t) index];
    // Takes the midpoint: ranks 8 and 12 give 10, while 8 and 9 have no whole number between them
    // and give 0. A midpoint is above the lower rank, so 0 is free to tell insert() that it must
    // renumber.
    return above - below >= 2 ? below + (above - below) / 2 : 0;
}

void ClipBoundsIndex::addSorted (Clip* clip, Bounds b)
{
    starts.emplace (b.start, clip);
    ends.emplace (b.end, clip);

    // Clips without length are left out of lengths but stay in starts and ends, so they are still
    // found by their edges.
    if (b.end > b.start)
        lengths.insert (b.end - b.start);
}

// The bounds must be exactly those given to addSorted(), since the entries are looked up by equal
// doubles. Clips can share a key, so the one to erase is picked by pointer; for lengths one equal
// value is as good as another.
void ClipBoundsIndex::removeSorted (Clip* clip, Bounds b)
{
    const auto eraseFrom = [clip] (Sorted& sorted, double key)
    {
        const auto [first, last] = sorted.equal_range (key);

        for (auto it = first; it != last; ++it)
            if (it->second == clip)
                return (void) sorted.erase (it);
    };

    eraseFrom (starts, b.start);
    eraseFrom (ends, b.end);

    if (b.end > b.start)
        if (const auto it = lengths.find (b.end - b.start); it != lengths.end())
            lengths.erase (it);
}

int ClipBoundsIndex::descentAt (int left) const
{
    if (left < 0 || left + 1 >= size())
        return 0;

    return bounds[(size_t) left].start > bounds[(size_t) left + 1].start ? 1 : 0;
}

int ClipBoundsIndex::descentsAround (int index) const
{
    return descentAt (index - 1) + descentAt (index);
}

void ClipBoundsIndex::insert (int index, Clip* clip, Bounds b)
{
    index = std::clamp (index, 0, size());
    // The new clip will separate the pair (index - 1, index), so that pair is taken off the count
    // before the vectors shift.
    descents -= descentAt (index - 1);

    auto rank = rankFor (index);
    clips.insert (clips.begin() + index, clip);
    bounds.insert (bounds.begin() + index, b);
    ranks.insert (ranks.begin() + index, rank);

    // A rank of 0 is only a placeholder. Renumbering has to wait until the clip is in the vector,
    // because it numbers by position and also makes the new clip's entry in rankOf.
    if (rank == 0)
        renumber();
    else
        rankOf[clip] = rank;

    addSorted (clip, b);
    descents += descentsAround (index);
}

void ClipBoundsIndex::remove (int index)
{
    if (index < 0 || index >= size())
        return;

    // Both pairs that include the clip stop counting; once it is erased, its former neighbours
    // form one new pair, which is counted at the end.
    descents -= descentsAround (index);

    auto* clip = clips[(size_t) index];
    removeSorted (clip, bounds[(size_t) index]);
    rankOf.erase (clip);
    clips.erase (clips.begin() + index);
    bounds.erase (bounds.begin() + index);
    ranks.erase (ranks.begin() + index);

    descents += descentAt (index - 1);
}

void ClipBoundsIndex::setBounds (int index, Bounds b)
{
    if (index < 0 || index >= size())
        return;

    // The descent count and the sorted entries are both undone from the old bounds, so this must
    // come before they are overwritten.
    descents -= descentsAround (index);
    auto* clip = clips[(size_t) index];
    removeSorted (clip, bounds[(size_t) index]);
    bounds[(size_t) index] = b;
    addSorted (clip, b);
    descents += descentsAround (index);
}

int ClipBoundsIndex::indexOf (const Clip* clip) const
{
    const auto found = rankOf.find (clip);

    if (found == rankOf.end())
        return -1;

    // Ranks increase along the child order, so the position of the clip's rank is its child index,
    // found without a scan.
    const auto at = std::lower_bound (ranks.begin(), ranks.end(), found->second);
    return at != ranks.end() && *at == found->second ? static_cast<int> (at - ranks.begin()) : -1;
}

//==============================================================================
int ClipBoundsIndex::firstNear (const Sorted& sorted, double time, double tolerance,
                                const Clip* except, const Clip* alsoExcept) const
{
    auto best = std::numeric_limits<std::uint64_t>::max();
    Clip* found = nullptr;

    for (auto it = sorted.lower_bound (time - tolerance - slack (time, tolerance));
         it != sorted.end() && it->first <= time + tolerance + slack (time, tolerance); ++it)
    {
        // The strict test means a clip exactly at the tolerance is refused, and a tolerance of 0
        // matches nothing.
        if (! (std::abs (it->first - time) < tolerance) || it->second == except || it->second == alsoExcept)
            continue;

        // The map runs in time order, so the first match need not be the first child. The lowest
        // rank decides, and only the winner is turned into an index.
        if (const auto rank = rankOf.at (it->second); rank < best)
        {
            best = rank;
            found = it->second;
        }
    }

    return found != nullptr ? indexOf (found) : -1;
}

int ClipBoundsIndex::firstEndingNear (double time, double tolerance, const Clip* except, const Clip* alsoExcept) const
{
    return firstNear (ends, time, tolerance, except, alsoExcept);
}

int ClipBoundsIndex::firstStartingNear (double time, double tolerance, const Clip* except, const Clip* alsoExcept) const
{
    return firstNear (starts, time, tolerance, except, alsoExcept);
}

int ClipBoundsIndex::firstStartingAfter (double time) const
{
    if (descents == 0)
    {
        // In start order: the first later start in the list is the first in child order.
        const auto at = std::upper_bound (bounds.begin(), bounds.end(), time,
                                          [] (double t, const Bounds& b) { return t < b.start; });
        return at != bounds.end() ? static_cast<int> (at - bounds.begin()) : -1;
    }

    // Out of start order, the first match in the list may not be the earliest one: with starts 0,
    // 4, 2 and a time of 1, the answer is index 1, the clip at 4.
    for (size_t i = 0; i < bounds.size(); ++i)
        if (bounds[i].start > time)
            return static_cast<int> (i);

    return -1;
}

std::vector<int> ClipBoundsIndex::within (const Sorted& sorted, double low, double high) const
{
    std::vector<int> result;

    for (auto it = sorted.lower_bound (low); it != sorted.end() && it->first <= high; ++it)
        result.push_back (indexOf (it->second));

    // Matches were gathered in time order; sorting the indexes puts them in child order.
    std::sort (result.begin(), result.end());
    return result;
}

std::vector<int> ClipBoundsIndex::startingWithin (double low, double high) const
{
    return within (starts, low, high);
}

std::vector<int> ClipBoundsIndex::endingWithin (double low, double high) const
{
    return within (ends, low, high);
}

std::vector<int> ClipBoundsIndex::overlapping (double start, double end) const
{
    std::vector<int> result;

    // With no positive length there is nothing that could overlap, and rbegin() below would have
    // no element to read.
    if (lengths.empty() || ! (start < end))
        return result;

    // A clip that ends after `start` starts no earlier than the longest length before it.
    const auto longest = *lengths.rbegin();

    // With clips 0..10 and 4..5 and a query of 8..9, the longest length is 10, so the search
    // begins just below -2 and reaches the clip at 0. The clip at 4 is visited too and refused
    // below, because it ends before 8.
    for (auto it = starts.lower_bound (start - longest - slack (start, longest)); it != starts.end() && it->first < end; ++it)
    {
        const auto index = indexOf (it->second);
        const auto& b = bounds[(size_t) index];

        // Touching edges do not count as overlap, and a clip without length is refused even when
        // it lies inside the stretch.
        if (b.start < b.end && b.start < end && start < b.end)
            result.push_back (index);
    }

    std::sort (result.begin(), result.end());
    return result;
}

} // namespace te
