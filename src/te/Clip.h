#pragma once

#include "te/EditItemID.h"
#include "te/TimeTypes.h"

#include <juce_graphics/juce_graphics.h>

namespace te
{

class ClipTrack;
class Edit;
class TempoSequence;
class Track;

/** Base of the clip wrappers: one `AUDIOCLIP` or `MIDICLIP` node on a track.

    Positions are stored in seconds (`start`, `length`, `offset`). Every getter reads the
    node, so a change made to it from anywhere is seen at once, and every setter writes
    only the properties it names: the program's own properties, and anything else the
    engine doesn't know, are carried untouched and in order. Message thread only.
*/
class Clip : public juce::ReferenceCountedObject
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<Clip>;

    ~Clip() override;

    /** The wrapper for a clip node: a WaveAudioClip for `AUDIOCLIP`, a MidiClip for
        `MIDICLIP`, else null. `owner` may be null for a clip not (yet) on a track. */
    static Ptr createClipForState (const juce::ValueTree&, TempoSequence&, ClipTrack* owner);

    const EditItemID itemID;
    juce::ValueTree state;

    juce::String getName() const;
    void setName (const juce::String&);

    ClipPosition getPosition() const;

    /** A negative offset is taken as 0. */
    void setPosition (ClipPosition);

    /** The clip's own colour, else the default for its kind. */
    juce::Colour getColour() const;
    void setColour (juce::Colour);
    virtual juce::Colour getDefaultColour() const = 0;

    bool isMuted() const;
    virtual void setMuted (bool);

    //==============================================================================
    virtual bool isLooping() const = 0;

    /** The looped stretch of the content, in seconds from the content start. */
    virtual TimeRange getLoopRange() const = 0;
    virtual void setLoopRange (TimeRange) = 0;
    virtual void disableLooping() = 0;
    TimeDuration getLoopLength() const        { return getLoopRange().getLength(); }

    //==============================================================================
    ClipTrack* getClipTrack() const noexcept  { return owner; }
    void setClipTrack (ClipTrack* t) noexcept { owner = t; }

    /** The track whose node holds this clip's node, or null. */
    Track* getTrack() const;

    TempoSequence& getTempoSequence() const noexcept { return tempoSequence; }
    Edit* getEdit() const noexcept;

    /** Takes the clip's node out of its parent; the owning track drops the wrapper. */
    void removeFromParent();

    /** Moves the clip, with its id, its wrapper and every property, onto another
        track of the same Edit, placed by its start time. True when it is there (or
        already was); false when refused: the target is full or belongs to another
        Edit. */
    bool moveTo (ClipTrack& target);

    /** Every change is written to the node as it is made, so there is nothing pending. */
    virtual void flushStateToValueTree() {}

    juce::UndoManager* getUndoManager() const noexcept;

protected:
    Clip (const juce::ValueTree&, TempoSequence&, ClipTrack* owner);

private:
    TempoSequence& tempoSequence;
    ClipTrack* owner = nullptr;

    JUCE_DECLARE_NON_COPYABLE (Clip)
};

} // namespace te
