/*
 * Checks that two ways of turning one recorded pass into a take agree. Each case's messages go, as
 * the same sorted sequence, straight through takeFromPassSequence, and also through a te::MidiList
 * that takeFromNoteList then reads back. The note list's answer serves as the expectation, so the
 * cases hold input and no expected values. Both ways share one tempo sequence, and its tempo
 * change has to be in place before the first tick is turned into seconds.
 */
#include "regions/PassSequenceTakes.h"
#include "regions/RegionManager.h"
#include "support/RegionTestHost.h"
#include "te/MidiList.h"
#include "te/TempoSequence.h"

#include <gtest/gtest.h>

namespace
{
using namespace ostrevane;
using namespace ostrevane::regions;

using juce::MidiMessage;

/** Every field of two takes, each value compared exactly. */
void expectSameTake (const regions::Take& fast, const regions::Take& listed)
{
    EXPECT_EQ (fast.start, listed.start);
    EXPECT_EQ (fast.end, listed.end);
    // The sizes are asserted, not just expected, because the loops below index both takes with the
    // first one's size. A failed assert leaves this helper but not the calling test, which goes on
    // with its next case.
    ASSERT_EQ (fast.notes.size(), listed.notes.size());
    ASSERT_EQ (fast.controllers.size(), listed.controllers.size());

    for (size_t i = 0; i < fast.notes.size(); ++i)
    {
        const auto& a = fast.notes[i];
        const auto& b = listed.notes[i];
        EXPECT_EQ (a.id, b.id) << i;
        EXPECT_EQ (a.pitch, b.pitch) << i;
        EXPECT_EQ (a.startTicks, b.startTicks) << i;
        EXPECT_EQ (a.durationTicks, b.durationTicks) << i;
        EXPECT_EQ (a.velocity, b.velocity) << i;
        EXPECT_EQ (a.channel, b.channel) << i;
        EXPECT_EQ (a.muted, b.muted) << i;
        // For the performance data only its presence is compared, not what it holds.
        EXPECT_EQ (a.performance.has_value(), b.performance.has_value()) << i;
    }

    for (size_t i = 0; i < fast.controllers.size(); ++i)
    {
        const auto& a = fast.controllers[i];
        const auto& b = listed.controllers[i];
        EXPECT_EQ (a.id, b.id) << i;
        EXPECT_EQ (a.type, b.type) << i;
        EXPECT_EQ (a.controller, b.controller) << i;
        EXPECT_EQ (a.value, b.value) << i;
        EXPECT_EQ (a.ticks, b.ticks) << i;
        EXPECT_EQ (a.channel, b.channel) << i;
    }
}

juce::MidiMessageSequence sequenceOf (std::initializer_list<MidiMessage> messages)
{
    // addEvent files a message by its time stamp, behind those of equal time. Messages that share
    // a time therefore keep the order in which the case lists them, which is what the tie cases
    // rely on.
    juce::MidiMessageSequence s;
    for (const auto& m : messages)
        s.addEvent (m);
    return s;
}

MidiMessage at (MidiMessage m, double seconds)     { return m.withTimeStamp (seconds); }
}

// A pass read straight from the engine's sequence is the take that importing it into an
// engine note list and reading that back gives, value for value and in the same order,
// over the tempo map and for every kind of event the import knows.
TEST (PassSequenceTakes, AreWhatTheEnginesNoteListGives)
{
    test::RegionTestHost host;
    auto& tempo = host.edit->tempoSequence;
    // At 120 beats a minute beat 6 falls at 3 s. From there on a tick lasts longer, so a position
    // or length converted with one fixed tempo would come out wrong.
    tempo.insertTempo (te::BeatPosition::fromBeats (6.0), 90.0);

    struct Case
    {
        const char* name;
        juce::MidiMessageSequence sequence;
    };

    const Case cases[] {
        { "empty", {} },
        { "out of order, ties on start and on start and pitch",
          sequenceOf ({ at (MidiMessage::noteOn (1, 64, (juce::uint8) 90), 1.0), at (MidiMessage::noteOff (1, 64), 1.5),
                        at (MidiMessage::noteOn (1, 60, (juce::uint8) 100), 1.0), at (MidiMessage::noteOff (1, 60), 1.25),
                        at (MidiMessage::noteOn (2, 60, (juce::uint8) 20), 1.0), at (MidiMessage::noteOff (2, 60), 2.0),
                        at (MidiMessage::noteOn (1, 48, (juce::uint8) 127), 0.1), at (MidiMessage::noteOff (1, 48), 0.3) }) },
        { "a note-on without its note-off lasts to the last event; velocity 0 is an off",
          sequenceOf ({ at (MidiMessage::noteOn (1, 50, (juce::uint8) 80), 0.5),
                        at (MidiMessage::noteOn (1, 51, (juce::uint8) 0), 0.75),
                        at (MidiMessage::controllerEvent (1, 7, 100), 3.2) }) },
        { "overlapping notes of one pitch",
          sequenceOf ({ at (MidiMessage::noteOn (1, 62, (juce::uint8) 70), 0.0), at (MidiMessage::noteOn (1, 62, (juce::uint8) 71), 0.2),
                        at (MidiMessage::noteOff (1, 62), 0.4), at (MidiMessage::noteOff (1, 62), 0.6) }) },
        { "every controller kind, ties on position, other messages skipped",
          sequenceOf ({ at (MidiMessage::pitchWheel (1, 0), 0.5), at (MidiMessage::pitchWheel (1, 16383), 0.5),
                        at (MidiMessage::controllerEvent (1, 64, 127), 0.25), at (MidiMessage::controllerEvent (3, 1, 5), 0.5),
                        at (MidiMessage::programChange (1, 12), 0.1), at (MidiMessage::aftertouchChange (1, 61, 99), 0.7),
                        at (MidiMessage::channelPressureChange (1, 33), 0.05), at (MidiMessage::allNotesOff (1), 0.3),
                        at (MidiMessage::midiClock(), 0.2), at (MidiMessage::createSysExMessage ("\x01\x02", 2), 0.4) }) },
        { "across the tempo change",
          sequenceOf ({ at (MidiMessage::noteOn (1, 40, (juce::uint8) 100), 0.9), at (MidiMessage::noteOff (1, 40), 4.1),
                        at (MidiMessage::noteOn (1, 41, (juce::uint8) 100), 3.3), at (MidiMessage::noteOff (1, 41), 3.31),
                        at (MidiMessage::controllerEvent (1, 11, 64), 3.0) }) },
    };

    // Start and end in ticks. Starting at 3840, which is 2 s at 120 beats a minute, moves the note
    // from 0.9 to 4.1 s to 2.9 to 6.1 s, still across the tempo change. The third pair has
    // fractions, so rounding to whole ticks in one way only would show.
    const std::pair<double, double> loops[] { { 0.0, 7680.0 }, { 3840.0, 9600.0 }, { 2000.5, 4000.25 } };

    for (const auto& c : cases)
    {
        for (const auto& [startTicks, endTicks] : loops)
        {
            // The helper's messages carry just an index, so the trace adds which case and which
            // start failed.
            SCOPED_TRACE (juce::String (c.name) + " from " + juce::String (startTicks));
            const auto zero = te::TimePosition::fromSeconds (ticksToSeconds (host.edit.get(), startTicks));

            // The cases are const, so a copy is sorted, and both ways below read this same copy.
            juce::MidiMessageSequence sorted (c.sequence);
            sorted.sort();

            // A fresh list for each run, since events imported earlier would otherwise be read
            // back again.
            te::MidiList list;
            list.importMidiSequence (sorted, tempo, zero, nullptr);
            const auto listed = takeFromNoteList (list, startTicks, 0.0, startTicks, endTicks);

            expectSameTake (takeFromPassSequence (sorted, tempo, zero, startTicks, endTicks), listed);
        }
    }
}
