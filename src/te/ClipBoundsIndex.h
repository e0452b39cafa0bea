#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

namespace te
{

class Clip;

/** The clips of one track in child order, with their start and end in seconds, kept
    so that the questions asked on every edit (which clip touches this time, where a
    new clip goes, which clips lie under a stretch) are answered by searching sorted
    bounds rather than by reading every clip.

    Child order is kept as a rank per clip (increasing along the order, with gaps so
    that an insertion rarely renumbers), and each clip's bounds are in two sorted maps.
    Answers that name clips give their child indexes, in child order. The clips are
    never dereferenced. Message thread only.
*/
class ClipBoundsIndex
{
public:
    struct Bounds
    {
        double start = 0.0, end = 0.0;
    };

    /** Replaces everything: `clips` and `bounds` at the same indexes. */
    void assign (const std::vector<Clip*>& clips, std::vector<Bounds> bounds);

    void insert (int index, Clip*, Bounds);
    void remove (int index);
    void setBounds (int index, Bounds);

    int size() const noexcept                                   { return static_cast<int> (clips.size()); }
    Clip* getClip (int index) const noexcept                    { return clips[static_cast<size_t> (index)]; }
    const std::vector<Bounds>& getBounds() const noexcept       { return bounds; }

    /** The child index of `clip`, or -1. */
    int indexOf (const Clip*) const;

    /** The first clip in child order, other than the two excepted, whose end / start
        lies strictly within `tolerance` of `time`; -1 when none. */
    int firstEndingNear (double time, double tolerance, const Clip* except = nullptr, const Clip* alsoExcept = nullptr) const;
    int firstStartingNear (double time, double tolerance, const Clip* except = nullptr, const Clip* alsoExcept = nullptr) const;

    /** The first clip in child order that starts after `time`; -1 when none. */
    int firstStartingAfter (double time) const;

    /** Child indexes, ascending, of the clips whose start / end is in [low, high]. */
    std::vector<int> startingWithin (double low, double high) const;
    std::vector<int> endingWithin (double low, double high) const;

    /** Child indexes, ascending, of the clips of some length that overlap (start, end):
        each starts before `end` and ends after `start`. */
    std::vector<int> overlapping (double start, double end) const;

private:
    using Sorted = std::multimap<double, Clip*>;

    std::vector<Clip*> clips;
    std::vector<Bounds> bounds;
    std::vector<std::uint64_t> ranks;           // increasing along the child order
    std::unordered_map<const Clip*, std::uint64_t> rankOf;
    Sorted starts, ends;
    std::multiset<double> lengths;
    int descents = 0;                           // neighbours in child order whose starts go down

    void renumber();
    std::uint64_t rankFor (int index) const;    // a free rank between index - 1 and index, or 0
    void addSorted (Clip*, Bounds);
    void removeSorted (Clip*, Bounds);
    int descentsAround (int index) const;       // of the pairs (index - 1, index) and (index, index + 1)
    int descentAt (int left) const;             // 1 when the pair (left, left + 1) goes down
    int firstNear (const Sorted&, double time, double tolerance, const Clip* except, const Clip* alsoExcept) const;
    std::vector<int> within (const Sorted&, double low, double high) const;
};

} // namespace te
