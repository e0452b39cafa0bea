#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <utility>
#include <vector>

namespace ostrevane::engine
{

/** How far a merged pedal lane replaces the pedal events a region already holds. */
enum class MergeReleaseMode : int
{
    latch = 0,               // the lane is replaced from the first new event to the take's end
    latchUntilNextEvent = 1, // only the stretch between the first and last new event
    touch = 2                // likewise
};

/** Which kinds of recorded event the input filter names. */
enum class InputFilterMode : int
{
    all = 0,
    only = 1,
    allExcept = 2
};

/** The kinds of recorded MIDI event the input filter can name. */
enum class MidiRecordEventType : int
{
    notes = 0,
    controllers = 1,
    pitchBend = 2,
    channelPressure = 3,
    polyPressure = 4,
    programChange = 5
};

/** Every event kind with its name, in table order (built on first use). */
const std::vector<std::pair<MidiRecordEventType, juce::String>>& midiRecordEventTypeNames();

/** The kind of the given name (exact comparison), if it is one. */
std::optional<MidiRecordEventType> findMidiRecordEventType (const juce::String& name);

/** Which event kinds a recording keeps. */
struct MidiRecordInputFilter
{
    InputFilterMode mode = InputFilterMode::all;
    std::vector<MidiRecordEventType> types;   // no repeats, in the order first given

    bool holds (MidiRecordEventType type) const noexcept;

    /** True when events of this kind are recorded. */
    bool keeps (MidiRecordEventType type) const noexcept;

    /** True when a recorded controller event of this kind is kept: "cc" counts as
        controllers; a kind outside the table, or one naming notes, is always kept. */
    bool keepsControllerKind (const juce::String& kind) const;

    bool operator== (const MidiRecordInputFilter&) const = default;
};

/** The user's options for recording MIDI. */
struct MidiRecordSettings
{
    bool merge = false;                 // join what regions hold instead of replacing it
    MergeReleaseMode mergeReleaseMode = MergeReleaseMode::touch;
    bool waitForNote = false;           // a take starts with the first incoming note
    MidiRecordInputFilter inputFilter;

    /** {"merge", "mergeReleaseMode", "waitForNote", "inputFilter": {"mode", "types"}},
        the types in table order. */
    juce::var toVar() const;

    bool operator== (const MidiRecordSettings&) const = default;
};

/** A copy of current that takes from params only what it names and understands:
    nothing is refused, unknown texts and keys of the wrong type leave values as they were. */
MidiRecordSettings parseMidiRecordSettings (const MidiRecordSettings& current, const juce::var& params);

} // namespace ostrevane::engine
