/*
 * Runs the manager's region edits on a real edit and checks both the answer and the clips left
 * behind. A crossfade lives in two places, as millisecond properties on the two clips of a join
 * and as the engine's fades on them, and the tests follow both through cuts, splits, moves and
 * deletes. Refusals also come in two kinds: a void answer when a region or track is not found, and
 * an error object when a rule forbids the edit. The last test checks the arithmetic of
 * shiftedTakePosition with plain numbers.
 */
#include "base/JsonWriter.h"
#include "regions/ClipProperties.h"
#include "regions/RegionManager.h"
#include "regions/RegionPlacement.h"
#include "support/RegionTestHost.h"

#include <gtest/gtest.h>

namespace
{
using namespace ostrevane::regions;
using ostrevane::test::RegionTestHost;
using ostrevane::test::ticksAt120;

std::string textOf (const juce::var& v) { return ostrevane::json::toStdString (v, ostrevane::json::Layout::compact); }

// The casts are to references, so a clip that is not an audio clip throws std::bad_cast here
// instead of giving 0.
double fadeIn (te::Clip& c)   { return dynamic_cast<te::AudioClipBase&> (c).getFadeIn().inSeconds(); }
double fadeOut (te::Clip& c)  { return dynamic_cast<te::AudioClipBase&> (c).getFadeOut().inSeconds(); }
double startOf (te::Clip& c)  { return c.getPosition().getStart().inSeconds(); }
double endOf (te::Clip& c)    { return c.getPosition().getEnd().inSeconds(); }

// Looking up a name in a var that lacks it gives a void var, so an answer without an error yields
// an empty text. The tables below use "" for success on that ground.
juce::String errorMessage (const juce::var& v) { return v["error"]["message"].toString(); }

// Two clips fill a track under this limit, so a third insert is refused by the engine. That is how
// the last fixture-free test reaches the failure in the middle of an edit.
struct LimitedClips : te::EngineBehaviour
{
    te::EditLimits getEditLimits() override    { te::EditLimits l; l.maxClipsInTrack = 2; return l; }
};

struct RegionEditsTest : testing::Test
{
    RegionTestHost host;
    RegionManager manager { host };
    te::AudioTrack& track = host.addTrack ("1");
    juce::File wav = host.writeWav ("a.wav", 10.0);

    te::Clip& wave (const juce::String& id, double start, double end) { return host.addWave (track, id, start, end, wav); }

    /** Three touching clips with crossfades at both joins. */
    void crossfadedTrio (double ms)
    {
        wave ("A", 0, 2);
        wave ("B", 2, 4);
        wave ("C", 4, 6);
        // A crossfade is set on the later region of a join. The call on B gives B the crossfade-in
        // and A the matching crossfade-out, and the call on C does the same for C and B, so B ends
        // up with one on both sides.
        ASSERT_FALSE (manager.setRegionCrossfade ("B", ms).hasProperty ("error"));
        ASSERT_FALSE (manager.setRegionCrossfade ("C", ms).hasProperty ("error"));
    }
};

TEST_F (RegionEditsTest, CreateFromTheClipLibrary)
{
    manager.importClip ("clip-a", wav.getFullPathName());

    // The request is filled by position, so the order of its fields matters. Here 480 is the loop
    // length in ticks, -6 the gain, 100 the fade-in in milliseconds and the last value the mute
    // switch. At 120 beats a minute 1920 ticks are one second, hence the end at 1000 ms.
    const auto created = manager.createRegion ({ "1", 0, 1920, "clip-a", "#ff0000", 0, 0, "r1", false, 480, 0, -6, 100, 200, 0, true });
    EXPECT_EQ (created["id"].toString(), "r1");
    EXPECT_EQ (created["color"].toString(), "FF0000");
    EXPECT_TRUE (static_cast<bool> (created["muted"]));
    EXPECT_EQ (static_cast<double> (created["end"]["millis"]), 1000.0);
    EXPECT_EQ (static_cast<double> (created["clipGain"]), -6.0);
    EXPECT_EQ (static_cast<double> (created["fadeIn"]["millis"]), 100.0);
    EXPECT_FALSE (static_cast<bool> (created["loopEnabled"]));
    EXPECT_EQ (static_cast<double> (created["loopLength"]["ticks"]), 480.0);

    // The same id again answers the existing region and creates nothing.
    const auto again = manager.createRegion ({ "1", 9600, 11520, "clip-a", "", 0, 0, "r1", false, 0, 0, 0, 0, 0, 0, false });
    EXPECT_EQ (textOf (again), textOf (manager.regionToVar (*manager.findClip ("r1"))));
    EXPECT_EQ (track.getNumClips(), 1);

    // An unknown clip id: a region without audio that reports the missing length.
    const auto missing = manager.createRegion ({ "1", 3840, 5760, "clip-unknown", "", 0, 1920, "r2", false, 0, 0, 0, 0, 0, 0, false });
    EXPECT_TRUE (static_cast<bool> (missing["audioMissing"]));
    EXPECT_EQ (static_cast<double> (missing["clipDuration"]["millis"]), 1000.0);

    // An unknown track and an empty clip id are both refused with a void answer, unlike the
    // unknown but non-empty clip id above, which still makes a region.
    EXPECT_TRUE (manager.createRegion ({ "nope", 0, 1, "clip-a", "", 0, 0, "", false, 0, 0, 0, 0, 0, 0, false }).isVoid());
    EXPECT_TRUE (manager.createRegion ({ "1", 0, 1, "", "", 0, 0, "", false, 0, 0, 0, 0, 0, 0, false }).isVoid());
}

TEST_F (RegionEditsTest, CreateAppliesACrossfadeWithItsLeftNeighbour)
{
    manager.importClip ("clip-a", wav.getFullPathName());
    manager.createRegion ({ "1", 0, ticksAt120 (2), "clip-a", "", 0, 0, "L", false, 0, 0, 0, 0, 0, 0, false });
    // The crossfade asked for is 5000 ms, but L lasts 2 s and R 1 s. Creating a region cuts the
    // value down to the shorter clip, 1000 ms, where setRegionCrossfade would answer with an
    // error.
    const auto right = manager.createRegion ({ "1", ticksAt120 (2), ticksAt120 (3), "clip-a", "", 0, 0, "R", false, 0, 0, 0, 0, 0, 5000, false });

    EXPECT_EQ (static_cast<double> (right["crossfadeIn"]["millis"]), 1000.0);
    EXPECT_DOUBLE_EQ (fadeOut (*manager.findClip ("L")), 1.0);
    // Once the crossfade is applied, the pending mark must be gone.
    EXPECT_FALSE (manager.findClip ("R")->state.hasProperty (props::crossfadePendingMs));
}

TEST_F (RegionEditsTest, PendingCrossfadesWaitForTheirNeighbourWhileSuspended)
{
    manager.importClip ("clip-a", wav.getFullPathName());
    manager.setOverlapEditsSuspended (true);

    // R comes before the region it should fade with. Its 300 ms are kept as a pending property,
    // since nothing ends at 2 s yet.
    manager.createRegion ({ "1", ticksAt120 (2), ticksAt120 (3), "clip-a", "", 0, 0, "R", false, 0, 0, 0, 0, 0, 300, false });
    EXPECT_EQ (readDouble (manager.findClip ("R")->state, props::crossfadePendingMs), 300.0);

    // L asks for no crossfade itself. Its arrival at 0 to 2 s gives R the neighbour it waited for,
    // and R's pending value becomes a real crossfade-in.
    manager.createRegion ({ "1", 0, ticksAt120 (2), "clip-a", "", 0, 0, "L", false, 0, 0, 0, 0, 0, 0, false });
    EXPECT_EQ (readDouble (manager.findClip ("R")->state, props::ostrevaneCrossfadeInMs), 300.0);

    // No region ends at 6 s, so this one still waits when the suspension is lifted, and its
    // pending mark is then dropped.
    manager.createRegion ({ "1", ticksAt120 (6), ticksAt120 (7), "clip-a", "", 0, 0, "Lonely", false, 0, 0, 0, 0, 0, 300, false });
    manager.setOverlapEditsSuspended (false);
    EXPECT_FALSE (manager.findClip ("Lonely")->state.hasProperty (props::crossfadePendingMs));
}

TEST_F (RegionEditsTest, OverlapCleanUpCutsWhatAPlacedRegionCovers)
{
    struct Case { const char* name; double placedStart, placedEnd; const char* expected; };

    // The other region lies at 2..6 s; what is left of it, as start-end pairs in seconds.
    const Case cases[] {
        { "exact cover", 2, 6, "" },
        { "inside", 3, 4, "2-3 4-6" },
        { "head", 1, 3, "3-6" },
        { "tail", 5, 7, "2-5" },
    };

    for (const auto& c : cases)
    {
        // Removing a clip changes the track's own list, so the loop walks over a copy of it.
        for (auto* clip : juce::Array<te::Clip*> (track.getClips()))
            clip->removeFromParent();

        wave ("other", 2, 6);
        wave ("placed", c.placedStart, c.placedEnd);
        manager.clearOverlapsUnder (*manager.findClip ("placed"), {});

        juce::StringArray left;

        // The pieces are picked by not being the placed region. Looking for the id "other" would
        // miss the right-hand piece of a cut in the middle, because that piece gets a new id.
        for (auto* clip : track.getClips())
            if (clip->state[props::ovAppRegionId].toString() != "placed")
                left.add (juce::String (startOf (*clip)) + "-" + juce::String (endOf (*clip)));

        EXPECT_EQ (left.joinIntoString (" "), c.expected) << c.name;
    }
}

TEST_F (RegionEditsTest, ACutPieceGetsItsOwnIdAndItsNeighbourLosesTheCrossfade)
{
    wave ("long", 0, 4);
    wave ("next", 4, 6);
    ASSERT_FALSE (manager.setRegionCrossfade ("next", 500).hasProperty ("error"));

    // Covering 1 to 2 s cuts "long" into 0 to 1 s and 2 to 4 s. The right piece still touches
    // "next" at 4 s, yet the crossfade at that join is given up on both sides.
    wave ("placed", 1, 2);
    manager.clearOverlapsUnder (*manager.findClip ("placed"), {});

    // The id of the new piece is generated and not known beforehand, so the test takes the piece
    // by its place in the track's clip list.
    const auto* right = track.getClips()[1];
    EXPECT_TRUE (right->state[props::ovAppRegionId].toString().startsWith ("region-"));
    EXPECT_FALSE (right->state.hasProperty (props::ostrevaneCrossfadeOutMs));
    EXPECT_FALSE (manager.findClip ("next")->state.hasProperty (props::ostrevaneCrossfadeInMs));
    EXPECT_EQ (fadeIn (*manager.findClip ("next")), 0.0);
}

TEST_F (RegionEditsTest, TouchingNeedsLessThanTenMilliseconds)
{
    auto& a = wave ("a", 0, 1);
    // A gap of 5 ms still counts as touching. The 10 ms gap set further down does not, so the
    // limit itself is already too far.
    auto& b = wave ("b", 1.005, 2);
    EXPECT_EQ (findLeftNeighbour (b), &a);

    b.setPosition ({ { te::TimePosition::fromSeconds (1.01), te::TimePosition::fromSeconds (2) }, {} });
    EXPECT_EQ (findLeftNeighbour (b), nullptr);
}

TEST_F (RegionEditsTest, CrossfadesAreClampedToTheShorterClip)
{
    auto& a = wave ("a", 0, 0.3);
    auto& b = wave ("b", 0.3, 2.3);
    // The property is written directly because setRegionCrossfade refuses a value longer than the
    // shorter clip. Clip a lasts 0.3 s, so the clamp must bring 500 ms down to 300 on both clips
    // and in the engine's fade.
    b.state.setProperty (props::ostrevaneCrossfadeInMs, 500.0, nullptr);
    clampCrossfadeIn (b);

    EXPECT_NEAR (readDouble (b.state, props::ostrevaneCrossfadeInMs), 300.0, 1e-9);
    EXPECT_NEAR (readDouble (a.state, props::ostrevaneCrossfadeOutMs), 300.0, 1e-9);
    EXPECT_NEAR (fadeOut (a), 0.3, 1e-9);
}

TEST_F (RegionEditsTest, SetCrossfadeChecksDurationAndPartner)
{
    wave ("a", 0, 1);
    wave ("b", 1, 3);
    wave ("lonely", 5, 6);

    struct Case { const char* region; juce::var ms; const char* error; };

    // The limit for b is the length of the shorter partner: a lasts 1 s and b 2 s, which makes
    // 1000 ms. Exactly that much is accepted, and a hundredth of a millisecond more is not.
    const Case cases[] {
        { "b", -1.0, "Invalid crossfade duration -1 ms" },
        { "b", juce::var ("x"), "Invalid crossfade duration x ms" },
        { "lonely", 12.5, "Cannot set a crossfade on region lonely: no region on the same track ends where it starts" },
        { "b", 1000.01, "Crossfade duration (1000.01 ms) exceeds maximum allowed (1000 ms)" },
        { "b", 1000.0, "" },
    };

    for (const auto& c : cases)
    {
        const auto answer = manager.setRegionCrossfade (c.region, c.ms);
        EXPECT_EQ (errorMessage (answer), c.error) << c.region << " " << c.ms.toString();

        if (*c.error != 0)
        {
            EXPECT_EQ (answer["error"]["code"].toString(), "VALIDATION");
        }
    }

    // This rests on the order of the table: the accepted 1000 ms is its last row, and the rows
    // before it are refused.
    EXPECT_EQ (fadeOut (*manager.findClip ("a")), 1.0);

    // Zero clears the fade-in, even one that was never part of a crossfade.
    auto& lonely = *manager.findClip ("lonely");
    dynamic_cast<te::AudioClipBase&> (lonely).setFadeIn (te::TimeDuration::fromSeconds (0.2));
    // Zero is accepted without a partner, although 12.5 ms was refused for this same region.
    EXPECT_FALSE (manager.setRegionCrossfade ("lonely", 0.0).isVoid());
    EXPECT_EQ (fadeIn (lonely), 0.0);
    EXPECT_TRUE (manager.setRegionCrossfade ("unknown", 10.0).isVoid());
}

TEST_F (RegionEditsTest, DeletingAMiddleRegionClearsBothNeighboursCrossfades)
{
    // With 400 ms at both joins, B shares one crossfade with A and another with C, and deleting it
    // has to undo both.
    crossfadedTrio (400);
    ASSERT_TRUE (manager.deleteRegion ("B"));

    auto& a = *manager.findClip ("A");
    auto& c = *manager.findClip ("C");
    EXPECT_EQ (fadeOut (a), 0.0);
    EXPECT_FALSE (a.state.hasProperty (props::ostrevaneCrossfadeOutMs));

    // C lost its partner: its crossfade-in is clamped away.
    EXPECT_FALSE (c.state.hasProperty (props::ostrevaneCrossfadeInMs));
    EXPECT_EQ (fadeIn (c), 0.0);

    // The region is gone, so a second delete answers false.
    EXPECT_FALSE (manager.deleteRegion ("B"));
}

TEST_F (RegionEditsTest, SplitAnAudioRegionThatCrossfadesOut)
{
    crossfadedTrio (1500);
    // B lies at 2 to 4 s, so the cut at 3.5 s gives pieces of 1.5 s and 0.5 s. The crossfade-out
    // belongs to the end of B and goes with the right piece, while the new inner edge gets no
    // crossfade on either side.
    const auto pieces = manager.splitRegion ("B", ticksAt120 (3.5), "B-left", "B-right");
    ASSERT_EQ (pieces.size(), 2);
    EXPECT_EQ (pieces[0]["id"].toString(), "B-left");
    EXPECT_EQ (pieces[1]["id"].toString(), "B-right");

    auto& left = *manager.findClip ("B-left");
    auto& right = *manager.findClip ("B-right");
    EXPECT_EQ (fadeOut (left), 0.0);
    EXPECT_FALSE (left.state.hasProperty (props::ostrevaneCrossfadeOutMs));
    EXPECT_TRUE (right.state.hasProperty (props::ostrevaneCrossfadeOutMs));
    EXPECT_FALSE (right.state.hasProperty (props::ostrevaneCrossfadeInMs));
    // The right piece must go on where the left one stops in the source, 3.5 - 2 = 1.5 s in.
    EXPECT_DOUBLE_EQ (right.getPosition().getOffset().inSeconds(), 1.5);

    // C's crossfade now pairs with the half-second right piece.
    EXPECT_NEAR (readDouble (manager.findClip ("C")->state, props::ostrevaneCrossfadeInMs), 500.0, 1e-6);
    // The 1500 ms set before no longer fit a piece of 0.5 s, so both sides of the join at 4 s come
    // down to 500.
    EXPECT_NEAR (readDouble (right.state, props::ostrevaneCrossfadeOutMs), 500.0, 1e-6);

    // A lies at 0 to 2 s. A cut on either edge would leave an empty piece and is refused.
    for (double at : { 0.0, 2.0 })
        EXPECT_TRUE (manager.splitRegion ("A", ticksAt120 (at), {}, {}).isVoid()) << at;
}

TEST_F (RegionEditsTest, SplitAMidiRegionDropsItsLinkGroup)
{
    auto midi = track.insertMIDIClip ("m", { te::TimePosition(), te::TimePosition::fromSeconds (4.0) });
    // A clip inserted through the engine has no region id, and the manager finds regions by this
    // property, so the test sets it by hand.
    midi->state.setProperty (props::ovAppRegionId, "m", nullptr);
    midi->state.setProperty (props::ostrevaneLinkGroupId, "g", nullptr);

    // Without ids in the request, the left piece keeps the old one and the right piece gets a
    // generated one.
    const auto pieces = manager.splitRegion ("m", ticksAt120 (1.0), {}, {});
    ASSERT_EQ (pieces.size(), 2);
    EXPECT_EQ (pieces[0]["id"].toString(), "m");
    EXPECT_TRUE (pieces[1]["id"].toString().startsWith ("region-"));
    EXPECT_FALSE (pieces[0].hasProperty ("linkGroupId") || pieces[1].hasProperty ("linkGroupId"));
}

TEST_F (RegionEditsTest, MoveAndBatchMoveKeepCrossfadesConsistent)
{
    crossfadedTrio (300);

    // Moving B and C together keeps their crossfade; B leaves A behind.
    manager.moveRegions (juce::JSON::parse (R"([{"regionId":"B","startTicks":19200,"endTicks":23040},
                                                {"regionId":"C","startTicks":23040,"endTicks":26880},
                                                {"regionId":"ghost","startTicks":0,"endTicks":1}])"));
    auto& a = *manager.findClip ("A");
    auto& b = *manager.findClip ("B");
    auto& c = *manager.findClip ("C");
    // 19200 ticks are 10 s at 1920 a second, so B now lies at 10 to 12 s and C at 12 to 14 s. They
    // still touch, which is why their 300 ms survive. The unknown "ghost" entry is passed over and
    // does not stop the others.
    EXPECT_DOUBLE_EQ (startOf (b), 10.0);
    EXPECT_FALSE (b.state.hasProperty (props::ostrevaneCrossfadeInMs));
    EXPECT_FALSE (a.state.hasProperty (props::ostrevaneCrossfadeOutMs));
    EXPECT_EQ (readDouble (c.state, props::ostrevaneCrossfadeInMs), 300.0);
    EXPECT_EQ (readDouble (b.state, props::ostrevaneCrossfadeOutMs), 300.0);

    // Moving only the later one drops the crossfade on both sides.
    manager.moveRegion ("C", ticksAt120 (30), ticksAt120 (32), -1);
    EXPECT_FALSE (c.state.hasProperty (props::ostrevaneCrossfadeInMs));
    EXPECT_FALSE (b.state.hasProperty (props::ostrevaneCrossfadeOutMs));
    EXPECT_EQ (fadeOut (b), 0.0);

    // Regions moved together never cut each other; a single move cuts what it covers.
    manager.moveRegions (juce::JSON::parse (R"([{"regionId":"A","startTicks":0,"endTicks":9600},
                                                {"regionId":"B","startTicks":1920,"endTicks":3840}])"));
    // A now spans 0 to 5 s and B lies inside it at 1 to 2 s. Had the batch cut its own regions, A
    // would be in two pieces and the track would hold four clips.
    EXPECT_EQ (track.getNumClips(), 3);
    manager.moveRegion ("C", 0, ticksAt120 (1), -1);
    // C was placed at 0 to 1 s and took that much off the start of A. The clip itself stays, so
    // the reference taken earlier is still good.
    EXPECT_DOUBLE_EQ (startOf (a), 1.0);
}

TEST_F (RegionEditsTest, TransferRefusalsNameTheTrackKinds)
{
    // Inserting through the engine skips the manager's track checks, which puts a MIDI clip on an
    // audio track. The refusal from instrument to audio below therefore follows the kind of the
    // clip, not that of its track.
    auto midi = track.insertMIDIClip ("m", { te::TimePosition(), te::TimePosition::fromSeconds (1.0) });
    midi->state.setProperty (props::ovAppRegionId, "midi", nullptr);
    wave ("audio", 2, 3);
    host.addTrack ("2", "midi");
    host.addTrack ("3", "aux");
    host.addTrack ("4", "audio", 2);

    struct Case { const char* region; const char* target; const char* error; };

    const Case cases[] {
        { "audio", "999", "Cannot move regions to master tracks." },
        { "audio", "3", "Cannot move regions to aux tracks." },
        { "audio", "2", "Cannot transfer region from audio track to instrument track." },
        { "midi", "1", "Cannot transfer region from instrument track to audio track." },
        { "audio", "4", "Cannot transfer region between tracks with different channel configurations." },
    };

    for (const auto& c : cases)
        EXPECT_EQ (errorMessage (manager.transferRegion (c.region, c.target, 0, 1920)), c.error) << c.region << " to " << c.target;

    // Track "77" does not exist either, but unlike "999", which is answered as a master track, it
    // gives a void answer and no message.
    EXPECT_TRUE (manager.transferRegion ("audio", "77", 0, 1920).isVoid());
    EXPECT_TRUE (manager.transferRegion ("ghost", "1", 0, 1920).isVoid());

    // Accepted: the audio region keeps its id and settings on its new track.
    auto& mono = host.addTrack ("5");
    // Set before the transfer to show that the region's own properties travel with it.
    manager.findClip ("audio")->state.setProperty (props::ostrevaneLoopEnabled, true, nullptr);
    const auto moved = manager.transferRegion ("audio", "5", ticksAt120 (1), ticksAt120 (2));
    EXPECT_EQ (moved["id"].toString(), "audio");
    EXPECT_EQ (static_cast<juce::int64> (moved["trackId"]), 5);
    EXPECT_TRUE (static_cast<bool> (moved["loopEnabled"]));
    EXPECT_EQ (mono.getNumClips(), 1);
    // The MIDI clip is the one left, so the audio region was moved and not copied.
    EXPECT_EQ (track.getNumClips(), 1);

    const auto movedMidi = manager.transferRegion ("midi", "2", ticksAt120 (4), ticksAt120 (5));
    EXPECT_EQ (static_cast<juce::int64> (movedMidi["trackId"]), 2);
    EXPECT_EQ (static_cast<double> (movedMidi["start"]["millis"]), 4000.0);
}

TEST_F (RegionEditsTest, SetLoopAppliesOnlyWhatTheRequestHolds)
{
    auto& clip = wave ("r", 0, 4);
    clip.state.setProperty (props::ostrevaneLoopLengthMillis, 500.0, nullptr);

    // The last two arguments tell which of the values count. Here the switch counts and the length
    // of 0 does not, so the stored 500 ms decide the loop length.
    manager.setRegionLoop ("r", true, 0, 0, true, false);
    EXPECT_TRUE (clip.isLooping());
    EXPECT_DOUBLE_EQ (clip.getLoopLength().inSeconds(), 0.5);

    // Now just the length counts, and the false before it is ignored. 960 ticks at 120 beats a
    // minute are again 0.5 s, so the cleared millisecond value is what shows that the tick length
    // took over.
    manager.setRegionLoop ("r", false, 960, 0, false, true);
    EXPECT_DOUBLE_EQ (clip.getLoopLength().inSeconds(), 0.5);
    EXPECT_EQ (readDouble (clip.state, props::ostrevaneLoopLengthMillis), 0.0);

    manager.setRegionLoop ("r", false, 0, 0, true, false);
    EXPECT_FALSE (clip.isLooping());
    EXPECT_TRUE (manager.setRegionLoop ("ghost", true, 0, 0, true, false).isVoid());
}

//==============================================================================
/** The engine refusing the second step of a split or transfer leaves the region as it was. */
TEST (RegionEditsRefused, ARefusedSplitOrTransferChangesNothing)
{
    RegionTestHost host (std::make_unique<LimitedClips>());
    RegionManager manager (host);
    auto& track = host.addTrack ("1");
    auto& full = host.addTrack ("2", "midi");
    const auto wav = host.writeWav ("a.wav", 10.0);

    host.addWave (track, "left", 0, 2, wav);
    // With "left" and this region the track is at its limit of two clips, and the second piece of
    // a split has no room.
    auto& split = host.addWave (track, "B", 2, 6, wav);
    // The fade and its property are set so that there is something to lose: a split takes the
    // crossfade-out away from the left piece, and a refused one has to leave it in place.
    split.state.setProperty (props::ostrevaneCrossfadeOutMs, 200.0, nullptr);
    dynamic_cast<te::AudioClipBase&> (split).setFadeOut (te::TimeDuration::fromSeconds (0.2));

    const auto before = textOf (manager.regionToVar (split));
    EXPECT_TRUE (manager.splitRegion ("B", ticksAt120 (4), {}, {}).isVoid());
    EXPECT_EQ (textOf (manager.regionToVar (*manager.findClip ("B"))), before);

    auto midi = host.addTrack ("3", "midi").insertMIDIClip ("m", { te::TimePosition(), te::TimePosition::fromSeconds (1.0) });
    midi->state.setProperty (props::ovAppRegionId, "m", nullptr);
    // Two clips fill the target track. It is a MIDI track like the source, so the refusal comes
    // from the clip limit and not from the check of track kinds.
    full.insertMIDIClip ("x", { te::TimePosition::fromSeconds (5.0), te::TimePosition::fromSeconds (6.0) });
    full.insertMIDIClip ("y", { te::TimePosition::fromSeconds (7.0), te::TimePosition::fromSeconds (8.0) });

    const auto midiBefore = textOf (manager.regionToVar (*midi));
    EXPECT_TRUE (manager.transferRegion ("m", "2", ticksAt120 (2), ticksAt120 (3)).isVoid());
    // The region must still be found under its id, with the track and position it had before.
    EXPECT_EQ (textOf (manager.regionToVar (*manager.findClip ("m"))), midiBefore);
}

} // namespace

namespace
{
TEST (ShiftedTakePosition, MovesEarlierOrGivesUpTheFramesThatWouldGoBeforeZero)
{
    using namespace te;
    // All values are in seconds, and a positive shift means earlier. The start gives way first,
    // down to 0, and what is left of the shift comes off the length and is added to the offset. In
    // the fourth row 0.125 of the 0.25 moves the start to 0, and the other 0.125 leaves a length
    // of 1.875 and an offset of 0.125. The trim cannot exceed the length, so the take of 0.1 ends
    // with length 0 and offset 0.1.
    struct Case { double start, length, offset, shift, newStart, newLength, newOffset; };

    const Case cases[] {
        { 1.0,   2.0, 0.01,  0.25,   0.75,  2.0,    0.01 },     // room to move
        { 0.25,  2.0, 0.01,  0.25,   0.0,   2.0,    0.01 },     // exactly to 0
        { 0.0,   2.0, 0.01,  0.25,   0.0,   1.75,   0.26 },     // at 0: trimmed by the shift
        { 0.125, 2.0, 0.0,   0.25,   0.0,   1.875,  0.125 },    // part moves, part is trimmed
        { 0.0,   0.1, 0.0,   0.25,   0.0,   0.0,    0.1 },      // shorter than the shift
        { 0.0,   2.0, 0.01, -0.25,   0.25,  2.0,    0.01 },     // a later shift never trims
    };

    for (const auto& c : cases)
    {
        const ClipPosition before { { TimePosition::fromSeconds (c.start), TimePosition::fromSeconds (c.start + c.length) },
                                    TimeDuration::fromSeconds (c.offset) };
        const auto after = ostrevane::regions::shiftedTakePosition (before, c.shift);
        // Compared with a small tolerance, as values such as 0.01 and 0.1 have no exact binary
        // form and sums of them can differ in the last digits.
        EXPECT_NEAR (after.getStart().inSeconds(), c.newStart, 1.0e-12) << c.start << " by " << c.shift;
        EXPECT_NEAR (after.getLength().inSeconds(), c.newLength, 1.0e-12) << c.start << " by " << c.shift;
        EXPECT_NEAR (after.getOffset().inSeconds(), c.newOffset, 1.0e-12) << c.start << " by " << c.shift;
    }
}
} // namespace
