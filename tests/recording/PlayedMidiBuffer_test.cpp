/*
 * Checks how played MIDI is kept for a while and turned into a take afterwards. Entries pair a
 * live event with its position in ticks and its time in milliseconds: takeFromRetrospectiveEntries
 * works on the ticks, pruneRetrospective on the milliseconds. The take tests flatten each result
 * to one line of text, so a single comparison covers the range, the notes and the controllers. A
 * last test maps event kinds to the types a record filter knows.
 */
#include "recording/PlayedMidiBuffer.h"

#include <gtest/gtest.h>

using namespace ostrevane;
using ostrevane::engine::InputFilterMode, ostrevane::engine::LiveMidiEvent, ostrevane::engine::MidiRecordEventType, ostrevane::engine::MidiRecordInputFilter;
using namespace ostrevane::recording;

namespace
{
    // The bend has its own argument because value is cast to 8 bits, which could not hold -8192 to
    // 8191.
    RetrospectiveEntry entry (LiveMidiEvent::Kind kind, int number, int value, double ticks, double timeMs = 0, int bend = 0)
    {
        LiveMidiEvent e;
        e.kind = kind;
        e.number = (std::uint8_t) number;
        e.value = (std::uint8_t) value;
        e.bend = bend;
        return { e, ticks, timeMs };
    }

    // Writes the range first, then notes as pitch@start+duration/velocity, then controllers as
    // type:controller=value@ticks. A dropped, added or reordered event therefore changes the text.
    juce::String describe (const regions::Take& take)
    {
        juce::StringArray parts;
        parts.add (juce::String (take.start) + "-" + juce::String (take.end));
        for (const auto& n : take.notes)
            parts.add (juce::String (n.pitch) + "@" + juce::String (n.startTicks) + "+" + juce::String (n.durationTicks)
                       + "/" + juce::String (n.velocity));
        for (const auto& c : take.controllers)
            parts.add (c.type + ":" + juce::String (c.controller) + "=" + juce::String (c.value) + "@" + juce::String (c.ticks));
        return parts.joinIntoString (" ");
    }
}

TEST (RetrospectiveMidi, TakesFromWhatWasPlayed)
{
    using K = LiveMidiEvent;
    struct Case { const char* what; std::deque<RetrospectiveEntry> entries; int numerator, denominator; const char* expected; };
    // A quarter note is 960 ticks, so a 3/4 bar is 2880 and notes from 1000 to 4000 need two bars,
    // 0 to 5760. In 4/4 a note at 4000 lies in the second bar, 3840 to 7680. The last case passes
    // 0/0 as the time signature and still gets a bar of 3840. Kinds without a number of their own
    // come out with controller -1, whatever number the entry had.
    const Case cases[] = {
        { "nothing played", {}, 4, 4, "0-0" },
        { "whole bars of 3/4 around what was played",
          { entry (K::noteOn, 60, 90, 1000), entry (K::noteOff, 60, 0, 4000) }, 3, 4, "0-5760 60@1000+3000/90" },
        { "at least one bar",
          { entry (K::noteOn, 60, 90, 4000), entry (K::noteOff, 60, 0, 4100) }, 4, 4, "3840-7680 60@4000+100/90" },
        { "a repeated note-on ends the held note and starts another",
          { entry (K::noteOn, 60, 90, 0), entry (K::noteOn, 60, 80, 480), entry (K::noteOff, 60, 0, 960) }, 4, 4,
          "0-3840 60@0+480/90 60@480+480/80" },
        { "held and zero-length notes are left out",
          { entry (K::noteOn, 60, 90, 0), entry (K::noteOff, 60, 0, 0), entry (K::noteOn, 62, 90, 100),
            entry (K::controller, 7, 100, 200) }, 4, 4, "0-3840 cc:7=100@200" },
        { "a bend gesture as controller events",
          { entry (K::pitchBend, 60, 0, 100, 0, -8192), entry (K::pitchBend, 60, 0, 200, 0, 8191) }, 4, 4,
          "0-3840 pitchBend:-1=-8192@100 pitchBend:-1=8191@200" },
        { "other kinds with their numbers",
          { entry (K::channelPressure, 60, 30, 10), entry (K::polyPressure, 64, 40, 20), entry (K::programChange, 60, 5, 30) }, 0, 0,
          "0-3840 channelPressure:-1=30@10 polyPressure:64=40@20 programChange:-1=5@30" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (describe (takeFromRetrospectiveEntries (c.entries, c.numerator, c.denominator)), c.expected) << c.what;
}

TEST (RetrospectiveMidi, TheWindowIsThirtySeconds)
{
    std::deque<RetrospectiveEntry> buffer { entry (LiveMidiEvent::noteOn, 60, 90, 0, 0),
                                            entry (LiveMidiEvent::noteOn, 61, 90, 0, 2000),
                                            entry (LiveMidiEvent::noteOn, 62, 90, 0, 10000) };
    // The second argument is the current time: the entries are 31, 29 and 21 seconds old, and only
    // the first is past the limit.
    pruneRetrospective (buffer, 31000);
    ASSERT_EQ (buffer.size(), 2u) << "31 s ago goes, 29 s ago stays";
    EXPECT_EQ (buffer.front().event.number, 61);

    pruneRetrospective (buffer, 32000);
    EXPECT_EQ (buffer.size(), 2u) << "exactly 30 s stays";
}

TEST (RetrospectiveMidi, EventKindsMapToFilterTypes)
{
    // In this mode the listed types are kept and the rest dropped. Note-offs must map to notes as
    // well, or a filter for notes would lose the ends of the notes it keeps.
    MidiRecordInputFilter onlyNotes { InputFilterMode::only, { MidiRecordEventType::notes } };
    struct Case { LiveMidiEvent::Kind kind; bool kept; };
    const Case cases[] = { { LiveMidiEvent::noteOn, true }, { LiveMidiEvent::noteOff, true }, { LiveMidiEvent::controller, false },
                           { LiveMidiEvent::pitchBend, false }, { LiveMidiEvent::channelPressure, false },
                           { LiveMidiEvent::polyPressure, false }, { LiveMidiEvent::programChange, false } };

    for (const auto& c : cases)
        EXPECT_EQ (onlyNotes.keeps (recordEventTypeOf (entry (c.kind, 60, 1, 0).event)), c.kept) << int (c.kind);
}
