/*
 * Checks the arithmetic that sorts recorded MIDI into regions and takes, without a host or a
 * track. Small builders make the input, and eventsOf, notesOf, takesOf and changedOf turn results
 * into short strings, so that one table row can hold a whole expected outcome. Captured notes are
 * split into loop passes, takes are filtered, rebased and joined, and placeTakeInRegions spreads a
 * take over the regions or into new takes for the gaps. Whether ticks are absolute or relative to
 * a region or take differs by step, and the expected strings pin that down.
 */
#include "regions/MidiTakes.h"

#include <gtest/gtest.h>
#include <cmath>

using namespace ostrevane;
using namespace ostrevane::regions;
using ostrevane::engine::InputFilterMode, ostrevane::engine::MergeReleaseMode, ostrevane::engine::MidiRecordEventType, ostrevane::engine::MidiRecordInputFilter, ostrevane::engine::MidiRecordSettings;

namespace
{
    RecordedNote note (int pitch, double start, double length)
    {
        RecordedNote n;
        n.pitch = pitch;
        n.startTicks = start;
        n.durationTicks = length;
        return n;
    }

    RecordedController cc (int number, double ticks, int value = 64, const char* type = "cc")
    {
        RecordedController c;
        c.type = type;
        c.controller = number;
        c.value = value;
        c.ticks = ticks;
        return c;
    }

    // Start and end are absolute ticks, while offset is the content position found at the region's
    // start. Notes and controllers begin empty.
    RegionContent region (const char* id, double start, double end, double offset = 0.0, bool looped = false)
    {
        return { id, start, end, offset, looped, {}, {} };
    }

    MidiRecordSettings settings (bool merge, MergeReleaseMode mode = MergeReleaseMode::touch)
    {
        MidiRecordSettings s;
        s.merge = merge;
        s.mergeReleaseMode = mode;
        return s;
    }

    // "lane@ticks" of every controller event, in order.
    juce::String eventsOf (const std::vector<RecordedController>& events)
    {
        juce::StringArray list;
        for (const auto& e : events)
            list.add (controllerLaneKey (e) + "@" + juce::String (e.ticks));
        return list.joinIntoString (" ");
    }

    // "pitch@start+length" of every note, in order.
    juce::String notesOf (const std::vector<RecordedNote>& notes)
    {
        juce::StringArray list;
        for (const auto& n : notes)
            list.add (juce::String (n.pitch) + "@" + juce::String (n.startTicks) + "+" + juce::String (n.durationTicks));
        return list.joinIntoString (" ");
    }

    juce::String takesOf (const std::vector<Take>& takes)
    {
        juce::StringArray list;
        for (const auto& t : takes)
            list.add ("{" + juce::String (t.start) + "," + juce::String (t.end) + ": " + notesOf (t.notes)
                      + (t.controllers.empty() ? juce::String() : " | " + eventsOf (t.controllers)) + "}");
        return list.joinIntoString (" ");
    }

    // Only rewritten regions are listed, so an empty string means that no region was touched,
    // while "r[]" means that r was rewritten and left without notes.
    juce::String changedOf (const TakePlacement& p)
    {
        juce::StringArray list;
        for (const auto& r : p.changedRegions)
            list.add (r.regionId + "[" + notesOf (r.notes) + (r.controllers.empty() ? juce::String() : " | " + eventsOf (r.controllers)) + "]");
        return list.joinIntoString (" ");
    }
}

TEST (MidiTakes, LaneKeysPedalsAndSortsAreStable)
{
    EXPECT_EQ (controllerLaneKey (cc (64, 0)), "cc:64:0");
    auto bend = cc (-1, 0, 0, "pitchBend");
    bend.channel = 3;
    EXPECT_EQ (controllerLaneKey (bend), "pitchBend::3");

    // Pedals are controllers 64 to 69 inclusive, so 63 and 70 probe both edges. The polyPressure
    // check after the loop shows that the number alone is not enough: the type counts too.
    for (int number : { 63, 64, 69, 70 })
        EXPECT_EQ (isPedalController (cc (number, 0)), number >= 64 && number <= 69) << number;
    EXPECT_FALSE (isPedalController (cc (64, 0, 0, "polyPressure")));

    std::vector<RecordedNote> notes { note (62, 10, 1), note (60, 10, 2), note (60, 5, 3), note (60, 10, 4) };
    sortNotes (notes);
    EXPECT_EQ (notesOf (notes), "60@5+3 60@10+2 60@10+4 62@10+1") << "equal start and pitch keep their order";
}

TEST (MidiTakes, PlacementTable)
{
    struct Case
    {
        const char* what;
        std::vector<RegionContent> regions;
        Take take;
        MidiRecordSettings settings;
        // Ticks count in the region's content: position minus region start plus offset. A note at
        // 1000 in a region starting at 960 with offset 480 reads 1000 - 960 + 480 = 520.
        const char* changed;
        // The braces open with the absolute start and end, but notes and events count from that
        // start: a note at 3000 in a new take from 1920 reads 1080.
        const char* newTakes;
    };

    auto held = [] (RegionContent r, std::vector<RecordedNote> notes, std::vector<RecordedController> events = {})
    {
        r.notes = std::move (notes);
        r.controllers = std::move (events);
        return r;
    };

    // The filter limits what is recorded, not what replace clears: note 60 is dropped, yet the
    // region's note 50 still goes, which leaves "r[]".
    auto onlyControllers = settings (false);
    onlyControllers.inputFilter = { InputFilterMode::only, { MidiRecordEventType::controllers } };

    // In the touch row the new events run from 500 to 1000 in both lanes. The old events at 0 lie
    // before them and stay. At 2000 controller 7 goes, since a plain lane is replaced up to the
    // take's end at 3840, while pedal 64 stays because it lies past the last new pedal event at
    // 1000. Latch treats the pedal like a plain lane, so its event at 2000 goes too.
    const Case cases[] = {
        { "replace: the region's note in the window goes, the take's notes before its end go in, the rest is a new take",
          { held (region ("r", 0, 1920), { note (50, 960, 100) }) },
          { 0, 3840, { note (60, 100, 200), note (61, 1920, 100), note (62, 3000, 10) }, {} }, settings (false),
          "r[60@100+200]", "{1920,3840: 61@0+100 62@1080+10}" },
        { "replace with only controllers recorded still clears the notes in the window",
          { held (region ("r", 0, 1920), { note (50, 960, 100) }) },
          { 0, 3840, { note (60, 100, 200) }, {} }, onlyControllers,
          "r[]", "" },
        { "merge, touch: a plain lane is replaced to the take's end, a pedal only between its new events",
          { held (region ("r", 0, 3840), {}, { cc (7, 0), cc (64, 0), cc (7, 2000), cc (64, 2000) }) },
          { 0, 3840, {}, { cc (7, 500), cc (64, 500), cc (7, 1000), cc (64, 1000) } }, settings (true),
          "r[ | cc:7:0@0 cc:64:0@0 cc:7:0@500 cc:64:0@500 cc:7:0@1000 cc:64:0@1000 cc:64:0@2000]", "" },
        { "merge, latch: the pedal lane is replaced to the take's end too",
          { held (region ("r", 0, 3840), {}, { cc (7, 0), cc (64, 0), cc (7, 2000), cc (64, 2000) }) },
          { 0, 3840, {}, { cc (7, 500), cc (64, 500), cc (7, 1000), cc (64, 1000) } }, settings (true, MergeReleaseMode::latch),
          "r[ | cc:7:0@0 cc:64:0@0 cc:7:0@500 cc:64:0@500 cc:7:0@1000 cc:64:0@1000]", "" },
        { "merge keeps existing notes and other lanes",
          { held (region ("r", 0, 3840), { note (50, 960, 100) }, { cc (1, 700) }) },
          { 0, 3840, { note (60, 100, 10) }, { cc (7, 500) } }, settings (true),
          "r[60@100+10 50@960+100 | cc:7:0@500 cc:1:0@700]", "" },
        { "a looped region receives nothing; its stretch comes back as a new take",
          { held (region ("loop", 0, 1920, 0, true), { note (50, 10, 10) }) },
          { 0, 1920, { note (60, 100, 10) }, {} }, settings (false),
          "", "{0,1920: 60@100+10}" },
        { "a note in the overlap of two regions goes to the one that starts first",
          { region ("late", 500, 2000), region ("early", 0, 1000) },
          { 0, 2000, { note (60, 700, 10) }, {} }, settings (true),
          "early[60@700+10]", "" },
        { "a note starting at a region's end goes to the next region or a new take",
          { region ("a", 0, 960), region ("b", 960, 1920) },
          { 0, 2880, { note (60, 960, 10), note (61, 1920, 10) }, {} }, settings (true),
          "b[60@0+10]", "{1920,2880: 61@0+10}" },
        { "a content offset moves what goes in",
          { region ("r", 960, 1920, 480) },
          { 0, 1920, { note (60, 1000, 10) }, {} }, settings (true),
          "r[60@520+10]", "" },
        { "a captured note reaching past the take is cut to it",
          {}, { 500, 1500, { note (60, 100, 1900) }, {} }, settings (false),
          "", "{500,1500: 60@0+1000}" },
        { "gaps between regions become takes of their own; empty gaps are skipped",
          { region ("a", 960, 1920), region ("b", 2880, 3840) },
          { 0, 4800, { note (60, 0, 10), note (61, 2000, 10) }, { cc (1, 4000) } }, settings (true),
          "", "{0,960: 60@0+10} {1920,2880: 61@80+10} {3840,4800:  | cc:1:0@160}" },
        { "an empty take changes nothing and makes nothing",
          { held (region ("r", 0, 960), { note (50, 10, 10) }) }, { 0, 960, {}, {} }, settings (true),
          "", "" },
    };

    // A region's end tick is not part of it: a note starting at 960 falls in region b, which
    // starts there, and not in a, which ends there. Where regions overlap the earlier start wins,
    // whatever their order in the vector; in that row "late" is listed first.
    for (const auto& c : cases)
    {
        // Empty expectations are compared as well, so a region rewritten without need or a take
        // made for an empty gap fails its row.
        const auto placement = placeTakeInRegions (c.regions, c.take, c.settings);
        EXPECT_EQ (changedOf (placement), c.changed) << c.what;
        EXPECT_EQ (takesOf (placement.newTakes), c.newTakes) << c.what;
    }
}

TEST (MidiTakes, PerformancesAreRecordedOnceAndNeverChanged)
{
    auto played = note (60, 1000, 10);
    const auto first = placeTakeInRegions ({ region ("r", 960, 1920) }, { 0, 1920, { played }, {} }, settings (true));
    ASSERT_EQ (first.changedRegions.size(), 1u);
    const auto& placed = first.changedRegions[0].notes[0];
    // The performance is optional, so a missing one has to stop the test before it is read.
    ASSERT_TRUE (placed.performance.has_value());
    EXPECT_EQ (placed.performance->startTicks, 40.0);
    EXPECT_EQ (placed.performance->durationTicks, 10.0);

    // Placed again elsewhere: the note moves, what it was played as stays.
    auto again = placed;
    again.startTicks = 3000;
    // The first placement stored 1000 - 960 = 40 as the played start. Now 3000 counted from the
    // origin 2880 gives 120 for the note, while the performance keeps its 40; storing it anew
    // would lose how the note was first played.
    const auto second = rebaseTakes ({ { 2880, 3840, { again }, {} } }, 2880, 3840, settings (false));
    ASSERT_EQ (second.size(), 1u);
    EXPECT_EQ (second[0].notes[0].startTicks, 120.0);
    EXPECT_EQ (second[0].notes[0].performance->startTicks, 40.0);
}

TEST (MidiTakes, FilteringKeepsKindsOutsideTheTable)
{
    // An "only" filter with an empty list drops notes, controllers, pitch bends and program
    // changes alike. The sysex event stays under both filters, so a kind the filter cannot name
    // must pass through and not be treated as unwanted.
    MidiRecordInputFilter onlyNothing { InputFilterMode::only, {} };
    const Take take { 0, 960, { note (60, 0, 10) },
                      { cc (7, 1), cc (-1, 2, 0, "pitchBend"), cc (-1, 3, 0, "programChange"), cc (-1, 4, 0, "sysex") } };

    const auto filtered = filterTake (take, onlyNothing);
    EXPECT_TRUE (filtered.notes.empty());
    EXPECT_EQ (eventsOf (filtered.controllers), "sysex::0@4");

    MidiRecordInputFilter noBends { InputFilterMode::allExcept, { MidiRecordEventType::pitchBend } };
    EXPECT_EQ (eventsOf (filterTake (take, noBends).controllers), "cc:7:0@1 programChange::0@3 sysex::0@4");
}

TEST (MidiTakes, RebasingAndJoiningLoopPasses)
{
    // Filtered and clipped, empty ones dropped, positions relative to the origin.
    const auto rebased = rebaseTakes ({ { 1000, 2000, { note (61, 1500, 10), note (60, 900, 200) }, {} },
                                        { 1000, 2000, { note (62, 2500, 10) }, {} } },
                                      1000, 2000, settings (false));
    // Note 60 runs from 900 to 1100 and is cut at the origin, hence 0+100. It was listed after 61,
    // so the result is also put in order of start. Note 62 starts at 2500, past the end, which
    // leaves the second take empty and drops it.
    EXPECT_EQ (takesOf (rebased), "{1000,2000: 60@0+100 61@500+10}");

    const std::vector<Take> takes { { 0, 960, { note (50, 0, 10) }, {} }, { 0, 960, { note (51, 0, 10) }, {} } };
    const std::map<int, Take> passes { { 0, { 0, 960, { note (40, 5, 1) }, {} } },
                                       { 1, { 0, 960, { note (41, 5, 1) }, {} } },
                                       { 2, { 0, 960, { note (42, 5, 1) }, {} } } };

    struct Case { std::vector<Take> takes; std::map<int, Take> passes; int mergeCount; const char* expected; };
    // With mergeCount 2, the number of takes, pass 0 goes into the first take, pass 1 into the
    // second, and pass 2 is left over as a take of its own. With 3 or 0 nothing is joined and the
    // passes follow the takes in order of their number.
    const Case cases[] = {
        { takes, passes, 2, "{0,960: 50@0+10 40@5+1} {0,960: 51@0+10 41@5+1} {0,960: 42@5+1}" },
        { takes, passes, 3, "{0,960: 50@0+10} {0,960: 51@0+10} {0,960: 40@5+1} {0,960: 41@5+1} {0,960: 42@5+1}" },
        { takes, passes, 0, "{0,960: 50@0+10} {0,960: 51@0+10} {0,960: 40@5+1} {0,960: 41@5+1} {0,960: 42@5+1}" },
        { takes, {}, 2, "{0,960: 50@0+10} {0,960: 51@0+10}" },
        { {}, passes, 2, "{0,960: 40@5+1} {0,960: 41@5+1} {0,960: 42@5+1}" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (takesOf (combineLoopPasses (c.takes, c.passes, c.mergeCount)), c.expected) << c.mergeCount;
}

TEST (MidiTakes, CapturedNotesSplitIntoLoopPasses)
{
    // A loop from 2 s to 4 s at 120 bpm: 960 ticks a second.
    const LoopRange loop { 2.0, 2.0, 3840, 7680 };
    // At 1920 ticks a second the loop from 2 s to 4 s covers ticks 3840 to 7680. Rounding to six
    // decimals removes floating-point residue from products such as 3.9 * 1920, so the strings
    // show whole numbers.
    const auto toTicks = [] (double seconds) { return std::round (seconds * 1920.0 * 1e6) / 1e6; };

    auto captured = [] (const char* json) { return juce::JSON::parse (json); };

    struct Case { const char* what; const char* notes; const char* expected; };
    // A note from 3.9 to 4.3 s crosses the loop end at 4 s: it starts at 3.9 * 1920 = 7488 with
    // 192 ticks left in pass 0, then goes on for 0.3 s, 576 ticks, from the loop start at 3840 in
    // pass 1. Positions stay absolute here. In the last row the 62 lasting 0.1 s comes before the
    // 62 lasting 0.2 s because it was captured first.
    const Case cases[] = {
        { "held across the loop end: the end of pass 0 and the start of pass 1",
          R"([{"pitch":60,"unloopedStartSeconds":3.9,"unloopedEndSeconds":4.3}])",
          "0{3840,7680: 60@7488+192} 1{3840,7680: 60@3840+576}" },
        { "ending exactly at the loop end: no empty part in the next pass",
          R"([{"pitch":60,"unloopedStartSeconds":3.5,"unloopedEndSeconds":4.0}])",
          "0{3840,7680: 60@6720+960}" },
        { "starting before the loop start: pass 0 from the loop start",
          R"([{"pitch":60,"unloopedStartSeconds":1.0,"unloopedEndSeconds":2.5}])",
          "0{3840,7680: 60@3840+960}" },
        { "without an unlooped end: ignored",
          R"([{"pitch":60,"unloopedStartSeconds":2.5}])", "" },
        { "equal starts by pitch, then as captured; pitch and velocity clamped",
          R"([{"pitch":64,"velocity":0,"unloopedStartSeconds":2.5,"unloopedEndSeconds":3.0},
              {"pitch":130,"unloopedStartSeconds":2.5,"unloopedEndSeconds":2.75},
              {"pitch":62,"unloopedStartSeconds":2.5,"unloopedEndSeconds":2.6},
              {"pitch":62,"unloopedStartSeconds":2.5,"unloopedEndSeconds":2.7}])",
          "0{3840,7680: 62@4800+192 62@4800+384 64@4800+960 127@4800+480}" },
    };

    for (const auto& c : cases)
    {
        juce::StringArray list;
        // The pass number goes in front of each take, since takesOf alone would not show which
        // pass a note was put in.
        for (const auto& [pass, take] : capturedLoopPasses (captured (c.notes), loop, toTicks))
            list.add (juce::String (pass) + takesOf ({ take }));
        EXPECT_EQ (list.joinIntoString (" "), c.expected) << c.what;
    }

    // Velocity 0 has to be raised to 1, because in MIDI a note-on with velocity 0 counts as a
    // note-off.
    const auto clamped = capturedLoopPasses (captured (R"([{"pitch":130,"velocity":0,"channel":20,"unloopedStartSeconds":2.5,"unloopedEndSeconds":3.0}])"), loop, toTicks);
    EXPECT_EQ (clamped.at (0).notes[0].velocity, 1);
    EXPECT_EQ (clamped.at (0).notes[0].channel, 20) << "the channel is kept as given";

    // The second value is the loop's length in seconds. With zero no pass number can be worked
    // out, so the result is empty.
    EXPECT_TRUE (capturedLoopPasses (captured (R"([{"unloopedStartSeconds":2.5,"unloopedEndSeconds":3.0}])"), { 2.0, 0.0, 0, 0 }, toTicks).empty())
        << "no Edit: a loop of no length splits nothing";
}
