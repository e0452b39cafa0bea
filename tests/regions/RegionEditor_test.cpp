/*
 * Tests RegionEditor as the manager hands it out, on a host edit with two tracks and one wave
 * file. Edits go in through the editor, and results are read back through the manager or from the
 * track's clips, so the tests also show that both work on the same regions and the same overlap
 * switch. A region's state is compared as one compact JSON text, which catches a change in any
 * value the manager writes.
 */
#include "base/JsonWriter.h"
#include "regions/RegionEditor.h"
#include "regions/RegionManager.h"
#include "support/RegionTestHost.h"

#include <gtest/gtest.h>

namespace
{
using namespace ostrevane::regions;
using ostrevane::test::RegionTestHost;
using ostrevane::test::ticksAt120;

struct RegionEditorTest : testing::Test
{
    // The order of these members matters: the manager is built on the host, and the editor is a
    // reference taken from the manager.
    RegionTestHost host;
    RegionManager manager { host };
    RegionEditor& editor = manager.getEditor();
    te::AudioTrack& track = host.addTrack ("1");
    te::AudioTrack& other = host.addTrack ("2");
    juce::File wav = host.writeWav ("a.wav", 10.0);

    te::Clip& wave (const juce::String& id, double start, double end) { return host.addWave (track, id, start, end, wav); }

    static std::string textOf (const juce::var& v)   { return ostrevane::json::toStdString (v, ostrevane::json::Layout::compact); }

    // "start-end" in seconds of every clip of the track, in start order.
    juce::String spans()
    {
        juce::StringArray list;
        for (auto* c : track.getClips())
            list.add (juce::String (c->getPosition().getStart().inSeconds()) + "-" + juce::String (c->getPosition().getEnd().inSeconds()));
        // Natural order reads digits as numbers, so the result does not depend on the order of the
        // track's clip list.
        list.sortNatural();
        return list.joinIntoString (" ");
    }
};
} // namespace

TEST_F (RegionEditorTest, EveryEditRefusesAnUnknownRegionAndChangesNothing)
{
    manager.importClip ("clip-a", wav.getFullPathName());
    wave ("A", 0, 2);
    const auto before = textOf (manager.regionToVar (*manager.findClip ("A")));

    // The edits are stored as functions so that each runs inside the loop, right before the checks
    // that belong to it.
    struct Case { const char* name; std::function<juce::var()> edit; };
    const Case cases[] {
        { "move", [&] { return editor.moveRegion ("nope", 0, ticksAt120 (1), -1); } },
        { "split", [&] { return editor.splitRegion ("nope", ticksAt120 (1), "l", "r"); } },
        { "transfer", [&] { return editor.transferRegion ("nope", "2", 0, ticksAt120 (1)); } },
        { "loop", [&] { return editor.setRegionLoop ("nope", true, 960, 0, true, true); } },
        { "crossfade", [&] { return editor.setRegionCrossfade ("nope", 100); } },
        { "clip", [&] { return editor.setRegionClipId ("nope", "clip-a"); } },
        { "delete", [&] { return juce::var (editor.deleteRegion ("nope")); } },
    };

    for (const auto& c : cases)
    {
        const auto answer = c.edit();
        // A refusal comes in two forms: a void answer from the edits that return a region, and
        // false from the delete. An error object would fail here.
        EXPECT_TRUE (answer.isVoid() || (answer.isBool() && ! static_cast<bool> (answer))) << c.name;
        EXPECT_EQ (track.getNumClips(), 1) << c.name;
        EXPECT_EQ (other.getNumClips(), 0) << c.name;
        EXPECT_EQ (textOf (manager.regionToVar (*manager.findClip ("A"))), before) << c.name;
    }
}

TEST_F (RegionEditorTest, SuspendedOverlapEditsLeaveCoveredRegionsWhole)
{
    wave ("A", 2, 6);
    wave ("B", 8, 9);

    // The manager's operation and the editor's share one switch.
    manager.setOverlapEditsSuspended (true);
    EXPECT_TRUE (editor.areOverlapEditsSuspended());

    // B lands inside A, which lies at 2 to 6 s, and both clips must keep their full length.
    editor.moveRegion ("B", ticksAt120 (3), ticksAt120 (5), -1);
    EXPECT_EQ (spans(), "2-6 3-5") << "nothing is cut while suspended";

    editor.setOverlapEditsSuspended (false);
    EXPECT_FALSE (editor.areOverlapEditsSuspended());

    // This asks for the span B already has. Of A, 2 to 3 s and 5 to 6 s are left.
    editor.moveRegion ("B", ticksAt120 (3), ticksAt120 (5), -1);
    EXPECT_EQ (spans(), "2-3 3-5 5-6") << "the region under it is split around it";
}

TEST_F (RegionEditorTest, EditsAnswerTheRegionTextsTheManagerWrites)
{
    wave ("A", 0, 4);

    const auto halves = editor.splitRegion ("A", ticksAt120 (1), "L", "R");
    // Asserted because the two pieces are indexed next, the left one first.
    ASSERT_EQ (halves.size(), 2);
    EXPECT_EQ (textOf (halves[0]), textOf (manager.regionToVar (*manager.findClip ("L"))));
    EXPECT_EQ (textOf (halves[1]), textOf (manager.regionToVar (*manager.findClip ("R"))));

    // The answer has to be written after the loop settings are applied, or it would differ from
    // the text read afterwards.
    const auto looped = editor.setRegionLoop ("R", true, 960, 0, true, true);
    EXPECT_EQ (textOf (looped), textOf (manager.regionToVar (*manager.findClip ("R"))));
    EXPECT_TRUE (static_cast<bool> (looped["loopEnabled"]));
}
