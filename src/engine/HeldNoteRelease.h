#pragma once

namespace ostrevane::engine
{

class EngineManager;

/** Ends every note the on-screen keyboard or a preview still holds, so that nothing is
    left sounding when the program quits: "all notes off" to each track a keyboard note
    reached, the preview note's note-off (or the preview synth's release). Message thread. */
void releaseHeldNotes (EngineManager&);

} // namespace ostrevane::engine
