/*
 * Maps item ids to plug-in objects and decides when an object may go. An object is made either
 * from a type name, with a fresh node and id, or from an existing node; both routes end in the
 * engine's plug-in manager, and its null result is passed on without being stored. The map holds a
 * counted reference, so an object outlives its last outside user until a clean-up pass, run by the
 * async update, the timer or a direct call, finds it unshared.
 */
#include "te/plugins/PluginCache.h"

#include "te/Edit.h"
#include "te/Engine.h"
#include "te/Identifiers.h"
#include "te/hosting/ExternalPlugin.h"

namespace te
{

PluginCache::PluginCache (Edit& e) : edit (e)
{
}

PluginCache::~PluginCache()
{
    releaseAll();
}

Plugin::Ptr PluginCache::createNewPlugin (const juce::String& type, const juce::PluginDescription& desc)
{
    auto v = type == "vst" ? ExternalPlugin::create (edit.engine, desc) : juce::ValueTree (IDs::PLUGIN);

    if (type != "vst")
        v.setProperty (IDs::type, type, nullptr);

    // The id goes in before the plug-in is made, since Plugin::itemID is const and becomes the map
    // key below.
    edit.createNewItemID().writeID (v, nullptr);

    auto plugin = edit.engine.getPluginManager().createNewPlugin (edit, v, true);

    if (plugin != nullptr)
    {
        plugins[plugin->itemID] = plugin;
        scheduleCleanUp();    // dropped later if the caller lets go without placing it
    }

    return plugin;
}

Plugin::Ptr PluginCache::createNewPlugin (const juce::ValueTree& pluginState)
{
    return getOrCreatePluginFor (pluginState);
}

Plugin::Ptr PluginCache::getOrCreatePluginFor (const juce::ValueTree& pluginState)
{
    if (! pluginState.hasType (IDs::PLUGIN))
        return {};

    // A ValueTree copy refers to the same node, so an id written here also appears in the caller's
    // tree.
    auto v = pluginState;

    if (! EditItemID::fromID (v).isValid())
        edit.createNewItemID().writeID (v, nullptr);

    const auto id = EditItemID::fromID (v);

    // Comparing trees tests for the same node, not equal content: a duplicate node carrying a
    // known id gets its own object, which takes over the map entry.
    if (const auto found = plugins.find (id); found != plugins.end() && found->second->state == v)
        return found->second;

    auto plugin = edit.engine.getPluginManager().createNewPlugin (edit, v, false);

    if (plugin != nullptr)
        plugins[id] = plugin;

    return plugin;
}

Plugin::Ptr PluginCache::getPluginFor (EditItemID id) const
{
    if (const auto found = plugins.find (id); found != plugins.end())
        return found->second;

    return {};
}

juce::Array<Plugin*> PluginCache::getPlugins() const
{
    juce::Array<Plugin*> result;

    for (const auto& entry : plugins)
        result.add (entry.second.get());

    return result;
}

void PluginCache::cleanUpNow()
{
    cancelPendingUpdate();

    // Only the cache holds these: no list, graph or caller can reach them any more.
    bool unplacedStillHeld = false;

    for (auto it = plugins.begin(); it != plugins.end();)
    {
        if (it->second->getReferenceCount() == 1)
        {
            it = plugins.erase (it);
            continue;
        }

        // Placed plug-ins need no polling, because their list schedules a clean-up when they leave
        // it.
        unplacedStillHeld = unplacedStillHeld || ! it->second->state.getParent().isValid();
        ++it;
    }

    // Someone still holds a plug-in that is in no list; it may let go without any
    // list noticing, so look again later.
    if (unplacedStillHeld)
        startTimer (1000);
    else
        stopTimer();
}

void PluginCache::releaseAll()
{
    cancelPendingUpdate();
    stopTimer();
    plugins.clear();
}

} // namespace te
