/*
 * Exercises MIDI region content through its region manager: note edits by region id, the commit of
 * a recorded take, and the live state of a loop take. The fixture builds one MIDI track, and its
 * helpers add clips and repeat an identical commit. Edits find their clip by the region id stored
 * in its state, while a commit tells a take's new clips by comparing raw clip ids with a set
 * gathered beforehand. The manager's reset and beginRecordingCapture are called to show which
 * remembered state each one clears.
 */
#include "base/JsonWriter.h"
#include "regions/MidiRegionContent.h"
#include "regions/RegionManager.h"
#include "support/RegionTestHost.h"
#include "te/MidiClip.h"

#include <gtest/gtest.h>

namespace
{
using namespace ostrevane;
using namespace ostrevane::regions;
using ostrevane::test::RegionTestHost;

struct MidiRegionContentTest : testing::Test
{
    // Declaration order matters: the manager is built on the host, and the content reference is
    // taken from the manager, so neither may move above what it uses.
    RegionTestHost host;
    RegionManager manager { host };
    MidiRegionContent& content = manager.getMidiContent();
    te::AudioTrack& track = host.addTrack ("1700000000000", "midi");

    te::MidiClip& addMidi (const juce::String& regionId, double start, double end)
    {
        auto clip = track.insertMIDIClip ("r", { te::TimePosition::fromSeconds (start), te::TimePosition::fromSeconds (end) });
        if (regionId.isNotEmpty())
            clip->state.setProperty (te::IDs::ovAppRegionId, regionId, nullptr);
        // Each clip starts with exactly one note, at beat 0, which the counts in the tests build
        // on.
        clip->getSequence().addNote (60, {}, te::BeatDuration::fromBeats (0.5), 100, 0, nullptr);
        return *clip;
    }

    // A snapshot of the track's clips; taken before a clip is added, it marks that clip as new to
    // the take.
    std::set<juce::uint64> clipIds()
    {
        std::set<juce::uint64> ids;
        for (auto* c : track.getClips())
            ids.insert (c->itemID.getRawID());
        return ids;
    }

    // The take's times are fixed at 1 to 2 seconds, so two calls with the same set describe the
    // same take.
    juce::var commit (const std::set<juce::uint64>& atStart)
    {
        return content.commitRecordedMidi (track, 1.0, 2.0, atStart, juce::var (juce::Array<juce::var>()), {}, false);
    }

    // Comparing text compares content; two juce::var objects are equal only when they share the
    // same underlying object.
    static std::string textOf (const juce::var& v)   { return json::toStdString (v, json::Layout::compact); }
};
} // namespace

TEST_F (MidiRegionContentTest, NoteEditsRefuseUnknownAndAudioRegions)
{
    auto& audioTrack = host.addTrack ("2");
    host.addWave (audioTrack, "wave", 0, 1, host.writeWav ("a.wav"));
    const auto notes = juce::JSON::parse (R"([{"pitch": 64, "startTicks": 0, "durationTicks": 480}])");

    struct Case { const char* name; std::function<juce::var (const juce::String&)> edit; };
    const Case cases[] {
        { "set notes", [&] (auto& id) { return content.setMidiNotes (id, notes); } },
        { "set controllers", [&] (auto& id) { return content.setMidiControllers (id, juce::var (juce::Array<juce::var>())); } },
        { "append notes", [&] (auto& id) { return content.appendMidiNotes (id, notes); } },
        { "upsert notes", [&] (auto& id) { return content.upsertMidiNotes (id, notes); } },
        { "delete notes", [&] (auto& id) { return content.deleteMidiNotes (id, notes); } },
    };

    // "nope" matches no clip and "wave" is an audio clip; both must give void, not an empty
    // result.
    for (const auto& c : cases)
        for (const auto* id : { "nope", "wave" })
            EXPECT_TRUE (c.edit (id).isVoid()) << c.name << " on " << id;

    // The same notes are accepted on a MIDI region, 1 + 1 = 2, so the refusals above come from the
    // region and not from the notes.
    addMidi ("m", 0, 1);
    EXPECT_EQ (content.appendMidiNotes ("m", notes)["midiNotes"].size(), 2);
}

TEST_F (MidiRegionContentTest, ACommitIsAnsweredFromItsCacheUntilTheSessionIsReplaced)
{
    const auto before = clipIds();
    addMidi ({}, 1.0, 2.0);

    const auto first = commit (before);
    ASSERT_EQ (first["createdRegionIds"].size(), 1);
    EXPECT_EQ (textOf (commit (before)), textOf (first)) << "the same take again answers the first result";
    EXPECT_EQ (track.getNumClips(), 1);

    // The manager's reset forgets the cache: the same take is committed anew, and the
    // region the first commit made is now one of the take's new clips.
    manager.reset();
    // The older snapshot is passed on purpose; a fresh one would already contain the clip.
    const auto again = commit (before);
    ASSERT_FALSE (again.isVoid());
    EXPECT_NE (again["regionId"].toString(), first["regionId"].toString());
}

TEST_F (MidiRegionContentTest, LiveLoopStateBelongsToOneTakeOfOneTrack)
{
    // The state is returned by reference, so the count written here is still there on the next
    // request with the same track and start.
    content.loopMergePassesFor (track, 1.0).passesApplied = 3;
    EXPECT_EQ (content.loopMergePassesFor (track, 1.0).passesApplied, 3);
    EXPECT_EQ (manager.findLoopMergePasses (track), content.findLoopMergePasses (track));

    auto& otherTrack = host.addTrack ("2", "midi");
    // Looking up state does not create it, unlike loopMergePassesFor.
    EXPECT_EQ (content.findLoopMergePasses (otherTrack), nullptr);

    EXPECT_EQ (content.loopMergePassesFor (track, 5.0).passesApplied, 0) << "another take starts fresh";

    // A non-zero count is set first, so there is live state for beginRecordingCapture to discard.
    content.loopMergePassesFor (track, 5.0).passesApplied = 2;
    manager.beginRecordingCapture();
    EXPECT_EQ (content.findLoopMergePasses (track), nullptr);
}
