#pragma once

#include "te/ClipBoundsIndex.h"
#include "te/MidiClip.h"
#include "te/SelectionManager.h"
#include "te/Track.h"
#include "te/WaveAudioClip.h"

#include <unordered_map>

namespace te
{

/** A track that holds clips: one Clip wrapper for each `AUDIOCLIP` and `MIDICLIP` child
    of its node, kept in child order. The wrappers follow the tree: clip nodes added,
    removed or reordered from anywhere are picked up at once, and a clip whose `id` is
    rewritten gets a fresh wrapper. Other children, and every property the engine does
    not know, are never touched. New clips are placed among the others by start time.
    At most EditLimits::maxClipsInTrack clips; calls that would add one past that
    return null. Message thread only.
*/
class ClipTrack : public Track,
                  private juce::ValueTree::Listener
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<ClipTrack>;

    ~ClipTrack() override;

    /** In child order. */
    const juce::Array<Clip*>& getClips() const noexcept     { return clips; }
    int getNumClips() const noexcept                        { return clips.size(); }
    Clip* findClipForID (EditItemID) const;

    /** The first clip in child order, other than `except`, whose end (start plus
        length) / whose start lies strictly within `tolerance` seconds of `time`;
        null when none. They read the bounds this track keeps for its clips, so a
        search does not read every clip's node. */
    Clip* findFirstClipEndingNear (double time, double tolerance, const Clip* except = nullptr,
                                   const Clip* alsoExcept = nullptr) const;
    Clip* findFirstClipStartingNear (double time, double tolerance, const Clip* except = nullptr,
                                     const Clip* alsoExcept = nullptr) const;

    /** Start and end (start plus length, never before the start) in seconds of each
        clip of getClips(), at the same index; kept up to date as the nodes change. */
    using Bounds = ClipBoundsIndex::Bounds;

    const std::vector<Bounds>& getClipBounds() const noexcept   { return clipIndex.getBounds(); }

    /** The clips in child order with their bounds, sorted for searching. */
    const ClipBoundsIndex& getClipIndex() const noexcept        { return clipIndex; }

    /** The index of `clip` in getClips(), or -1; without reading the other clips. */
    int indexOfClip (const Clip* clip) const                    { return clipIndex.indexOf (clip); }

    /** The index in getClips() of a clip with this id, or -1; without reading the
        other clips. */
    int indexOfClipWithID (EditItemID) const;

    /** A new `AUDIOCLIP` playing `file` at `position`. With `deleteExistingClips`, the
        stretch it covers is first cleared as by deleteRegion(). Null when the track
        is full, or when `file` is there but no audio format can read it (a folder, a
        damaged or foreign file). A file that is not there at all is accepted: the
        program keeps clips whose audio is missing and points them at it later. */
    WaveAudioClip::Ptr insertWaveClip (const juce::String& name, const juce::File& file,
                                       ClipPosition position, bool deleteExistingClips = false);

    /** A new, empty `MIDICLIP` covering `range`. */
    MidiClip::Ptr insertMIDIClip (const juce::String& name, TimeRange range, SelectionManager* = nullptr);

    /** Clears `range`: clips inside it are removed, clips reaching into it are shortened,
        and a clip covering it is cut in two (left whole when the track is full).
        Returns the right-hand pieces of the cuts. */
    juce::Array<Clip*> deleteRegion (TimeRange range, SelectionManager* = nullptr);

    /** Cuts one of this track's clips at `time`: the clip keeps the left part and a copy
        of its node (new id, everything else kept) takes the right part, with its offset
        moved on so the content stays where it was on the timeline (for MIDI, notes keep
        their beats). For a looping clip both pieces keep the loop range, and an offset
        that passes the loop end is taken back into the loop, so each piece goes on
        playing the pass it was in. Null when `time` is not strictly inside the clip, the
        clip is not on this track, or the track is full. */
    Clip* splitClip (Clip&, TimePosition time);

    /** Takes a clip of another track of the same Edit onto this one, keeping its
        wrapper and id (Clip::moveTo). False when this track is full. */
    bool adoptClip (Clip&);

    /** The last audio file insertWaveClip() checked, as it was then, and whether it
        could be read. */
    struct FileCheck
    {
        juce::String path;
        juce::int64 size = -1;
        juce::Time modified;
        bool unreadable = false;
    };

protected:
    ClipTrack (Edit&, const juce::ValueTree&);

private:
    juce::Array<Clip*> clips;
    juce::ReferenceCountedArray<Clip> ownedClips;
    ClipBoundsIndex clipIndex;      // the same clips, with their bounds
    std::unordered_map<std::uint64_t, Clip*> clipOfItemId;

    FileCheck lastFileCheck;
    Clip* incomingClip = nullptr;   // the wrapper adoptClip() hands over

    bool isFull() const;
    /** Adds a clip node at the place its start time gives it; returns its wrapper. */
    Clip* insertClipNode (juce::ValueTree, int index = -1);
    void updateClips();
    /** The index in getClips() of the wrapper of `node`, or -1. */
    int indexOfNode (const juce::ValueTree& node) const;
    /** The child index a new clip node starting at `start` takes: before the first
        clip node that starts later, else at the end (-1). */
    int findInsertionIndex (double start) const;

    void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) override;
    void valueTreeChildAdded (juce::ValueTree&, juce::ValueTree&) override;
    void valueTreeChildRemoved (juce::ValueTree&, juce::ValueTree&, int) override;
    void valueTreeChildOrderChanged (juce::ValueTree&, int, int) override;

    JUCE_DECLARE_NON_COPYABLE (ClipTrack)
};

//==============================================================================
/** The tracks of getAllTracks() that hold clips, in that order. */
juce::Array<ClipTrack*> getClipTracks (const Edit&);

/** The clip with this id on any track, or null. */
Clip* findClipForID (const Edit&, EditItemID);

} // namespace te
