#pragma once

#include "regions/MidiJson.h"

namespace ostrevane::regions
{

/** Adds a note record to a list exactly as addNoteFromVar() adds its object
    (noteRecordToVar()), without making the object: for takes of thousands of notes. */
te::MidiNote* addNoteFromRecord (te::MidiList&, const NoteRecord& note, double startBeat, double lengthBeats, UsedMidiIds&);

} // namespace ostrevane::regions
