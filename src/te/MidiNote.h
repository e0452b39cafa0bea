#pragma once

#include "te/TimeTypes.h"

#include <juce_data_structures/juce_data_structures.h>
#include <cstdint>

namespace te
{

/** One `NOTE` of a MidiList: `p` pitch, `b` start beat, `l` length in beats, `v`
    velocity, `c` colour index, `m` mute.

    Getters answer from values cached when the node changes (the owning list keeps them
    up to date), so they are cheap enough for sorting and export. Pitch and velocity
    are held as bytes, 0..127. Setters write the node; properties the engine doesn't
    own are never touched. Message thread only.
*/
class MidiNote
{
public:
    explicit MidiNote (const juce::ValueTree&);

    static juce::ValueTree createNoteValueTree (int pitch, double startBeat, double lengthBeats, int velocity, int colour);

    int getNoteNumber() const noexcept                  { return pitch; }
    BeatPosition getStartBeat() const noexcept          { return BeatPosition::fromBeats (startBeat); }
    BeatDuration getLengthBeats() const noexcept        { return BeatDuration::fromBeats (lengthBeats); }
    BeatPosition getEndBeat() const noexcept            { return BeatPosition::fromBeats (startBeat + lengthBeats); }
    int getVelocity() const noexcept                    { return velocity; }
    int getColour() const noexcept                      { return colour; }
    bool isMute() const noexcept                        { return mute; }

    void setNoteNumber (int, juce::UndoManager*);
    void setVelocity (int, juce::UndoManager*);
    void setColour (int, juce::UndoManager*);
    void setMute (bool, juce::UndoManager*);

    /** A negative length is taken as 0. */
    void setStartAndLength (BeatPosition, BeatDuration, juce::UndoManager*);

    juce::ValueTree state;

private:
    friend class MidiList;

    double startBeat = 0.0, lengthBeats = 0.0;
    std::uint8_t pitch = 0, velocity = 0;
    int colour = 0;
    bool mute = false;

    /** Rereads the cached values; returns true when the start or pitch changed. */
    bool update();

    JUCE_DECLARE_NON_COPYABLE (MidiNote)
};

} // namespace te
