#pragma once

#include "te/Clip.h"
#include "te/MidiChannel.h"
#include "te/MidiList.h"

#include <memory>

namespace te
{

/** A `MIDICLIP`. Its takes are its `SEQUENCE` children (one is created when there is
    none) and `currentTake` picks the one that plays. The loop is stored in beats of the
    content (`loopStartBeats`, `loopLengthBeats`); `channel` overrides the list's own.

    A playback list can be installed beside the takes: it lives outside the tree, and
    while present it plays instead of the take. Message thread only.
*/
class MidiClip final : public Clip,
                       private juce::ValueTree::Listener
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<MidiClip>;

    MidiClip (const juce::ValueTree&, TempoSequence&, ClipTrack* owner);
    ~MidiClip() override;

    juce::Colour getDefaultColour() const override;
    void setMuted (bool) override;

    //==============================================================================
    /** The current take. */
    MidiList& getSequence() const;

    int getNumTakes (bool includeComps) const noexcept;
    bool hasAnyTakes() const noexcept                   { return takes.size() > 1; }
    MidiList* getTakeSequence (int index) const noexcept { return takes[index]; }

    /** Appends a take (a copy when the node already has a parent). */
    void addTake (const juce::ValueTree& sequenceState);
    void addEmptyTake();

    int getCurrentTake() const;
    void setCurrentTake (int);

    //==============================================================================
    MidiChannel getMidiChannel() const;
    void setMidiChannel (MidiChannel);

    juce::String getGrooveTemplate() const              { return {}; }
    void* getNoteFilter() const noexcept                { return nullptr; }
    bool canSendBankChanges() const;
    void setSendBankChanges (bool);

    //==============================================================================
    bool isLooping() const override;
    TimeRange getLoopRange() const override;
    void setLoopRange (TimeRange) override;
    void disableLooping() override;

    BeatPosition getLoopStartBeats() const;
    BeatDuration getLoopLengthBeats() const;
    void setLoopRangeBeats (BeatRange);

    /** The edit beat at which the list's beat 0 falls: the start minus the offset. */
    BeatPosition getContentStartBeat() const;

    /** Where and how the takes play, for MidiList::exportToPlaybackMidiSequence(). */
    MidiList::PlaybackRange getPlaybackRange() const;

    //==============================================================================
    /** Installs a list that plays instead of the take; null removes it. The list is
        moved to the clip's channel when the current take has one set, and playback is
        asked to rebuild. The tree is not touched. */
    void setPlaybackSequence (std::unique_ptr<MidiList>);
    MidiList* getPlaybackSequence() const noexcept      { return playbackSequence.get(); }
    bool hasPlaybackSequence() const noexcept           { return playbackSequence != nullptr; }

    /** The list that plays: the playback list when present, else the current take. */
    MidiList& getListForPlayback() const;

private:
    juce::OwnedArray<MidiList> takes;
    std::unique_ptr<MidiList> playbackSequence;

    void rebuildTakes();
    void requestPlaybackRebuild();

    void valueTreeChildAdded (juce::ValueTree&, juce::ValueTree&) override;
    void valueTreeChildRemoved (juce::ValueTree&, juce::ValueTree&, int) override;
    void valueTreeChildOrderChanged (juce::ValueTree&, int, int) override;
    void valueTreeRedirected (juce::ValueTree&) override;

    JUCE_DECLARE_NON_COPYABLE (MidiClip)
};

} // namespace te
