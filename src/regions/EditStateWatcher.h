#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ostrevane::regions
{

/** Listens to an Edit's whole state tree and turns every change into counters, so that
    the region list can tell cheaply whether anything changed, which clips must be
    written again and when every region text is stale. It never serialises anything and
    knows no region ids. Message thread only; the callbacks walk up the changed node's
    ancestors and raise integers, nothing more. */
class EditStateWatcher : private juce::ValueTree::Listener
{
public:
    EditStateWatcher() = default;
    ~EditStateWatcher() override;

    /** Watches another tree (an invalid one: none); a different tree raises the change count. */
    void attach (const juce::ValueTree&);
    const juce::ValueTree& getTree() const noexcept          { return tree; }

    std::uint64_t getChangeCount() const noexcept             { return changeCount; }
    std::uint64_t getGlobalRevision() const noexcept          { return globalRevision; }
    std::uint64_t getClipRevision (std::int64_t itemId) const noexcept;
    std::uint64_t getClipContentRevision (std::int64_t itemId) const noexcept;

    /** For changes the tree does not show (a clip's playback MIDI): raises the change
        count and both of the clip's revisions, and notes the clip's track. */
    void bumpClip (std::int64_t itemId, std::int64_t trackId);

    /** Raises the change count alone. */
    void noteChange() noexcept                                { ++changeCount; changesLocated = false; }

    //==============================================================================
    /** Where the changes since the last takeChanges() happened, so that the region list
        can update only those tracks. `located` is false when a change could not be put
        on one track (tracks added, removed or reordered, another tree, too many
        changes): then only a full rebuild is right. */
    struct Changes
    {
        bool located = true;
        std::vector<std::int64_t> tracksWithNewClipOrder;              ///< clips added, removed or reordered
        std::vector<std::pair<std::int64_t, std::int64_t>> clips;      ///< (track, clip) whose revision rose
    };

    Changes takeChanges();

private:
    juce::ValueTree tree;
    std::uint64_t changeCount = 0, globalRevision = 0;
    std::unordered_map<std::int64_t, std::uint64_t> clipRevisions, clipContentRevisions;
    bool changesLocated = false;
    std::vector<std::int64_t> reorderedTracks;
    std::vector<std::pair<std::int64_t, std::int64_t>> changedClips;

    void noteClipChange (const juce::ValueTree& clipNode, const juce::ValueTree& trackNode);
    void noteTrackOrderChange (const juce::ValueTree& trackNode);
    void noteUnlocatedChange() noexcept;

    void bumpClipNode (const juce::ValueTree& clipNode, bool content, const juce::ValueTree& trackNode = {});
    void bumpClipsUnder (const juce::ValueTree& node);
    void globalChange() noexcept                              { ++changeCount; ++globalRevision; noteUnlocatedChange(); }

    void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) override;
    void valueTreeChildAdded (juce::ValueTree&, juce::ValueTree&) override;
    void valueTreeChildRemoved (juce::ValueTree&, juce::ValueTree&, int) override;
    void valueTreeChildOrderChanged (juce::ValueTree&, int, int) override;
    void valueTreeParentChanged (juce::ValueTree&) override;
    void valueTreeRedirected (juce::ValueTree&) override;

    JUCE_DECLARE_NON_COPYABLE (EditStateWatcher)
};

} // namespace ostrevane::regions
