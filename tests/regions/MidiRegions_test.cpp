/*
 * Checks how RegionManager creates MIDI regions, gives them separate playback notes and edits
 * notes by id or by pitch and start. Tests create regions through the fixture, then read the
 * result back either from the returned var or straight from the engine clip through clip and
 * pitches. Times go in as ticks, 960 to a beat, while the engine counts in beats and seconds; the
 * expected seconds rest on half a second per beat.
 */
#include "regions/ClipProperties.h"
#include "regions/RegionManager.h"
#include "support/RegionTestHost.h"

#include <gtest/gtest.h>

namespace
{
using namespace ostrevane::regions;
using ostrevane::test::RegionTestHost;

juce::var parse (const char* text) { return juce::JSON::parse (text); }

struct MidiRegionsTest : testing::Test
{
    RegionTestHost host;
    RegionManager manager { host };
    te::AudioTrack& track = host.addTrack ("1", "midi");

    juce::var create (const juce::String& id, const juce::var& notes = {}, const juce::var& takes = {}, int active = -1,
                      bool omit = false, double loopTicks = 0, double loopMillis = 0, bool loop = false)
    {
        return manager.createMidiRegion ({ "1", 0, 3840, "", notes, id, loop, loopTicks, loopMillis, {}, "", takes, active,
                                         parse ("{\"k\":1}"), false, 0, omit });
    }

    // The region must exist and be MIDI: the pointer is dereferenced unchecked, and a cast to a
    // reference throws std::bad_cast for another clip type.
    te::MidiClip& clip (const juce::String& id) { return dynamic_cast<te::MidiClip&> (*manager.findClip (id)); }

    juce::String pitches (const juce::String& id)
    {
        juce::StringArray p;

        for (auto* n : clip (id).getSequence().getNotes())
            p.add (juce::String (n->getNoteNumber()) + "@" + juce::String (n->getStartBeat().inBeats() * 960.0));

        return p.joinIntoString (" ");
    }
};

TEST_F (MidiRegionsTest, CreateMidiRegionWithNotesTakesAndLoop)
{
    const auto created = create ("m1", parse (R"([{"pitch":60},{"pitch":62,"startTicks":480,"durationTicks":240}])"));
    EXPECT_EQ (created["midiNotes"].size(), 2);
    EXPECT_EQ (created["realTimeProperties"]["k"].toString(), "1");
    EXPECT_EQ (clip ("m1").getName(), "MIDI Region");

    // Same id: the existing region, nothing new.
    EXPECT_EQ (create ("m1", parse ("[{\"pitch\":70}]"))["midiNotes"].size(), 2);
    EXPECT_EQ (track.getNumClips(), 1);

    // With -1 the last of the three takes becomes active, index 2 counted from 0. Its note 64 ends
    // up in the clip, and the separately passed note 90 does not.
    const auto takes = create ("m2", parse ("[{\"pitch\":90}]"), parse (R"([{},{},{"midiNotes":[{"pitch":64}]}])"), -1);
    EXPECT_EQ (static_cast<int> (takes["activeMidiTake"]), 2);
    EXPECT_EQ (takes["midiTakes"].size(), 3);
    EXPECT_EQ (pitches ("m2"), "64@0");

    const auto omitted = create ("m3", {}, {}, -1, true);
    for (auto* key : { "midiNotes", "midiControllers", "midiTakes", "activeMidiTake" })
        EXPECT_FALSE (omitted.hasProperty (key)) << key;

    // Both lengths are given and the ticks win: 960 ticks are one beat, 0.5 s, where 250 ms would
    // give 0.25.
    create ("loopTicks", {}, {}, -1, false, 960, 250, true);
    EXPECT_DOUBLE_EQ (clip ("loopTicks").getLoopLength().inSeconds(), 0.5);
    // Without a length there is nothing to loop over, so the engine clip stays unlooped, but the
    // wish to loop is still kept in the clip's state.
    create ("loopNone", {}, {}, -1, false, 0, 0, true);
    EXPECT_FALSE (clip ("loopNone").isLooping());
    EXPECT_TRUE (static_cast<bool> (clip ("loopNone").state[props::ostrevaneLoopEnabled]));

    EXPECT_TRUE (manager.createMidiRegion ({ "nope", 0, 1, "", {}, "", false, 0, 0, {}, "", {}, -1, {}, false, 0, false }).isVoid());
}

TEST_F (MidiRegionsTest, PlaybackMidiIsWhatPlays)
{
    create ("m", parse ("[{\"pitch\":60}]"));
    auto& midi = clip ("m");

    // "ghost" names no region, so it is passed over without failing the batch, and only one
    // element counts as applied.
    const auto answer = manager.setPlaybackMidi (parse (R"([{"regionId":"m","midiNotes":[{"pitch":72,"startTicks":960}]},
                                                            {"regionId":"ghost"}])"));
    EXPECT_EQ (static_cast<int> (answer["applied"]), 1);
    ASSERT_TRUE (midi.hasPlaybackSequence());
    EXPECT_EQ (midi.getListForPlayback().getNotes()[0]->getNoteNumber(), 72);
    EXPECT_TRUE (static_cast<bool> (manager.regionToVar (midi)["hasPlaybackMidi"]));
    // The region still reports its own note 60: the playback notes sit beside the editable ones
    // and do not overwrite them.
    EXPECT_EQ (manager.regionToVar (midi)["midiNotes"][0]["pitch"].toString(), "60");

    const auto played = midi.getListForPlayback().exportToPlaybackMidiSequence (midi, te::MidiList::TimeBase::beats, false);
    // getEventPointer gives null for an index that is not there, so an empty export has to stop
    // the test here.
    ASSERT_GT (played.getNumEvents(), 0);
    EXPECT_EQ (played.getEventPointer (0)->message.getNoteNumber(), 72);

    EXPECT_EQ (static_cast<int> (manager.setPlaybackMidi (parse (R"([{"regionId":"m","clear":true},{"regionId":"m","clear":true}])"))["applied"]), 2);
    EXPECT_FALSE (midi.hasPlaybackSequence());
    EXPECT_EQ (static_cast<int> (manager.setPlaybackMidi (juce::var (3))["applied"]), 0);
}

TEST_F (MidiRegionsTest, NoteEditsRoundTripWithIds)
{
    create ("m", parse (R"([{"id":"a","pitch":60},{"id":"b","pitch":64,"startTicks":960,"channel":5}])"));

    // Append: an id already in the region gets a fresh one; the existing note keeps its own.
    const auto appended = manager.appendMidiNotes ("m", parse (R"([{"id":"a","pitch":67,"startTicks":1920}])"));
    EXPECT_EQ (appended["midiNotes"][0]["id"].toString(), "a");
    EXPECT_NE (appended["midiNotes"][2]["id"].toString(), "a");

    // Upsert by id, by pitch and start within 0.001 beat, and as a new note.
    manager.upsertMidiNotes ("m", parse (R"([{"id":"b","pitch":65,"startTicks":960,"durationTicks":0},
                                             {"pitch":60,"startTicks":0.5,"velocity":30},
                                             {"pitch":60,"startTicks":3,"durationTicks":0}])"));
    // 0.5 ticks are about 0.0005 beat, inside the tolerance, so the note at 0 is matched; 3 ticks
    // are about 0.003 beat, so a second note 60 is added.
    auto& list = clip ("m").getSequence();
    // The pitch match moves the note to the element's start.
    EXPECT_EQ (pitches ("m"), "60@0.5 60@3 65@960 67@1920");
    EXPECT_EQ (list.getNotes()[0]->getVelocity(), 30);
    // Length 0 is treated in two ways: the new note keeps it, while the existing note b is raised
    // to one tick, 1/960 beat.
    EXPECT_EQ (list.getNotes()[1]->getLengthBeats().inBeats(), 0.0);
    EXPECT_DOUBLE_EQ (list.getNotes()[2]->getLengthBeats().inBeats(), 1.0 / 960.0);
    // The element for b names no channel, and the channel 5 given at creation is not carried over.
    EXPECT_FALSE (list.getNotes()[2]->state.hasProperty (te::IDs::ostrevaneChannel));

    // Delete: a pitch without a start is skipped; pitch and start remove every match.
    manager.deleteMidiNotes ("m", parse (R"([{"pitch":60},{"id":"b"}])"));
    EXPECT_EQ (pitches ("m"), "60@0.5 60@3 67@1920");
    manager.deleteMidiNotes ("m", parse (R"([{"pitch":60,"startTicks":0}])"));
    EXPECT_EQ (pitches ("m"), "60@3 67@1920");

    manager.setMidiControllers ("m", parse (R"([{"type":"cc","controller":1,"value":64,"ticks":480}])"));
    EXPECT_EQ (manager.regionToVar (clip ("m"))["midiControllers"].size(), 1);
    manager.setMidiControllers ("m", parse ("[]"));
    EXPECT_EQ (manager.regionToVar (clip ("m"))["midiControllers"].size(), 0);

    EXPECT_EQ (manager.setMidiNotes ("m", {})["midiNotes"].size(), 0);

    // These three answer void to a payload that is not an array, while setMidiNotes above takes a
    // void value and empties the region.
    for (auto* missing : { "appendMidiNotes", "upsertMidiNotes", "deleteMidiNotes" })
    {
        using Edit = juce::var (RegionManager::*) (const juce::String&, const juce::var&);
        const Edit edit = juce::String (missing) == "appendMidiNotes" ? &RegionManager::appendMidiNotes
                        : juce::String (missing) == "upsertMidiNotes" ? &RegionManager::upsertMidiNotes
                                                                       : &RegionManager::deleteMidiNotes;
        EXPECT_TRUE ((manager.*edit) ("m", juce::var (1)).isVoid()) << missing;
    }
}

} // namespace
