#pragma once

#include "te/LockFreeQueue.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <cstdint>
#include <optional>

namespace ostrevane::engine
{

/** One live channel message on its way from a MIDI input thread (or the on-screen
    keyboard) to the message thread: a fixed-size record, so that taking it never
    allocates. */
struct LiveMidiEvent
{
    enum Kind : std::uint8_t
    {
        noteOn = 0, noteOff = 1, controller = 2, pitchBend = 3,
        channelPressure = 4, polyPressure = 5, programChange = 6
    };

    enum Source : std::uint8_t { virtualKeyboard = 0, hardwareInput = 1 };

    std::uint8_t kind = noteOn;
    std::uint8_t number = 60;    ///< note (note events, poly pressure) or controller; 60 otherwise
    std::uint8_t value = 0;      ///< velocity, controller value, pressure or program; 0 for bends and note-offs
    std::uint8_t channel = 0;    ///< 0 to 15
    std::int32_t bend = 0;       ///< pitch bends: -8192 to 8191
    std::uint8_t source = hardwareInput;
    double time = 0.0;           ///< seconds on the process's monotonic clock
};

/** The event a channel message makes, or none for system and SysEx messages. A note-on
    of velocity 0 is a note-off. Any thread; allocates nothing. */
std::optional<LiveMidiEvent> toLiveMidiEvent (const juce::MidiMessage&, std::uint8_t source, double timeSeconds) noexcept;

/** The same from raw bytes (a status byte and up to two data bytes). */
std::optional<LiveMidiEvent> toLiveMidiEvent (const std::uint8_t* data, int size, std::uint8_t source, double timeSeconds) noexcept;

/** Live events from every MIDI input thread and the message thread to the recording
    service's poll on the message thread: 2048 slots, any number of producers, one
    consumer, no locks. A push into a full queue is refused (the newest event is the one
    dropped). */
using LiveMidiEventQueue = te::LockFreeQueue<LiveMidiEvent, 2048>;

/** Seconds on the process's monotonic clock, the time live events carry. */
double liveMidiNowSeconds() noexcept;

} // namespace ostrevane::engine
