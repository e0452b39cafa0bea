#pragma once

#include "te/TimeTypes.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_data_structures/juce_data_structures.h>
#include <optional>

namespace te
{

/** One `CONTROL` of a MidiList: `b` beat, `type`, `val` (a 14-bit value), `metadata`.

    Types below 128 are continuous controllers; the others named here are the channel
    messages below. Every value is 14-bit: a 7-bit message (a controller, a program,
    a pressure) carries its value in the top 7 bits. Events of any other type stay in
    the list but are never played. Message thread only.
*/
class MidiControllerEvent
{
public:
    static constexpr int programChangeType   = 4097;
    static constexpr int aftertouchType      = 4100;    ///< polyphonic; metadata is the note
    static constexpr int pitchWheelType      = 4101;
    static constexpr int channelPressureType = 4103;

    explicit MidiControllerEvent (const juce::ValueTree&);

    static juce::ValueTree createControllerEvent (double beat, int type, int value14, int metadata);

    static bool isValidValue (int value14) noexcept     { return value14 >= 0 && value14 <= 16383; }

    /** True for the types that play. */
    static bool isPlayableType (int type) noexcept;

    BeatPosition getBeatPosition() const noexcept       { return BeatPosition::fromBeats (beat); }
    int getType() const noexcept                        { return type; }
    int getControllerValue() const noexcept             { return value; }
    int getMetadata() const noexcept                    { return metadata; }

    void setBeatPosition (BeatPosition, juce::UndoManager*);
    void setType (int, juce::UndoManager*);
    void setControllerValue (int value14, juce::UndoManager*);   ///< out-of-range values are clamped
    void setMetadata (int, juce::UndoManager*);

    /** The message this event plays on `channel` (1..16), or nothing for a type that
        doesn't play. */
    std::optional<juce::MidiMessage> createMessage (int channel, double timeStamp) const;

    juce::ValueTree state;

private:
    friend class MidiList;

    double beat = 0.0;
    int type = 0, value = 0, metadata = 0;

    /** Rereads the cached values; returns true when the beat changed. */
    bool update();

    JUCE_DECLARE_NON_COPYABLE (MidiControllerEvent)
};

} // namespace te
