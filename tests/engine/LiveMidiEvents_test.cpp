/*
 * Pins down how a raw MIDI message becomes a live event and how the bounded event queue behaves
 * when full. The first test runs a table of messages through the conversion and compares each
 * field, or expects no event at all. The second fills the queue to capacity, then frees one place
 * and checks order and refusals.
 */
#include "engine/LiveMidiEvents.h"

#include <gtest/gtest.h>

using namespace ostrevane;
using ostrevane::engine::LiveMidiEvent, ostrevane::engine::LiveMidiEventQueue, ostrevane::engine::toLiveMidiEvent;

namespace
{
    // Channels count from 0 here, while the JUCE factory functions count from 1, so noteOn (1,
    // ...) expects channel 0. Messages that carry no note or controller number expect 60 in
    // number.
    struct Expected
    {
        int kind, number, value, channel, bend;
    };
}

TEST (LiveMidiEvents, ChannelMessagesAreClassifiedAndOthersGiveNoEvent)
{
    using M = juce::MidiMessage;
    // Pitch bend arrives as two 7-bit bytes, low byte first, and is centred by subtracting 8192:
    // 0x7f, 0x7f is 127 + 127 * 128 = 16383, which gives 8191.
    const std::pair<juce::MidiMessage, std::optional<Expected>> cases[] = {
        { M::noteOn (1, 60, (juce::uint8) 100),       Expected { 0, 60, 100, 0, 0 } },
        { M (0x9f, 61, 0),                            Expected { 1, 61, 0, 15, 0 } },    // velocity 0 is a note-off
        { M::noteOff (3, 62, (juce::uint8) 64),       Expected { 1, 62, 0, 2, 0 } },     // release velocity dropped
        { M::controllerEvent (2, 7, 99),              Expected { 2, 7, 99, 1, 0 } },
        { M (0xe0, 0x00, 0x40),                       Expected { 3, 60, 0, 0, 0 } },     // centre
        { M (0xe5, 0x7f, 0x7f),                       Expected { 3, 60, 0, 5, 8191 } },
        { M (0xe0, 0x00, 0x00),                       Expected { 3, 60, 0, 0, -8192 } },
        { M::channelPressureChange (4, 77),           Expected { 4, 60, 77, 3, 0 } },
        { M::aftertouchChange (1, 64, 33),            Expected { 5, 64, 33, 0, 0 } },
        { M::programChange (16, 12),                  Expected { 6, 60, 12, 15, 0 } },
        { M::createSysExMessage ("\x01\x02", 2),      std::nullopt },
        { M (0xf8),                                   std::nullopt },                     // clock
        { M (0xfa),                                   std::nullopt },                     // start
        { M (0xf2, 1, 2),                             std::nullopt },                     // song position
    };

    for (const auto& [message, expected] : cases)
    {
        const auto event = toLiveMidiEvent (message, LiveMidiEvent::hardwareInput, 12.5);
        // This has to be an ASSERT, since the checks below dereference the event and an empty
        // optional must not reach them.
        ASSERT_EQ (event.has_value(), expected.has_value()) << message.getDescription();

        if (! expected)
            continue;

        EXPECT_EQ (event->kind, expected->kind) << message.getDescription();
        EXPECT_EQ (event->number, expected->number) << message.getDescription();
        EXPECT_EQ (event->value, expected->value) << message.getDescription();
        EXPECT_EQ (event->channel, expected->channel) << message.getDescription();
        EXPECT_EQ (event->bend, expected->bend) << message.getDescription();
        EXPECT_EQ (event->source, LiveMidiEvent::hardwareInput);
        EXPECT_EQ (event->time, 12.5);
    }

    // The source is compared with the plain number, so renumbering the enum would fail here.
    EXPECT_EQ (toLiveMidiEvent (juce::MidiMessage::noteOn (1, 1, (juce::uint8) 1), LiveMidiEvent::virtualKeyboard, 0.0)->source, 0);
}

TEST (LiveMidiEvents, AFullQueueRefusesTheNewestEventUntilOneIsTaken)
{
    auto queue = std::make_unique<LiveMidiEventQueue>();
    EXPECT_EQ (LiveMidiEventQueue::capacity, 2048);

    LiveMidiEvent e;
    for (int i = 0; i < 2048; ++i)
    {
        // The time serves as a sequence number, 0 to 2047, so that the order can be checked on the
        // way out.
        e.time = i;
        ASSERT_TRUE (queue->push (e)) << i;
    }

    e.time = 9999;
    EXPECT_FALSE (queue->push (e));

    LiveMidiEvent out;
    ASSERT_TRUE (queue->pop (out));
    EXPECT_EQ (out.time, 0.0) << "the oldest is kept and taken first";

    // Taking one event frees exactly one place: the first push of 2048 fits and the second is
    // refused.
    e.time = 2048;
    EXPECT_TRUE (queue->push (e));
    EXPECT_FALSE (queue->push (e));

    // Everything comes out once, in order, the refused ones never.
    for (int i = 1; i <= 2048; ++i)
    {
        ASSERT_TRUE (queue->pop (out));
        EXPECT_EQ (out.time, (double) i);
    }

    // An empty queue also shows that the refused second copy of 2048 was not stored.
    EXPECT_FALSE (queue->pop (out));
}
