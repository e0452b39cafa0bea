#pragma once

#include <cstdint>

namespace ostrevane
{

/** One live MIDI event as the message thread reads it, classified from the raw message. */
struct LiveMidiEvent
{
    enum Kind : std::uint8_t { noteOn = 0, noteOff = 1, controller = 2, pitchBend = 3,
                               channelPressure = 4, polyPressure = 5, programChange = 6 };

    std::uint8_t kind = noteOn;
    std::uint8_t number = 60;     ///< note (on, off, poly pressure) or controller number
    std::uint8_t value = 0;       ///< velocity, controller value, pressure or program
    std::uint8_t channel = 0;     ///< 0 to 15
    std::int32_t bend = 0;        ///< pitch bend, -8192 to 8191
    std::uint8_t source = 0;      ///< 1 a physical input, 0 a virtual note
    double time = 0.0;            ///< seconds on the monotonic clock
};

} // namespace ostrevane
