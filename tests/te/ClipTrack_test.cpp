/*
 * Tests a track's list of clips against the tree nodes behind it: inserting, splitting, deleting a
 * stretch, edits made straight to the nodes, and undo. The fixture gives each test a new Edit with
 * one audio track, and the tests read results back through getClips, getPosition and the clips'
 * state. Inserted clips are placed by start time, while the list itself follows the order of the
 * nodes, which outside changes can put in any order. The later tests check that custom properties
 * survive and that the kept clip bounds match the nodes after each change.
 */
#include "support/ScratchFolder.h"
#include "te/ClipTrack.h"
#include "te/Edit.h"
#include "te/Engine.h"
#include "te/EngineBehaviour.h"
#include "te/Identifiers.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace
{
using namespace te;

TimePosition secs (double s)    { return TimePosition::fromSeconds (s); }
TimeDuration length (double s)  { return TimeDuration::fromSeconds (s); }

// The offset is how far into its content the clip starts playing, so 1..3 with offset 0.5 begins
// half a second in.
ClipPosition clipAt (double start, double end, double offset = 0.0)
{
    return { { secs (start), secs (end) }, length (offset) };
}

// Two is the smallest limit that leaves room for a neighbour while any split or cut of a clip
// would need a third.
struct TwoClipsPerTrack : EngineBehaviour
{
    EditLimits getEditLimits() override    { EditLimits l; l.maxClipsInTrack = 2; return l; }
};

/** An empty Edit (120 bpm) with one audio track. */
struct ClipTrackTest : testing::Test
{
    // Construction follows this order and destruction reverses it: the Engine needs JUCE running,
    // the Edit refers to the Engine, and the track pointer is released before the Edit.
    ostrevane::test::ScopedScratchHome home;
    juce::ScopedJuceInitialiser_GUI juce;
    Engine engine { nullptr, nullptr, nullptr };
    std::unique_ptr<Edit> edit = Edit::createEmptyEdit ({ engine, {}, {} });
    AudioTrack::Ptr track = edit->insertNewAudioTrack ({});
    // The path is expected not to exist; insertWaveClip accepts a missing file, so these tests
    // need no audio on disk.
    const juce::File wav { "/nonexistent/take.wav" };

    // Returns a reference after the local pointer is gone, so it relies on the track holding the
    // clip. Don't use it once the clip has been removed.
    Clip& wave (double start, double end, double offset = 0.0)
    {
        auto c = track->insertWaveClip ("w", wav, clipAt (start, end, offset));
        EXPECT_NE (c, nullptr);
        return *c;
    }

    // Lists starts in the track's own order without sorting, so comparing the result also checks
    // the order.
    juce::Array<double> starts() const
    {
        juce::Array<double> result;

        for (auto* c : track->getClips())
            result.add (c->getPosition().getStart().inSeconds());

        return result;
    }
};

// Compares to within a few units in the last place, since offsets and ends come out of sums and
// differences.
void expectPosition (const Clip& c, ClipPosition expected)
{
    const auto p = c.getPosition();
    EXPECT_DOUBLE_EQ (p.getStart().inSeconds(), expected.getStart().inSeconds());
    EXPECT_DOUBLE_EQ (p.getEnd().inSeconds(), expected.getEnd().inSeconds());
    EXPECT_DOUBLE_EQ (p.getOffset().inSeconds(), expected.getOffset().inSeconds());
}
} // namespace

TEST_F (ClipTrackTest, InsertedClipsAreFoundOwnedAndWrittenToTheTrack)
{
    auto w = track->insertWaveClip ("Take", wav, clipAt (1, 3, 0.5));
    auto m = track->insertMIDIClip ("MIDI Region", { secs (4), secs (6) });
    ASSERT_NE (w, nullptr);
    ASSERT_NE (m, nullptr);

    EXPECT_TRUE (w->itemID.isValid());
    EXPECT_NE (w->itemID, m->itemID);
    EXPECT_EQ (w->state.getParent(), track->state);
    EXPECT_EQ (w->getName(), "Take");
    EXPECT_EQ (w->getSourceFile(), wav);
    expectPosition (*w, clipAt (1, 3, 0.5));
    expectPosition (*m, clipAt (4, 6));

    // Cast to the base type so that audio and MIDI clips go through the same checks, by pointer,
    // by id and by state.
    for (Clip* c : { (Clip*) w.get(), (Clip*) m.get() })
    {
        EXPECT_EQ (c->getClipTrack(), track.get());
        EXPECT_EQ (c->getTrack(), track.get());
        EXPECT_EQ (track->findClipForID (c->itemID), c);
        EXPECT_EQ (findClipForID (*edit, c->itemID), c);
        EXPECT_EQ (findClipStateForID (*edit, c->itemID), c->state);
    }

    EXPECT_EQ (getClipTracks (*edit), juce::Array<ClipTrack*> { track.get() });
    // The Edit is as long as its latest clip end, here the MIDI clip's 6 s.
    EXPECT_DOUBLE_EQ (edit->getLength().inSeconds(), 6.0);

    // w still holds the clip, so its id and its now null track can be read after the removal.
    w->removeFromParent();
    EXPECT_EQ (track->getNumClips(), 1);
    EXPECT_EQ (track->findClipForID (w->itemID), nullptr);
    EXPECT_EQ (findClipForID (*edit, w->itemID), nullptr);
    EXPECT_EQ (w->getClipTrack(), nullptr);
}

TEST_F (ClipTrackTest, NewClipsTakeTheirPlaceByStartTime)
{
    // Added out of order on purpose: appending alone would give 4, 0, 2.
    wave (4, 5);
    wave (0, 1);
    wave (2, 3);
    EXPECT_EQ (starts(), (juce::Array<double> { 0, 2, 4 }));
}

TEST_F (ClipTrackTest, InsertingWithDeleteExistingClearsTheStretchFirst)
{
    wave (0, 2);
    wave (3, 4);
    // Clearing 1..5 cuts the first clip from 0..2 to 0..1 and removes 3..4 whole, so two clips
    // remain with the new one.
    auto w = track->insertWaveClip ("w", wav, clipAt (1, 5), true);
    ASSERT_NE (w, nullptr);
    ASSERT_EQ (track->getNumClips(), 2);
    expectPosition (*track->getClips()[0], clipAt (0, 1));
    EXPECT_EQ (track->getClips()[1], w.get());
}

TEST_F (ClipTrackTest, NothingIsAddedPastTheClipLimit)
{
    // Needs its own Engine, since the fixture's is built without a behaviour object.
    Engine limited { nullptr, nullptr, std::make_unique<TwoClipsPerTrack>() };
    auto e = Edit::createEmptyEdit ({ limited, {}, {} });
    auto t = e->insertNewAudioTrack ({});
    ASSERT_NE (t->insertWaveClip ("a", wav, clipAt (0, 1)), nullptr);
    auto& split = *t->insertMIDIClip ("b", { secs (2), secs (4) });

    EXPECT_EQ (t->insertWaveClip ("c", wav, clipAt (5, 6)), nullptr);
    EXPECT_EQ (t->insertMIDIClip ("c", { secs (5), secs (6) }), nullptr);
    // The split, and the cut of 2.5..3 out of 2..4, would each leave one clip more than allowed.
    // Both are refused as a whole: the clip is not even shortened.
    EXPECT_EQ (t->splitClip (split, secs (3)), nullptr);
    EXPECT_EQ (t->deleteRegion ({ secs (2.5), secs (3) }), juce::Array<Clip*>());
    EXPECT_EQ (t->getNumClips(), 2);
    expectPosition (split, clipAt (2, 4));
}

TEST_F (ClipTrackTest, SplittingAnAudioClipMovesTheRightOffsetOn)
{
    auto& c = wave (1, 5, 0.5);
    // Set directly on the node, to show below that the right piece takes over the clip's
    // properties.
    c.state.setProperty (IDs::gain, -3.0, nullptr);
    auto* right = track->splitClip (c, secs (2.5));
    ASSERT_NE (right, nullptr);

    expectPosition (c, clipAt (1, 2.5, 0.5));
    // The right piece starts 1.5 s later than the clip did, so its offset is 0.5 + 1.5 = 2.0 and
    // the audio runs on across the cut.
    expectPosition (*right, clipAt (2.5, 5, 2.0));
    EXPECT_DOUBLE_EQ ((c.getPosition().getLength() + right->getPosition().getLength()).inSeconds(), 4.0);
    EXPECT_NE (right->itemID, c.itemID);
    EXPECT_EQ (right->getClipTrack(), track.get());
    EXPECT_EQ (track->getClips(), (juce::Array<Clip*> { &c, right }));

    auto* audio = dynamic_cast<WaveAudioClip*> (right);
    ASSERT_NE (audio, nullptr);
    EXPECT_EQ (audio->getSourceFile(), wav);
    EXPECT_FLOAT_EQ (audio->getGainDB(), -3.0f);
}

TEST_F (ClipTrackTest, SplitPointsNotStrictlyInsideAreRefused)
{
    auto& c = wave (1, 5);

    // Before the clip, on its start, on its end and after it; a split on an edge would leave an
    // empty piece.
    for (double at : { 0.0, 1.0, 5.0, 6.0 })
    {
        SCOPED_TRACE (at);
        EXPECT_EQ (track->splitClip (c, secs (at)), nullptr);
        expectPosition (c, clipAt (1, 5));
    }

    // 2 s lies strictly inside the clip, so the refusal can only come from asking a track that
    // does not hold it.
    auto other = edit->insertNewAudioTrack ({ nullptr, track.get() });
    EXPECT_EQ (other->splitClip (c, secs (2)), nullptr);
    EXPECT_EQ (track->getNumClips(), 1);
}

TEST_F (ClipTrackTest, SplittingAMidiClipLeavesTheNotesOnTheirBeats)
{
    // 120 bpm: the clip covers beats 2..10, its content starting at beat 1.
    auto m = track->insertMIDIClip ("m", { secs (1), secs (5) });
    // The content starts at 1 - 0.5 = 0.5 s, which is beat 1 at two beats a second.
    m->setPosition (clipAt (1, 5, 0.5));
    m->getSequence().addNote (60, BeatPosition::fromBeats (2), BeatDuration::fromBeats (1), 100, 0, nullptr);
    m->getSequence().addNote (64, BeatPosition::fromBeats (6), BeatDuration::fromBeats (1), 100, 0, nullptr);

    auto* right = dynamic_cast<MidiClip*> (track->splitClip (*m, secs (3)));
    ASSERT_NE (right, nullptr);
    expectPosition (*m, clipAt (1, 3, 0.5));
    // The offset grows by the 2 s cut off, and 3 - 2.5 is again 0.5 s, so the content start stays
    // on beat 1.
    expectPosition (*right, clipAt (3, 5, 2.5));

    EXPECT_DOUBLE_EQ (right->getContentStartBeat().inBeats(), m->getContentStartBeat().inBeats());
    EXPECT_DOUBLE_EQ (m->getContentStartBeat().inBeats(), 1.0);

    // Both pieces keep both notes at their old beats. The split falls on beat 6, between the notes
    // at beats 3 and 7 of the Edit, yet neither piece drops the note it does not reach.
    for (auto* clip : { m.get(), right })
    {
        ASSERT_EQ (clip->getSequence().getNotes().size(), 2);
        EXPECT_DOUBLE_EQ (clip->getSequence().getNotes()[0]->getStartBeat().inBeats(), 2.0);
        EXPECT_DOUBLE_EQ (clip->getSequence().getNotes()[1]->getStartBeat().inBeats(), 6.0);
    }
}

TEST_F (ClipTrackTest, DeleteRegionRemovesShortensOrCuts)
{
    struct Case
    {
        const char* what;
        double from, to;
        std::vector<ClipPosition> expected;     // clips afterwards, in order
        // Counts clips created by the cut; the left part is the original clip and is not included.
        int newPieces;
    };

    // All cases start from a clip at 2..6 with offset 1. Moving the start moves the offset by the
    // same amount: deleting 0..3 gives 3..6 with offset 2, and deleting 3..4 leaves a right piece
    // at 4..6 with offset 3. Regions that only touch an edge, or are empty, change nothing.
    const Case cases[] = {
        { "covers the clip",        1, 7, {}, 0 },
        { "exactly the clip",       2, 6, {}, 0 },
        { "reaches the end",        4, 8, { clipAt (2, 4, 1) }, 0 },
        { "reaches the start",      0, 3, { clipAt (3, 6, 2) }, 0 },
        { "inside the clip",        3, 4, { clipAt (2, 3, 1), clipAt (4, 6, 3) }, 1 },
        { "after the clip",         6, 8, { clipAt (2, 6, 1) }, 0 },
        { "before the clip",        0, 2, { clipAt (2, 6, 1) }, 0 },
        { "empty",                  3, 3, { clipAt (2, 6, 1) }, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);

        // Loops over a copy, because removeFromParent changes the track's own list.
        for (auto* clip : juce::Array<Clip*> (track->getClips()))
            clip->removeFromParent();

        wave (2, 6, 1);
        const auto pieces = track->deleteRegion ({ secs (c.from), secs (c.to) });

        EXPECT_EQ (pieces.size(), c.newPieces);
        // Must be fatal: the loop below reads the clips by the expected positions.
        ASSERT_EQ (track->getNumClips(), (int) c.expected.size());

        for (size_t i = 0; i < c.expected.size(); ++i)
            expectPosition (*track->getClips()[(int) i], c.expected[i]);

        for (auto* p : pieces)
            EXPECT_TRUE (track->getClips().contains (p));
    }
}

TEST_F (ClipTrackTest, ClipNodesChangedFromOutsideAreFollowed)
{
    auto& first = wave (0, 1);
    // A node type the track does not know must give no clip, yet stay among its children, as
    // checked further down.
    juce::ValueTree unknown ("OVTHING");
    track->state.appendChild (unknown, nullptr);

    // A clip arriving without an id, and one with an id already in use.
    juce::ValueTree noID (IDs::MIDICLIP, { { IDs::start, 2.0 }, { IDs::length, 1.0 } });
    juce::ValueTree takenID (IDs::AUDIOCLIP, { { IDs::start, 4.0 }, { IDs::length, 1.0 } });
    // Gives the new node the id of a clip already on the track, so that the track has to resolve
    // the duplicate.
    first.itemID.writeID (takenID, nullptr);
    track->state.appendChild (noID, nullptr);
    track->state.appendChild (takenID, nullptr);

    // Three clips, though at least four nodes were added: the unknown one is not counted.
    ASSERT_EQ (track->getNumClips(), 3);
    EXPECT_EQ (track->getClips()[0], &first);

    for (int i = 1; i < 3; ++i)
    {
        auto* c = track->getClips()[i];
        EXPECT_EQ (c->state, (i == 1 ? noID : takenID));
        EXPECT_TRUE (c->itemID.isValid());
        EXPECT_EQ (c->itemID, EditItemID::fromID (c->state));
        // The newcomer gets a new id, and it is written to its node; the clip that was there first
        // is found unchanged at position 0.
        EXPECT_NE (c->itemID, first.itemID);
        EXPECT_EQ (findClipForID (*edit, c->itemID), c);
        EXPECT_EQ (c->getClipTrack(), track.get());
    }

    EXPECT_NE (dynamic_cast<MidiClip*> (track->getClips()[1]), nullptr);

    // Moving a node reorders the list without regard to start times, so 4 now comes before 0 and
    // 2.
    track->state.moveChild (track->state.indexOf (takenID), 0, nullptr);
    EXPECT_EQ (starts(), (juce::Array<double> { 4, 0, 2 }));

    track->state.removeChild (noID, nullptr);
    EXPECT_EQ (starts(), (juce::Array<double> { 4, 0 }));
    EXPECT_TRUE (unknown.getParent() == track->state);

    // Undoing an insert takes the wrapper away with the node.
    edit->getUndoManager().beginNewTransaction();
    auto* m = track->insertMIDIClip ("m", { secs (8), secs (9) }).get();
    ASSERT_NE (m, nullptr);
    edit->getUndoManager().undo();
    EXPECT_EQ (starts(), (juce::Array<double> { 4, 0 }));
}

TEST_F (ClipTrackTest, ProgramPropertiesSurviveEveryOperation)
{
    // A name made up by the test, standing for properties the track code knows nothing about.
    const juce::Identifier unknownProperty ("somethingElse");

    // Each operation expects the clip under test at 2..6 s. Some cut or trim it; the last two add
    // a clip at 7..8 and must leave it alone.
    const std::pair<const char*, std::function<void (ClipTrack&, Clip&)>> operations[] = {
        { "split",          [] (ClipTrack& t, Clip& c) { t.splitClip (c, secs (3)); } },
        { "cut by region",  [] (ClipTrack& t, Clip&)   { t.deleteRegion ({ secs (3), secs (4) }); } },
        { "trim end",       [] (ClipTrack& t, Clip&)   { t.deleteRegion ({ secs (5), secs (9) }); } },
        { "trim start",     [] (ClipTrack& t, Clip&)   { t.deleteRegion ({ secs (0), secs (3) }); } },
        { "insert beside",  [this] (ClipTrack& t, Clip&) { t.insertWaveClip ("x", wav, clipAt (7, 8), true); } },
        { "insert MIDI",    [] (ClipTrack& t, Clip&)   { t.insertMIDIClip ("x", { secs (7), secs (8) }); } },
    };

    for (const auto& [what, operation] : operations)
    {
        SCOPED_TRACE (what);

        for (auto* clip : juce::Array<Clip*> (track->getClips()))
            clip->removeFromParent();

        for (const bool midi : { false, true })
        {
            // The MIDI clip is made at 10..16 s, clear of pieces left by the audio pass, and moved
            // to 2..6 further down.
            Clip* c = midi ? (Clip*) track->insertMIDIClip ("m", { secs (10), secs (16) }).get()
                           : &wave (2, 6);
            ASSERT_NE (c, nullptr);
            c->state.setProperty (IDs::ovAppClipId, "clip-42", nullptr);
            c->state.setProperty (unknownProperty, 7, nullptr);
            // Taken before the move and the operation, as the record of which property came first
            // in the node.
            const auto before = c->state.createCopy();

            if (midi)
                c->setPosition (clipAt (2, 6));

            operation (*track, *c);

            // Checks the original clip's own node, not the pieces made from it.
            EXPECT_EQ (c->state[IDs::ovAppClipId].toString(), "clip-42");
            EXPECT_EQ ((int) c->state[unknownProperty], 7);
            // The first property must still be the same one, so the node may not be rebuilt in
            // another order.
            EXPECT_EQ (c->state.getPropertyName (0), before.getPropertyName (0));

            c->removeFromParent();
        }
    }
}

namespace
{
/** The kept bounds match every clip node, index for index, and the neighbour searches
    give what a scan of the nodes gives. */
void expectBoundsFollowNodes (const ClipTrack& t, const std::string& step)
{
    SCOPED_TRACE (step);
    const auto& bounds = t.getClipBounds();
    ASSERT_EQ ((int) bounds.size(), t.getNumClips());

    for (int i = 0; i < t.getNumClips(); ++i)
    {
        const auto p = t.getClips()[i]->getPosition();
        // Exact equality, without a tolerance: the kept value must be the very number that
        // getPosition gives.
        EXPECT_EQ (bounds[(size_t) i].start, p.getStart().inSeconds());
        EXPECT_EQ (bounds[(size_t) i].end, p.getEnd().inSeconds());
    }

    // Works out both neighbours by reading all clips. The null checks keep the first match in list
    // order, which is not necessarily the closest, and the 0.01 s comparison is strict.
    for (auto* clip : t.getClips())
    {
        const auto p = clip->getPosition();
        Clip* left = nullptr;
        Clip* right = nullptr;

        for (auto* c : t.getClips())
        {
            // A clip with less than 0.01 s between its start and end would otherwise be its own
            // neighbour.
            if (c == clip)
                continue;

            if (left == nullptr && std::abs (c->getPosition().getEnd().inSeconds() - p.getStart().inSeconds()) < 0.01)
                left = c;

            if (right == nullptr && std::abs (c->getPosition().getStart().inSeconds() - p.getEnd().inSeconds()) < 0.01)
                right = c;
        }

        EXPECT_EQ (t.findFirstClipEndingNear (p.getStart().inSeconds(), 0.01, clip), left);
        EXPECT_EQ (t.findFirstClipStartingNear (p.getEnd().inSeconds(), 0.01, clip), right);
    }
}
} // namespace

TEST_F (ClipTrackTest, KeptClipBoundsFollowEveryChange)
{
    auto& um = edit->getUndoManager();
    // Set by the third step and used by the move and resize steps, so those cannot run before it.
    Clip* middle = nullptr;

    // The steps build on each other and refer to clips by position, so a new step can change what
    // later ones act on. Direct edits of nodes pass the undo manager, so that the last two steps
    // can take them back and repeat them.
    const std::vector<std::pair<std::string, std::function<void()>>> steps {
        { "insert at the end",      [&] { wave (4, 6); wave (6, 8); } },
        { "insert at the start",    [&] { wave (0, 2); } },
        { "insert in the middle",   [&] { middle = &wave (2, 4); } },
        { "equal starts",           [&] { wave (2, 3); wave (2, 5); } },
        { "move",                   [&] { middle->setPosition (clipAt (10, 12)); } },
        { "resize",                 [&] { middle->state.setProperty (IDs::length, 0.5, &um); } },
        { "negative length",        [&] { middle->state.setProperty (IDs::length, -1.0, &um); } },
        { "split",                  [&] { track->splitClip (*track->getClips()[0], secs (1)); } },
        { "delete a stretch",       [&] { track->deleteRegion ({ secs (3), secs (5) }); } },
        { "remove",                 [&] { track->getClips()[1]->removeFromParent(); } },
        { "node from outside",      [&] { juce::ValueTree n (IDs::AUDIOCLIP);
                                          n.setProperty (IDs::start, 7.0, nullptr);
                                          n.setProperty (IDs::length, 1.0, nullptr);
                                          // Put first although it starts at 7 s, so the bounds
                                          // have to be right for a list that is not in start
                                          // order.
                                          track->state.addChild (n, 0, &um); } },
        { "reorder",                [&] { track->state.moveChild (0, track->state.getNumChildren() - 1, &um); } },
        { "id rewritten",           [&] { track->getClips()[0]->state.setProperty (IDs::id, 987654, &um); } },
        { "undo every step",        [&] { while (um.canUndo()) um.undo(); } },
        { "redo every step",        [&] { while (um.canRedo()) um.redo(); } },
    };

    for (const auto& [name, step] : steps)
    {
        // Gives each edit a transaction of its own. The undo and redo steps run through the whole
        // history before the comparison, so just the state they end in is checked.
        um.beginNewTransaction();
        step();
        expectBoundsFollowNodes (*track, name);
    }
}

TEST_F (ClipTrackTest, AFileIsJudgedAgainWhenItChanges)
{
    const auto file = home.home.getChildFile ("take.wav");
    const auto writeWav = [&]
    {
        // A JUCE FileOutputStream on an existing file writes at its end, so without the delete the
        // wav data would follow the old text.
        file.deleteFile();
        juce::WavAudioFormat format;
        // The writer owns the stream and closes it when the lambda returns, so the 441 frames, 10
        // ms, are complete before the clip is inserted.
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (new juce::FileOutputStream (file), 44100.0, 1, 16, {}, 0));
        juce::AudioBuffer<float> buffer (1, 441);
        buffer.clear();
        writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
    };

    // Every change goes to the same path and also alters the file's size; the two garbage texts
    // differ in length.
    const std::vector<std::pair<std::string, std::function<void()>>> changes {
        { "garbage",            [&] { file.replaceWithText ("not audio"); } },
        { "a wav file",         writeWav },
        { "garbage again",      [&] { file.replaceWithText ("not audio at all, this"); } },
    };
    // Matches changes position for position: refused, accepted, refused again.
    const bool accepted[] = { false, true, false };

    for (size_t i = 0; i < changes.size(); ++i)
    {
        SCOPED_TRACE (changes[i].first);
        changes[i].second();

        // The second attempt finds the file unchanged and must get the same answer as the first.
        for (int attempt = 0; attempt < 2; ++attempt)
            EXPECT_EQ (track->insertWaveClip ("w", file, clipAt (0, 1)) != nullptr, accepted[i]);
    }
}
