/*
 * Checks the conversion between JSON values and the engine's MIDI note and controller lists, then
 * the clip state behind a region's identity and real-time properties. The list tests add parsed
 * objects to a te::MidiList and read the list back, so an expected value shows the defaults,
 * clamping and rounding of both directions together. One UsedMidiIds goes to the successive adds
 * on a list, which is how a repeated id is noticed. The region tests work on ValueTree properties,
 * either on a bare tree or on clips made by RegionTestHost.
 */
#include "base/JsonWriter.h"
#include "regions/ClipProperties.h"
#include "regions/MidiJson.h"
#include "support/RegionTestHost.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace
{
using namespace ostrevane::regions;
using ostrevane::json::toStdString;
using ostrevane::json::Layout;

juce::var parse (const char* text) { return juce::JSON::parse (text); }

TEST (MidiJson, NoteObjectsTakeDefaultsAndUniqueIds)
{
    te::MidiList list;
    UsedMidiIds used;

    addNoteFromVar (list, parse ("{}"), 0.0, 1.0, used);
    // Channel 20 is beyond the zero-based range and is read back as 15.
    addNoteFromVar (list, parse (R"({"id":"a","pitch":64,"channel":20})"), 1.0, 1.0, used);
    // The id "a" is already in the used set, so this note must get another one. Channel 2.6 rounds
    // to 3, and a length of zero beats is kept.
    addNoteFromVar (list, parse (R"({"id":"a","pitch":65,"channel":2.6})"), 2.0, 0.0, used);
    // An element that is not an object still becomes a note made of defaults. It is added last but
    // starts earliest, so it is read back first, and the other three move up by one index.
    addNoteFromVar (list, juce::var (42), -0.5, 1.0, used);

    const auto content = midiListToVar (list);
    const auto* notes = content["midiNotes"].getArray();
    ASSERT_EQ (notes->size(), 4);

    // In list order: the number element at beat -0.5 first, unclamped.
    EXPECT_EQ (static_cast<double> ((*notes)[0]["startTicks"]), -480.0);
    EXPECT_EQ (static_cast<int> ((*notes)[0]["pitch"]), 60);

    const auto& plain = (*notes)[1];
    // The opening brace is at offset 0, so finding the id at offset 1 proves it is the first key
    // written.
    EXPECT_EQ (toStdString (plain, Layout::compact).find ("\"id\":\""), 1u);
    EXPECT_EQ (plain["id"].toString().length(), 16);
    EXPECT_TRUE (plain["id"].toString().containsOnly ("0123456789abcdef"));
    EXPECT_EQ (static_cast<int> (plain["velocity"]), 100);
    EXPECT_EQ (static_cast<double> (plain["durationTicks"]), 960.0);
    // The default channel is not stored on the note; a property appears in the engine state only
    // when the JSON gave a channel.
    EXPECT_FALSE (list.getNotes()[1]->state.hasProperty (te::IDs::ostrevaneChannel));

    EXPECT_EQ ((*notes)[2]["id"].toString(), "a");
    EXPECT_EQ (static_cast<int> ((*notes)[2]["channel"]), 15);
    EXPECT_NE ((*notes)[3]["id"].toString(), "a");
    EXPECT_EQ (static_cast<int> ((*notes)[3]["channel"]), 3);
    EXPECT_EQ (static_cast<double> ((*notes)[3]["durationTicks"]), 0.0);
}

TEST (MidiJson, ControllerValuesRoundTripThroughTheEngineForm)
{
    // The readBack text is compared only when added is true, so rejected rows need no expected
    // JSON.
    struct Case { const char* object; bool added; const char* readBack; };

    // Pitch bend is limited to -8192..8191 and a cc value to 127. A fractional channel is cut off
    // here, 2.6 giving 2, whereas a note's channel rounds to 3. A cc needs a controller number no
    // higher than 127, polyPressure needs its controller too, and an unknown type is refused.
    const Case cases[] {
        { R"({"id":"p","type":"pitchBend","value":-9000})", true, R"({"id":"p","type":"pitchBend","value":-8192,"ticks":0.0,"channel":0})" },
        { R"({"id":"p","type":"pitchBend","value":9000})", true, R"({"id":"p","type":"pitchBend","value":8191,"ticks":0.0,"channel":0})" },
        { R"({"id":"c","type":"cc","controller":7,"value":200,"channel":2.6})", true, R"({"id":"c","type":"cc","controller":7,"value":127,"ticks":0.0,"channel":2})" },
        { R"({"id":"a","type":"polyPressure","controller":60,"value":5,"ticks":-480})", true, R"({"id":"a","type":"polyPressure","controller":60,"value":5,"ticks":0.0,"channel":0})" },
        { R"({"id":"g","type":"programChange","value":3})", true, R"({"id":"g","type":"programChange","value":3,"ticks":0.0,"channel":0})" },
        { R"({"type":"cc","value":1})", false, "" },
        { R"({"type":"cc","controller":128,"value":1})", false, "" },
        { R"({"type":"polyPressure","value":1})", false, "" },
        { R"({"type":"sysex","value":1})", false, "" },
    };

    for (const auto& c : cases)
    {
        te::MidiList list;
        UsedMidiIds used;
        const auto object = parse (c.object);
        // The position is passed in beats at 960 ticks each, so the polyPressure row arrives at
        // -0.5 and is read back at tick 0.0.
        const bool added = addControllerFromVar (list, object, static_cast<double> (object.getProperty ("ticks", 0.0)) / 960.0, used);
        EXPECT_EQ (added, c.added) << c.object;

        if (added)
        {
            const auto array = controllersToVarArray (list);
            ASSERT_EQ (array.size(), 1) << c.object;
            EXPECT_EQ (toStdString (array[0], Layout::compact), c.readBack) << c.object;
        }
    }
}

TEST (MidiJson, UnsupportedEngineEventsStayHiddenAndUntouched)
{
    te::MidiList list;
    // Type 4099 has no JSON form, so only the controller 7 event is listed. The skipped event must
    // not be given an id either, since reading would then alter data this format does not handle.
    list.addControllerEvent (te::BeatPosition::fromBeats (1.0), 4099, 10, 0, nullptr);
    list.addControllerEvent (te::BeatPosition::fromBeats (2.0), 7, 1280, 0, nullptr);

    EXPECT_EQ (controllersToVarArray (list).size(), 1);
    EXPECT_FALSE (list.getControllerEvents()[0]->state.hasProperty (te::IDs::ostrevaneControllerId));
}

TEST (MidiJson, PerformanceTextNeedsFourFields)
{
    te::MidiList list;
    UsedMidiIds used;
    // The stored text holds start, duration, velocity and pitch in that order. Velocity is a whole
    // number there, so 90.6 is stored as 91.
    auto* note = addNoteFromVar (list, parse (R"({"performance":{"startTicks":1.5,"durationTicks":2,"velocity":90.6,"pitch":61}})"), 0.0, 1.0, used);
    ASSERT_NE (note, nullptr);
    EXPECT_EQ (note->state[te::IDs::ostrevanePerformance].toString(), "1.500000,2.000000,91,61");
    EXPECT_EQ (toStdString (noteToVar (*note)["performance"], Layout::compact), R"({"startTicks":1.5,"durationTicks":2.0,"velocity":91,"pitch":61})");

    // Text with three fields is not read in part: the whole performance object is left out.
    note->state.setProperty (te::IDs::ostrevanePerformance, "1,2,3", nullptr);
    EXPECT_FALSE (noteToVar (*note).hasProperty ("performance"));
}

// The stored performance text is printf's "%.6f,%.6f,%d,%d", whatever writes it.
TEST (MidiJson, PerformanceTextIsPrintfsFixedPointForm)
{
    // The values cover negative zero, numbers near a rounding step at the sixth decimal, and
    // magnitudes far too large for an integer conversion. Velocity -5 and pitch 200 show that the
    // writer stores integers as given, without clamping.
    const NotePerformance cases[] = {
        { 0.0, 0.0, 0, 0 },               { -0.0, 120.0, 1, 127 },
        { 1.0000005, 2.4999995, 64, 60 }, { 0.1 + 0.2, 1.0 / 3.0, 100, 36 },
        { -1920.125, 1e-7, -5, 200 },     { 123456789.987654321, 5e-7, 127, 1 },
        { 2.5e-7, 3.5e-7, 90, 61 },       { 1e15 + 0.5, 7.0000015, 12, 13 },
        { 1e200, -1e120, 1, 2 },
    };

    for (const auto& p : cases)
    {
        juce::ValueTree state (te::IDs::NOTE);
        writeNotePerformance (state, p);

        // Fixed-point form writes out every digit: 1e200 alone takes 201 before the decimal point.
        // The buffer must hold the longest row, or snprintf would cut the expected text short.
        std::vector<char> expected (2048);
        std::snprintf (expected.data(), expected.size(), "%.6f,%.6f,%d,%d", p.startTicks, p.durationTicks, p.velocity, p.pitch);
        EXPECT_EQ (state[te::IDs::ostrevanePerformance].toString().toStdString(), std::string (expected.data())) << p.startTicks;
    }
}

// Fresh ids keep the form of a version 4 UUID's first half, and differ.
TEST (MidiJson, FreshIdsAreSixteenHexDigitsWithTheVersionNibble)
{
    UsedMidiIds used;
    std::set<juce::String> seen;

    for (int i = 0; i < 2000; ++i)
    {
        // No id is proposed, so each call has to make a fresh one. The set below keeps distinct
        // ids only, so its final size of 2000 proves that none repeated.
        const auto id = makeUniqueMidiId ({}, used);
        ASSERT_EQ (id.length(), 16);
        EXPECT_TRUE (id.containsOnly ("0123456789abcdef")) << id;
        // A UUID is grouped 8-4-4-4-12, which makes the thirteenth hex digit, index 12, the
        // version digit.
        EXPECT_EQ (id[12], '4') << id;
        seen.insert (id);
    }

    EXPECT_EQ (seen.size(), 2000u);
}

TEST (MidiJson, NoteTextMatchesTheNoteObject)
{
    te::MidiList list;
    UsedMidiIds used;
    // The first note sets the optional fields and the second gives only an id, so the text writer
    // is compared with the object route for both a full and a sparse note.
    addNoteFromVar (list, parse (R"({"id":"n1","pitch":62,"velocity":80,"channel":4,"muted":true,"performance":{"startTicks":3,"durationTicks":4,"velocity":5,"pitch":6}})"), 0.25, 0.5, used);
    addNoteFromVar (list, parse (R"({"id":"n2"})"), 1.0, 1.0, used);

    std::string text;
    writeNotesJson (text, list);

    juce::Array<juce::var> objects;

    for (auto* n : list.getNotes())
        objects.add (noteToVar (*n));

    EXPECT_EQ (text, toStdString (objects, Layout::compact));
    // Equality alone would also hold if both routes dropped the muted flag, so its presence is
    // checked separately.
    EXPECT_NE (text.find (R"("muted":true)"), std::string::npos);
}

TEST (MidiJson, TakesFromObjects)
{
    ostrevane::test::RegionTestHost host;
    auto& track = host.addTrack ("1");
    const auto range = te::TimeRange (te::TimePosition(), te::TimePosition::fromSeconds (4.0));

    auto single = track.insertMIDIClip ("m", range);
    // A single entry becomes the clip's own sequence and no take is made; the index 5 does no
    // harm.
    setTakesFromVar (*single, parse (R"([{"midiNotes":[{"pitch":70}]}])"), 5);
    EXPECT_FALSE (single->hasAnyTakes());
    EXPECT_EQ (single->getSequence().getNotes().size(), 1);

    auto three = track.insertMIDIClip ("m", range);
    // The entry without notes still counts as a take, so the last index is 2. The requested 7 is
    // limited to it, and the current sequence holds that take's two notes.
    setTakesFromVar (*three, parse (R"([{"midiNotes":[{"pitch":70}]},{},{"midiNotes":[{"pitch":72},{"pitch":73}]}])"), 7);
    EXPECT_EQ (three->getCurrentTake(), 2);
    EXPECT_EQ (three->getSequence().getNotes().size(), 2);
}

//==============================================================================
TEST (RegionIdentity, IdFractionsAreWrittenLikeTheStreamDefault)
{
    // Six significant digits are kept without trailing zeros, and small values switch to an
    // exponent: 0.0000123456 becomes 1.23456e-05 while 0.00012 stays in plain form.
    const std::pair<double, const char*> cases[] { { 0.0, "0" }, { 0.5, "0.5" }, { 0.1234567, "0.123457" },
                                                   { 0.00012, "0.00012" }, { 0.0000123456, "1.23456e-05" } };

    for (const auto& [value, text] : cases)
        EXPECT_EQ (idFractionText (value), text) << value;

    // The two numbers are added, 1000 + 3 giving 1003; what follows the second dash is left open.
    EXPECT_TRUE (makeIdCandidate ("region-", 1000, 3).startsWith ("region-1003-"));
}

TEST (RegionIdentity, CopyRegionPropertiesAddsButNeverRemoves)
{
    ostrevane::test::RegionTestHost host;
    auto& track = host.addTrack ("1");
    auto& source = host.addWave (track, "r-src", 0, 1);
    auto& destination = host.addWave (track, "r-dst", 2, 3);

    // Each side gets something the other lacks. The loop flag must arrive at the destination,
    // while its crossfade and mute must survive although the source has neither.
    source.state.setProperty (props::ostrevaneLoopEnabled, true, nullptr);
    destination.state.setProperty (props::ostrevaneCrossfadeInMs, 12.0, nullptr);
    destination.setMuted (true);

    // With no id given, the destination takes over the source's region id; an id passed in takes
    // precedence, as the second call shows.
    copyRegionProperties (source, destination, {});
    EXPECT_EQ (destination.state[props::ovAppRegionId].toString(), "r-src");
    EXPECT_TRUE (static_cast<bool> (destination.state[props::ostrevaneLoopEnabled]));
    EXPECT_EQ (static_cast<double> (destination.state[props::ostrevaneCrossfadeInMs]), 12.0);
    EXPECT_TRUE (destination.isMuted());

    copyRegionProperties (source, destination, "given");
    EXPECT_EQ (destination.state[props::ovAppRegionId].toString(), "given");
}

TEST (RegionIdentity, RealTimePropertiesAreStoredAsTextAndReadBack)
{
    juce::ValueTree state ("AUDIOCLIP");

    applyRealTimeProperties (state, parse ("[1,{\"a\":2}]"));
    EXPECT_EQ (toStdString (realTimePropertiesToVar (state), Layout::compact), "[1,{\"a\":2}]");

    // A void value removes the property rather than storing a text for it.
    applyRealTimeProperties (state, juce::var());
    EXPECT_FALSE (state.hasProperty (props::ostrevaneRealTimeProperties));

    // Stored text that does not parse is read back as void, the same answer as for no value.
    state.setProperty (props::ostrevaneRealTimeProperties, "{not json", nullptr);
    EXPECT_TRUE (realTimePropertiesToVar (state).isVoid());
}

} // namespace
