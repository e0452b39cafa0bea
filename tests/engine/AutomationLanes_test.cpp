/*
 * Checks the steps that turn an automation lane in JSON into points on a playback curve, and the
 * copying of lanes. The conversion tests need no engine: they pass literal values and lane text to
 * the functions and compare the results, with ticks turned into seconds at a fixed 120 bpm. The
 * curve tests build an engine with one track, write point lists to its volume curve, and check
 * both the resulting points and how many were removed and added. Writes within a test build on
 * each other, since the counts depend on what the previous write left in the curve.
 */
#include "base/JsonWriter.h"
#include "engine/AutomationLanes.h"
#include "engine/EngineManager.h"
#include "engine/OstrevanePropertyStorage.h"
#include "support/ScratchFolder.h"
#include "te/plugins/VolumeAndPanPlugin.h"

#include <gtest/gtest.h>
#include <cmath>
#include <limits>

using namespace ostrevane;
using ostrevane::engine::EngineManager;
namespace am = ostrevane::engine::automation;

namespace
{
    using Points = std::vector<am::WorkingPoint>;

    // Used in failure messages, so that a wrong point count also shows which points were produced.
    juce::String describe (const Points& points)
    {
        juce::StringArray parts;
        for (const auto& p : points)
            parts.add ("(" + juce::String (p.time) + "," + juce::String (p.value) + ")");
        return parts.joinIntoString (" ");
    }

    // 120 bpm: 1920 ticks a second.
    double ticksAt120 (double ticks)    { return ticks / 1920.0; }
}

TEST (AutomationConversions, DecibelsBecomeFaderPositionsAndBack)
{
    struct Case { float dB, position; };
    // The positions above the floor follow exp((dB - 6) / 20): 0 dB gives exp(-0.3) = 0.7408182
    // and -6 dB gives exp(-0.6) = 0.5488116. At -100 dB that formula would give about 0.005, but
    // the floor makes it exactly 0, and lower levels stay there.
    const Case toPosition[] = {
        { 6.0f, 1.0f },
        { 0.0f, 0.7408182f },
        { -6.0f, 0.5488116f },
        { -100.0f, 0.0f },
        { -120.0f, 0.0f },
    };

    for (const auto& c : toPosition)
        EXPECT_NEAR (am::decibelsToFaderPosition (c.dB), c.position, 1e-6f) << c.dB << " dB";

    struct Back { float position, dB; };
    // The inverse is 20 * ln(position) + 6. A logarithm has no value at or below 0, so those
    // positions are expected to give the floor of -100 dB.
    const Back toDecibels[] = {
        { 1.0f, 6.0f },
        { 0.7408182f, 0.0f },
        { 0.0f, -100.0f },
        { -0.5f, -100.0f },
    };

    for (const auto& c : toDecibels)
        EXPECT_NEAR (am::faderPositionToDecibels (c.position), c.dB, 1e-4f) << "position " << c.position;

    // Stays above the floor, where the conversion can't be undone: -120 dB becomes position 0 and
    // returns as -100 dB. The values run from -90 to 0, as the next step, 7.5, is past the limit.
    for (float dB = -90.0f; dB <= 6.0f; dB += 7.5f)
        EXPECT_NEAR (am::faderPositionToDecibels (am::decibelsToFaderPosition (dB)), dB, 1e-4f);

    // The bridge units of a snapshot: mutes read as switches at 0.5.
    EXPECT_EQ (am::toBridgeUnits ("mute", 0.49f), 0.0f);
    // The threshold itself counts as on: 0.49 gives 0 and 0.5 gives 1.
    EXPECT_EQ (am::toBridgeUnits ("sendMute", 0.5f), 1.0f);
    // Volume is turned from a fader position into decibels, while pan passes through unchanged.
    EXPECT_EQ (am::toBridgeUnits ("volume", 1.0f), 6.0f);
    EXPECT_EQ (am::toBridgeUnits ("pan", -0.25f), -0.25f);
}

TEST (AutomationPoints, LanesBecomeTimeOrderedWorkingPoints)
{
    struct Case { const char* what; const char* lane; Points expected; };

    // Expected times are in seconds, from millis / 1000 or from ticks. A missing position means
    // time 0, and the sort has to be stable, so 0.4 and 0.3 keep their order ahead of the point at
    // 960 ticks. For boolean and choice lanes, a change of value gets an extra point holding the
    // old value at the new time: 0 at 1 s and 1 at 2 s become (1,0) (2,0) (2,1). The repeated 1 at
    // 3 s gets no extra point. Steps are made after sorting, because they depend on which point
    // comes before.
    const Case cases[] = {
        { "out of order points are sorted",
          R"({"target":{"type":"TRACK","parameterId":"pan"},"points":[
              {"position":{"millis":3000},"value":0.3},{"position":{"millis":1000},"value":0.1},{"position":{"millis":2000},"value":0.2}]})",
          { { 1.0, 0.1f }, { 2.0, 0.2f }, { 3.0, 0.3f } } },
        { "equal times keep their array order",
          R"({"target":{"type":"TRACK","parameterId":"pan"},"points":[
              {"position":{"millis":1000},"value":1},{"position":{"millis":1000},"value":2},{"position":{"millis":500},"value":3}]})",
          { { 0.5, 3.0f }, { 1.0, 1.0f }, { 1.0, 2.0f } } },
        { "millis wins over ticks, and 0 millis is a time",
          R"({"target":{"type":"TRACK","parameterId":"pan"},"points":[
              {"position":{"millis":0,"ticks":960},"value":0.5},{"position":{"millis":250,"ticks":9600},"value":0.6}]})",
          { { 0.0, 0.5f }, { 0.25, 0.6f } } },
        { "null millis and missing positions use ticks",
          R"({"target":{"type":"TRACK","parameterId":"pan"},"points":[
              {"position":{"millis":null,"ticks":960},"value":0.5},{"value":0.4},{"position":{},"value":0.3}]})",
          { { 0.0, 0.4f }, { 0.0, 0.3f }, { 0.5, 0.5f } } },
        { "values: text reads its leading number, booleans 1 and 0, missing 0",
          R"({"target":{"type":"INSERT","parameterId":"x"},"points":[
              {"position":{"millis":1},"value":"0.25abc"},{"position":{"millis":2},"value":"abc"},
              {"position":{"millis":3},"value":true},{"position":{"millis":4}},{"position":{"millis":5},"value":[1]}]})",
          { { 0.001, 0.25f }, { 0.002, 0.0f }, { 0.003, 1.0f }, { 0.004, 0.0f }, { 0.005, 0.0f } } },
        { "track volume is in decibels",
          R"({"target":{"type":"TRACK","parameterId":"volume"},"points":[
              {"position":{"millis":0},"value":6},{"position":{"millis":1000},"value":-100},{"position":{"millis":2000},"value":-120}]})",
          { { 0.0, 1.0f }, { 1.0, 0.0f }, { 2.0, 0.0f } } },
        { "send level is in decibels, send pan is not",
          R"({"target":{"type":"SEND","parameterId":"level"},"points":[{"position":{"millis":0},"value":6}]})",
          { { 0.0, 1.0f } } },
        { "a boolean lane is a staircase",
          R"({"target":{"type":"TRACK","parameterId":"mute","valueKind":"boolean"},"points":[
              {"position":{"millis":1000},"value":0},{"position":{"millis":2000},"value":1},
              {"position":{"millis":3000},"value":1},{"position":{"millis":4000},"value":0}]})",
          { { 1.0, 0.0f }, { 2.0, 0.0f }, { 2.0, 1.0f }, { 3.0, 1.0f }, { 4.0, 1.0f }, { 4.0, 0.0f } } },
        { "a choice lane steps too, after sorting",
          R"({"target":{"type":"INSERT","parameterId":"mode","valueKind":"choice"},"points":[
              {"position":{"millis":2000},"value":2},{"position":{"millis":1000},"value":0}]})",
          { { 1.0, 0.0f }, { 2.0, 0.0f }, { 2.0, 2.0f } } },
        { "other value kinds are continuous",
          R"({"target":{"type":"INSERT","parameterId":"mode","valueKind":"number"},"points":[
              {"position":{"millis":1000},"value":0},{"position":{"millis":2000},"value":2}]})",
          { { 1.0, 0.0f }, { 2.0, 2.0f } } },
        { "no points array: nothing",
          R"({"target":{"type":"TRACK","parameterId":"pan"},"points":{"a":1}})",
          {} },
    };

    for (const auto& c : cases)
    {
        // The tick conversion is passed in as a function, so no tempo data is needed: 960 ticks
        // become 0.5 s and 9600 would be 5 s.
        const auto got = am::buildWorkingPoints (juce::JSON::parse (c.lane), ticksAt120);
        // This check is fatal because the loop below indexes both lists with the same i, and a
        // shorter result would be read past its end.
        ASSERT_EQ (got.size(), c.expected.size()) << c.what << ": " << describe (got);

        for (size_t i = 0; i < got.size(); ++i)
        {
            EXPECT_NEAR (got[i].time, c.expected[i].time, 1e-12) << c.what << " point " << i;
            EXPECT_NEAR (got[i].value, c.expected[i].value, 1e-6f) << c.what << " point " << i;
        }
    }
}

TEST (AutomationPoints, StaircaseCountsNaNAsAChange)
{
    // NaN differs even from itself, so the pair at 1 s and 2 s counts as a change, as does the
    // move to 1.0 at 3 s. Each change adds one point: 3 + 2 = 5.
    Points points { { 1.0, std::nanf ("") }, { 2.0, std::nanf ("") }, { 3.0, 1.0f } };
    am::makeStaircase (points);
    EXPECT_EQ (points.size(), 5u) << describe (points);

    Points flat { { 1.0, 0.5f }, { 2.0, 0.5f } };
    am::makeStaircase (flat);
    EXPECT_EQ (flat.size(), 2u) << "equal values need no step";
}

TEST (AutomationPoints, LaneTests)
{
    struct Case { const char* lane; bool active, trackMute, sendMute; };
    // A lane is active when its points are a non-empty array and it is not bypassed; what the
    // elements hold doesn't matter, so [1] counts and the text "x" does not. Bypassing leaves the
    // mute tests alone: the second lane is inactive but still a track mute lane. The type is
    // compared with its case, so "track" doesn't match "TRACK".
    const Case cases[] = {
        { R"({"points":[{}],"target":{"type":"TRACK","parameterId":"mute"}})",                    true,  true,  false },
        { R"({"points":[{}],"bypassed":true,"target":{"type":"TRACK","parameterId":"mute"}})",    false, true,  false },
        { R"({"points":[],"target":{"type":"SEND","parameterId":"mute"}})",                        false, false, true  },
        { R"({"points":"x","target":{"type":"SEND","parameterId":"level"}})",                      false, false, false },
        { R"({"points":[1],"bypassed":0,"target":{"type":"track","parameterId":"mute"}})",        true,  false, false },
    };

    for (const auto& c : cases)
    {
        const auto lane = juce::JSON::parse (c.lane);
        EXPECT_EQ (am::laneHasActivePoints (lane), c.active) << c.lane;
        EXPECT_EQ (am::isMuteLaneOfType (lane, "TRACK"), c.trackMute) << c.lane;
        EXPECT_EQ (am::isMuteLaneOfType (lane, "SEND"), c.sendMute) << c.lane;
    }
}

TEST (AutomationLaneCopies, ACopySharesNothingAndKeepsOnlyWhatJsonHolds)
{
    // 12345678901234 needs more than 32 bits, so the comparison below also catches a copy that
    // narrows whole numbers to int.
    const auto lane = juce::JSON::parse (R"({"id":"l1","bypassed":false,"target":{"type":"TRACK","parameterId":"volume"},)"
                                         R"("points":[{"position":{"ticks":960},"value":0.25},{"position":{"millis":12345678901234},"value":-3.5}]})");
    const auto copy = am::deepCopy (lane);

    EXPECT_EQ (json::toString (copy, json::Layout::compact), json::toString (lane, json::Layout::compact));

    // Changing the copy at every depth leaves the original as it was.
    copy.getDynamicObject()->setProperty ("id", "other");
    // A juce::var holds objects and arrays by reference, so a copy that stopped at the outer level
    // would let these edits reach the original's target, points and position.
    copy["target"].getDynamicObject()->setProperty ("type", "SEND");
    copy["points"].getArray()->add (1);
    copy["points"][0]["position"].getDynamicObject()->setProperty ("ticks", 0);

    EXPECT_EQ (lane["id"].toString(), "l1");
    EXPECT_EQ (lane["target"]["type"].toString(), "TRACK");
    EXPECT_EQ (lane["points"].size(), 2);
    EXPECT_EQ (static_cast<int> (lane["points"][0]["position"]["ticks"]), 960);

    struct Case { const char* name; juce::var value; const char* text; };
    // Infinity, NaN and binary data have no JSON form and become void in the copy. The 64-bit
    // value is cast before the shift, since shifting a 32-bit int by 40 is undefined.
    const Case cases[] = {
        { "int",          juce::var (7),                                        "7" },
        { "int64",        juce::var (static_cast<juce::int64> (1) << 40),       "1099511627776" },
        { "double",       juce::var (0.5),                                      "0.5" },
        { "bool",         juce::var (true),                                     "true" },
        { "text",         juce::var ("a\"b"),                                  "\"a\\\"b\"" },
        { "void",         juce::var(),                                          "null" },
        { "infinity",     juce::var (std::numeric_limits<double>::infinity()),  "null" },
        { "not a number", juce::var (std::nan ("")),                            "null" },
        { "binary",       juce::var (juce::MemoryBlock (4, true)),              "null" },
    };

    for (const auto& c : cases)
    {
        // The value sits in an array, so it is copied as an element of a container and the
        // expected text gains brackets, as in "[7]".
        const auto copied = am::deepCopy (juce::Array<juce::var> { c.value });
        EXPECT_EQ (json::toString (copied, json::Layout::compact), juce::String ("[") + c.text + "]") << c.name;
        // The text alone could hide a value that the writer itself prints as null, so the copied
        // element is checked too: it must be void in the null cases and in no other.
        EXPECT_EQ (copied[0].isVoid(), juce::String (c.text) == "null") << c.name;
    }
}

//==============================================================================
namespace
{
    struct CurveFixture : ::testing::Test
    {
        // Members are destroyed in reverse order, so the engine goes before the scratch home and
        // JUCE itself goes last. Keep the engine declared below both.
        juce::ScopedJuceInitialiser_GUI juceInit;
        test::ScopedScratchHome home;
        std::unique_ptr<EngineManager> engine;
        // A plain pointer into the current edit, which owns the curve. It has to be fetched again
        // if the edit is replaced or the track removed.
        te::AutomationCurve* curve = nullptr;

        void SetUp() override
        {
            engine = std::make_unique<EngineManager> (std::make_unique<settings::OstrevanePropertyStorage> (false));
            // The edit is replaced before the track is created, because the track and the curve
            // taken from it belong to the edit that is current at that moment.
            engine->replaceWithEmptyEdit();
            engine->createTrack ("audio", "A", -1, "101", {}, {}, 1);
            curve = &engine->findTrackById ("101")->getVolumePlugin()->volParam->getCurve();
        }

        // Makes the curve hold `points` and returns the removals and additions that took. Nothing
        // clears the curve between calls, so the counts are relative to the previous write.
        am::CurveEdits write (const Points& points)
        {
            return am::writePointsToCurve (*curve, points, engine->getEdit()->tempoSequence);
        }

        // Reads the curve itself, so a test doesn't rely on the reported counts alone. Times come
        // back in seconds to compare directly with the list that was written.
        Points curvePoints() const
        {
            Points result;
            for (int i = 0; i < curve->getNumPoints(); ++i)
                result.push_back ({ curve->getPointTime (i).inSeconds(), curve->getPointValue (i) });
            return result;
        }
    };

    // ramp (5) gives times 0 to 0.4 s and values 0, 0.2, 0.4, 0.6 and 0.8. The casts to float
    // matter: integer division of i by count would make every value 0.
    Points ramp (int count, double start = 0.0)
    {
        Points points;
        for (int i = 0; i < count; ++i)
            points.push_back ({ start + i * 0.1, static_cast<float> (i) / static_cast<float> (count) });
        return points;
    }
}

TEST_F (CurveFixture, EachWriteLeavesTheListWithTheFewestEdits)
{
    // Each of the first four lists is the one before it with a single change, so the smallest edit
    // can be worked out by hand. The -0.0 in front has to count as the same time as the old first
    // point's 0.0.
    auto five = ramp (5);
    auto appended = five;
    appended.push_back ({ 0.9, 0.25f });
    auto middleChanged = appended;
    middleChanged[2].value = 0.99f;
    auto prepended = middleChanged;
    prepended.insert (prepended.begin(), { -0.0, 0.75f });
    auto sameTimeFirst = Points { { 1.0, 0.1f }, { 1.0, 0.2f } };
    auto sameTimeBefore = Points { { 1.0, 0.3f }, { 1.0, 0.1f }, { 1.0, 0.2f } };

    struct Step { const char* what; Points list; int removed, added; };
    // "All different" removes the seven points of the prepended list and adds two. In the next
    // row, adding 0.3 alone would be one edit, but it must come before two points at the same
    // time, so both are removed and written again behind it: 2 removed, 3 added. Emptying then
    // removes those three.
    const Step steps[] = {
        { "first write",                    five,          0, 5 },
        { "the same again",                 five,          0, 0 },
        { "one point appended",             appended,      0, 1 },
        { "one value changed in the middle", middleChanged, 1, 1 },
        // The new first point shares its time with the old first one, so that one is
        // written again behind it.
        { "one point at the start, same time as the old first", prepended, 1, 2 },
        { "all different",                  sameTimeFirst, 7, 2 },
        { "a point before equal-time points that are kept", sameTimeBefore, 2, 3 },
        { "emptied",                        {},            3, 0 },
    };

    for (const auto& step : steps)
    {
        const auto edits = write (step.list);
        EXPECT_EQ (edits.removed, step.removed) << step.what;
        EXPECT_EQ (edits.added, step.added) << step.what;

        const auto now = curvePoints();
        ASSERT_EQ (now.size(), step.list.size()) << step.what << ": " << describe (now);
        for (size_t i = 0; i < now.size(); ++i)
        {
            // Times pass through beats and may return slightly off, so they get a tolerance.
            // Values don't take that route and must match exactly.
            EXPECT_NEAR (now[i].time, step.list[i].time, 1e-9) << step.what << " point " << i;
            EXPECT_EQ (now[i].value, step.list[i].value) << step.what << " point " << i;
            // Zero means a straight segment, so a step in a lane has to come from two points at
            // one time and not from a bent curve.
            EXPECT_EQ (curve->getPointCurve ((int) i), 0.0f);
        }
    }
}

TEST_F (CurveFixture, AnUnchangedRewriteEditsNothingAtAnyTempo)
{
    // Times go through beats in the curve; at 97 bpm that round trip is not exact in
    // seconds, and must still count as unchanged.
    engine->setTempo (97.0);

    // The last of these points lies at 199 * 0.0371 = 7.3829 s, so the one added later at 20 s
    // goes at the very end.
    Points points;
    for (int i = 0; i < 200; ++i)
        points.push_back ({ i * 0.0371, static_cast<float> (std::sin (i * 0.1)) });

    // Each of these two expectations performs a write. The second compares the given seconds with
    // times that went through beats, and an exact comparison there would remove and add points
    // that never changed.
    EXPECT_EQ (write (points).added, 200);
    EXPECT_EQ (write (points).total(), 0);

    points.push_back ({ 20.0, 0.5f });
    // One addition and no removal shows that the 200 earlier points were still recognised as
    // unchanged.
    const auto appended = write (points);
    EXPECT_EQ (appended.removed, 0);
    EXPECT_EQ (appended.added, 1);
}
