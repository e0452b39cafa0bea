/*
 * Checks the refresh planner against small hand-written tables and compares each plan, written as
 * one line of text, with the line expected. A row gives the list's entries of each track, the
 * clips the track has now and the changes a watcher would report; FakeList turns the tracks into
 * the lookups the planner asks for. describe() then renders the plan, or the word rebuild, so a
 * mismatch shows the whole plan at once. No engine and no Edit are needed.
 */
#include "regions/RegionListPlan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <type_traits>

namespace
{
using namespace ostrevane::regions;

/** Stand-ins for clips: only their addresses are compared, never what they point at. */
char clipStorage[64];
// Equal numbers give equal addresses, which is how an entry and a clip of now are seen to be the
// same clip. The number must stay below 64, the size of the buffer; the highest used is 26, from
// items (10, 17).
te::Clip* clip (int i)      { return reinterpret_cast<te::Clip*> (clipStorage + i); }

// The clip number and the item id can vary apart: { 2, 107 } is clip 2's address under a new item
// id, the case of a new clip where a removed one was.
struct Item { int clip; std::int64_t key; };

struct FakeTrack
{
    std::int64_t trackKey;
    std::vector<Item> entries;      ///< the list's entries of the track
    std::vector<Item> now;          ///< the track's clips now, with their item ids now
    bool mirrored = true;           ///< whether the segment still keeps its entries' clips side by side
};

/** A list of tracks in segment order, seen as the planner sees the real one. */
struct FakeList final : RegionListView
{
    std::vector<FakeTrack> tracks;
    std::vector<std::vector<te::Clip*>> last, current;

    // Fills both pointer tables once. Nothing changes them afterwards, so the spans from
    // lastClips() and clipsNow() stay valid as long as the list lives.
    explicit FakeList (std::vector<FakeTrack> t) : tracks (std::move (t))
    {
        for (const auto& track : tracks)
        {
            auto& l = last.emplace_back();
            auto& c = current.emplace_back();

            // A segment that no longer mirrors its clips keeps an empty row here while its entries
            // remain. The row itself has to exist, because `last` is indexed by segment.
            if (track.mirrored)
                for (const auto& e : track.entries)
                    l.push_back (clip (e.clip));

            for (const auto& n : track.now)
                c.push_back (clip (n.clip));
        }
    }

    // The position in `tracks` is the segment number. An unknown key gives no segment, and the two
    // cases that name track 7 expect a rebuild from that.
    std::optional<size_t> segmentOfTrack (std::int64_t trackKey) const override
    {
        for (size_t s = 0; s < tracks.size(); ++s)
            if (tracks[s].trackKey == trackKey)
                return s;

        return std::nullopt;
    }

    size_t entryCount (size_t s) const override                     { return tracks[s].entries.size(); }
    te::Clip* entryClip (size_t s, size_t i) const override         { return clip (tracks[s].entries[i].clip); }
    std::int64_t entryKey (size_t s, size_t i) const override       { return tracks[s].entries[i].key; }
    std::span<te::Clip* const> lastClips (size_t s) const override  { return last[s]; }
    std::span<te::Clip* const> clipsNow (size_t s) const override   { return current[s]; }

    // Looks only among the clips of now, on whichever track has the clip. Asking for a clip that
    // is only in the entries marks the test as failed; the 0 merely lets it run on.
    std::int64_t keyOfClip (te::Clip* c) const override
    {
        for (const auto& t : tracks)
            for (const auto& n : t.now)
                if (clip (n.clip) == c)
                    return n.key;

        ADD_FAILURE() << "a clip the tracks do not have";
        return 0;
    }

    // Answers for one track alone: when clip 102 moves to track 2, it is -1 for segment 0 and 0
    // for segment 1.
    long indexNowOfKey (size_t s, std::int64_t key) const override
    {
        const auto& now = tracks[s].now;
        const auto it = std::find_if (now.begin(), now.end(), [&] (const Item& n) { return n.key == key; });
        return it == now.end() ? -1 : static_cast<long> (it - now.begin());
    }

    long indexNowOfClip (size_t s, te::Clip* c) const override
    {
        const auto& now = tracks[s].now;
        const auto it = std::find_if (now.begin(), now.end(), [&] (const Item& n) { return clip (n.clip) == c; });
        return it == now.end() ? -1 : static_cast<long> (it - now.begin());
    }

    // Searches the entries of all tracks, not the clips of now, so an id that is new to the list,
    // such as 109, gives nullptr.
    te::Clip* listedClipOfKey (std::int64_t key) const override
    {
        for (const auto& t : tracks)
            for (const auto& e : t.entries)
                if (e.key == key)
                    return clip (e.clip);

        return nullptr;
    }
};

/** A plan written out, so that a table can name it in one line. */
std::string describe (const std::optional<RegionListRefreshPlan>& plan)
{
    // A missing plan is the planner's way to ask for the whole list to be built again.
    if (! plan.has_value())
        return "rebuild";

    std::string s;

    const auto list = [&] (const auto& unordered)
    {
        std::vector<std::int64_t> values (unordered.begin(), unordered.end());

        // Sorting makes the line independent of the container's own order. A vector of size_t is
        // written as it stands, so its order is part of what a case checks.
        if constexpr (! std::is_same_v<std::decay_t<decltype (unordered)>, std::vector<size_t>>)
            std::sort (values.begin(), values.end());

        std::string out = "[";

        for (size_t i = 0; i < values.size(); ++i)
            out += (i > 0 ? "," : "") + std::to_string (values[i]);

        return out + "]";
    };

    // Tracks are written in the plan's order, since the cases expect the last segment first. After
    // keep comes the number of leading entries left alone, then how many go and how many come
    // behind them. Adding 109 after 101 gives keep 1 -0 +1; the two entries at the end stay and
    // are not mentioned.
    for (const auto& t : plan->tracks)
        s += "seg" + std::to_string (t.segment) + (t.newOrder ? " order" : "") + " keep " + std::to_string (t.prefix) + " -"
           + std::to_string (t.oldMiddle) + " +" + std::to_string (t.newMiddle) + " changed " + list (t.changedEntries) + "; ";

    return s + "leaving " + list (plan->leaving) + " arriving " + list (plan->arriving);
}

// Each pair in `clips` is a track key and an item id: { 1, 102 } says that clip 102 on track 1
// changed.
EditStateWatcher::Changes changes (std::vector<std::int64_t> newOrder, std::vector<std::pair<std::int64_t, std::int64_t>> clips)
{
    EditStateWatcher::Changes c;
    c.tracksWithNewClipOrder = std::move (newOrder);
    c.clips = std::move (clips);
    return c;
}

// Keeps the tables' rule that an item id is the clip number plus 100: items (10, 17) gives clips
// 10 to 26 with ids 110 to 126.
std::vector<Item> items (int first, int count)
{
    std::vector<Item> v;

    for (int i = 0; i < count; ++i)
        v.push_back ({ first + i, 100 + first + i });

    return v;
}

TEST (RegionListPlan, MapsChangesOntoTheChangedTracksOrAsksForARebuild)
{
    // Track 1 holds clips 1, 2, 3 (item ids 101..103); track 2 holds clips 4, 5.
    const std::vector<Item> abc { { 1, 101 }, { 2, 102 }, { 3, 103 } }, de { { 4, 104 }, { 5, 105 } };

    struct Case
    {
        const char* name;
        std::vector<FakeTrack> tracks;
        EditStateWatcher::Changes changes;
        std::string expected;
    };

    // In the swap, 101 still matches from the front and nothing matches from the back, so two
    // entries go, two come, and 102 and 103 are both leaving and arriving. Where 107 replaces 102,
    // 103 is taken out and put back too, although it kept its place.
    const std::vector<Case> cases {
        { "a clip's property changed",
          { { 1, abc, abc }, { 2, de, de } }, changes ({}, { { 1, 102 } }),
          "seg0 keep 3 -0 +0 changed [1]; leaving [] arriving []" },
        { "two tracks changed: the last segment first",
          { { 1, abc, abc }, { 2, de, de } }, changes ({}, { { 1, 101 }, { 2, 105 } }),
          "seg1 keep 2 -0 +0 changed [1]; seg0 keep 3 -0 +0 changed [0]; leaving [] arriving []" },
        { "a clip added in the middle",
          { { 1, abc, { { 1, 101 }, { 9, 109 }, { 2, 102 }, { 3, 103 } } } }, changes ({ 1 }, { { 1, 109 } }),
          "seg0 order keep 1 -0 +1 changed []; leaving [] arriving [109]" },
        { "the last clip removed",
          { { 1, abc, { { 1, 101 }, { 2, 102 } } } }, changes ({ 1 }, {}),
          "seg0 order keep 2 -1 +0 changed []; leaving [103] arriving []" },
        { "two clips swapped",
          { { 1, abc, { { 1, 101 }, { 3, 103 }, { 2, 102 } } } }, changes ({ 1 }, { { 1, 102 }, { 1, 103 } }),
          "seg0 order keep 1 -2 +2 changed []; leaving [102,103] arriving [102,103]" },
        { "a swap found by walking when the segment no longer mirrors its clips",
          { { 1, abc, { { 1, 101 }, { 3, 103 }, { 2, 102 } }, false } }, changes ({ 1 }, {}),
          "seg0 order keep 1 -2 +2 changed []; leaving [102,103] arriving [102,103]" },
        { "a new clip where a removed one was: found by its item id, the rest of the track respliced",
          { { 1, abc, { { 1, 101 }, { 2, 107 }, { 3, 103 } } } }, changes ({ 1 }, { { 1, 107 } }),
          "seg0 order keep 1 -2 +2 changed []; leaving [102,103] arriving [103,107]" },
        { "a clip moved to another track",
          { { 1, abc, { { 1, 101 }, { 3, 103 } } }, { 2, de, { { 2, 102 }, { 4, 104 }, { 5, 105 } } } },
          changes ({ 1, 2 }, { { 2, 102 } }),
          "seg1 order keep 0 -0 +1 changed []; seg0 order keep 1 -1 +0 changed []; leaving [102] arriving [102]" },
        { "a kept clip changed beside an arrival",
          { { 1, abc, { { 1, 101 }, { 2, 102 }, { 3, 103 }, { 9, 109 } } } }, changes ({ 1 }, { { 1, 101 }, { 1, 109 } }),
          "seg0 order keep 3 -0 +1 changed [0]; leaving [] arriving [109]" },
        { "a track the list does not know", { { 1, abc, abc } }, changes ({ 7 }, {}), "rebuild" },
        { "a changed clip on a track the list does not know", { { 1, abc, abc } }, changes ({}, { { 7, 101 } }), "rebuild" },
        { "the clip count changed without a new order", { { 1, abc, { { 1, 101 }, { 2, 102 } } } }, changes ({}, { { 1, 101 } }), "rebuild" },
        { "too many entries move on one track", { { 1, abc, items (10, 17) } }, changes ({ 1 }, {}), "rebuild" },
        { "a clip arrives while its entry stays on an unchanged track",
          { { 1, abc, abc }, { 2, de, { { 4, 104 }, { 2, 102 }, { 5, 105 } } } }, changes ({ 2 }, {}), "rebuild" },
        { "a changed clip without an entry", { { 1, abc, abc } }, changes ({}, { { 1, 199 } }), "rebuild" },
        { "a changed clip that left with a new order is no change of its own",
          { { 1, abc, { { 1, 101 }, { 3, 103 } } } }, changes ({ 1 }, { { 1, 102 } }),
          "seg0 order keep 1 -1 +0 changed []; leaving [102] arriving []" },
    };

    for (const auto& c : cases)
    {
        const FakeList list (c.tracks);
        EXPECT_EQ (describe (planRegionListRefresh (list, c.changes)), c.expected) << c.name;
    }
}

} // namespace
