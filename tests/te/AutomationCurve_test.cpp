/*
 * Checks where automation points are put, what value the curve has around them and how they are
 * kept in the plug-in's tree. A curve finds its node by paramID, or makes it with the first point,
 * and stores times as beats, so reading a time back depends on `tempo`. Tests add points through
 * the curve or alter the tree directly, then read back through the curve. The last two hold batch
 * insertion and the packed form against a curve filled point by point, which serves as the
 * reference.
 */
#include "te/AutomationCurve.h"
#include "te/Identifiers.h"
#include "te/TempoSequence.h"

#include <gtest/gtest.h>

namespace IDs = te::IDs;
using te::TimePosition;

namespace
{
    TimePosition curveSecs (double s)    { return TimePosition::fromSeconds (s); }

    // A plug-in node in an edit at 120 bpm, with a curve for "gain" made on demand.
    struct GainCurve : ::testing::Test
    {
        juce::ScopedJuceInitialiser_GUI juce;
        juce::ValueTree edit { IDs::EDIT };
        te::TempoSequence tempo { edit.getOrCreateChildWithName (IDs::TEMPOSEQUENCE, nullptr) };
        juce::ValueTree plugin { IDs::PLUGIN, { { IDs::type, "volume" }, { IDs::ovRmsMeter, true } } };
        te::AutomationCurve curve { plugin, "gain", tempo };

        // The point values in index order, so one comparison checks both order and contents.
        juce::Array<float> values() const
        {
            juce::Array<float> result;
            for (int i = 0; i < curve.getNumPoints(); ++i)
                result.add (curve.getPointValue (i));
            return result;
        }
    };
} // namespace

TEST_F (GainCurve, PointsAtTheSameTimeGoAfterTheOnesAlreadyThere)
{
    EXPECT_FALSE (curve.getState().isValid());

    // addPoint() returns the index the point took. Equal times keep their order of arrival, and a
    // repeated value isn't merged: two points of 0.5 stay two.
    EXPECT_EQ (curve.addPoint (curveSecs (1.0), 0.5f, 0.0f, nullptr), 0);
    EXPECT_EQ (curve.addPoint (curveSecs (1.0), 0.5f, 0.0f, nullptr), 1);
    EXPECT_EQ (curve.addPoint (curveSecs (1.0), 0.7f, 0.0f, nullptr), 2);
    EXPECT_EQ (values(), juce::Array<float> ({ 0.5f, 0.5f, 0.7f }));

    // Earlier than the rest, so it takes index 0 and moves the others up by one; the point at 3 s
    // then lands at 4.
    EXPECT_EQ (curve.addPoint (curveSecs (0.5), 0.1f, 0.0f, nullptr), 0);
    EXPECT_EQ (curve.addPoint (curveSecs (3.0), 0.9f, 0.0f, nullptr), 4);
    EXPECT_EQ (values(), juce::Array<float> ({ 0.1f, 0.5f, 0.5f, 0.7f, 0.9f }));

    // The node was made by the first point, beside the plug-in's own properties.
    ASSERT_TRUE (curve.getState().isValid());
    EXPECT_EQ (curve.getState()[IDs::paramID].toString(), "gain");
    EXPECT_EQ (plugin.getNumChildren(), 1);
    EXPECT_TRUE ((bool) plugin[IDs::ovRmsMeter]);
    // Child 0 is now the point at 0.5 s, and 120 bpm is two beats a second: 0.5 * 2 = 1.
    EXPECT_EQ ((double) curve.getState().getChild (0)[IDs::b], 1.0);   // stored in beats

    curve.removePoint (0, nullptr);
    EXPECT_EQ (values(), juce::Array<float> ({ 0.5f, 0.5f, 0.7f, 0.9f }));
    curve.clear (nullptr);
    EXPECT_EQ (curve.getNumPoints(), 0);
}

TEST_F (GainCurve, ValuesBetweenBeforeAndAfterThePoints)
{
    curve.addPoint (curveSecs (1.0), 0.0f, 0.0f, nullptr);
    curve.addPoint (curveSecs (2.0), 1.0f, 0.0f, nullptr);
    curve.addPoint (curveSecs (2.0), 0.2f, 0.0f, nullptr);   // a step down at 2 s
    curve.addPoint (curveSecs (3.0), 0.6f, 0.0f, nullptr);

    struct Case { double seconds; float expected; };

    // Outside the points the nearest end value holds. Between them runs a straight line: 2.5 s is
    // halfway from 0.2 to 0.6, so 0.4. At exactly 2 s the later of the two points decides.
    for (const auto& c : { Case { -5.0, 0.0f }, Case { 1.0, 0.0f }, Case { 1.5, 0.5f }, Case { 1.75, 0.75f },
                           Case { 2.0, 0.2f }, Case { 2.5, 0.4f }, Case { 3.0, 0.6f }, Case { 100.0, 0.6f } })
        EXPECT_NEAR (curve.getValueAt (curveSecs (c.seconds)), c.expected, 1e-6f) << c.seconds;

    // Just before the step the ramp still applies, giving about 0.999999 and not 0.2.
    EXPECT_NEAR (curve.getValueAt (curveSecs (1.999999)), 1.0f, 1e-5f);
}

TEST_F (GainCurve, ANonZeroCurveBendsTheSegmentBetweenTheSameEnds)
{
    // The curve amount belongs to the segment that starts at its point. A straight line would pass
    // 0.5 in the middle; an amount of 0.5 bends it above that and -0.5 below, while the ends stay
    // put.
    curve.addPoint (curveSecs (0.0), 0.0f, 0.5f, nullptr);
    curve.addPoint (curveSecs (1.0), 1.0f, 0.0f, nullptr);
    EXPECT_GT (curve.getValueAt (curveSecs (0.5)), 0.5f);
    EXPECT_NEAR (curve.getValueAt (curveSecs (0.0)), 0.0f, 1e-6f);
    EXPECT_NEAR (curve.getValueAt (curveSecs (1.0)), 1.0f, 1e-6f);

    // Set on the node and not through the curve, which has to pick the change up.
    curve.getState().getChild (0).setProperty (IDs::c, -0.5f, nullptr);
    EXPECT_LT (curve.getValueAt (curveSecs (0.5)), 0.5f);
    EXPECT_FLOAT_EQ (curve.getPointCurve (0), -0.5f);
}

TEST_F (GainCurve, PointsFollowTempoChanges)
{
    // 1 s at 120 bpm is beat 2. The beat stays when the tempo halves, and beat 2 at 60 bpm falls
    // at 2 s.
    curve.addPoint (curveSecs (1.0), 0.5f, 0.0f, nullptr);
    tempo.getTempo (0)->setBpm (60.0);
    EXPECT_EQ (curve.getPointTime (0), curveSecs (2.0));
    EXPECT_EQ (curve.getPointBeat (0), te::BeatPosition::fromBeats (2.0));
}

TEST_F (GainCurve, FindsItsNodeAndFollowsChangesMadeFromOutside)
{
    // Has a point but another paramID; matching by node type alone would show up as a count of 1.
    juce::ValueTree other (IDs::AUTOMATIONCURVE, { { IDs::paramID, "pan" } });
    other.appendChild (juce::ValueTree (IDs::POINT, { { IDs::b, 0.0 }, { IDs::v, 0.9 } }), nullptr);
    plugin.appendChild (other, nullptr);
    EXPECT_EQ (curve.getNumPoints(), 0);

    // Carries a property and a child that aren't the curve's, and both have to survive its edits.
    // The foreign child comes first, so point 0 is child 1 of the node.
    juce::ValueTree mine (IDs::AUTOMATIONCURVE, { { IDs::paramID, "gain" }, { "ovWhatever", 1 } });
    mine.appendChild (juce::ValueTree ("ovNote"), nullptr);
    mine.appendChild (juce::ValueTree (IDs::POINT, { { IDs::b, 2.0 }, { IDs::v, 0.25 }, { IDs::c, 0.0 } }), nullptr);
    plugin.appendChild (mine, nullptr);

    ASSERT_EQ (curve.getNumPoints(), 1);
    EXPECT_EQ (curve.getPointTime (0), curveSecs (1.0));

    mine.getChild (1).setProperty (IDs::v, 0.75, nullptr);
    EXPECT_FLOAT_EQ (curve.getPointValue (0), 0.75f);

    curve.addPoint (curveSecs (0.5), 0.1f, 0.0f, nullptr);   // goes before the existing point, after the foreign child
    EXPECT_EQ (values(), juce::Array<float> ({ 0.1f, 0.75f }));
    EXPECT_TRUE (mine.getChild (0).hasType ("ovNote"));

    curve.setBypass (true);
    EXPECT_TRUE (curve.isBypassed());
    EXPECT_TRUE ((bool) mine[IDs::bypass]);
    EXPECT_EQ ((int) mine["ovWhatever"], 1);

    // Without its node the curve is back to no points, and the bypass flag stored there goes too.
    plugin.removeChild (mine, nullptr);
    EXPECT_EQ (curve.getNumPoints(), 0);
    EXPECT_FALSE (curve.isBypassed());
}

TEST_F (GainCurve, PointsAddedTogetherLandAsWhenAddedOneByOne)
{
    // The same points into a fresh curve and into one that already has points: the
    // nodes come out as addPoint() one at a time makes them, and listeners of the
    // plug-in node hear of a fresh curve once.
    struct Counter : juce::ValueTree::Listener
    {
        int added = 0;
        void valueTreeChildAdded (juce::ValueTree&, juce::ValueTree&) override    { ++added; }
    };

    // In time order, with two points at 1 s so that the order of equals is tested as well.
    const std::vector<std::pair<TimePosition, float>> points { { curveSecs (0.0), 0.1f }, { curveSecs (1.0), 0.5f },
                                                               { curveSecs (1.0), 0.6f }, { curveSecs (2.5), 0.9f } };

    for (const bool startWithAPoint : { false, true })
    {
        SCOPED_TRACE (startWithAPoint ? "curve with a point" : "fresh curve");
        juce::ValueTree onePlugin { IDs::PLUGIN }, otherPlugin { IDs::PLUGIN };
        te::AutomationCurve together { onePlugin, "gain", tempo }, oneByOne { otherPlugin, "gain", tempo };
        Counter heard;
        onePlugin.addListener (&heard);

        if (startWithAPoint)
        {
            // Already there at 1 s, so it stays ahead of the two new points at that time: 0.1,
            // 0.3, 0.5, 0.6, 0.9.
            together.addPoint (curveSecs (1.0), 0.3f, 0.0f, nullptr);
            oneByOne.addPoint (curveSecs (1.0), 0.3f, 0.0f, nullptr);
            heard.added = 0;
        }

        together.addPointsInOrder (points, nullptr);

        for (const auto& [time, value] : points)
            oneByOne.addPoint (time, value, 0.0f, nullptr);

        // isEquivalentTo() compares type, properties and children all the way down, so the stored
        // nodes must agree and not just what the curve reads from them.
        EXPECT_TRUE (together.getState().isEquivalentTo (oneByOne.getState()));
        EXPECT_EQ (together.getNumPoints(), startWithAPoint ? 5 : 4);

        for (int i = 0; i < together.getNumPoints(); ++i)
            EXPECT_EQ (together.getPointValue (i), oneByOne.getPointValue (i));

        // A fresh curve's node is attached with its points already inside, which is one addition;
        // a node already in place gains the four points one at a time.
        EXPECT_EQ (heard.added, startWithAPoint ? 4 : 1);
        onePlugin.removeListener (&heard);
    }
}

TEST_F (GainCurve, ManyPointsWrittenWholeAreHeldInOneBlockAndBehaveAsNodesWould)
{
    // The same points and edits on a packed curve and on one of nodes give the same curve.
    juce::ValueTree packedPlugin { IDs::PLUGIN }, nodesPlugin { IDs::PLUGIN };
    te::AutomationCurve packed { packedPlugin, "gain", tempo }, nodes { nodesPlugin, "gain", tempo };

    struct Counter : juce::ValueTree::Listener
    {
        int added = 0;
        void valueTreeChildAdded (juce::ValueTree&, juce::ValueTree&) override    { ++added; }
    } heard;
    packedPlugin.addListener (&heard);

    std::vector<std::pair<TimePosition, float>> points;
    // `i - i % 3` runs 0, 0, 0, 3, 3, 3, so the times are 0, 0.03 and so on up to 9.99 s. The
    // factor 37 modulo 100 keeps neighbouring values apart: 0, 0.37, 0.74, 0.11.
    for (int i = 0; i < 1000; ++i)
        points.emplace_back (curveSecs ((i - i % 3) * 0.01), (float) ((i * 37) % 100) / 100.0f);   // steps: three at each time

    packed.addPointsInOrder (points, nullptr);
    for (const auto& [time, value] : points)
        nodes.addPoint (time, value, 0.0f, nullptr);

    EXPECT_TRUE (packed.isPacked());
    EXPECT_FALSE (nodes.isPacked());
    // The points aren't children here, so the listener hears of a single addition, the curve's own
    // node.
    EXPECT_EQ (packed.getState().getNumChildren(), 0);
    EXPECT_EQ (heard.added, 1);
    packedPlugin.removeListener (&heard);

    // Compares with `nodes` as it is at that moment, so an edit to the packed curve needs its twin
    // on `nodes` before this is called.
    const auto expectSame = [&] (const te::AutomationCurve& a, const char* step)
    {
        SCOPED_TRACE (step);
        // Comes first because one count indexes both curves below. A failed ASSERT leaves just
        // this lambda; the test itself goes on.
        ASSERT_EQ (a.getNumPoints(), nodes.getNumPoints());

        for (int i = 0; i < a.getNumPoints(); ++i)
        {
            EXPECT_EQ (a.getPointBeat (i), nodes.getPointBeat (i)) << i;
            EXPECT_EQ (a.getPointValue (i), nodes.getPointValue (i)) << i;
            EXPECT_EQ (a.getPointCurve (i), nodes.getPointCurve (i)) << i;
        }

        // Starts before the first point and goes past 9.99 s; the step doesn't divide the 0.03 s
        // spacing, so it falls at varying places between points. Values must be equal, not merely
        // near.
        for (double t = -1.0; t < 11.0; t += 0.0037)
            EXPECT_EQ (a.getValueAt (curveSecs (t)), nodes.getValueAt (curveSecs (t))) << t;
    };

    expectSame (packed, "written");

    // Edits of one point, of a span, and a merge of points at times already there.
    EXPECT_EQ (packed.addPoint (curveSecs (0.03), 0.5f, 0.25f, nullptr), nodes.addPoint (curveSecs (0.03), 0.5f, 0.25f, nullptr));
    // The new point follows the three already at 0.03 s, and its curve amount of 0.25 has to be
    // kept by the packed form too.
    expectSame (packed, "a point among equal times");

    packed.removePoint (10, nullptr);
    nodes.removePoint (10, nullptr);
    packed.removePoints (100, 400, nullptr);
    nodes.removePoints (100, 400, nullptr);
    expectSame (packed, "removed");

    // Covers a time before the first point, one already taken (0 s), two points at one new time (5
    // s) and a time after the last.
    const std::vector<std::pair<TimePosition, float>> more { { curveSecs (-0.5), 0.9f }, { curveSecs (0.0), 0.1f }, { curveSecs (5.0), 0.2f },
                                                             { curveSecs (5.0), 0.3f }, { curveSecs (20.0), 0.4f } };
    packed.addPointsInOrder (more, nullptr);
    nodes.addPointsInOrder (more, nullptr);
    EXPECT_TRUE (packed.isPacked());
    expectSame (packed, "merged");

    // Copies and streams of the plug-in's state carry the points.
    te::AutomationCurve copied { packedPlugin.createCopy(), "gain", tempo };
    // This curve has nothing but the copied tree to read from, so the packed points must be part
    // of the state itself.
    expectSame (copied, "copied");

    juce::MemoryOutputStream out;
    packedPlugin.writeToStream (out);
    te::AutomationCurve streamed { juce::ValueTree::readFromData (out.getData(), out.getDataSize()), "gain", tempo };
    expectSame (streamed, "streamed");

    // Few points stay nodes; a packed curve cleared holds none.
    te::AutomationCurve few { juce::ValueTree (IDs::PLUGIN), "gain", tempo };
    // Exactly `packAbove` points: the limit itself must still give nodes.
    few.addPointsInOrder ({ points.begin(), points.begin() + te::AutomationCurve::packAbove }, nullptr);
    EXPECT_FALSE (few.isPacked());

    packed.clear (nullptr);
    EXPECT_EQ (packed.getNumPoints(), 0);
    // An empty curve reads 0, here at a time where points used to be.
    EXPECT_EQ (packed.getValueAt (curveSecs (1.0)), 0.0f);
}
