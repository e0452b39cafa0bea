/*
 * Turns remembered live MIDI into a take that can be placed on the timeline afterwards. Entries
 * are read in the order they were added: pruning trims the front of the deque by age, and the
 * conversion walks the rest once, pairing note-ons with note-offs and copying controller kinds as
 * events. The functions share no state, so the caller owns the deque and decides when to prune it.
 */
#include "recording/PlayedMidiBuffer.h"

#include <cmath>
#include <map>

namespace ostrevane::recording
{
using engine::LiveMidiEvent, engine::MergeReleaseMode, engine::MidiRecordEventType, engine::MidiRecordSettings;

// A kind without a case of its own, note-on and note-off included, counts as notes.
MidiRecordEventType recordEventTypeOf (const LiveMidiEvent& event) noexcept
{
    switch (event.kind)
    {
        case LiveMidiEvent::controller:       return MidiRecordEventType::controllers;
        case LiveMidiEvent::pitchBend:        return MidiRecordEventType::pitchBend;
        case LiveMidiEvent::channelPressure:  return MidiRecordEventType::channelPressure;
        case LiveMidiEvent::polyPressure:     return MidiRecordEventType::polyPressure;
        case LiveMidiEvent::programChange:    return MidiRecordEventType::programChange;
        default:                              break;
    }
    return MidiRecordEventType::notes;
}

// Stops at the first entry young enough, so timeMs must not decrease from front to back. An entry
// exactly 30000 ms old stays.
void pruneRetrospective (std::deque<RetrospectiveEntry>& buffer, double nowMs)
{
    while (! buffer.empty() && nowMs - buffer.front().timeMs > retrospectiveWindowMs)
        buffer.pop_front();
}

namespace
{
    struct Held { double start = 0.0; int velocity = 0; };

    // A number of -1 marks the kinds that carry neither a controller number nor a pitch.
    regions::RecordedController eventRecord (const char* type, int number, int value, const RetrospectiveEntry& entry)
    {
        regions::RecordedController c;
        c.type = type;
        c.controller = number;
        c.value = value;
        c.ticks = entry.ticks;
        c.channel = entry.event.channel;
        return c;
    }
}

regions::Take takeFromRetrospectiveEntries (const std::deque<RetrospectiveEntry>& entries, int numerator, int denominator)
{
    regions::Take take;
    std::map<std::pair<int, int>, Held> held;

    // A note needs an end after its start. One that ends on the same tick, or earlier because the
    // playhead went back in between, is dropped.
    const auto finish = [&] (std::pair<int, int> key, const Held& h, double end)
    {
        if (end - h.start > 0.0)
        {
            regions::RecordedNote note;
            note.channel = key.first;
            note.pitch = key.second;
            note.velocity = h.velocity;
            note.startTicks = h.start;
            note.durationTicks = end - h.start;
            take.notes.push_back (std::move (note));
        }
    };

    for (const auto& entry : entries)
    {
        const auto& e = entry.event;
        const std::pair<int, int> key { e.channel, e.number };

        switch (e.kind)
        {
            case LiveMidiEvent::noteOn:
                // Ends the held note before its entry is overwritten: on at 0, on at 480 and off
                // at 960 gives two notes of 480 ticks.
                if (auto found = held.find (key); found != held.end())
                    finish (key, found->second, entry.ticks);
                held[key] = { entry.ticks, std::max ((int) e.value, 1) };
                break;

            case LiveMidiEvent::noteOff:
                // A note-off whose note-on is not among the entries has nothing to end and is
                // ignored.
                if (auto found = held.find (key); found != held.end())
                {
                    finish (key, found->second, entry.ticks);
                    held.erase (found);
                }
                break;

            case LiveMidiEvent::controller:      take.controllers.push_back (eventRecord ("cc", e.number, e.value, entry)); break;
            case LiveMidiEvent::pitchBend:       take.controllers.push_back (eventRecord ("pitchBend", -1, e.bend, entry)); break;
            case LiveMidiEvent::channelPressure: take.controllers.push_back (eventRecord ("channelPressure", -1, e.value, entry)); break;
            case LiveMidiEvent::polyPressure:    take.controllers.push_back (eventRecord ("polyPressure", e.number, e.value, entry)); break;
            case LiveMidiEvent::programChange:   take.controllers.push_back (eventRecord ("programChange", -1, e.value, entry)); break;
            default: break;
        }
    }

    // With no events the range below would be computed from the start value of lo, the largest
    // double.
    if (take.isEmpty())
        return take;

    const auto n = std::max (1, numerator), d = std::max (1, denominator);
    // Ticks per bar at 960 to the quarter note: 3/4 and 6/8 both give 2880.
    const auto bar = 4.0 / d * n * 960.0;

    auto lo = std::numeric_limits<double>::max(), hi = 0.0;
    for (const auto& note : take.notes)
    {
        lo = std::min (lo, note.startTicks);
        hi = std::max (hi, note.startTicks + note.durationTicks);
    }
    for (const auto& c : take.controllers)
    {
        lo = std::min (lo, c.ticks);
        hi = std::max (hi, c.ticks);
    }

    // Bars count from tick 0. In 4/4 (3840 ticks) events from 4000 to 7000 give 3840 to 7680. A
    // single controller at 3840 rounds to 3840 both ways, and the max then makes the end 7680.
    take.start = std::floor (lo / bar) * bar;
    take.end = std::max (std::ceil (hi / bar) * bar, take.start + bar);
    return take;
}

MidiRecordSettings retrospectiveSettings()
{
    MidiRecordSettings settings;
    settings.merge = true;
    settings.mergeReleaseMode = MergeReleaseMode::latch;
    return settings;
}

} // namespace ostrevane::recording
