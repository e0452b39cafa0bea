/*
 * Turns channel messages into fixed-size events stamped with the source and time the caller
 * passes. The juce::MidiMessage overload only hands its bytes to the raw one, so both follow the
 * same rules. Nothing here keeps state between calls.
 */
#include "engine/LiveMidiEvents.h"

#include "base/MonotonicClock.h"

namespace ostrevane::engine
{

std::optional<LiveMidiEvent> toLiveMidiEvent (const std::uint8_t* data, int size, std::uint8_t source, double timeSeconds) noexcept
{
    if (data == nullptr || size < 1)
        return std::nullopt;

    const auto status = data[0];

    // Bytes below 0x80 are data and those from 0xf0 up are system messages, so the first byte must
    // be a channel status; running status is not resolved here.
    if (status < 0x80 || status >= 0xf0)
        return std::nullopt;

    // A missing data byte counts as 0, so a note-on cut to two bytes comes out as a note-off.
    const auto first = size > 1 ? (std::uint8_t) (data[1] & 0x7f) : (std::uint8_t) 0;
    const auto second = size > 2 ? (std::uint8_t) (data[2] & 0x7f) : (std::uint8_t) 0;

    LiveMidiEvent e;
    e.channel = (std::uint8_t) (status & 0x0f);
    e.source = source;
    e.time = timeSeconds;

    switch (status >> 4)
    {
        case 0x9:
            if (second > 0)
            {
                e.kind = LiveMidiEvent::noteOn;
                e.number = first;
                e.value = second;
                return e;
            }
            [[fallthrough]];

        case 0x8:
            e.kind = LiveMidiEvent::noteOff;
            e.number = first;
            e.value = 0;
            return e;

        case 0xb:
            e.kind = LiveMidiEvent::controller;
            e.number = first;
            e.value = second;
            return e;

        case 0xe:
            e.kind = LiveMidiEvent::pitchBend;
            // The first data byte holds the low seven bits: 0 and 64 give 64 * 128 + 0 - 8192 = 0,
            // the centre, while 127 and 127 give 8191.
            e.bend = second * 128 + first - 8192;
            return e;

        case 0xd:
            e.kind = LiveMidiEvent::channelPressure;
            e.value = first;
            return e;

        case 0xa:
            e.kind = LiveMidiEvent::polyPressure;
            e.number = first;
            e.value = second;
            return e;

        case 0xc:
            e.kind = LiveMidiEvent::programChange;
            e.value = first;
            return e;

        default:
            return std::nullopt;
    }
}

std::optional<LiveMidiEvent> toLiveMidiEvent (const juce::MidiMessage& message, std::uint8_t source, double timeSeconds) noexcept
{
    return toLiveMidiEvent (message.getRawData(), message.getRawDataSize(), source, timeSeconds);
}

double liveMidiNowSeconds() noexcept
{
    return clock::nowMs() / 1000.0;
}

} // namespace ostrevane::engine
