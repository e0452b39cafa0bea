#pragma once

#include "te/TempoInternalSequence.h"
#include "te/TempoSetting.h"
#include "te/TimeSigSetting.h"

namespace te
{

class Edit;

/** The Edit's tempo map and time signatures, over its `TEMPOSEQUENCE` node.

    `TEMPO` children carry `startBeat`, `bpm` and `curve`; `TIMESIG` children carry
    `startBeat`, `numerator` and `denominator`. There is always at least one of each: a
    missing one is created (120 bpm, 4/4), and removing the last one is refused.

    Settings are listed in beat order. The first tempo governs everything before the
    second, negative beats and times included, and beat 0 is always at time 0. Tempo
    changes are steps.

    Everything here is for the message thread. The audio thread reads the map through
    getInternalSequence(), which is rebuilt and republished on every change to the node.
*/
class TempoSequence : private juce::ValueTree::Listener
{
public:
    /** The Edit's sequence: uses, or creates, the `TEMPOSEQUENCE` child of `editState`. */
    TempoSequence (Edit&, juce::ValueTree editState, juce::UndoManager* = nullptr);

    /** A sequence over a `TEMPOSEQUENCE` node on its own (tools and tests). When the node
        sits in an `EDIT` tree, tempo changes still remap that tree's clips. */
    explicit TempoSequence (juce::ValueTree tempoSequenceState, juce::UndoManager* = nullptr);

    ~TempoSequence() override;

    Edit* getEdit() const noexcept                      { return edit; }
    juce::UndoManager* getUndoManager() const noexcept  { return undoManager; }

    //==============================================================================
    int getNumTempos() const noexcept                   { return tempos.size(); }
    TempoSetting* getTempo (int index) const noexcept   { return tempos[index]; }
    TempoSetting& getTempoAt (TimePosition) const;

    /** A new tempo; one already at that beat is replaced by it in effect (the later
        node wins). */
    TempoSetting* insertTempo (BeatPosition, double bpm, float curve = 0.0f);
    void removeTempo (int index);

    int getNumTimeSigs() const noexcept                 { return timeSigs.size(); }
    TimeSigSetting* getTimeSig (int index) const noexcept { return timeSigs[index]; }
    TimeSigSetting& getTimeSigAt (TimePosition) const;
    TimeSigSetting& getTimeSigAt (BeatPosition) const;

    TimeSigSetting* insertTimeSig (BeatPosition, int numerator = 4, int denominator = 4);
    void removeTimeSig (int index);

    //==============================================================================
    juce::Array<TempoSection> getTempoSections() const  { return internal.getTempoSections(); }

    TimePosition toTime (BeatPosition b) const noexcept  { return internal.toTime (b); }
    BeatPosition toBeats (TimePosition t) const noexcept { return internal.toBeats (t); }
    TimeRange toTime (BeatRange) const noexcept;
    BeatRange toBeats (TimeRange) const noexcept;

    double getBpmAt (TimePosition t) const noexcept     { return internal.getBpmAt (t); }

    /** The smallest tempo anywhere in the map. */
    double getSlowestBpm() const;

    /** Rebuilds the real-time map if a change has not been taken in yet; normally a
        no-op, since every change to the node rebuilds it at once. */
    void updateTempoData();

    const tempo::Sequence& getInternalSequence() const noexcept { return internal; }

    juce::ValueTree state;

private:
    friend class TempoSetting;

    Edit* edit = nullptr;
    juce::UndoManager* undoManager = nullptr;
    juce::OwnedArray<TempoSetting> tempos;
    juce::OwnedArray<TimeSigSetting> timeSigs;
    tempo::Sequence internal;
    bool dirty = true;

    void initialise();
    void rebuildObjects();
    void setBpmOf (TempoSetting&, double bpm, TempoSetting::RemapPositions);

    void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) override;
    void valueTreeChildAdded (juce::ValueTree&, juce::ValueTree&) override;
    void valueTreeChildRemoved (juce::ValueTree&, juce::ValueTree&, int) override;
    void valueTreeChildOrderChanged (juce::ValueTree&, int, int) override;
    void valueTreeRedirected (juce::ValueTree&) override;

    JUCE_DECLARE_NON_COPYABLE (TempoSequence)
};

} // namespace te
