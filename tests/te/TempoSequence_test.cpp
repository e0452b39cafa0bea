/*
 * Checks how a tempo sequence converts between beats and seconds, and how it keeps its ValueTree
 * node, its tempo objects and its real-time map in step. The fixture builds the sequence from a
 * bare EDIT tree, so tests can change the tree directly and read the result through the sequence
 * or through a Position on its internal map. Changing a tempo also remaps clips, loop points and
 * later tempos by beat unless the caller asks for no remapping. The last test repeats the main
 * checks on the sequence that a real Edit owns.
 */
#include "support/ScratchFolder.h"
#include "te/Edit.h"
#include "te/Engine.h"
#include "te/Identifiers.h"
#include "te/TempoSequence.h"
#include "te/WaveAudioClip.h"

#include <gtest/gtest.h>

#include <cmath>

namespace IDs = te::IDs;
using te::BeatPosition;
using te::TimePosition;

namespace
{
    TimePosition tempoSecs (double s)    { return TimePosition::fromSeconds (s); }
    BeatPosition tempoBeats (double b)   { return BeatPosition::fromBeats (b); }

    juce::StringArray tempoPropertyNames (const juce::ValueTree& v)
    {
        juce::StringArray names;

        for (int i = 0; i < v.getNumProperties(); ++i)
            names.add (v.getPropertyName (i).toString());

        return names;
    }

    // An EDIT holding a tempo sequence at 120 bpm with a second tempo of 60 bpm at
    // beat 8, so that every conversion crosses a change at 4 s.
    struct TwoTempoEdit : ::testing::Test
    {
        // Declared first, so JUCE is initialised before the trees and the sequence exist and is
        // shut down after they are gone.
        juce::ScopedJuceInitialiser_GUI juce;
        juce::ValueTree edit { IDs::EDIT };
        juce::ValueTree tempoState { IDs::TEMPOSEQUENCE };
        std::unique_ptr<te::TempoSequence> sequence;

        // The sequence is made last, once both tempos are in the node and the node sits inside
        // EDIT. ValueTree is a shared handle, so tempoState and the child of edit are the same
        // node, and tests can write through either.
        TwoTempoEdit()
        {
            tempoState.appendChild (juce::ValueTree (IDs::TEMPO, { { IDs::startBeat, 0.0 }, { IDs::bpm, 120.0 }, { IDs::curve, 0.0 } }), nullptr);
            tempoState.appendChild (juce::ValueTree (IDs::TEMPO, { { IDs::startBeat, 8.0 }, { IDs::bpm, 60.0 }, { IDs::curve, 0.0 } }), nullptr);
            edit.appendChild (tempoState, nullptr);
            sequence = std::make_unique<te::TempoSequence> (tempoState);
        }
    };
} // namespace

TEST_F (TwoTempoEdit, ConvertsBothWaysAcrossTheChangeAndBeforeZero)
{
    struct Case { double beat, seconds, bpmAtTime; };

    // Up to beat 8 a beat lasts 0.5 s, after it 1 s. Beat 10 is therefore 8 * 0.5 + 2 * 1 = 6 s,
    // and beat 100 is 4 + 92 = 96 s.
    const Case cases[] = {
        { 0.0,     0.0,    120.0 },
        { 1.0,     0.5,    120.0 },   // 960 ticks at 960 per beat
        { 7.5,     3.75,   120.0 },
        { 8.0,     4.0,    60.0 },
        { 10.0,    6.0,    60.0 },
        { 100.0,   96.0,   60.0 },
        { -2.0,   -1.0,    120.0 },   // the first tempo extends backwards
        { -480.0, -240.0,  120.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.beat);
        EXPECT_NEAR (sequence->toTime (tempoBeats (c.beat)).inSeconds(), c.seconds, 1e-12);
        EXPECT_NEAR (sequence->toBeats (tempoSecs (c.seconds)).inBeats(), c.beat, 1e-12);
        EXPECT_EQ (sequence->getBpmAt (tempoSecs (c.seconds)), c.bpmAtTime);

        // A Position reads the same map by another route, so it has to agree with the sequence
        // whether it is set by time or by beat.
        te::tempo::Sequence::Position position (sequence->getInternalSequence());
        position.set (tempoSecs (c.seconds));
        EXPECT_NEAR (position.getBeats().inBeats(), c.beat, 1e-12);
        EXPECT_EQ (position.getTempo(), c.bpmAtTime);
        EXPECT_TRUE (position.hasTempoChanges());
        position.set (tempoBeats (c.beat));
        EXPECT_NEAR (position.getTime().inSeconds(), c.seconds, 1e-12);
    }

    // The row at 4 s already expects 60 bpm, so the change belongs to the new tempo; just before
    // it the old one still holds.
    EXPECT_EQ (sequence->getBpmAt (tempoSecs (3.999999)), 120.0);

    // Section values are derived from the tempos: the second starts at 8 beats * 0.5 s = 4 s, and
    // 120 bpm is 2 beats per second.
    const auto sections = sequence->getTempoSections();
    ASSERT_EQ (sections.size(), 2);
    EXPECT_EQ (sections[1].startBeat, 8.0);
    EXPECT_EQ (sections[1].startTime, 4.0);
    EXPECT_EQ (sections[1].secondsPerBeat, 1.0);
    EXPECT_EQ (sections[0].beatsPerSecond, 2.0);
    EXPECT_EQ (sequence->getSlowestBpm(), 60.0);
    EXPECT_EQ (sequence->getTempo (1)->getStartTime(), tempoSecs (4.0));

    // With one tempo left, a Position made from the map must report that there is nothing to
    // cross.
    sequence->removeTempo (1);
    te::tempo::Sequence::Position constant (sequence->getInternalSequence());
    constant.set (tempoSecs (10.0));
    EXPECT_FALSE (constant.hasTempoChanges());
}

TEST_F (TwoTempoEdit, SetBpmClampsAndIgnoresNonsense)
{
    struct Case { double requested, expected; };
    // The rows share one tempo and run in order. The last two expect 90 because NaN and infinity
    // leave the value set by the third row; infinity is not clamped to 300.
    const Case cases[] = { { 500.0, 300.0 }, { 5.0, 20.0 }, { 90.0, 90.0 }, { NAN, 90.0 }, { INFINITY, 90.0 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.requested);
        sequence->getTempo (0)->setBpm (c.requested);
        EXPECT_EQ (sequence->getTempo (0)->getBpm(), c.expected);
        EXPECT_EQ (sequence->getBpmAt (tempoSecs (0.0)), c.expected);
    }
}

TEST_F (TwoTempoEdit, SetBpmRemapsClipsAndLoopByBeatsAndKeepsForeignProperties)
{
    juce::ValueTree track (IDs::TRACK, { { IDs::ovAppTrackId, "t1" } });
    juce::ValueTree audio (IDs::AUDIOCLIP, { { IDs::ovAppClipId, 7 }, { IDs::start, 2.0 }, { IDs::length, 1.0 },
                                             { IDs::offset, 0.25 }, { "someoneElses", "x" }, { IDs::ostrevaneLoopEnabled, true } });
    juce::ValueTree midi (IDs::MIDICLIP, { { IDs::start, 2.0 }, { IDs::length, 2.0 }, { IDs::offset, 0.5 } });
    juce::ValueTree transport (IDs::TRANSPORT, { { IDs::loopStart, 1.0 }, { IDs::loopEnd, 3.0 } });
    track.appendChild (audio, nullptr);
    track.appendChild (midi, nullptr);
    edit.appendChild (track, nullptr);
    edit.appendChild (transport, nullptr);
    // Taken before any tempo change and compared as a list afterwards, so a property that is
    // added, lost or moved by the remapping shows up.
    const auto audioNames = tempoPropertyNames (audio);

    // Without remapping, positions keep their seconds and so land on other beats. The tempo is put
    // back the same way, which restores the original map with clips and loop untouched for the
    // real check below.
    sequence->getTempo (0)->setBpm (90.0, te::TempoSetting::RemapPositions::no);
    EXPECT_EQ ((double) audio[IDs::start], 2.0);
    EXPECT_EQ ((double) transport[IDs::loopEnd], 3.0);
    sequence->getTempo (0)->setBpm (120.0, te::TempoSetting::RemapPositions::no);

    // A beat grows from 1/2 s to 2/3 s. Whatever is held by beats is multiplied by 4/3: the MIDI
    // length of 2 s is 4 beats and becomes 8/3 s, and its offset of 0.5 s is one beat and becomes
    // 2/3 s.
    sequence->getTempo (0)->setBpm (90.0);

    // Beat 4 at 90 bpm; the audio clip keeps its length in seconds and its offset.
    EXPECT_NEAR ((double) audio[IDs::start], 8.0 / 3.0, 1e-9);
    EXPECT_EQ ((double) audio[IDs::length], 1.0);
    EXPECT_EQ ((double) audio[IDs::offset], 0.25);
    EXPECT_EQ (tempoPropertyNames (audio), audioNames);
    EXPECT_EQ (audio["someoneElses"].toString(), "x");

    // The MIDI clip spans beats 4..8 and its content starts at beat 3.
    EXPECT_NEAR ((double) midi[IDs::start], 8.0 / 3.0, 1e-9);
    EXPECT_NEAR ((double) midi[IDs::length], 8.0 / 3.0, 1e-9);
    EXPECT_NEAR ((double) midi[IDs::offset], 2.0 / 3.0, 1e-9);

    // The loop kept beats 2..6.
    EXPECT_NEAR ((double) transport[IDs::loopStart], 4.0 / 3.0, 1e-9);
    EXPECT_NEAR ((double) transport[IDs::loopEnd], 4.0, 1e-9);

    // The later tempo moved with its beat.
    EXPECT_NEAR (sequence->getTempo (1)->getStartTime().inSeconds(), 16.0 / 3.0, 1e-9);
    EXPECT_EQ (track[IDs::ovAppTrackId].toString(), "t1");
}

TEST_F (TwoTempoEdit, EveryChangeToTheNodeReachesTheRealTimeMap)
{
    te::tempo::Sequence::Position position (sequence->getInternalSequence());
    // The one Position is reused for each reading and not rebuilt, so a change has to reach
    // cursors that already exist.
    const auto beatAtSix = [&] { position.set (tempoSecs (6.0)); return position.getBeats().inBeats(); };

    EXPECT_DOUBLE_EQ (beatAtSix(), 10.0);

    // Both tempos are now 120 bpm, so 6 s is 6 * 2 = 12 beats.
    tempoState.getChild (1).setProperty (IDs::bpm, 120.0, nullptr);
    EXPECT_DOUBLE_EQ (beatAtSix(), 12.0);

    // Moving a change between two equal tempos must not alter any conversion, though the listed
    // start beat does move.
    tempoState.getChild (1).setProperty (IDs::startBeat, 2.0, nullptr);
    EXPECT_DOUBLE_EQ (beatAtSix(), 12.0);
    EXPECT_EQ (sequence->getTempo (1)->getStartBeat(), tempoBeats (2.0));

    // Out of beat order in the tree: listed, and converted, in beat order.
    tempoState.appendChild (juce::ValueTree (IDs::TEMPO, { { IDs::startBeat, 1.0 }, { IDs::bpm, 60.0 } }), nullptr);
    ASSERT_EQ (sequence->getNumTempos(), 3);
    EXPECT_EQ (sequence->getTempo (1)->getStartBeat(), tempoBeats (1.0));
    // Beat 1 is reached at 0.5 s and beat 2 at 1.5 s; the other 4.5 s run at 2 beats per second,
    // which gives 1 + 1 + 9 = 11 beats.
    EXPECT_DOUBLE_EQ (beatAtSix(), 0.5 * 2.0 + 1.0 * 1.0 + 4.5 * 2.0);

    tempoState.removeChild (tempoState.getChildWithProperty (IDs::startBeat, 1.0), nullptr);
    EXPECT_EQ (sequence->getNumTempos(), 2);
    EXPECT_DOUBLE_EQ (beatAtSix(), 12.0);
}

TEST_F (TwoTempoEdit, ThereIsAlwaysOneTempoAndOneSignature)
{
    // The node starts without children. Constructing the sequence must add a default tempo and
    // signature to it, which is why two children are expected below.
    juce::ValueTree bare (IDs::TEMPOSEQUENCE, { { "ovSomething", 1 } });
    te::TempoSequence fresh (bare);

    ASSERT_EQ (fresh.getNumTempos(), 1);
    ASSERT_EQ (fresh.getNumTimeSigs(), 1);
    EXPECT_EQ (fresh.getTempo (0)->getBpm(), 120.0);
    EXPECT_EQ (fresh.getTimeSig (0)->getStringTimeSig(), "4/4");
    EXPECT_EQ (bare.getNumChildren(), 2);

    // Removing the last tempo or the last signature is refused, so the node keeps both children.
    fresh.removeTempo (0);
    fresh.removeTimeSig (0);
    EXPECT_EQ (bare.getNumChildren(), 2);

    fresh.getTempo (0)->setBpm (100.0);
    // This deletes the tempo behind the sequence's back. One must still be there afterwards, with
    // the 100 bpm it had and not the default of 120.
    bare.removeChild (bare.getChildWithName (IDs::TEMPO), nullptr);
    ASSERT_EQ (fresh.getNumTempos(), 1);
    EXPECT_EQ (fresh.getTempo (0)->getBpm(), 100.0);
    EXPECT_EQ (fresh.getBpmAt (tempoSecs (10.0)), 100.0);

    sequence->removeTempo (1);
    EXPECT_EQ (sequence->getNumTempos(), 1);
    EXPECT_EQ (sequence->toTime (tempoBeats (10.0)), tempoSecs (5.0));
}

TEST_F (TwoTempoEdit, TimeSignaturesFromTextAndByTime)
{
    struct Case { const char* text; bool accepted; int numerator, denominator; };

    const Case cases[] = {
        { "7/8",   true,  7, 8 },
        { " 3/4 ", true,  3, 4 },
        { "12/16", true,  12, 16 },
        { "5/6",   false, 4, 4 },
        { "0/4",   false, 4, 4 },
        { "4/",    false, 4, 4 },
        { "/4",    false, 4, 4 },
        { "x/4",   false, 4, 4 },
        { "-3/4",  false, 4, 4 },
        { "300/4", false, 4, 4 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        auto& sig = *sequence->getTimeSig (0);
        // Each row starts from 4/4, so a refused text that changed just one of the two numbers
        // would be noticed.
        sig.setStringTimeSig ("4/4");

        EXPECT_EQ (sig.setStringTimeSig (c.text), c.accepted);
        EXPECT_EQ (sig.numerator, c.numerator);
        EXPECT_EQ (sig.denominator, c.denominator);
    }

    sequence->getTimeSig (0)->setStringTimeSig ("4/4");
    auto* threeFour = sequence->insertTimeSig (tempoBeats (8.0), 3, 4);
    ASSERT_NE (threeFour, nullptr);

    // Addresses are compared, since the lookup must return the sequence's own object. Beat 8 is at
    // 4 s, so 3.99 s still falls under the first signature, and times before zero use it as well.
    EXPECT_EQ (&sequence->getTimeSigAt (tempoSecs (3.99)), sequence->getTimeSig (0));
    EXPECT_EQ (&sequence->getTimeSigAt (tempoSecs (4.0)), threeFour);
    EXPECT_EQ (&sequence->getTimeSigAt (tempoSecs (-5.0)), sequence->getTimeSig (0));

    te::tempo::Sequence::Position position (sequence->getInternalSequence());
    // 4.5 s is beat 8.5, past the change; the next check sets beat 7.9, just before it.
    position.set (tempoSecs (4.5));
    EXPECT_EQ (position.getTimeSignature(), (te::tempo::TimeSignature { 3, 4 }));
    position.set (tempoBeats (7.9));
    EXPECT_EQ (position.getTimeSignature(), (te::tempo::TimeSignature { 4, 4 }));
}

// The Edit's own sequence, with a clip on a real track.
TEST (TempoSequenceInEdit, ConversionsRemappingAndTimeSignature)
{
    // Locals are destroyed in reverse order, so the clip, the track and the Edit go before the
    // engine, and the engine before JUCE and the scratch folder.
    ostrevane::test::ScopedScratchHome home;
    juce::ScopedJuceInitialiser_GUI juce;
    te::Engine engine { nullptr, nullptr, nullptr };
    const auto editFile = home.scratch.file ("songs/a.ostrevane");
    // The lambda holds its own copy of editFile, so the Edit can call it at any time. The clip's
    // relative source is resolved against this path at the end of the test.
    auto edit = te::Edit::createEmptyEdit ({ engine, {}, {}, te::Edit::EditRole::forEditing, 30, [editFile] { return editFile; } });
    ASSERT_NE (edit, nullptr);

    auto& tempo = edit->tempoSequence;
    ASSERT_EQ (tempo.getNumTempos(), 1);
    EXPECT_EQ (tempo.getTempo (0)->getBpm(), 120.0);
    // With the default 120 bpm this gives the same map as the fixture, so beat 10 is again at 6 s.
    ASSERT_NE (tempo.insertTempo (tempoBeats (8.0), 60.0), nullptr);

    EXPECT_EQ (tempo.toTime (tempoBeats (10.0)), tempoSecs (6.0));
    EXPECT_EQ (tempo.toBeats (tempoSecs (-1.0)), tempoBeats (-2.0));

    auto track = edit->insertNewAudioTrack ({ nullptr, nullptr });
    ASSERT_NE (track, nullptr);
    juce::ValueTree clipState (IDs::AUDIOCLIP, { { IDs::start, 2.0 }, { IDs::length, 1.0 }, { IDs::source, "media/take.wav" } });
    // The node joins the track before the clip object is made from it, and the clip is then
    // expected to find that track.
    track->state.appendChild (clipState, nullptr);
    auto clip = te::Clip::createClipForState (clipState, tempo, nullptr);
    EXPECT_EQ (clip->getTrack(), track.get());

    // The start was on beat 4 and moves to 4 * 2/3 s, while an audio clip keeps its length in
    // seconds.
    tempo.getTempo (0)->setBpm (90.0);
    EXPECT_NEAR (clip->getPosition().getStart().inSeconds(), 8.0 / 3.0, 1e-9);
    EXPECT_EQ (clip->getPosition().getLength(), te::TimeDuration::fromSeconds (1.0));

    tempo.getTempo (0)->setBpm (500.0);
    EXPECT_EQ (tempo.getTempo (0)->getBpm(), 300.0);

    EXPECT_TRUE (tempo.getTimeSig (0)->setStringTimeSig ("7/8"));
    EXPECT_EQ (tempo.getTimeSigAt (tempoSecs (0.0)).numerator, 7);
    EXPECT_EQ (tempo.getTimeSigAt (tempoSecs (0.0)).denominator, 8);

    // Relative media sits beside the Edit's file.
    auto* audio = dynamic_cast<te::WaveAudioClip*> (clip.get());
    ASSERT_NE (audio, nullptr);
    EXPECT_EQ (audio->getSourceFile(), editFile.getSiblingFile ("media/take.wav"));
}
