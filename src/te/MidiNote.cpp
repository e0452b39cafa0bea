/*
 * Keeps a note's properties in a ValueTree node, with a plain copy of them in fields so that reads
 * need no property look-up. The constructor and update() copy from node to fields, forcing values
 * into range on the way. The setters go the other way and write only the node, so a getter answers
 * with the old value until update() has run again.
 */
#include "te/MidiNote.h"

#include "te/Identifiers.h"

#include <algorithm>
#include <cmath>

namespace te
{

namespace
{
    std::uint8_t toByte (const juce::var& v, int fallback)
    {
        // Only a missing property takes the fallback: no pitch gives 60, but a stored 200 gives
        // 127 and -5 gives 0.
        return (std::uint8_t) std::clamp (v.isVoid() ? fallback : (int) v, 0, 127);
    }

    double finiteOr (const juce::var& v, double fallback)
    {
        // A missing property converts to 0.0 here, so the fallback serves NaN and infinity.
        const auto d = (double) v;
        return std::isfinite (d) ? d : fallback;
    }
} // namespace

MidiNote::MidiNote (const juce::ValueTree& v) : state (v)
{
    jassert (state.hasType (IDs::NOTE));
    update();
}

juce::ValueTree MidiNote::createNoteValueTree (int p, double start, double length, int vel, int col)
{
    return juce::ValueTree (IDs::NOTE, { { IDs::p, std::clamp (p, 0, 127) },
                                         { IDs::b, start },
                                         { IDs::l, std::max (0.0, length) },
                                         { IDs::v, std::clamp (vel, 0, 127) },
                                         { IDs::c, col } });
}

bool MidiNote::update()
{
    const auto oldStart = startBeat;
    const auto oldPitch = pitch;

    pitch = toByte (state[IDs::p], 60);
    startBeat = finiteOr (state[IDs::b], 0.0);
    lengthBeats = std::max (0.0, finiteOr (state[IDs::l], 0.0));
    velocity = toByte (state[IDs::v], 100);
    colour = (int) state[IDs::c];
    mute = (bool) state[IDs::m];

    // Start and pitch alone are reported; a new length or velocity refreshes its field but still
    // returns false.
    return oldStart != startBeat || oldPitch != pitch;
}

void MidiNote::setNoteNumber (int n, juce::UndoManager* um)    { state.setProperty (IDs::p, std::clamp (n, 0, 127), um); }
void MidiNote::setVelocity (int n, juce::UndoManager* um)      { state.setProperty (IDs::v, std::clamp (n, 0, 127), um); }
void MidiNote::setColour (int n, juce::UndoManager* um)        { state.setProperty (IDs::c, n, um); }
void MidiNote::setMute (bool shouldMute, juce::UndoManager* um) { state.setProperty (IDs::m, shouldMute ? 1 : 0, um); }

void MidiNote::setStartAndLength (BeatPosition start, BeatDuration length, juce::UndoManager* um)
{
    // Two separate changes: a listener called for the first still sees the old length.
    state.setProperty (IDs::b, start.inBeats(), um);
    state.setProperty (IDs::l, std::max (0.0, length.inBeats()), um);
}

} // namespace te
