#pragma once

#include "te/MidiClip.h"
#include "te/MidiList.h"

#include <optional>
#include <string>
#include <unordered_set>

namespace ostrevane::regions
{

/** Ids already given out within one list (notes and controllers each have their own). */
using UsedMidiIds = std::unordered_set<juce::String>;

/** The values a recorded note had when it was first captured; kept with the note and
    handed back, never used for anything else. */
struct NotePerformance
{
    double startTicks = 0.0, durationTicks = 0.0;
    int velocity = 0, pitch = 0;
};

/** A note outside any engine list (recorded-MIDI commits). */
struct NoteRecord
{
    juce::String id;
    int pitch = 60;
    double startTicks = 0.0, durationTicks = 0.0;
    int velocity = 100, channel = 0;
    bool muted = false;
    std::optional<NotePerformance> performance;
};

/** A controller event outside any engine list. */
struct ControllerRecord
{
    juce::String id, type;
    int controller = -1, value = 0;
    double ticks = 0.0;
    int channel = 0;
};

/** The engine form of a controller object. */
struct ControllerSpec
{
    int type = 0, value14 = 0, metadata = 0;
};

//==============================================================================
juce::String noteIdOf (const te::MidiNote&);
juce::String controllerIdOf (const te::MidiControllerEvent&);

/** The wanted id when it is free, else fresh 16-hex-digit ids until one is; the answer
    joins `used`. */
juce::String makeUniqueMidiId (const juce::String& wanted, UsedMidiIds& used);

/** Gives every note (every supported controller event) of the list a non-empty id,
    unique within the list; the first of two equal ids keeps it. */
void ensureUniqueNoteIds (te::MidiList&);
void ensureUniqueControllerIds (te::MidiList&);

/** Controller events of these types are the ones the page sees and edits. */
bool isSupportedControllerType (int type) noexcept;

int noteChannelOf (const te::MidiNote&);
void setNoteChannel (te::MidiNote&, int channel);
void setNoteChannel (juce::ValueTree& noteState, int channel);
int readChannelParam (const juce::var& object);

std::optional<NotePerformance> readNotePerformance (const te::MidiNote&);
void writeNotePerformance (juce::ValueTree& noteState, const std::optional<NotePerformance>&);
std::optional<NotePerformance> parseNotePerformance (const juce::var& noteObject);
juce::var notePerformanceToVar (const NotePerformance&);

//==============================================================================
/** Adds one note object to the list at `startBeat` (not clamped), `lengthBeats` long
    (0 when not above 0). Missing keys take their defaults; nothing is refused. */
te::MidiNote* addNoteFromVar (te::MidiList&, const juce::var& note, double startBeat, double lengthBeats, UsedMidiIds&);

/** Adds one controller object at max(beat, 0); false when the object is refused. */
bool addControllerFromVar (te::MidiList&, const juce::var& controller, double beat, UsedMidiIds&);

/** "midiNotes" and "midiControllers" of an object, positions from their tick keys. */
void addMidiFromVar (te::MidiList&, const juce::var& object);

/** Fills a clip from take objects: n - 1 new empty takes, take j filled from object j
    (the current list when there is only one), then the active take (clamped) made
    current when there are several. */
void setTakesFromVar (te::MidiClip&, const juce::var& takes, int activeIndex);

std::optional<ControllerSpec> parseControllerSpec (const juce::var& controller);
int readControllerNumber (const juce::var& object);

//==============================================================================
/** {"midiNotes": [...], "midiControllers": [...]} of a list (ids made unique first). */
juce::var midiListToVar (te::MidiList&);
juce::var controllersToVarArray (te::MidiList&);

/** The controller object of an event at `ticks`, or void for an unsupported type. */
juce::var controllerEventToVar (const te::MidiControllerEvent&, double ticks);

/** The note object of one note, keys in the page's order. */
void writeNoteToObject (const te::MidiNote&, juce::DynamicObject&);
juce::var noteToVar (const te::MidiNote&);

/** The same keys as compact JSON text, from "{" on, without the closing brace. */
void writeNoteToJsonText (const te::MidiNote&, std::string& out);

/** The notes / controllers array of a list as compact JSON text (ids made unique first). */
void writeNotesJson (std::string& out, te::MidiList&);
void writeControllersJson (std::string& out, te::MidiList&);

//==============================================================================
NoteRecord noteRecordFromNote (const te::MidiNote&);
juce::var noteRecordToVar (const NoteRecord&);
ControllerRecord controllerRecordFromVar (const juce::var&);
juce::var controllerRecordToVar (const ControllerRecord&);

} // namespace ostrevane::regions
