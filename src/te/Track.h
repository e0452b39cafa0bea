#pragma once

#include "te/EditItemID.h"
#include "te/plugins/PluginList.h"

#include <juce_graphics/juce_graphics.h>
#include <atomic>
#include <functional>

namespace te
{

class Edit;

/** Where a new or moved track goes: inside `parent` (a folder track; null for the top
    level), just after `precedingTrack` (null for before every other track there). */
struct TrackInsertPoint
{
    class Track* parent = nullptr;
    class Track* precedingTrack = nullptr;
};

//==============================================================================
/** A track of an Edit: a wrapper over its `TRACK`, `FOLDERTRACK` or `MASTERTRACK` node.

    The Edit makes and owns the wrappers as the nodes appear in and leave its state;
    a Ptr kept after its node has left the Edit still reads and writes that node, but
    no Ptr may outlive the Edit. Properties the engine does not know are never
    touched. Message thread only.

    Mute, solo and solo-isolate are the track's own switches; the `include...` forms
    add what the track inherits:

    | query                        | also true when                                   |
    |------------------------------|--------------------------------------------------|
    | isMuted (true)               | a containing folder, or a track (or the master)  |
    |                              | its output leads to, is muted                    |
    | isSolo (true)                | a containing folder is soloed, or a soloed track |
    |                              | outputs into it (so the soloed sound is heard)   |
    | isSoloIsolate (true)         | a containing folder is solo-isolated             |

    A track is audible when it is not muted (inherited muting included) and either no
    track is soloed, or it is soloed, solo-isolated or feeds a soloed track (inherited
    forms included; a folder also counts as soloed when a track inside it is). The Edit
    keeps the audible flags up to date after every mute, solo, isolate, routing or
    track-structure change.
*/
class Track : public juce::ReferenceCountedObject
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<Track>;

    ~Track() override;

    juce::ValueTree state;
    Edit& edit;
    const EditItemID itemID;

    //==============================================================================
    virtual juce::String getName() const;
    void setName (const juce::String&);

    /** Property `colour`, ARGB hex; transparent black when it has none. */
    juce::Colour getColour() const;
    void setColour (juce::Colour);

    //==============================================================================
    bool isMuted (bool includeMutingByDestination) const;
    void setMute (bool);
    bool isSolo (bool includeIndirect) const;
    void setSolo (bool);
    bool isSoloIsolate (bool includeIndirect) const;
    void setSoloIsolate (bool);

    /** As last worked out by Edit::updateMuteSoloStatuses(). */
    bool isAudible() const noexcept                 { return audible.load (std::memory_order_relaxed); }

    //==============================================================================
    virtual bool isMasterTrack() const noexcept     { return false; }
    virtual bool isAudioTrack() const noexcept      { return false; }
    virtual bool isFolderTrack() const noexcept     { return false; }

    /** The folder track this one sits in, or null at the top level. */
    Track* getParentTrack() const;

    /** The track this one's audio goes to next, if it is another audio track. */
    virtual Track* getDestinationTrack() const      { return nullptr; }

    /** Whether the audio ends up at the master track when it leaves this track's
        output chain (true for the default output). */
    virtual bool reachesMaster() const              { return false; }

    /** Nothing is held outside the tree, so there is nothing to write; kept so that
        callers can flush every object of an Edit alike. */
    void flushStateToValueTree() {}

    //==============================================================================
    /** The `PLUGIN` children of this track's node. */
    PluginList pluginList;

    /** The track's chain: pluginList, or the Edit's master list for the master. */
    virtual PluginList& getPluginList() noexcept    { return pluginList; }

    /** The chain, then clip plug-ins (there are none). */
    juce::Array<Plugin*> getAllPlugins() const      { return const_cast<Track*> (this)->getPluginList().getPlugins(); }

protected:
    Track (Edit&, const juce::ValueTree&);

private:
    friend class Edit;
    std::atomic<bool> audible { true };   // read by the playback graph on the audio thread

    bool hasOwnProperty (const juce::Identifier&) const;
    bool ownOrFolderHas (const juce::Identifier&) const;

    /** Calls `visit` for each track along the output chain (not this one), then for the
        master when the chain ends there, until `visit` returns true. */
    bool anyAlongOutputChain (const std::function<bool (const Track&)>& visit) const;

    JUCE_DECLARE_NON_COPYABLE (Track)
};

} // namespace te
