#pragma once

#include "te/SelectionManager.h"
#include "te/plugins/Plugin.h"

namespace te
{

/** The plug-in chain of a track, or the Edit's master list: one Plugin for each
    `PLUGIN` child of its parent node, in child order.

    The list follows the tree: `PLUGIN` nodes added, removed or reordered from anywhere
    are picked up at once, and the wrappers come from the Edit's PluginCache, so a
    plug-in moved between lists keeps its object. Other children are never touched.
    At most EditLimits::maxPluginsOnTrack plug-ins on a track and maxNumMasterPlugins
    on the master; an insertion past that gives null. Message thread only.
*/
class PluginList : private juce::ValueTree::Listener
{
public:
    explicit PluginList (Edit&);
    ~PluginList() override;

    /** Starts following the `PLUGIN` children of `parentState` (a track node or
        `MASTERPLUGINS`). */
    void initialise (const juce::ValueTree& parentState);

    /** Stops following the tree and lets go of every plug-in. */
    void releaseObjects();

    Edit& edit;

    const juce::ValueTree& getParentState() const noexcept    { return parent; }
    bool isMasterList() const;

    //==============================================================================
    int size() const noexcept                           { return plugins.size(); }
    Plugin* operator[] (int index) const noexcept       { return plugins[index].get(); }
    int indexOf (const Plugin* p) const noexcept        { return plugins.indexOf (p); }
    bool contains (const Plugin* p) const noexcept      { return plugins.contains (p); }
    juce::Array<Plugin*> getPlugins() const;

    Plugin* const* begin() const noexcept               { return plugins.begin(); }
    Plugin* const* end() const noexcept                 { return plugins.end(); }

    /** The most this list may hold under the engine's limits. */
    int getMaximumSize() const;
    bool canInsertPlugin() const                        { return size() < getMaximumSize(); }

    //==============================================================================
    /** Puts the plug-in at `index` among the plug-ins (-1 or past the end appends).
        A plug-in already in this list is moved; one in another list leaves it. Null
        when the list is full (a move within the list is always allowed) or when the
        plug-in refuses (Plugin::getInsertionRefusal says why). */
    Plugin::Ptr insertPlugin (Plugin::Ptr, int index, SelectionManager* = nullptr);

    /** The same for a `PLUGIN` state; the plug-in comes from the Edit's cache. */
    Plugin::Ptr insertPlugin (const juce::ValueTree& pluginState, int index);

    /** The track whose chain this is (the master track for the master list). */
    Track* getOwnerTrack() const;

    /** Brings the objects in line with the `PLUGIN` children now. The Edit calls it
        when a plug-in node is added, once the node's id is registered. */
    void refresh();

private:
    juce::ValueTree parent;
    juce::ReferenceCountedArray<Plugin> plugins;
    int childIndexForPluginIndex (int pluginIndex, const juce::ValueTree& ignoring) const;

    void valueTreeChildAdded (juce::ValueTree&, juce::ValueTree&) override;
    void valueTreeChildRemoved (juce::ValueTree&, juce::ValueTree&, int) override;
    void valueTreeChildOrderChanged (juce::ValueTree&, int, int) override;
    void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) override;
    void valueTreeRedirected (juce::ValueTree&) override;

    JUCE_DECLARE_NON_COPYABLE (PluginList)
};

} // namespace te
