/*
 * Keeps a cached copy of one controller node's properties and turns it into a playable MIDI
 * message. The setters write to the node alone; the cache follows when update() rereads it, which
 * MidiList does from its property callback. createMessage() then works from the cache without
 * touching the tree.
 */
#include "te/MidiControllerEvent.h"

#include "te/Identifiers.h"

#include <algorithm>
#include <cmath>

namespace te
{

MidiControllerEvent::MidiControllerEvent (const juce::ValueTree& v) : state (v)
{
    jassert (state.hasType (IDs::CONTROL));
    update();
}

juce::ValueTree MidiControllerEvent::createControllerEvent (double beatPosition, int eventType, int value14, int meta)
{
    return juce::ValueTree (IDs::CONTROL, { { IDs::b, beatPosition }, { IDs::type, eventType },
                                            { IDs::val, std::clamp (value14, 0, 16383) }, { IDs::metadata, meta } });
}

bool MidiControllerEvent::isPlayableType (int t) noexcept
{
    return (t >= 0 && t < 128) || t == programChangeType || t == aftertouchType
        || t == pitchWheelType || t == channelPressureType;
}

bool MidiControllerEvent::update()
{
    const auto oldBeat = beat;
    const auto b = (double) state[IDs::b];
    // A NaN or infinite beat becomes 0, because either would upset the ordering by beat that
    // MidiList searches and sorts with.
    beat = std::isfinite (b) ? b : 0.0;
    type = (int) state[IDs::type];
    value = std::clamp ((int) state[IDs::val], 0, 16383);
    metadata = (int) state[IDs::metadata];
    // Only the beat decides the event's place in its list, so a new type, value or metadata
    // reports false and causes no move.
    return oldBeat != beat;
}

void MidiControllerEvent::setBeatPosition (BeatPosition b, juce::UndoManager* um)  { state.setProperty (IDs::b, b.inBeats(), um); }
void MidiControllerEvent::setType (int t, juce::UndoManager* um)                   { state.setProperty (IDs::type, t, um); }
void MidiControllerEvent::setControllerValue (int v, juce::UndoManager* um)        { state.setProperty (IDs::val, std::clamp (v, 0, 16383), um); }
void MidiControllerEvent::setMetadata (int m, juce::UndoManager* um)               { state.setProperty (IDs::metadata, m, um); }

std::optional<juce::MidiMessage> MidiControllerEvent::createMessage (int channel, double timeStamp) const
{
    // Drops the low 7 bits: 12800 gives 100 and 16383 gives 127. Pitch wheel is the one type below
    // that sends all 14 bits.
    const auto sevenBit = value >> 7;
    std::optional<juce::MidiMessage> m;

    if (type >= 0 && type < 128)                m = juce::MidiMessage::controllerEvent (channel, type, sevenBit);
    else if (type == programChangeType)         m = juce::MidiMessage::programChange (channel, sevenBit);
    else if (type == aftertouchType)            m = juce::MidiMessage::aftertouchChange (channel, std::clamp (metadata, 0, 127), sevenBit);
    else if (type == pitchWheelType)            m = juce::MidiMessage::pitchWheel (channel, value);
    else if (type == channelPressureType)       m = juce::MidiMessage::channelPressureChange (channel, sevenBit);

    if (m)
        m->setTimeStamp (timeStamp);

    return m;
}

} // namespace te
