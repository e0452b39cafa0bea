/*
 * Checks how recorded MIDI turns into regions on a track, for single takes, looped recordings and
 * retrospective takes. Most commits here get a set of the clip ids already on the track, plus
 * either a clip added in place of the engine's recording or captured notes as JSON. The returned
 * var tells which regions were made or changed, and clips prints the whole track as text for
 * comparison. The manager remembers its answers, so a test that wants a fresh commit of the same
 * times has to call reset first.
 */
#include "base/JsonWriter.h"
#include "regions/ClipProperties.h"
#include "regions/RegionManager.h"
#include "support/RegionTestHost.h"
#include "support/VarKeys.h"
#include "te/MidiClip.h"

#include <gtest/gtest.h>

namespace
{
using namespace ostrevane;
using ostrevane::engine::MidiRecordSettings;
using namespace ostrevane::regions;
using ostrevane::test::RegionTestHost;

struct MidiTakeCommitsTest : testing::Test
{
    RegionTestHost host;
    RegionManager manager { host };
    // The id does not fit in 32 bits, so trackId in the results has to be a 64-bit number.
    te::AudioTrack& track = host.addTrack ("1700000000000", "midi");

    // Tests pass an empty regionId for a clip fresh from the engine that is not yet a region. The
    // looped flag is only a property in the state; no engine loop range is set.
    te::MidiClip& addMidi (const juce::String& regionId, double start, double end, bool looped = false)
    {
        auto clip = track.insertMIDIClip ("r", { te::TimePosition::fromSeconds (start), te::TimePosition::fromSeconds (end) });
        clip->state.setProperty (te::IDs::ovAppRegionId, regionId, nullptr);
        if (looped)
            clip->state.setProperty (props::ostrevaneLoopEnabled, true, nullptr);
        return *clip;
    }

    static void addNote (te::MidiClip& clip, int pitch, double startTicks, double lengthTicks, int velocity = 100)
    {
        clip.getSequence().addNote (pitch, te::BeatPosition::fromBeats (startTicks / 960.0),
                                    te::BeatDuration::fromBeats (lengthTicks / 960.0), velocity, 0, nullptr);
    }

    // Take this before adding the engine's clip: commit is handed the set as the clips present at
    // the start, and a clip missing from it is taken as recorded.
    std::set<juce::uint64> clipIds()
    {
        std::set<juce::uint64> ids;
        for (auto* c : track.getClips())
            ids.insert (c->itemID.getRawID());
        return ids;
    }

    // "name[start-end: pitch@tick/velocity ...]" of every clip, in clip order.
    juce::String clips()
    {
        juce::StringArray list;
        for (auto* c : track.getClips())
        {
            juce::StringArray notes;
            if (auto* midi = dynamic_cast<te::MidiClip*> (c))
                for (auto* n : midi->getSequence().getNotes())
                    notes.add (juce::String (n->getNoteNumber()) + "@" + juce::String (n->getStartBeat().inBeats() * 960.0)
                               + "/" + juce::String (n->getVelocity()));
            list.add (c->getName() + "[" + juce::String (c->getPosition().getStart().inSeconds()) + "-"
                      + juce::String (c->getPosition().getEnd().inSeconds()) + ": " + notes.joinIntoString (" ") + "]");
        }
        return list.joinIntoString (" ");
    }

    juce::var commit (double start, double end, const std::set<juce::uint64>& atStart, const char* captured, bool whenEmpty = false)
    {
        return manager.commitRecordedMidi (track, start, end, atStart, juce::JSON::parse (captured), {}, whenEmpty);
    }
};

juce::String keysOf (const juce::var& object)   { return ostrevane::test::joinedKeysOf (object); }
}

TEST_F (MidiTakeCommitsTest, AnEngineClipBecomesARecordingRegionWithTheResultInItsKeyOrder)
{
    const auto before = clipIds();
    auto& engineClip = addMidi ({}, 1.0, 2.0);
    addNote (engineClip, 60, 0, 480);

    const auto result = commit (1.0, 2.0, before, "[]");
    EXPECT_EQ (keysOf (result), "createdRegionIds,changedRegionIds,regionId,trackId,durationSec,isAudio");
    EXPECT_TRUE (result["trackId"].isInt64()) << "a number, not text";
    EXPECT_EQ (static_cast<juce::int64> (result["trackId"]), 1700000000000);
    EXPECT_EQ (static_cast<double> (result["durationSec"]), 1.0);
    EXPECT_EQ (result["createdRegionIds"].size(), 1);
    EXPECT_EQ (result["regionId"], result["createdRegionIds"][0]);
    EXPECT_EQ (clips(), "MIDI Recording[1-2: 60@0/100]") << "the engine's clip is replaced by the merge's region";

    // The same take again answers the first result and changes nothing.
    addNote (dynamic_cast<te::MidiClip&> (*track.getClips()[0]), 70, 100, 10);
    // A start 1e-10 s off still counts as the same take, so the match cannot be an exact
    // comparison of doubles.
    const auto again = commit (1.0 + 1e-10, 2.0, before, "[]");
    EXPECT_EQ (json::toString (again, json::Layout::compact), json::toString (result, json::Layout::compact));
}

TEST_F (MidiTakeCommitsTest, CapturedNotesEdgeCases)
{
    struct Case { const char* what; double start, end; const char* captured; bool whenEmpty; const char* clipsAfter; double duration; };
    // At 1920 ticks a second, 960 ticks push the end from 2.0 to 2.5 s. In the second case the
    // note of length 0 at tick 1920 pushes it to 3.0 s, although the note that is kept ends at
    // tick 480, which is 2.25 s.
    const Case cases[] = {
        { "replacement notes without an engine clip go through a holder clip; the end is pushed by the notes",
          2.0, 2.0, R"([{"pitch":200,"startTicks":0,"durationTicks":960,"velocity":0}])", false,
          "MIDI Recording[2-2.5: 127@0/1]", 0.5 },
        { "an added note of length 0 is not added but pushes the end; velocity 300 becomes 127",
          2.0, 2.0, R"([{"addToRecording":true,"pitch":61,"startTicks":0,"durationTicks":480,"velocity":300},
                        {"addToRecording":true,"pitch":62,"startTicks":1920,"durationTicks":0}])", false,
          "MIDI Recording[2-3: 61@0/127]", 1.0 },
    };

    for (const auto& c : cases)
    {
        // Loops over a copy of the clip list, since removing a clip changes the track's own list.
        for (auto* clip : juce::Array<te::Clip*> (track.getClips()))
            clip->removeFromParent();

        // Both cases commit 2.0 to 2.0, so without the reset the second could be answered with the
        // first one's remembered result.
        manager.reset();
        const auto result = commit (c.start, c.end, clipIds(), c.captured, c.whenEmpty);
        EXPECT_EQ (clips(), c.clipsAfter) << c.what;
        EXPECT_DOUBLE_EQ (static_cast<double> (result["durationSec"]), c.duration) << c.what;
    }

    manager.reset();
    EXPECT_TRUE (commit (5.0, 6.0, clipIds(), "[]").isVoid()) << "nothing to commit";
}

TEST_F (MidiTakeCommitsTest, ATakeEndingNotAfterItsStartTakesTheLatestClipEnd)
{
    const auto before = clipIds();
    auto& engineClip = addMidi ({}, 1.0, 3.0);
    addNote (engineClip, 60, 0, 100);

    // Start and end are both 1.0, so the end comes from the engine's clip at 3.0 s, which gives
    // 2.0 s.
    const auto result = commit (1.0, 1.0, before, "[]");
    EXPECT_DOUBLE_EQ (static_cast<double> (result["durationSec"]), 2.0);
}

TEST_F (MidiTakeCommitsTest, LoopedRegionsAreCutNonLoopedOnesChanged)
{
    auto& plain = addMidi ("plain", 0.0, 1.0);
    addNote (plain, 40, 100, 10);
    auto& looped = addMidi ("looped", 2.0, 4.0, true);
    addNote (looped, 41, 100, 10);

    const auto before = clipIds();
    auto& engineClip = addMidi ({}, 0.0, 3.0);
    addNote (engineClip, 60, 480, 10);     // in the plain region
    addNote (engineClip, 61, 4800, 10);    // under the looped one

    // Tick 4800 of the engine's clip is 2.5 s. The new region begins where the plain one ends, at
    // 1 s or tick 1920, so the note reads 4800 - 1920 = 2880. The looped region loses 2 to 3 s,
    // but its note still reads 41@100, because ticks count in the clip's content and not from its
    // new left edge.
    const auto result = commit (0.0, 3.0, before, "[]");
    EXPECT_EQ (result["changedRegionIds"].size(), 1);
    EXPECT_EQ (result["changedRegionIds"][0].toString(), "plain");
    EXPECT_EQ (result["createdRegionIds"].size(), 1);
    EXPECT_EQ (clips(), "r[0-1: 60@480/100] MIDI Recording[1-3: 61@2880/100] r[3-4: 41@100/100]")
        << "replace mode clears the plain region's window; the new region cuts the looped one";
}

TEST_F (MidiTakeCommitsTest, RetrospectiveTakesGoOnlyOnMidiTracks)
{
    auto& audio = host.addTrack ("5", "audio");
    juce::ignoreUnused (audio);

    regions::Take take { 0, 1920, {}, {} };
    regions::RecordedNote n;
    n.pitch = 64;
    n.startTicks = 960;
    n.durationTicks = 240;
    take.notes.push_back (n);

    MidiRecordSettings merge;
    merge.merge = true;

    // An audio track and an unknown track id get the same answer, two empty lists rather than
    // void.
    const auto none = json::toString (manager.applyRetrospectiveMidi ("5", take, merge), json::Layout::compact);
    EXPECT_EQ (none, R"({"createdRegionIds":[],"changedRegionIds":[]})");
    EXPECT_EQ (json::toString (manager.applyRetrospectiveMidi ("nope", take, merge), json::Layout::compact), none);

    const auto placed = manager.applyRetrospectiveMidi ("1700000000000", take, merge);
    EXPECT_EQ (placed["createdRegionIds"].size(), 1);
    EXPECT_EQ (clips(), "MIDI Recording[0-1: 64@960/100]");
}

TEST_F (MidiTakeCommitsTest, LoopCommitsReplaceWithTakesOrMergePassByPass)
{
    // A loop from 2 s to 4 s; the recording stopped at 6 s after two passes.
    const regions::LoopDescription loop { true, 3840, 7680, 6.0 };
    // Unlooped seconds run on past the loop's end: 4.5 s is half a second into the second pass,
    // which is 2.5 s on the timeline, so both notes land 960 ticks into the region.
    const auto captured = juce::JSON::parse (R"([{"pitch":60,"unloopedStartSeconds":2.5,"unloopedEndSeconds":3.0},
                                                 {"pitch":62,"unloopedStartSeconds":4.5,"unloopedEndSeconds":5.0}])");

    for (const bool merge : { false, true })
    {
        for (auto* clip : juce::Array<te::Clip*> (track.getClips()))
            clip->removeFromParent();
        manager.reset();
        // Merge or replace comes from the host's settings here, while applyRetrospectiveMidi is
        // handed them as an argument.
        host.midiRecordSettings.merge = merge;

        // The recording lasts from 2 to 6 s, but the region covers just the loop, so the duration
        // is 2.0 and not 4.0.
        const auto result = manager.commitRecordedMidi (track, 2.0, 6.0, {}, captured, loop, false);
        ASSERT_EQ (result["createdRegionIds"].size(), 1) << merge;
        EXPECT_EQ (result["changedRegionIds"].size(), 0) << merge;
        EXPECT_DOUBLE_EQ (static_cast<double> (result["durationSec"]), 2.0);
        ASSERT_EQ (track.getClips().size(), 1);

        auto& clip = dynamic_cast<te::MidiClip&> (*track.getClips()[0]);
        EXPECT_EQ (clip.getPosition().getStart().inSeconds(), 2.0);
        EXPECT_EQ (clip.getPosition().getEnd().inSeconds(), 4.0);

        if (merge)
        {
            EXPECT_EQ (clips(), "MIDI Recording[2-4: 60@960/100 62@960/100]") << "both passes merged into one region";
        }
        else
        {
            EXPECT_EQ (clip.getNumTakes (false), 2) << "one take per pass";
            EXPECT_EQ (clip.getCurrentTake(), 1) << "the last take current";
        }
    }

    manager.reset();
    // The clip left from the last round is in clipIds, so it is not mistaken for a recorded one,
    // and no notes were captured. Having a loop does not change the answer: nothing to commit
    // gives void.
    EXPECT_TRUE (manager.commitRecordedMidi (track, 9.0, 10.0, clipIds(), juce::var (juce::Array<juce::var>()), loop, false).isVoid());
}
