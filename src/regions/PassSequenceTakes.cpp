/*
 * Turns a recorded MIDI sequence into a take by converting seconds to beats through the tempo map
 * and beats to ticks at 960 per beat. Events are first collected as pending notes and controllers
 * that carry their beat, then sorted, and only then moved into the take with their final tick
 * positions. Values are clamped and non-finite numbers replaced on the way in, so the sorts
 * compare only finite beats.
 */
#include "regions/PassSequenceTakes.h"

#include "te/MidiControllerEvent.h"
#include "te/TempoSequence.h"

#include <algorithm>
#include <cmath>

namespace ostrevane::regions
{

namespace
{
    // What a note list makes of the values it is given: a non-finite position or length
    // reads back as 0, a negative length as 0, pitches and velocities as bytes.
    double finiteOrZero (double d) noexcept     { return std::isfinite (d) ? d : 0.0; }
    int asByte (int v) noexcept                 { return std::clamp (v, 0, 127); }

    // Keeps the beat beside the record, whose own start stays unset until the sorted notes are
    // copied out.
    struct PendingNote
    {
        double beat;
        NoteRecord record;
    };

    struct PendingController
    {
        double beat;
        ControllerRecord record;
    };

    /** The controller record of an engine event {type, 14-bit value, metadata}, as
        controllerEventToVar and controllerRecordFromVar give it (ticks left to the caller). */
    ControllerRecord controllerRecord (int type, int value14, int metadata)
    {
        using E = te::MidiControllerEvent;
        const auto value = std::clamp (value14, 0, 16383);
        // Drops the low seven bits, leaving 0 to 127: 12800 becomes 100.
        const auto sevenBit = value / 128;

        ControllerRecord r;

        // A type below 128 is itself the controller number; the other kinds are recognised by the
        // engine's constants.
        if (type < 128)
        {
            r.type = "cc";
            r.controller = type;
            r.value = sevenBit;
        }
        else if (type == E::programChangeType)
        {
            r.type = "programChange";
            r.value = sevenBit;
        }
        else if (type == E::aftertouchType)
        {
            r.type = "polyPressure";
            // For this kind the metadata is the note number that the pressure applies to.
            r.controller = metadata;
            r.value = sevenBit;
        }
        else if (type == E::pitchWheelType)
        {
            r.type = "pitchBend";
            // The wheel's centre of 8192 becomes 0, and the ends 0 and 16383 become -8192 and
            // 8191.
            r.value = juce::jlimit (-8192, 8191, value - 8192);
        }
        else
        {
            // The last branch takes whatever type is left, so a new event kind needs its own test
            // above it.
            r.type = "channelPressure";
            r.value = sevenBit;
        }

        return r;
    }
} // namespace

Take takeFromPassSequence (const juce::MidiMessageSequence& source, const te::TempoSequence& tempo, te::TimePosition zero,
                           double startTicks, double endTicks)
{
    using E = te::MidiControllerEvent;

    // Both ends go through the tempo map, so tempo changes after zero are counted. At a steady 120
    // beats per minute, 1.5 seconds gives 3 beats, which later becomes 2880 ticks.
    const auto beatOf = [&] (double seconds)
    {
        return tempo.toBeats (zero + te::TimeDuration::fromSeconds (seconds)).inBeats() - tempo.toBeats (zero).inBeats();
    };

    // Pairing note-ons with note-offs alters the sequence, so it is done on a copy.
    juce::MidiMessageSequence sequence (source);
    sequence.updateMatchedPairs();
    // Stands in as the end of a note whose note-off never came, such as a key still held when the
    // pass ended.
    const auto endTime = sequence.getEndTime();

    std::vector<PendingNote> notes;
    std::vector<PendingController> controllers;
    notes.reserve (static_cast<size_t> (sequence.getNumEvents()));

    // Callers shift seven-bit values left by 7 to share the 14-bit scale, and controllerRecord's
    // division undoes it: 100 goes in as 12800 and comes out as 100. The pitch wheel already has
    // 14 bits.
    const auto addController = [&controllers] (double beat, int type, int value14, int metadata)
    {
        // An invalid value drops the event here, before controllerRecord could clamp it into
        // range.
        if (E::isValidValue (value14))
            controllers.push_back ({ finiteOrZero (beat), controllerRecord (type, value14, metadata) });
    };

    for (auto* event : sequence)
    {
        const auto& m = event->message;
        const auto beat = beatOf (m.getTimeStamp());

        // Note-offs add nothing of their own; they are reached through the note-on they belong to.
        if (m.isNoteOn())
        {
            const auto off = event->noteOffObject != nullptr ? event->noteOffObject->message.getTimeStamp() : endTime;

            NoteRecord note;
            note.pitch = asByte (m.getNoteNumber());
            // The length is the difference of two beat positions, not a scaled time, so it stays
            // right across a tempo change. A note from beat 1 to beat 1.5 lasts 480 ticks, and a
            // note-off before its note-on gives 0.
            note.durationTicks = finiteOrZero (std::max (0.0, std::max (0.0, beatOf (off) - beat))) * 960.0;
            note.velocity = asByte (m.getVelocity());
            notes.push_back ({ finiteOrZero (beat), std::move (note) });
        }
        else if (m.isController())
            addController (beat, m.getControllerNumber(), m.getControllerValue() << 7, 0);
        else if (m.isProgramChange())
            addController (beat, E::programChangeType, m.getProgramChangeNumber() << 7, 0);
        else if (m.isAftertouch())
            addController (beat, E::aftertouchType, m.getAfterTouchValue() << 7, m.getNoteNumber());
        else if (m.isPitchWheel())
            addController (beat, E::pitchWheelType, m.getPitchWheelValue(), 0);
        else if (m.isChannelPressure())
            addController (beat, E::channelPressureType, m.getChannelPressureValue() << 7, 0);
    }

    // The list's order: by start then pitch, by position; ties as they arrived.
    std::stable_sort (notes.begin(), notes.end(), [] (const PendingNote& a, const PendingNote& b)
                      { return a.beat < b.beat || (a.beat == b.beat && a.record.pitch < b.record.pitch); });
    // Stability matters here: a bank select and a program change on the same beat must keep the
    // order in which they were played.
    std::stable_sort (controllers.begin(), controllers.end(),
                      [] (const PendingController& a, const PendingController& b) { return a.beat < b.beat; });

    Take take { startTicks, endTicks, {}, {} };
    take.notes.reserve (notes.size());
    take.controllers.reserve (controllers.size());

    for (auto& pending : notes)
    {
        auto& note = take.notes.emplace_back (std::move (pending.record));
        // Beat 2.5 in a take that starts at tick 3840 gives 2400 + 3840 = 6240. The beat is still
        // readable after the move above, which took only the record.
        note.startTicks = pending.beat * 960.0;
        note.startTicks += startTicks;
    }

    for (auto& pending : controllers)
    {
        auto& controller = take.controllers.emplace_back (std::move (pending.record));
        controller.ticks = pending.beat * 960.0;
        controller.ticks += startTicks;
    }

    return take;
}

} // namespace ostrevane::regions
