#pragma once

#include "te/plugins/Plugin.h"

#include <unordered_map>

namespace te
{

/** The Edit's plug-in objects, one per item id. Lists take their plug-ins from here,
    so the object for a node survives moves between lists and a plug-in can exist
    before it is placed.

    A plug-in that nobody but the cache holds (no list, graph or caller) is dropped on
    a later message-loop turn; while unplaced plug-ins are still held elsewhere the
    cache looks again every second. Message thread only.
*/
class PluginCache : private juce::AsyncUpdater,
                    private juce::Timer
{
public:
    explicit PluginCache (Edit&);
    ~PluginCache() override;

    Edit& edit;

    /** A new plug-in of `type` with a fresh `PLUGIN` state and item id, not yet in any
        list. For "vst" the description says which plug-in. Null for an unknown type. */
    Plugin::Ptr createNewPlugin (const juce::String& type, const juce::PluginDescription&);

    /** The plug-in for a `PLUGIN` state: the existing object when this state already
        has one, else a new one made by its `type`. Null for an unknown type. */
    Plugin::Ptr createNewPlugin (const juce::ValueTree& pluginState);

    /** Same as createNewPlugin (state). */
    Plugin::Ptr getOrCreatePluginFor (const juce::ValueTree& pluginState);

    /** The existing plug-in with this id, or null. */
    Plugin::Ptr getPluginFor (EditItemID) const;

    /** Every plug-in object the cache holds. */
    juce::Array<Plugin*> getPlugins() const;

    /** Drops, later, the plug-ins whose nodes have left the Edit and that nobody else
        holds. Lists call it when a plug-in leaves them. */
    void scheduleCleanUp()                                  { triggerAsyncUpdate(); }

    /** Does the same now. */
    void cleanUpNow();

    /** Lets go of everything (the Edit is going). */
    void releaseAll();

private:
    std::unordered_map<EditItemID, Plugin::Ptr> plugins;

    void handleAsyncUpdate() override                       { cleanUpNow(); }
    void timerCallback() override                           { cleanUpNow(); }

    JUCE_DECLARE_NON_COPYABLE (PluginCache)
};

} // namespace te
