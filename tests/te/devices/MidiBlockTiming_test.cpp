#include "te/devices/InputFeed.h"
#include "te/devices/MidiBlockTiming.h"
#include "te/devices/MidiInputDevice.h"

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

/** Sets this thread's block timing for a test and takes it away again. */
struct ScopedBlockTiming
{
    explicit ScopedBlockTiming (const MidiBlockTiming& t)   { setCurrentMidiBlockTiming (t); }
    ~ScopedBlockTiming()                                     { setCurrentMidiBlockTiming ({}); }
};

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

    {
        const ScopedBlockTiming timing (blockTiming());
        feed.processBlock (nullptr, 0, frames);
    }

    EXPECT_EQ (framesOf (input.getMessagesForCurrentBlock()), (std::vector<int> { 0, 96, 300, 300, 479 }));

    std::vector<int> notes;
    for (const auto& m : input.getMessagesForCurrentBlock())
        notes.push_back (m.data[1]);
    EXPECT_EQ (notes, (std::vector<int> { 60, 62, 64, 65, 67 }));

    input.handleIncomingMidiMessage (noteAt (70, arrivalAtFrame (200)));
    feed.processBlock (nullptr, 0, frames);
    EXPECT_EQ (framesOf (input.getMessagesForCurrentBlock()), (std::vector<int> { 0 }));
}

// A take keeps each message's frame. A block cut at a loop wrap after 100 frames puts
// the messages before the wrap at the end of the pass (from 9900) and the rest at the
// loop start (2000), each at its own sample; when the first part was a count-in that is
// not captured, what came during it goes to the captured part's first sample.
TEST (MidiBlockTiming, ATakeRecordsEachMessageAtItsFrame)
{
    MidiMessageArray block;

    for (auto frame : { 0, 40, 99, 100, 350 })
    {
        const std::uint8_t note[3] { 0x90, (std::uint8_t) (frame % 128), 100 };
        block.addMidiMessage (note, 3, frame / rate, 1);
    }

    using Captured = std::vector<std::pair<int, juce::int64>>;   // note, edit sample
    const auto capture = [&] (int offset, int length, juce::int64 editSample, bool first)
    {
        Captured result;
        forEachMessageOfPart (block, rate, offset, length, editSample, first,
                              [&] (const MidiMessageArray::Message& m, juce::int64 at) { result.emplace_back (m.data[1], at); });
        return result;
    };

    EXPECT_EQ (capture (0, 100, 9900, true), (Captured { { 0, 9900 }, { 40, 9940 }, { 99, 9999 } }));
    EXPECT_EQ (capture (100, 380, 2000, false), (Captured { { 100, 2000 }, { 350 % 128, 2250 } }));
    EXPECT_EQ (capture (100, 380, 2000, true), (Captured { { 0, 2000 }, { 40, 2000 }, { 99, 2000 }, { 100, 2000 }, { 350 % 128, 2250 } }));
}

} // namespace
