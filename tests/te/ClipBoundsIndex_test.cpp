/*
 * Drives ClipBoundsIndex and a plain list through the same edits and demands identical answers
 * from both. Editor applies an insert, removal or move to its index and its Reference together, so
 * the two stay alike position for position; expectSameAnswers then puts the same questions to both
 * at times chosen around the bounds. Reference defines the right answer, so changing one of its
 * comparisons changes what the index must do. One test walks through named shapes of list, the
 * other through seeded random edits and whole-list assignment.
 */
#include "te/ClipBoundsIndex.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace
{
using te::ClipBoundsIndex;
using Bounds = ClipBoundsIndex::Bounds;

/** Stand-ins for clips: the index never reads them. */
te::Clip* fakeClip (int n)
{
    // Addresses start at 0x10000 and lie 64 apart, so different numbers give different pointers
    // and clip 0 is not null. They must not be dereferenced.
    return reinterpret_cast<te::Clip*> (static_cast<std::uintptr_t> (0x10000 + 64 * n));
}

/** The same clips in a plain list, answering every question by reading all of them. */
struct Reference
{
    std::vector<te::Clip*> clips;
    std::vector<Bounds> bounds;

    // Gives the lowest list position within tolerance, not the closest time. The comparison is
    // strict: an edge exactly the tolerance away does not count. A null a or b excludes nothing.
    int firstNear (bool ends, double time, double tolerance, const te::Clip* a, const te::Clip* b) const
    {
        for (size_t i = 0; i < clips.size(); ++i)
            if (std::abs ((ends ? bounds[i].end : bounds[i].start) - time) < tolerance && clips[i] != a && clips[i] != b)
                return (int) i;

        return -1;
    }

    // Scans in list order, so when starts are out of order this is the first such position, not
    // the earliest later start.
    int firstStartingAfter (double time) const
    {
        for (size_t i = 0; i < bounds.size(); ++i)
            if (bounds[i].start > time)
                return (int) i;

        return -1;
    }

    // Both limits are inclusive, unlike the strict comparisons in firstNear and overlapping.
    std::vector<int> within (bool ends, double low, double high) const
    {
        std::vector<int> result;

        for (size_t i = 0; i < bounds.size(); ++i)
            if (const auto v = ends ? bounds[i].end : bounds[i].start; v >= low && v <= high)
                result.push_back ((int) i);

        return result;
    }

    // Edges that merely touch do not overlap: a clip 1..2 is not in the window 2..3.5. The start <
    // end test drops empty and inverted clips such as 4..4 and 6..5 whatever the window.
    std::vector<int> overlapping (double a, double b) const
    {
        std::vector<int> result;

        for (size_t i = 0; i < bounds.size(); ++i)
            if (bounds[i].start < bounds[i].end && bounds[i].start < b && a < bounds[i].end)
                result.push_back ((int) i);

        return result;
    }
};

/** Every answer of the index equals the reference's, asked around every bound. */
void expectSameAnswers (const ClipBoundsIndex& index, const Reference& ref, const std::string& step)
{
    SCOPED_TRACE (step);
    // A fatal check, because the loops below read both sides by the reference's positions.
    ASSERT_EQ (index.size(), (int) ref.clips.size());

    for (size_t i = 0; i < ref.clips.size(); ++i)
    {
        EXPECT_EQ (index.getClip ((int) i), ref.clips[i]);
        EXPECT_EQ (index.getBounds()[i].start, ref.bounds[i].start);
        EXPECT_EQ (index.getBounds()[i].end, ref.bounds[i].end);
        EXPECT_EQ (index.indexOf (ref.clips[i]), (int) i);
    }

    EXPECT_EQ (index.indexOf (fakeClip (99999)), -1);

    // These fixed times keep the questions coming when the list is empty; 100 lies past every
    // bound the tests use.
    std::vector<double> times { -1.0, 0.0, 100.0 };

    // With the 0.01 tolerance used below, start + 0.005 still finds its edge and end - 0.011 just
    // misses it.
    for (const auto& b : ref.bounds)
        times.insert (times.end(), { b.start, b.end, b.start + 0.005, b.end - 0.011, 0.5 * (b.start + b.end) });

    // Excluding the first clip forces a search to go on past an early match. For a single clip,
    // first and last are the same.
    const auto* first = ref.clips.empty() ? nullptr : ref.clips.front();
    const auto* last = ref.clips.empty() ? nullptr : ref.clips.back();

    for (const auto t : times)
    {
        for (const auto* except : { (const te::Clip*) nullptr, first })
        {
            EXPECT_EQ (index.firstEndingNear (t, 0.01, except, last), ref.firstNear (true, t, 0.01, except, last)) << t;
            EXPECT_EQ (index.firstStartingNear (t, 0.01, except), ref.firstNear (false, t, 0.01, except, nullptr)) << t;
        }

        EXPECT_EQ (index.firstStartingAfter (t), ref.firstStartingAfter (t)) << t;
        // Half a second either way lands exactly on neighbouring bounds of the 0.5 grid, which
        // tests the inclusive limits.
        EXPECT_EQ (index.startingWithin (t - 0.5, t + 0.5), ref.within (false, t - 0.5, t + 0.5)) << t;
        EXPECT_EQ (index.endingWithin (t - 0.01, t), ref.within (true, t - 0.01, t)) << t;
        EXPECT_EQ (index.overlapping (t, t + 1.5), ref.overlapping (t, t + 1.5)) << t;
        // This window ends at t, where the one above begins, so clips touching either side of t
        // are tried.
        EXPECT_EQ (index.overlapping (t - 4.0, t), ref.overlapping (t - 4.0, t)) << t;
    }
}

/** One change, made to the index and to the reference alike. */
struct Editor
{
    ClipBoundsIndex index;
    Reference ref;
    // Only counts up, so a removed clip's pointer is not handed out again within one Editor and
    // indexOf has one right answer.
    int nextClip = 0;

    void insert (int at, Bounds b)
    {
        auto* clip = fakeClip (nextClip++);
        index.insert (at, clip, b);
        ref.clips.insert (ref.clips.begin() + at, clip);
        ref.bounds.insert (ref.bounds.begin() + at, b);
    }

    void remove (int at)
    {
        index.remove (at);
        ref.clips.erase (ref.clips.begin() + at);
        ref.bounds.erase (ref.bounds.begin() + at);
    }

    // Changes the bounds but not the list position, which is how the list gets out of start order.
    void move (int at, Bounds b)
    {
        index.setBounds (at, b);
        ref.bounds[(size_t) at] = b;
    }

    void append (double start, double end)      { insert ((int) ref.clips.size(), { start, end }); }
};
} // namespace

TEST (ClipBoundsIndexTest, AnswersAsAScanOfEveryClipAfterEachEdit)
{
    Editor e;

    // The steps share one Editor and build on each other, so their order and the positions they
    // name belong together.
    const std::vector<std::pair<std::string, std::function<void()>>> steps {
        { "empty",                      [] {} },
        { "one clip",                   [&] { e.append (0, 1); } },
        { "touching clips at the end",  [&] { e.append (1, 2); e.append (2, 3.5); } },
        { "at the start",               [&] { e.insert (0, { -2, 0 }); } },
        { "in the middle",              [&] { e.insert (2, { 0.5, 1.5 }); } },
        { "equal starts and ends",      [&] { e.append (2, 3.5); e.insert (1, { 2, 3.5 }); } },
        { "empty and inverted clips",   [&] { e.append (4, 4); e.insert (3, { 6, 5 }); } },
        { "out of start order",         [&] { e.move (0, { 10, 11 }); } },
        { "back in order",              [&] { e.move (0, { -3, -1 }); } },
        { "a long clip under others",   [&] { e.insert (1, { -1, 50 }); } },
        { "shortened",                  [&] { e.move (1, { -1, -0.5 }); } },
        { "first removed",              [&] { e.remove (0); } },
        { "last removed",               [&] { e.remove ((int) e.ref.clips.size() - 1); } },
        { "middle removed",             [&] { e.remove (2); } },
        { "same place many times",      [&] { for (int i = 0; i < 80; ++i) e.insert (2, { 0.25 + 0.001 * i, 0.75 }); } },
        { "all removed",                [&] { while (! e.ref.clips.empty()) e.remove (0); } },
        { "again after emptying",       [&] { e.append (5, 6); e.insert (0, { 1, 2 }); } },
    };

    for (const auto& [name, step] : steps)
    {
        step();
        expectSameAnswers (e.index, e.ref, name);
    }
}

TEST (ClipBoundsIndexTest, AnswersAsAScanOfEveryClipAfterRandomEdits)
{
    // Bounds on a coarse grid, so that touching, equal and overlapping edges are common.
    std::mt19937 random (15);
    const auto grid = [&] { return 0.5 * (double) std::uniform_int_distribution<int> (0, 40) (random); };
    const auto anyBounds = [&]
    {
        const auto start = grid();
        // One pick in ten gives an empty clip and one a 12 s clip; the rest last 1 to 4.5 s, for
        // example pick 4 gives 2 s.
        const auto pick = std::uniform_int_distribution<int> (0, 9) (random);
        return Bounds { start, pick == 0 ? start : start + (pick == 1 ? 12.0 : 0.5 * pick) };
    };

    for (int run = 0; run < 20; ++run)
    {
        Editor e;

        for (int step = 0; step < 60; ++step)
        {
            const auto n = (int) e.ref.clips.size();
            const auto op = std::uniform_int_distribution<int> (0, 3) (random);
            // Needs a count of at least 1. Inserting passes n + 1 so that the end is a valid
            // place; the n == 0 test below keeps removing and moving away from an empty list.
            const auto at = [&] (int count) { return std::uniform_int_distribution<int> (0, count - 1) (random); };

            if (op <= 1 || n == 0)
                e.insert (at (n + 1), anyBounds());
            else if (op == 2)
                e.remove (at (n));
            else
                e.move (at (n), anyBounds());
        }

        expectSameAnswers (e.index, e.ref, "run " + std::to_string (run));

        // A whole new list replaces everything.
        e.index.assign (e.ref.clips, e.ref.bounds);
        expectSameAnswers (e.index, e.ref, "assigned, run " + std::to_string (run));
    }
}
