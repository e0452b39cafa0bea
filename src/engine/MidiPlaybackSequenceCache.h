#pragma once

#include "te/MidiList.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_data_structures/juce_data_structures.h>
#include <functional>
#include <memory>
#include <unordered_map>

namespace te { class Edit; class MidiClip; }

namespace ostrevane::engine
{

/** The MIDI each clip plays, built once per clip and time base and kept until the Edit's
    state says it may have changed. Playback rebuilds ask for every clip's sequence; most
    clips have not changed since the last rebuild, so the answer is usually the sequence
    made before, shared rather than copied: a sequence is never changed once made, and a
    caller still holding one when its entry is dropped keeps it intact.

    What is dropped when: a change inside a clip drops that clip's entry, and so does
    adding or removing the clip; a change inside a plug-in or the transport state, or a
    plug-in added or removed, keeps everything; any other change outside the clips
    (tempo, time signature, tracks, the order of a track's children) empties the table,
    since every clip's timing may depend on it. Changes of the Edit's own root
    properties keep everything.

    Only requests made on the message thread for the watched Edit are served; any other
    request is built afresh by the caller. Message thread only: the table has no lock.
*/
class MidiPlaybackSequenceCache final : private juce::ValueTree::Listener
{
public:
    MidiPlaybackSequenceCache() = default;
    ~MidiPlaybackSequenceCache() override;

    /** Watches this Edit's state (null: nothing) and forgets everything cached, even
        when the Edit is the one already watched. */
    void setEdit (te::Edit*);
    te::Edit* getEdit() const noexcept              { return edit; }

    /** Whether a request may be served from here (see the class notes; also: no MPE,
        the clip's own current list, no note filter, no groove, and no program change
        when the clip sends bank changes). */
    bool isCacheable (const te::MidiList& list, te::MidiClip& clip, bool generateMPE) const;

    /** The cached sequence, building it with `build` when the slot is empty. */
    std::shared_ptr<const juce::MidiMessageSequence> get (te::MidiClip& clip, te::MidiList::TimeBase,
                                                          const std::function<juce::MidiMessageSequence()>& build);

    /** Removes the entry of the clip whose state this is, if any. */
    void dropClipEntry (const juce::ValueTree& clipState);

    /** Removes every entry. */
    void clear()                                    { entries.clear(); }

    /** Drops what a change of this tree can have made stale (see the class notes). */
    void invalidateFor (const juce::ValueTree& tree);

    /** Number of clips with an entry (for tests). */
    size_t size() const noexcept                    { return entries.size(); }

    /** Whether a tree is the state of a clip of any kind. */
    static bool isClipState (const juce::ValueTree&);

private:
    struct Slot { std::shared_ptr<const juce::MidiMessageSequence> sequence; };
    struct Entry { Slot slots[3]; };

    te::Edit* edit = nullptr;
    juce::ValueTree watched;
    std::unordered_map<juce::uint64, Entry> entries;

    void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) override;
    void valueTreeChildAdded (juce::ValueTree& parent, juce::ValueTree& child) override;
    void valueTreeChildRemoved (juce::ValueTree& parent, juce::ValueTree& child, int) override;
    void valueTreeChildOrderChanged (juce::ValueTree& parent, int, int) override;
    void valueTreeParentChanged (juce::ValueTree&) override     { clear(); }
    void valueTreeRedirected (juce::ValueTree&) override        { clear(); }

    void childAddedOrRemoved (juce::ValueTree& parent, juce::ValueTree& child);
};

} // namespace ostrevane::engine
