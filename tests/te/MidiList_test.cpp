/*
 * Tests how a MidiList keeps its note and controller objects in step with a ValueTree, and how it
 * converts to and from juce::MidiMessageSequence. The first tests use a bare list and change it
 * both through its methods and directly in its state. The later ones use the MidiClipAt120
 * fixture, where one beat lasts half a second, and turn each exported sequence into lines of text
 * so that order, time and channel are compared together.
 */
#include "te/Identifiers.h"
#include "te/MidiClip.h"
#include "te/MidiList.h"
#include "te/TempoSequence.h"

#include <gtest/gtest.h>

namespace juce
{
    // Readable failures for whole exported sequences.
    static void PrintTo (const StringArray& lines, std::ostream* os)   { *os << "[ " << lines.joinIntoString (" | ") << " ]"; }
}

namespace IDs = te::IDs;
using te::BeatDuration;
using te::BeatPosition;
using TimeBase = te::MidiList::TimeBase;

namespace
{
    BeatPosition midiListBeats (double b)        { return BeatPosition::fromBeats (b); }
    BeatDuration beatLength (double b)   { return BeatDuration::fromBeats (b); }

    // Names come back in stored order, so comparing two results reveals a property that was added,
    // removed or moved, but not a changed value.
    juce::StringArray midiListPropertyNames (const juce::ValueTree& v)
    {
        juce::StringArray names;

        for (int i = 0; i < v.getNumProperties(); ++i)
            names.add (v.getPropertyName (i).toString());

        return names;
    }

    // "on 60 @2.5" style lines, so a whole exported sequence compares in one go.
    juce::StringArray describe (const juce::MidiMessageSequence& sequence)
    {
        juce::StringArray lines;

        for (auto* e : sequence)
        {
            const auto& m = e->message;
            juce::String text;

            // JUCE counts a note-on with velocity 0 as a note-off, so such a message prints as
            // "off". Velocities are not printed, so these comparisons do not cover them.
            if (m.isNoteOn())               text << "on " << m.getNoteNumber();
            else if (m.isNoteOff())         text << "off " << m.getNoteNumber();
            else if (m.isPitchWheel())      text << "bend " << m.getPitchWheelValue();
            else if (m.isController())      text << "cc" << m.getControllerNumber() << " " << m.getControllerValue();
            else if (m.isProgramChange())   text << "program " << m.getProgramChangeNumber();
            else                            text << m.getDescription();

            // Zeros are trimmed before the point, so 2.5000 becomes 2.5 and 4.0000 becomes 4. The
            // point stops the first trim, which keeps the zero in a whole number such as 10.
            text << " ch" << m.getChannel() << " @" << juce::String (m.getTimeStamp(), 4).trimCharactersAtEnd ("0").trimCharactersAtEnd (".");
            lines.add (text);
        }

        return lines;
    }

    // A MIDI clip at 120 bpm, 2 s (beat 4) to 4 s (beat 8), content starting with it.
    struct MidiClipAt120 : ::testing::Test
    {
        juce::ScopedJuceInitialiser_GUI juce;
        juce::ValueTree edit { IDs::EDIT };
        // Must come after edit, because this initialiser adds the TEMPOSEQUENCE child to it. That
        // makes the tempo sequence child 0 of the edit.
        te::TempoSequence tempo { edit.getOrCreateChildWithName (IDs::TEMPOSEQUENCE, nullptr) };
        // Start, length and offset are in seconds, while the notes inside the list are placed in
        // beats.
        juce::ValueTree clipState { IDs::MIDICLIP, { { IDs::id, 11 }, { IDs::start, 2.0 }, { IDs::length, 2.0 }, { IDs::offset, 0.0 } } };
        te::MidiClip::Ptr clip;

        MidiClipAt120()
        {
            edit.appendChild (juce::ValueTree (IDs::TRACK), nullptr);
            // The track is child 1, since TEMPOSEQUENCE already took place 0. Adding another child
            // to edit earlier would shift this index.
            edit.getChild (1).appendChild (clipState, nullptr);
            clip = dynamic_cast<te::MidiClip*> (te::Clip::createClipForState (clipState, tempo, nullptr).get());
        }

        te::MidiList& list()    { return clip->getSequence(); }

        juce::StringArray exported (TimeBase base = TimeBase::seconds)
        {
            return describe (list().exportToPlaybackMidiSequence (*clip, base, false));
        }
    };
} // namespace

TEST (MidiList, AppendedNodesBecomeObjectsInStartThenPitchOrder)
{
    te::MidiList list;
    // Appended straight to the state rather than through addNote, so the list has to notice the
    // new child by itself. The arguments are pitch, start, length, velocity and colour.
    list.state.appendChild (te::MidiNote::createNoteValueTree (60, 1.0, 0.5, 100, 0), nullptr);

    ASSERT_EQ (list.getNotes().size(), 1);
    const auto& n = *list.getNotes()[0];
    EXPECT_EQ (n.getNoteNumber(), 60);
    EXPECT_EQ (n.getStartBeat(), midiListBeats (1.0));
    EXPECT_EQ (n.getLengthBeats(), beatLength (0.5));
    EXPECT_EQ (n.getVelocity(), 100);
    EXPECT_EQ (n.getColour(), 0);
    EXPECT_FALSE (n.isMute());

    // A foreign child between notes must not upset the bookkeeping by index.
    list.state.appendChild (juce::ValueTree ("ovMarker"), nullptr);
    list.addNote (64, midiListBeats (0.0), beatLength (1.0), 90, 0, nullptr);
    list.addNote (55, midiListBeats (1.0), beatLength (1.0), 90, 0, nullptr);
    list.addNote (72, midiListBeats (3.0), beatLength (1.0), 90, 0, nullptr);

    const auto order = [&]
    {
        juce::Array<int> pitches;
        for (auto* note : list.getNotes())
            pitches.add (note->getNoteNumber());
        return pitches;
    };

    // 55 and 60 both start at beat 1, so the lower pitch comes first, although 60 was added
    // earlier.
    EXPECT_EQ (order(), juce::Array<int> ({ 64, 55, 60, 72 }));

    list.getNotes()[3]->setStartAndLength (midiListBeats (-1.0), beatLength (1.0), nullptr);   // 72 moves first
    EXPECT_EQ (order(), juce::Array<int> ({ 72, 64, 55, 60 }));

    // Both notes at beat 1 stay there, but the new pitch 61 now sorts after 60, so a pitch change
    // alone must also re-sort the objects.
    list.state.getChildWithProperty (IDs::p, 55).setProperty (IDs::p, 61, nullptr);     // from outside
    EXPECT_EQ (order(), juce::Array<int> ({ 72, 64, 60, 61 }));

    // Moves the first child to the last of the five places. Neither start nor pitch changes, so
    // only the removal of 64 may alter the order of the objects.
    list.state.moveChild (0, 4, nullptr);
    list.state.removeChild (list.state.getChildWithProperty (IDs::p, 64), nullptr);
    EXPECT_EQ (order(), juce::Array<int> ({ 72, 60, 61 }));

    list.removeNote (*list.getNotes()[0], nullptr);
    EXPECT_EQ (order(), juce::Array<int> ({ 60, 61 }));

    list.removeAllNotes (nullptr);
    EXPECT_TRUE (list.getNotes().isEmpty());
    EXPECT_EQ (list.state.getNumChildren(), 1);   // the foreign child stays
}

TEST (MidiList, SettersLeaveOtherPropertiesAlone)
{
    te::MidiList list;
    // A ValueTree is a handle to shared data, so v still sees what the note object writes after it
    // has been appended.
    auto v = te::MidiNote::createNoteValueTree (60, 0.0, 1.0, 100, 2);
    v.setProperty (IDs::ostrevaneNoteId, "n-1", nullptr);
    v.setProperty ("unknownThing", 42, nullptr);
    v.setProperty (IDs::ostrevanePerformance, "{\"x\":1}", nullptr);
    list.state.appendChild (v, nullptr);
    const auto names = midiListPropertyNames (v);

    auto& n = *list.getNotes()[0];
    // Each value is out of range on purpose: 200 is limited to 127, velocity -5 to 0 and length -1
    // to 0.
    n.setNoteNumber (200, nullptr);
    n.setVelocity (-5, nullptr);
    n.setStartAndLength (midiListBeats (2.0), beatLength (-1.0), nullptr);

    EXPECT_EQ (n.getNoteNumber(), 127);
    EXPECT_EQ (n.getVelocity(), 0);
    EXPECT_EQ (n.getLengthBeats(), beatLength (0.0));
    // The setters must overwrite existing properties in place. Muting comes after this check, so
    // it is free to add a property.
    EXPECT_EQ (midiListPropertyNames (v), names);

    n.setMute (true, nullptr);
    EXPECT_TRUE (n.isMute());
    EXPECT_EQ (v["unknownThing"], juce::var (42));
    EXPECT_EQ (v[IDs::ostrevaneNoteId].toString(), "n-1");
    EXPECT_EQ (v[IDs::ostrevanePerformance].toString(), "{\"x\":1}");
}

TEST (MidiList, ControllerValuesAreFourteenBit)
{
    te::MidiList list;
    struct Case { int value; bool accepted; };

    // Fourteen bits hold 0 to 16383, so both ends are accepted and the values just beyond them
    // refused. A refused event gives a null pointer instead of being limited to the range.
    for (const auto& c : { Case { 0, true }, Case { 16383, true }, Case { 16384, false }, Case { 20000, false }, Case { -1, false } })
    {
        SCOPED_TRACE (c.value);
        auto* e = list.addControllerEvent (midiListBeats (1.0), te::MidiControllerEvent::pitchWheelType, c.value, 0, nullptr);
        EXPECT_EQ (e != nullptr, c.accepted);

        if (e != nullptr)
        {
            EXPECT_EQ (e->getControllerValue(), c.value);
        }
    }

    // The two accepted events share the same beat and type, yet both are kept: adding one does not
    // replace the other.
    EXPECT_EQ (list.getControllerEvents().size(), 2);
}

TEST_F (MidiClipAt120, ExportsInSecondsBeatsAndRawBeats)
{
    list().state.appendChild (te::MidiNote::createNoteValueTree (60, 1.0, 0.5, 100, 0), nullptr);
    // Pitch wheel uses all fourteen bits. The 7-bit controller and program values below sit in the
    // upper seven, so 100 is stored as 12800 and exported as 100 again. Type 4200 matches no MIDI
    // message and is left out of the export.
    list().addControllerEvent (midiListBeats (0.5), te::MidiControllerEvent::pitchWheelType, 16383, 0, nullptr);
    list().addControllerEvent (midiListBeats (0.5), 4200, 100, 0, nullptr);
    list().addControllerEvent (midiListBeats (0.5), 7, 100 << 7, 0, nullptr);
    list().addControllerEvent (midiListBeats (0.75), te::MidiControllerEvent::programChangeType, 5 << 7, 0, nullptr);

    // The note at list beat 1 shows the three time bases: 2 s + 1 x 0.5 s = 2.5 in seconds, 4 + 1
    // = 5 in beats, and plain 1 in raw beats, which ignore the clip's position.
    EXPECT_EQ (exported (TimeBase::seconds),
               juce::StringArray ({ "bend 16383 ch1 @2.25", "cc7 100 ch1 @2.25", "program 5 ch1 @2.375", "on 60 ch1 @2.5", "off 60 ch1 @2.75" }));
    EXPECT_EQ (exported (TimeBase::beats),
               juce::StringArray ({ "bend 16383 ch1 @4.5", "cc7 100 ch1 @4.5", "program 5 ch1 @4.75", "on 60 ch1 @5", "off 60 ch1 @5.5" }));
    EXPECT_EQ (exported (TimeBase::beatsRaw),
               juce::StringArray ({ "bend 16383 ch1 @0.5", "cc7 100 ch1 @0.5", "program 5 ch1 @0.75", "on 60 ch1 @1", "off 60 ch1 @1.5" }));

    EXPECT_EQ (list().getControllerEvents().size(), 4);   // the unplayable one is kept
}

TEST_F (MidiClipAt120, ExportCutsToTheClipAndFollowsOffsetChannelAndMute)
{
    auto& l = list();
    l.addNote (60, midiListBeats (0.5), beatLength (1.0), 100, 0, nullptr);    // straddles the start once offset
    l.addNote (62, midiListBeats (1.0), beatLength (0.5), 100, 0, nullptr);
    l.addNote (64, midiListBeats (1.5), beatLength (0.5), 100, 0, nullptr)->setMute (true, nullptr);
    // At this shared time the note-off must come before the note-on, otherwise the first 62 would
    // end the second one as it starts.
    l.addNote (62, midiListBeats (1.5), beatLength (0.5), 100, 0, nullptr);    // starts as the other 62 ends
    l.addNote (67, midiListBeats (3.5), beatLength (2.0), 100, 0, nullptr);    // runs past the clip end

    // The offset is in seconds, so 0.5 is one beat. In these cases a clip channel of 0 leaves the
    // choice to the list, and 0 in both comes out as channel 1.
    struct Case { const char* what; double offset; int clipChannel, listChannel; juce::StringArray expected; };

    const Case cases[] = {
        { "no offset", 0.0, 0, 0,
          { "on 60 ch1 @2.25", "on 62 ch1 @2.5", "off 60 ch1 @2.75", "off 62 ch1 @2.75", "on 62 ch1 @2.75", "off 62 ch1 @3",
            "on 67 ch1 @3.75", "off 67 ch1 @4" } },
        { "offset of one beat, list channel", 0.5, 0, 3,
          { "on 60 ch3 @2", "on 62 ch3 @2", "off 60 ch3 @2.25", "off 62 ch3 @2.25", "on 62 ch3 @2.25", "off 62 ch3 @2.5",
            "on 67 ch3 @3.25", "off 67 ch3 @4" } },
        { "clip channel wins", 0.5, 9, 3,
          { "on 60 ch9 @2", "on 62 ch9 @2", "off 60 ch9 @2.25", "off 62 ch9 @2.25", "on 62 ch9 @2.25", "off 62 ch9 @2.5",
            "on 67 ch9 @3.25", "off 67 ch9 @4" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // One clip serves all the cases, so each pass sets the offset and both channels again to
        // leave nothing over from the case before. With the offset, note 60 covers beats -0.5 to
        // 0.5 of the clip and is cut to start at 2 s.
        clipState.setProperty (IDs::offset, c.offset, nullptr);
        clip->setMidiChannel (te::MidiChannel (c.clipChannel));
        l.setMidiChannel (te::MidiChannel (c.listChannel));
        EXPECT_EQ (exported(), c.expected);
    }
}

TEST_F (MidiClipAt120, ALoopedClipRepeatsTheLoopFromTheContentStart)
{
    list().addNote (60, midiListBeats (0.0), beatLength (0.5), 100, 0, nullptr);
    list().addNote (64, midiListBeats (0.5), beatLength (1.0), 100, 0, nullptr);   // cut at the loop end
    list().addNote (67, midiListBeats (1.0), beatLength (0.5), 100, 0, nullptr);   // outside the loop
    // The end of the loop is exclusive: 67 starts exactly on beat 1 and is never heard, while 64
    // is shortened to end there. Three beats of clip then give three passes of the one-beat loop.
    clip->setLoopRangeBeats ({ midiListBeats (0.0), midiListBeats (1.0) });
    clipState.setProperty (IDs::length, 1.5, nullptr);                     // 3 beats

    EXPECT_TRUE (clip->isLooping());
    EXPECT_EQ (exported (TimeBase::beats),
               juce::StringArray ({ "on 60 ch1 @4", "off 60 ch1 @4.5", "on 64 ch1 @4.5", "off 64 ch1 @5", "on 60 ch1 @5",
                                    "off 60 ch1 @5.5", "on 64 ch1 @5.5", "off 64 ch1 @6", "on 60 ch1 @6", "off 60 ch1 @6.5",
                                    "on 64 ch1 @6.5", "off 64 ch1 @7" }));

    // An offset of half a beat starts playback half way into the loop.
    clipState.setProperty (IDs::offset, 0.25, nullptr);
    // One beat of clip, so playback covers the second half of the loop and then the first half of
    // the next pass. Note 60 of the first pass ends exactly where playback begins and leaves no
    // events behind.
    clipState.setProperty (IDs::length, 0.5, nullptr);
    EXPECT_EQ (exported (TimeBase::beats),
               juce::StringArray ({ "on 64 ch1 @4", "off 64 ch1 @4.5", "on 60 ch1 @4.5", "off 60 ch1 @5" }));
}

TEST_F (MidiClipAt120, ImportTurnsPairsIntoNotesAndChannelMessagesIntoControllers)
{
    // Times are in seconds from list time zero. addEvent inserts by time, so the order of these
    // calls does not matter. The note pair is not linked with updateMatchedPairs here, so the
    // import has to cope without that.
    juce::MidiMessageSequence source;
    source.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 99), 0.5);
    source.addEvent (juce::MidiMessage::noteOff (1, 60), 1.0);
    source.addEvent (juce::MidiMessage::controllerEvent (1, 64, 127), 0.25);
    source.addEvent (juce::MidiMessage::pitchWheel (1, 12345), 0.75);
    source.addEvent (juce::MidiMessage::programChange (1, 9), 0.0);
    source.addEvent (juce::MidiMessage::createSysExMessage ("ab", 2), 0.1);

    // List time zero at 1 s (beat 2); the map is 120 bpm throughout.
    list().importMidiSequence (source, tempo, te::TimePosition::fromSeconds (1.0), nullptr);

    ASSERT_EQ (list().getNotes().size(), 1);
    // The note-on at 0.5 s lands on list beat 1 and the note-off at 1.0 s on beat 2, which gives a
    // length of one beat. The clip's own start at 2 s plays no part.
    EXPECT_EQ (list().getNotes()[0]->getStartBeat(), midiListBeats (1.0));
    EXPECT_EQ (list().getNotes()[0]->getLengthBeats(), beatLength (1.0));
    EXPECT_EQ (list().getNotes()[0]->getVelocity(), 99);

    juce::StringArray controllers;
    for (auto* e : list().getControllerEvents())
        controllers.add (juce::String (e->getType()) + "=" + juce::String (e->getControllerValue()) + "@" + juce::String (e->getBeatPosition().inBeats()));

    // Program 9 and controller value 127 are moved up seven bits, to 1152 and 16256, while the
    // pitch wheel value is kept whole. Times double from seconds to beats, and the SysEx message
    // leaves no event.
    EXPECT_EQ (controllers, juce::StringArray ({ "4097=1152@0", "64=16256@0.5", "4101=12345@1.5" }));
}
