#include "regions/ClipProperties.h"
#include "regions/RegionManager.h"
#include "support/RegionTestHost.h"
#include "te/MidiClip.h"

#include <gtest/gtest.h>

namespace
{
using namespace ostrevane;
using namespace ostrevane::regions;
using ostrevane::test::RegionTestHost;

/** The live updates of a loop take on one MIDI track: a loop from 2 s to 4 s (ticks 3840
    to 7680 at 120 bpm), merge on, the take started at 2 s. */
struct MidiLiveLoopTest : testing::Test
{
    RegionTestHost host;
    RegionManager manager { host };
    te::AudioTrack& track = host.addTrack ("1700000000000", "midi");
    const regions::LoopDescription loop { true, 3840, 7680, -1.0 };
    static constexpr double takeStart = 2.0;

    void SetUp() override   { host.midiRecordSettings.merge = true; }

    /** One note per (pitch, seconds from the pass start), a quarter second long. */
    static juce::MidiMessageSequence pass (std::initializer_list<std::pair<int, double>> notes)
    {
        juce::MidiMessageSequence s;
        for (const auto& [pitch, at] : notes)
        {
            s.addEvent (juce::MidiMessage::noteOn (1, pitch, (juce::uint8) 100).withTimeStamp (at));
            s.addEvent (juce::MidiMessage::noteOff (1, pitch).withTimeStamp (at + 0.25));
        }
        s.updateMatchedPairs();
        return s;
    }

    bool preview (int passIndex, std::initializer_list<std::pair<int, double>> notes)
    {
        return manager.updateLiveMidiRecording (track, takeStart, loop, passIndex, { pass (notes) }, juce::var());
    }

    bool complete (int first, int completed, std::vector<juce::MidiMessageSequence> sequences, std::vector<int> numbers)
    {
        return manager.updateLiveMidiLoopRecording (track, takeStart, loop, first, completed, sequences, numbers, juce::var());
    }

    // "name[start-end: pitch@tick ...]" of every clip, in clip order.
    juce::String clips()
    {
        juce::StringArray list;
        for (auto* c : track.getClips())
        {
            juce::StringArray notes;
            if (auto* midi = dynamic_cast<te::MidiClip*> (c))
                for (auto* n : midi->getSequence().getNotes())
                    notes.add (juce::String (n->getNoteNumber()) + "@" + juce::String (n->getStartBeat().inBeats() * 960.0));
            list.add (c->getName() + "[" + juce::String (c->getPosition().getStart().inSeconds()) + "-"
                      + juce::String (c->getPosition().getEnd().inSeconds()) + ": " + notes.joinIntoString (" ") + "]");
        }
        return list.joinIntoString (" ");
    }
};
} // namespace

TEST_F (MidiLiveLoopTest, ThePassInProgressIsPreviewedAndRetiredWhenThePassMovesOn)
{
    EXPECT_TRUE (preview (0, { { 60, 0.5 } }));
    EXPECT_EQ (clips(), "MIDI Recording[2-4: 60@960]");

    EXPECT_FALSE (preview (0, { { 62, 1.0 } })) << "as many notes as last time: nothing new";
    EXPECT_TRUE (preview (0, { { 60, 0.5 }, { 62, 1.0 } }));
    EXPECT_EQ (clips(), "MIDI Recording[2-4: 60@960 62@1920]") << "the preview clip is reused";

    // The pass moving on without its merge: the old preview goes.
    EXPECT_TRUE (preview (1, { { 64, 0.5 } }));
    EXPECT_EQ (clips(), "MIDI Recording[2-4: 64@960]");

    // Pass 0 completed: merged once, pass 1's preview retired for it.
    EXPECT_TRUE (complete (0, 1, { pass ({ { 60, 0.5 } }) }, { 0 }));
    EXPECT_EQ (clips(), "MIDI Recording[2-4: 60@960]");
    EXPECT_FALSE (complete (0, 1, {}, {})) << "a completed pass is merged once";
    EXPECT_FALSE (preview (0, { { 67, 0.5 } })) << "a pass already merged is not previewed";

    // Pass 1 previewed over the merged region, then pass 2 takes its place: the region
    // gets its merged content back before pass 2 is shown on it.
    EXPECT_TRUE (preview (1, { { 64, 1.0 } }));
    EXPECT_EQ (clips(), "MIDI Recording[2-4: 60@960 64@1920]");
    EXPECT_TRUE (preview (2, { { 65, 1.5 } }));
    EXPECT_EQ (clips(), "MIDI Recording[2-4: 60@960 65@2880]");

    const auto* live = manager.findLoopMergePasses (track);
    ASSERT_NE (live, nullptr);
    EXPECT_EQ (live->passesApplied, 1);
    EXPECT_EQ (live->createdRegionIds.size(), 1);
    EXPECT_EQ (live->livePass, 2);

    // Another take starts afresh.
    manager.beginRecordingCapture();
    EXPECT_EQ (manager.findLoopMergePasses (track), nullptr);
}

TEST_F (MidiLiveLoopTest, ThePassInProgressIsShownAgainWhenOnlyItsCapturedNotesChanged)
{
    const auto sequence = pass ({ { 60, 0.5 } });
    const auto update = [&] (const char* captured)
    {
        return manager.updateLiveMidiRecording (track, takeStart, loop, 0, { sequence }, juce::JSON::parse (captured));
    };

    EXPECT_TRUE (update ("[]"));
    EXPECT_FALSE (update ("[]")) << "nothing new played";

    // The same engine notes with a keyboard note of the pass added: a new take.
    const auto withKeyboardNote = R"([{"pitch":67,"velocity":90,"unloopedStartSeconds":3.0,"unloopedEndSeconds":3.25}])";
    EXPECT_TRUE (update (withKeyboardNote));
    EXPECT_EQ (clips(), "MIDI Recording[2-4: 60@960 67@1920]");
    EXPECT_FALSE (update (withKeyboardNote));

    // Back to the engine notes alone: one note fewer, shown again.
    EXPECT_TRUE (update ("[]"));
    EXPECT_EQ (clips(), "MIDI Recording[2-4: 60@960]");
}

TEST_F (MidiLiveLoopTest, TheLoopCommitMergesOnlyThePassesTheLiveUpdatesLeft)
{
    // Passes 0 and 1 were merged live.
    EXPECT_TRUE (complete (0, 2, { pass ({ { 60, 0.5 } }), pass ({ { 62, 0.5 } }) }, { 0, 1 }));
    EXPECT_EQ (clips(), "MIDI Recording[2-4: 60@960 62@960]");
    const auto liveRegion = manager.findLoopMergePasses (track)->createdRegionIds[0];

    // The engine's clip holds every pass as a take; pass 2 also has a captured keyboard note.
    auto engineClip = track.insertMIDIClip ("Recording", { te::TimePosition::fromSeconds (2.0), te::TimePosition::fromSeconds (4.0) });
    for (int p = 0; p < 3; ++p)
    {
        if (p > 0)
            engineClip->addEmptyTake();
        engineClip->getTakeSequence (p)->addNote (60 + 2 * p, te::BeatPosition::fromBeats (1.0), te::BeatDuration::fromBeats (0.5),
                                                   100, 0, nullptr);
    }

    const auto captured = juce::JSON::parse (R"([{"pitch":67,"velocity":90,"unloopedStartSeconds":7.0,"unloopedEndSeconds":7.25}])");
    const regions::LoopDescription stopped { true, 3840, 7680, 7.5 };
    const auto result = manager.commitRecordedMidi (track, takeStart, 7.5, {}, captured, stopped, false);

    // Captured pass 2 is pass 0 of the rest and joins the engine's pass 2; passes 0 and 1
    // are not merged a second time.
    EXPECT_EQ (clips(), "MIDI Recording[2-4: 60@960 62@960 64@960 67@1920]");
    EXPECT_EQ (juce::JSON::toString (result["createdRegionIds"], true), "[\"" + liveRegion + "\"]");
    EXPECT_EQ (result["changedRegionIds"].size(), 0);
    EXPECT_EQ (result["regionId"].toString(), liveRegion);
    EXPECT_EQ (manager.findLoopMergePasses (track), nullptr) << "the commit ends the live state";
}

TEST_F (MidiLiveLoopTest, ALiveTakeOverAnEarlierRegionChangesItOnceAndKeepsItsOtherNotes)
{
    auto before = track.insertMIDIClip ("r", { te::TimePosition::fromSeconds (2.0), te::TimePosition::fromSeconds (4.0) });
    before->state.setProperty (te::IDs::ovAppRegionId, "region-before", nullptr);
    before->getSequence().addNote (48, te::BeatPosition::fromBeats (0.0), te::BeatDuration::fromBeats (0.5), 100, 0, nullptr);

    EXPECT_TRUE (preview (0, { { 60, 0.5 } }));
    EXPECT_EQ (clips(), "r[2-4: 48@0 60@960]");
    EXPECT_TRUE (preview (1, { { 62, 0.5 } })) << "pass 0 never completed: its preview is undone";
    EXPECT_EQ (clips(), "r[2-4: 48@0 62@960]");

    EXPECT_TRUE (complete (0, 2, { pass ({ { 60, 0.5 } }), pass ({ { 62, 1.0 } }) }, { 0, 1 }));
    EXPECT_EQ (clips(), "r[2-4: 48@0 60@960 62@1920]");

    const auto* live = manager.findLoopMergePasses (track);
    ASSERT_NE (live, nullptr);
    EXPECT_EQ (live->changedRegionIds.joinIntoString (","), "region-before") << "each changed region once";
    EXPECT_TRUE (live->createdRegionIds.isEmpty());
}
