/*
 * Checks how clips enter a track, move between tracks and keep their place in looped audio when
 * cut. The fixture builds one Engine, one Edit and two audio tracks, with a clip limit that a test
 * can change while it runs. Most clips here have no source file, which insertWaveClip accepts, so
 * positions and ownership can be tested without audio. The loop test compares the offsets after
 * splitClip and deleteRegion with values worked out by hand.
 */
#include "support/ScratchFolder.h"
#include "te/ClipTrack.h"
#include "te/Edit.h"
#include "te/Engine.h"
#include "te/Identifiers.h"

#include <gtest/gtest.h>

namespace
{
using namespace te;

ClipPosition clipAt (double start, double end, double offset = 0.0)
{
    return { { TimePosition::fromSeconds (start), TimePosition::fromSeconds (end) }, TimeDuration::fromSeconds (offset) };
}

// The limit is read from maxClips at each call, so a test can change it after the Engine has been
// built.
struct LimitedClips : EngineBehaviour
{
    EditLimits getEditLimits() override    { EditLimits l; l.maxClipsInTrack = maxClips; return l; }
    int maxClips = 1500;
};

// The members depend on their order: JUCE is up before the Engine, the Engine before the Edit and
// the Edit before its tracks. Destruction runs in reverse, so the track pointers are released
// before the Edit goes.
struct ClipMovesTest : testing::Test
{
    ostrevane::test::ScopedScratchHome home;
    juce::ScopedJuceInitialiser_GUI juce;
    // The Engine takes ownership through the unique_ptr below; this raw pointer is kept just to
    // change maxClips and must not be deleted.
    LimitedClips* behaviour = new LimitedClips();
    Engine engine { nullptr, nullptr, std::unique_ptr<EngineBehaviour> (behaviour) };
    std::unique_ptr<Edit> edit = Edit::createEmptyEdit ({ engine, {}, {} });
    AudioTrack::Ptr t1 = edit->insertNewAudioTrack ({});
    AudioTrack::Ptr t2 = edit->insertNewAudioTrack ({ nullptr, t1.get() });
    ostrevane::test::ScratchFolder folder;

    // Writes 4800 silent stereo frames, 0.1 s at 48 kHz. The writer owns the released stream and
    // finishes the file when it is destroyed on return, so callers get a complete wav.
    juce::File writeWav (const juce::String& name)
    {
        auto file = folder.file (name);
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (file.createOutputStream().release(), 48000.0, 2, 16, {}, 0));
        juce::AudioBuffer<float> silence (2, 4800);
        silence.clear();
        writer->writeFromAudioSampleBuffer (silence, 0, silence.getNumSamples());
        return file;
    }
};

TEST_F (ClipMovesTest, InsertWaveClipRefusesFilesNoFormatCanRead)
{
    const auto good = writeWav ("take.wav");
    auto notAudio = folder.file ("notes.wav");
    notAudio.replaceWithText ("this is not a wave file");
    auto directory = folder.file ("dir.wav");
    directory.createDirectory();

    struct Case { const char* name; juce::File file; bool accepted; };
    // A file that exists must be readable as audio, whatever its name says; a path with nothing
    // there yet, or no path, is accepted.
    const Case cases[] = {
        { "readable wav",            good,                               true },
        { "text under a wav name",   notAudio,                           false },
        { "a folder",                directory,                          false },
        { "missing: audio to come",  folder.file ("missing.wav"),        true },
        { "no file at all",          juce::File(),                       true },
    };

    // Moves on 2 s per case, so the 1 s clips do not meet.
    double start = 0.0;

    for (const auto& c : cases)
    {
        const auto before = t1->getNumClips();
        auto clip = t1->insertWaveClip ("w", c.file, clipAt (start, start + 1.0));
        EXPECT_EQ (clip != nullptr, c.accepted) << c.name;
        EXPECT_EQ (t1->getNumClips(), before + (c.accepted ? 1 : 0)) << c.name;
        start += 2.0;
    }

    // A refused file clears nothing, even when asked to clear its stretch first.
    EXPECT_EQ (t1->insertWaveClip ("w", notAudio, clipAt (0.0, 10.0), true), nullptr);
    // The accepted clips lie at 0..1, 6..7 and 8..9 s, all inside 0..10, so clearing before the
    // refusal would have left none.
    EXPECT_EQ (t1->getNumClips(), 3);
}

TEST_F (ClipMovesTest, MoveToTakesTheSameClipObjectAndIdToAnotherTrack)
{
    auto wave = t1->insertWaveClip ("w", juce::File(), clipAt (4.0, 5.0));
    auto midi = t1->insertMIDIClip ("MIDI Region", { TimePosition::fromSeconds (1.0), TimePosition::fromSeconds (2.0) });
    auto later = t2->insertMIDIClip ("later", { TimePosition::fromSeconds (3.0), TimePosition::fromSeconds (4.0) });
    // The extra property and the note are added before the moves, to show that a clip's contents
    // travel with it.
    wave->state.setProperty ("ovAppRegionId", "r-1", nullptr);
    midi->getSequence().addNote (60, BeatPosition::fromBeats (0.0), BeatDuration::fromBeats (1.0), 100, 0, nullptr);
    // Copied before the move, so the later checks compare with the old id and not with whatever
    // the clip holds by then.
    const auto waveID = wave->itemID;

    EXPECT_TRUE (wave->moveTo (*t2));
    EXPECT_EQ (wave->getClipTrack(), t2.get());
    EXPECT_EQ (wave->getTrack(), t2.get());
    EXPECT_EQ (t2->findClipForID (waveID), wave.get()) << "the same wrapper";
    EXPECT_EQ (t1->findClipForID (waveID), nullptr);
    EXPECT_EQ (EditItemID::fromID (wave->state), waveID);
    EXPECT_EQ (wave->state["ovAppRegionId"].toString(), "r-1");
    // The wave starts at 4 s, after the clip at 3 s; the MIDI clip moved next starts at 1 s and so
    // must come first.
    EXPECT_EQ (t2->getClips().getLast(), wave.get()) << "placed by start time";
    EXPECT_EQ (t2->getClips().getFirst(), later.get());

    EXPECT_TRUE (midi->moveTo (*t2));
    EXPECT_EQ (t2->getClips().getFirst(), midi.get());
    EXPECT_EQ (midi->getSequence().getNotes().size(), 1);

    // Moving to the track the clip is already on counts as success and must not add it twice.
    EXPECT_TRUE (midi->moveTo (*t2)) << "already there";
    EXPECT_EQ (t2->getNumClips(), 3);
    EXPECT_EQ (t1->getNumClips(), 0);
}

TEST_F (ClipMovesTest, MoveToIsRefusedByAFullTrackOrAnotherEdit)
{
    // With one clip allowed, t2 is full as soon as b is in.
    behaviour->maxClips = 1;
    auto a = t1->insertWaveClip ("a", juce::File(), clipAt (0.0, 1.0));
    auto b = t2->insertWaveClip ("b", juce::File(), clipAt (2.0, 3.0));

    EXPECT_FALSE (a->moveTo (*t2));
    EXPECT_EQ (a->getClipTrack(), t1.get()) << "left where it was";
    EXPECT_EQ (t2->getNumClips(), 1);

    auto other = Edit::createEmptyEdit ({ engine, {}, {} });
    auto foreign = other->insertNewAudioTrack ({});
    // Raised first, so that a full track cannot be the reason for the refusal that follows.
    behaviour->maxClips = 10;
    EXPECT_FALSE (a->moveTo (*foreign));
    EXPECT_EQ (a->getClipTrack(), t1.get());
}

TEST_F (ClipMovesTest, LoopedAudioKeepsPlayingTheSamePassAfterASplitOrTrim)
{
    // Content 1..3 s loops; the clip starts playing at content 1 s.
    struct Case { const char* name; double cutAt; double expectedOffset; };
    // The third case wraps to the loop start: 4 mod 2 is 0, which gives 1.0 and not the loop end,
    // 3.0.
    const Case cases[] = {
        { "inside the first pass",   1.5, 2.5 },    // offset 2.5: not past the loop end
        { "in the third pass",       5.5, 2.5 },    // 1 + 5.5 = 6.5 -> 1 + (5.5 mod 2)
        { "exactly a pass boundary", 4.0, 1.0 },
    };

    for (const auto& c : cases)
    {
        auto clip = t1->insertWaveClip ("loop", juce::File(), clipAt (10.0, 20.0, 1.0));
        clip->setLoopRange ({ TimePosition::fromSeconds (1.0), TimePosition::fromSeconds (3.0) });

        auto* right = t1->splitClip (*clip, TimePosition::fromSeconds (10.0 + c.cutAt));
        ASSERT_NE (right, nullptr) << c.name;
        EXPECT_NEAR (right->getPosition().getOffset().inSeconds(), c.expectedOffset, 1e-9) << c.name;
        EXPECT_NEAR (right->getLoopRange().getStart().inSeconds(), 1.0, 1e-9) << c.name;
        EXPECT_NEAR (right->getLoopRange().getEnd().inSeconds(), 3.0, 1e-9) << c.name;
        // The left piece still starts where it did, so its offset must not change.
        EXPECT_NEAR (clip->getPosition().getOffset().inSeconds(), 1.0, 1e-9) << c.name;

        // Trimming the left of the right piece by deleteRegion moves on the same way.
        t1->deleteRegion ({ TimePosition::fromSeconds (10.0 + c.cutAt), TimePosition::fromSeconds (10.0 + c.cutAt + 1.0) });
        // Adds the trimmed second, subtracts the loop start and wraps over the 2 s loop: offset
        // 2.5 becomes 1 + (2.5 mod 2) = 1.5, and offset 1.0 becomes 2.0.
        const auto expectedAfterTrim = 1.0 + std::fmod (c.expectedOffset + 1.0 - 1.0, 2.0);
        EXPECT_NEAR (right->getPosition().getOffset().inSeconds(), expectedAfterTrim, 1e-9) << c.name;

        // Both pieces go, so the next case finds 10..20 s empty.
        clip->removeFromParent();
        right->removeFromParent();
    }

    // Unlooped clips and MIDI clips keep the plain offset (MIDI loops count from the
    // content start, which a split does not move).
    auto plain = t1->insertWaveClip ("plain", juce::File(), clipAt (0.0, 10.0, 1.0));
    // Without a loop nothing wraps: 1 + 7 = 8.
    EXPECT_NEAR (t1->splitClip (*plain, TimePosition::fromSeconds (7.0))->getPosition().getOffset().inSeconds(), 8.0, 1e-9);

    auto midi = t2->insertMIDIClip ("m", { TimePosition::fromSeconds (0.0), TimePosition::fromSeconds (10.0) });
    // The loop is 1 s long, so wrapping as for audio would give 0 after the split instead of the 7
    // expected below.
    midi->setLoopRange ({ TimePosition::fromSeconds (0.0), TimePosition::fromSeconds (1.0) });
    auto* midiRight = t2->splitClip (*midi, TimePosition::fromSeconds (7.0));
    ASSERT_NE (midiRight, nullptr);
    EXPECT_NEAR (midiRight->getPosition().getOffset().inSeconds(), 7.0, 1e-9);
}

} // namespace
