/*
 * Silences held notes in three steps, the last by asking the preview synth for its note and
 * stopping that one.
 */
#include "engine/HeldNoteRelease.h"

#include "engine/EngineManager.h"
#include "engine/LiveMidi.h"
#include "engine/MidiPreviewSynth.h"

namespace ostrevane::engine
{

void releaseHeldNotes (EngineManager& engine)
{
    engine.virtualAllNotesOff();
    engine.releasePreviewNote();

    auto& synth = engine.getLiveMidi().getPreviewSynth();
    synth.stopNote (synth.getNote());
}

} // namespace ostrevane::engine
