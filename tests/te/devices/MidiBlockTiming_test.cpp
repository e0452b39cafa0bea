#include "te/devices/InputFeed.h"
#include "te/devices/MidiBlockTiming.h"
#include "te/devices/MidiInputDevice.h"
#include "te/recording/RecordingTakes.h"

#include <gtest/gtest.h>
#include <cmath>
#include <limits>

namespace
{
using namespace te;

// 480 frames at 48 kHz: a 10 ms period. This block began at 100 s, so the period its
// messages arrived in began at 99.99 s.
constexpr double rate = 48000.0;
constexpr int frames = 480;
constexpr double blockStart = 100.0;
constexpr double periodStart = blockStart - frames / rate;

MidiBlockTiming blockTiming()       { return { blockStart, rate, frames }; }
double arrivalAtFrame (double f)    { return periodStart + f / rate; }

TEST (MidiBlockTiming, EachArrivalHasItsFrame)
{
    struct Case { const char* what; MidiBlockTiming timing; double arrival; int frame; };

    const Case cases[] {
        { "unknown block time",                { 0.0, rate, frames },  arrivalAtFrame (100), 0 },
        { "unknown rate",                      { blockStart, 0.0, frames }, arrivalAtFrame (100), 0 },
        { "at the previous period's start",    blockTiming(), arrivalAtFrame (0),   0 },
        { "a frame in",                        blockTiming(), arrivalAtFrame (1),   1 },
        { "a quarter in",                      blockTiming(), arrivalAtFrame (120), 120 },
        { "between frames",                    blockTiming(), arrivalAtFrame (120.7), 120 },
        { "the period's last frame",           blockTiming(), arrivalAtFrame (479), 479 },
        { "before the period (a backlog)",     blockTiming(), periodStart - 0.5, 0 },
        { "while the block runs",              blockTiming(), blockStart + 0.002, frames - 1 },
        { "an unstamped message",              blockTiming(), 0.0, 0 },
        { "a stamp that is not a number",      blockTiming(), std::numeric_limits<double>::quiet_NaN(), 0 },
    };

    for (const auto& c : cases)
        EXPECT_EQ (c.timing.frameFor (c.arrival), c.frame) << c.what;
}

juce::MidiMessage noteAt (int note, double arrival)
{
    auto m = juce::MidiMessage::noteOn (1, note, (juce::uint8) 100);
    m.setTimeStamp (arrival);
    return m;
}

std::vector<int> framesOf (const MidiMessageArray& messages)
{
    std::vector<int> result;
    for (const auto& m : messages)
        result.push_back ((int) std::lround (m.timeStamp * rate));
    return result;
}

// The input's block holds each message at the frame of its arrival, in arrival order;
// a message stamped a little before the one ahead of it (another MIDI thread) does not
// jump ahead of it, and an input drained without timing puts everything at frame 0.
TEST (MidiBlockTiming, AnInputPlacesItsMessagesInTheBlock)
{
    InputFeed feed;
    VirtualMidiInputDevice input (feed.getEpoch(), "all_midi_in", "all_midi_in");
    feed.setDevices ({ &input });

    const std::pair<int, double> played[] { { 60, 0.0 }, { 62, 96.0 }, { 64, 300.0 }, { 65, 250.0 }, { 67, 479.0 } };

    for (auto [note, frame] : played)
        input.handleIncomingMidiMessage (noteAt (note, arrivalAtFrame (frame)));

    feed.processBlock (nullptr, 0, frames, blockTiming());
    EXPECT_EQ (framesOf (input.getMessagesForCurrentBlock()), (std::vector<int> { 0, 96, 300, 300, 479 }));

    std::vector<int> notes;
    for (const auto& m : input.getMessagesForCurrentBlock())
        notes.push_back (m.data[1]);
    EXPECT_EQ (notes, (std::vector<int> { 60, 62, 64, 65, 67 }));

    input.handleIncomingMidiMessage (noteAt (70, arrivalAtFrame (200)));
    feed.processBlock (nullptr, 0, frames);
    EXPECT_EQ (framesOf (input.getMessagesForCurrentBlock()), (std::vector<int> { 0 }));
}

// A take keeps each message's frame: a block split at a loop wrap after 100 frames puts
// the messages before the wrap at the end of pass 0 and the rest into pass 1, each at
// its own sample; a later block starts from its own first message again.
TEST (MidiBlockTiming, ATakeRecordsEachMessageAtItsFrame)
{
    MidiMessageArray block;
    const std::uint8_t note[3] { 0x90, 60, 100 };

    for (auto frame : { 0, 40, 99, 100, 350 })
        block.addMidiMessage (note, 3, frame / rate, 1);

    MidiTake take (nullptr, {});
    take.capture (block, rate, 0, 100, 9900, 0, true);      // up to the loop end at 10000
    take.capture (block, rate, 100, 380, 2000, 1, false);   // from the loop start at 2000

    struct Expected { juce::int64 editSample; int pass; };
    const Expected expected[] { { 9900, 0 }, { 9940, 0 }, { 9999, 0 }, { 2000, 1 }, { 2250, 1 } };

    // The log is read back through the pass sequence (seconds from the pass start).
    ASSERT_EQ (take.getNumEvents(), 5);

    TakeClock clock;
    clock.sampleRate.store (rate);
    clock.started.store (true);
    clock.looped.store (true);
    clock.loopStartSample.store (2000);
    clock.loopEndSample.store (10000);
    clock.startEditSample.store (9900);
    clock.passIndex.store (1);

    const auto pass0 = take.getPassSequenceSoFar (clock, 0);
    const auto pass1 = take.getPassSequenceSoFar (clock, 1);
    ASSERT_EQ (pass0.getNumEvents(), 3);
    ASSERT_EQ (pass1.getNumEvents(), 2);

    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR (pass0.getEventPointer (i)->message.getTimeStamp(), (double) (expected[i].editSample - 2000) / rate, 1.0e-9) << i;

    for (int i = 0; i < 2; ++i)
        EXPECT_NEAR (pass1.getEventPointer (i)->message.getTimeStamp(), (double) (expected[3 + i].editSample - 2000) / rate, 1.0e-9) << i;

    // The next block begins again from its first message.
    MidiMessageArray next;
    next.addMidiMessage (note, 3, 10 / rate, 1);
    take.capture (next, rate, 0, 480, 2380, 1, true);
    EXPECT_EQ (take.getNumEvents(), 6);
}

} // namespace
