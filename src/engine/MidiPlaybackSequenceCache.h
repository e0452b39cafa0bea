#pragma once

#include "te/MidiList.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_data_structures/juce_data_structures.h>
#include <unordered_map>

namespace te { class Edit; class MidiClip; }

namespace ostrevane
{

/** The MIDI each clip plays, built once per clip and time base and kept until the clip
    changes. Playback rebuilds ask for every clip's sequence; most clips have not
    changed since the last rebuild, so the answer is usually a copy from here.

    Only requests made on the message thread for the attached Edit are served; any
    other request is built afresh by the caller. Message thread only.
*/
class MidiPlaybackSequenceCache final : private juce::ValueTree::Listener
{
public:
    MidiPlaybackSequenceCache() = default;
    ~MidiPlaybackSequenceCache() override;

    /** Follows this Edit (null detaches) and forgets everything cached. */
    void attach (te::Edit*);
    te::Edit* getAttachedEdit() const noexcept     { return edit; }

    /** Whether a request may be served from here (see the class notes; also: no MPE,
        the clip's own current list, no note filter, no groove, and no program change
        when the clip sends bank changes). */
    bool isCacheable (const te::MidiList& list, te::MidiClip& clip, bool generateMPE) const;

    /** The cached sequence, building it with `build` when the slot is empty. */
    juce::MidiMessageSequence get (te::MidiClip& clip, te::MidiList::TimeBase,
                                   const std::function<juce::MidiMessageSequence()>& build);

    /** Number of clips with at least one filled slot (for tests). */
    size_t size() const noexcept                   { return entries.size(); }

private:
    struct Slot { bool valid = false; juce::MidiMessageSequence sequence; };
    struct Entry { Slot slots[3]; };

    te::Edit* edit = nullptr;
    std::unordered_map<juce::uint64, Entry> entries;

    void dropEntryFor (juce::ValueTree node);

    void valueTreePropertyChanged (juce::ValueTree& node, const juce::Identifier&) override  { dropEntryFor (node); }
    void valueTreeChildAdded (juce::ValueTree& parent, juce::ValueTree&) override             { dropEntryFor (parent); }
    void valueTreeChildRemoved (juce::ValueTree& parent, juce::ValueTree& child, int) override { dropEntryFor (parent); dropEntryFor (child); }
    void valueTreeChildOrderChanged (juce::ValueTree& parent, int, int) override              { dropEntryFor (parent); }
};

} // namespace ostrevane
