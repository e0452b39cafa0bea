#pragma once

#include "te/MidiChannel.h"
#include "te/MidiControllerEvent.h"
#include "te/MidiNote.h"

#include <memory>
#include <vector>

namespace te
{

class Edit;
class MidiClip;
class TempoSequence;

/** The notes and controller events of a `SEQUENCE` node (a MIDI clip's take, or a list
    of its own).

    The list listens to its node: appending a `NOTE` or `CONTROL` child, from anywhere,
    creates the object, removing one deletes it, and property changes reach the objects
    at once. Notes are listed by start, then pitch; controllers by beat. Ties keep the
    order they arrived in. Nodes of other types and properties the engine doesn't own are
    carried untouched. Message thread only.
*/
class MidiList : private juce::ValueTree::Listener
{
public:
    /** A list with a `SEQUENCE` node of its own. */
    MidiList();
    MidiList (const juce::ValueTree& sequenceState, juce::UndoManager*);
    ~MidiList() override;

    juce::UndoManager* getUndoManager() const noexcept              { return undoManager; }

    //==============================================================================
    const juce::Array<MidiNote*>& getNotes() const noexcept         { return notes; }
    const juce::Array<MidiControllerEvent*>& getControllerEvents() const noexcept  { return controllers; }
    bool isEmpty() const noexcept                                    { return notes.isEmpty() && controllers.isEmpty(); }

    MidiNote* addNote (int pitch, BeatPosition, BeatDuration, int velocity, int colourIndex, juce::UndoManager*);
    MidiNote* addNote (const MidiNote& toCopy, juce::UndoManager*);
    void removeNote (MidiNote&, juce::UndoManager*);
    void removeAllNotes (juce::UndoManager*);

    /** Null for a value outside 0..16383. */
    MidiControllerEvent* addControllerEvent (BeatPosition, int type, int value14, int metadata, juce::UndoManager*);
    void removeControllerEvent (MidiControllerEvent&, juce::UndoManager*);
    void removeAllControllers (juce::UndoManager*);

    /** The beat just after the last note end or controller; 0 when empty. */
    BeatPosition getLastBeatPosition() const noexcept;

    //==============================================================================
    /** The list's own channel (property `channel`); invalid when not set. */
    MidiChannel getMidiChannel() const;
    void setMidiChannel (MidiChannel);

    //==============================================================================
    /** Note-on/off pairs become notes; controllers, program changes, aftertouch, channel
        pressure and pitch bend become controller events; everything else is skipped.
        Time stamps are seconds after `editTimeOfListTimeZero`, converted to beats by
        the Edit's tempo sequence (120 bpm without an Edit). A note-on without its
        note-off lasts until the last event. */
    void importMidiSequence (const juce::MidiMessageSequence&, Edit*,
                             TimePosition editTimeOfListTimeZero, juce::UndoManager*);

    /** The same against a given tempo sequence. */
    void importMidiSequence (const juce::MidiMessageSequence&, const TempoSequence&,
                             TimePosition editTimeOfListTimeZero, juce::UndoManager*);

    enum class TimeBase
    {
        seconds,    ///< edit time in seconds
        beats,      ///< edit time in beats
        beatsRaw    ///< the list's own beats, ignoring the clip's position, offset and loop
    };

    /** The events that play for `clip`: cut to the clip's range, shifted by its offset,
        repeated by its loop, on its channel (else the list's, else 1), muted notes left
        out, controllers of types that don't play left out. Notes already sounding at
        the clip start are cut to begin there. Note-offs come before note-ons at the
        same time. MPE generation is not supported; the flag is ignored. */
    juce::MidiMessageSequence exportToPlaybackMidiSequence (MidiClip&, TimeBase, bool generateMPE) const;

    /** What exportToPlaybackMidiSequence() needs of a clip, for callers without one. */
    struct PlaybackRange
    {
        double clipStartBeat = 0.0, clipEndBeat = 0.0;    ///< edit beats
        double contentStartBeat = 0.0;                    ///< edit beat of list beat 0
        double loopStartBeat = 0.0, loopLengthBeats = 0.0; ///< list beats; length 0 = no loop
        int channel = 1;
    };

    juce::MidiMessageSequence exportToPlaybackMidiSequence (const PlaybackRange&, TimeBase, const TempoSequence*) const;

    juce::ValueTree state;

private:
    juce::UndoManager* undoManager = nullptr;

    // Listens to one note or controller node, so that a property change reaches its
    // object without a search through the list's children.
    struct ChildWatcher final : juce::ValueTree::Listener
    {
        ChildWatcher (MidiList&, const juce::ValueTree&, MidiNote*, MidiControllerEvent*);
        ~ChildWatcher() override;
        void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) override;

        MidiList& list;
        juce::ValueTree node;
        MidiNote* const note;
        MidiControllerEvent* const controller;
    };

    // One slot per child of the node, in node order (null for foreign children), so a
    // removal by index finds its object at once.
    struct Slot
    {
        std::unique_ptr<MidiNote> note;
        std::unique_ptr<MidiControllerEvent> controller;
        std::unique_ptr<ChildWatcher> watcher;
    };

    std::vector<Slot> slots;
    juce::Array<MidiNote*> notes;
    juce::Array<MidiControllerEvent*> controllers;

    void rebuild();
    void importSequence (const juce::MidiMessageSequence&, const TempoSequence*, TimePosition, juce::UndoManager*);
    Slot createSlot (const juce::ValueTree&);
    void insertSorted (MidiNote*);
    void insertSorted (MidiControllerEvent*);
    void removeSorted (MidiNote*, double sortedStart, int sortedPitch);
    void removeSorted (MidiControllerEvent*, double sortedBeat);
    void childChanged (MidiNote*, MidiControllerEvent*);

    void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) override;
    void valueTreeChildAdded (juce::ValueTree&, juce::ValueTree&) override;
    void valueTreeChildRemoved (juce::ValueTree&, juce::ValueTree&, int) override;
    void valueTreeChildOrderChanged (juce::ValueTree&, int, int) override;
    void valueTreeRedirected (juce::ValueTree&) override;

    JUCE_DECLARE_NON_COPYABLE (MidiList)
};

} // namespace te
