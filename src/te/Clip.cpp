/*
 * Reads and writes a clip through its ValueTree node; apart from the id, the wrapper holds only
 * links to its node, tempo sequence and track. The factory picks the concrete class from the
 * node's type. The Edit and the undo manager are both reached through the tempo sequence. Removing
 * or moving a clip changes the tree, and the tracks' listeners then update their lists of
 * wrappers.
 */
#include "te/Clip.h"

#include "te/ClipTrack.h"

#include "te/Edit.h"
#include "te/Identifiers.h"
#include "te/MidiClip.h"
#include "te/TempoSequence.h"
#include "te/WaveAudioClip.h"

namespace te
{

Clip::Clip (const juce::ValueTree& v, TempoSequence& tempo, ClipTrack* track)
    : itemID (EditItemID::fromID (v)), state (v), tempoSequence (tempo), owner (track)
{
}

Clip::~Clip() = default;

Clip::Ptr Clip::createClipForState (const juce::ValueTree& v, TempoSequence& tempo, ClipTrack* track)
{
    if (v.hasType (IDs::AUDIOCLIP))     return new WaveAudioClip (v, tempo, track);
    if (v.hasType (IDs::MIDICLIP))      return new MidiClip (v, tempo, track);
    return {};
}

Edit* Clip::getEdit() const noexcept                    { return tempoSequence.getEdit(); }

// Goes by where the node sits in the tree, not by the owner pointer, so a detached node gives null
// whatever its owner is.
Track* Clip::getTrack() const
{
    auto* edit = getEdit();
    const auto parent = state.getParent();

    if (edit == nullptr || ! parent.isValid() || ! IDs::isTrackType (parent.getType()))
        return nullptr;

    return findTrackForID (*edit, EditItemID::fromID (parent));
}
juce::UndoManager* Clip::getUndoManager() const noexcept { return tempoSequence.getUndoManager(); }

juce::String Clip::getName() const                      { return state[IDs::name].toString(); }
void Clip::setName (const juce::String& n)              { state.setProperty (IDs::name, n, getUndoManager()); }

ClipPosition Clip::getPosition() const
{
    const auto start = TimePosition::fromSeconds ((double) state[IDs::start]);
    return { { start, TimeDuration::fromSeconds (std::max (0.0, (double) state[IDs::length])) },
             TimeDuration::fromSeconds (std::max (0.0, (double) state[IDs::offset])) };
}

void Clip::setPosition (ClipPosition p)
{
    auto* um = getUndoManager();
    // Listeners run after each write that changes a value, so they can see a half-made move:
    // taking a clip from 2..5 to 4..6 reads as 4..7 until the length is written.
    state.setProperty (IDs::start, p.getStart().inSeconds(), um);
    state.setProperty (IDs::length, p.getLength().inSeconds(), um);
    state.setProperty (IDs::offset, std::max (0.0, p.getOffset().inSeconds()), um);
}

juce::Colour Clip::getColour() const
{
    if (const auto text = state[IDs::colour].toString(); text.isNotEmpty())
        return juce::Colour::fromString (text);

    return getDefaultColour();
}

void Clip::setColour (juce::Colour c)
{
    state.setProperty (IDs::colour, c.toString(), getUndoManager());
}

bool Clip::isMuted() const                  { return (bool) state[IDs::muted]; }
void Clip::setMuted (bool m)                { state.setProperty (IDs::muted, m, getUndoManager()); }

bool Clip::moveTo (ClipTrack& target)
{
    if (owner == &target && state.getParent() == target.state)
        return true;

    return target.adoptClip (*this);
}

// The owning track releases its reference during the removal, and that may be the last one, so a
// caller that goes on using the clip must hold a Ptr.
void Clip::removeFromParent()
{
    if (auto parent = state.getParent(); parent.isValid())
        parent.removeChild (state, getUndoManager());
}

} // namespace te
