/*
 * Keeps an array of plug-in objects matched to the plug-in nodes under one parent node. Insertions
 * and moves edit the tree rather than the array; refresh() then rebuilds the array from the
 * children, taking objects from the Edit's cache. Removals and reorders reach refresh() through
 * the tree listener, while an added node needs an explicit call. initialise() must have set the
 * parent node before the list can follow anything.
 */
#include "te/plugins/PluginList.h"

#include "te/Edit.h"
#include "te/Engine.h"
#include "te/Identifiers.h"

namespace te
{

PluginList::PluginList (Edit& e) : edit (e)
{
}

PluginList::~PluginList()
{
    releaseObjects();
}

void PluginList::initialise (const juce::ValueTree& parentState)
{
    // Runs before parent is replaced, because the listener has to be taken off the old node.
    releaseObjects();
    parent = parentState;
    parent.addListener (this);
    refresh();
}

void PluginList::releaseObjects()
{
    if (parent.isValid())
        parent.removeListener (this);

    plugins.clear();
}

bool PluginList::isMasterList() const
{
    return parent.hasType (IDs::MASTERPLUGINS);
}

juce::Array<Plugin*> PluginList::getPlugins() const
{
    juce::Array<Plugin*> result;
    result.ensureStorageAllocated (plugins.size());

    for (auto* p : plugins)
        result.add (p);

    return result;
}

int PluginList::getMaximumSize() const
{
    const auto limits = edit.engine.getEngineBehaviour().getEditLimits();
    return isMasterList() ? limits.maxNumMasterPlugins : limits.maxPluginsOnTrack;
}

Track* PluginList::getOwnerTrack() const
{
    if (isMasterList())
        return edit.getMasterTrack();

    // An id match alone is not enough: the track found must be built on this very node, otherwise
    // the result is null.
    if (auto* track = findTrackForID (edit, EditItemID::fromID (parent)); track != nullptr && track->state == parent)
        return track;

    return nullptr;
}

//==============================================================================
void PluginList::refresh()
{
    juce::ReferenceCountedArray<Plugin> newPlugins;
    auto& cache = edit.getPluginCache();

    for (const auto& child : parent)
        if (child.hasType (IDs::PLUGIN))
            if (auto p = cache.getOrCreatePluginFor (child))
                newPlugins.add (p);

    const bool anyLeft = [&]
    {
        for (auto* p : plugins)
            if (! newPlugins.contains (p))
                return true;

        return false;
    }();

    // After the swap newPlugins holds the previous objects, so those that left stay alive until
    // this function returns. The clean-up is asynchronous and runs after that, when these
    // references no longer count.
    plugins.swapWith (newPlugins);

    if (anyLeft)
        cache.scheduleCleanUp();
}

// Translates a position among plug-ins into a position among all children. With children X, P0, X,
// P1, where X is some other type, plug-in index 1 gives child index 3, and index 2 finds nothing
// and gives -1.
int PluginList::childIndexForPluginIndex (int pluginIndex, const juce::ValueTree& ignoring) const
{
    // The child index of the pluginIndex'th `PLUGIN` node (not counting `ignoring`), so
    // that the program's own children keep their places; -1 appends.
    if (pluginIndex < 0)
        return -1;

    int seen = 0;

    for (int i = 0; i < parent.getNumChildren(); ++i)
    {
        const auto child = parent.getChild (i);

        if (! child.hasType (IDs::PLUGIN) || child == ignoring)
            continue;

        if (seen++ == pluginIndex)
            return i;
    }

    return -1;
}

Plugin::Ptr PluginList::insertPlugin (Plugin::Ptr plugin, int index, SelectionManager*)
{
    if (plugin == nullptr)
        return {};

    auto pluginState = plugin->state;
    const auto oldParent = pluginState.getParent();

    if (oldParent == parent)
    {
        // A move within the list: never refused by the limit.
        const auto oldIndex = parent.indexOf (pluginState);
        auto newIndex = childIndexForPluginIndex (index, pluginState);

        if (newIndex < 0)
            newIndex = parent.getNumChildren();

        // The index was found with the node still in place, and taking it out shifts later
        // children down by one. For A, B, C, moving A to plug-in index 1 finds C at child 2, which
        // becomes 1 and yields B, A, C. Appending A starts from 3 and becomes 2, the last place.
        if (oldIndex < newIndex)
            --newIndex;

        if (oldIndex != newIndex)
            parent.moveChild (oldIndex, newIndex, nullptr);

        return plugin;
    }

    // Both checks come before the node is detached, so a refused plug-in stays in the list it was
    // in.
    if (! canInsertPlugin() || plugin->getInsertionRefusal().isNotEmpty())
        return {};

    // A node can have only one parent, so it has to leave the old one before addChild().
    if (oldParent.isValid())
        plugin->removeFromParent();

    parent.addChild (pluginState, childIndexForPluginIndex (index, {}), nullptr);

    // Outside an Edit nobody else brings the list up to date.
    if (! plugins.contains (plugin.get()))
        refresh();

    return plugins.contains (plugin.get()) ? plugin : Plugin::Ptr();
}

Plugin::Ptr PluginList::insertPlugin (const juce::ValueTree& pluginState, int index)
{
    if (! pluginState.hasType (IDs::PLUGIN))
        return {};

    // A state already in this list goes straight to the move path, which works even when the list
    // is full.
    if (pluginState.getParent() == parent)
        for (auto* p : plugins)
            if (p->state == pluginState)
                return insertPlugin (Plugin::Ptr (p), index);

    // Tested here as well as in the other overload, so that a full list does not cause an object
    // to be made just to be turned away.
    if (! canInsertPlugin())
        return {};

    auto plugin = edit.getPluginCache().getOrCreatePluginFor (pluginState);

    if (plugin == nullptr)
        return {};

    return insertPlugin (plugin, index);
}

//==============================================================================
// New children are announced by the Edit (see refresh()); removals and reorders
// are taken from the node directly.
void PluginList::valueTreeChildAdded (juce::ValueTree&, juce::ValueTree&) {}

void PluginList::valueTreeChildRemoved (juce::ValueTree& p, juce::ValueTree& child, int)
{
    // The listener also hears of changes deeper in the tree, such as inside a plug-in's own state,
    // so the parent is checked first.
    if (p == parent && child.hasType (IDs::PLUGIN))
        refresh();
}

void PluginList::valueTreeChildOrderChanged (juce::ValueTree& p, int, int)
{
    if (p == parent)
        refresh();
}

void PluginList::valueTreePropertyChanged (juce::ValueTree& v, const juce::Identifier& property)
{
    // A plug-in given another id is another item: it gets a fresh object.
    if (property == IDs::id && v.getParent() == parent && v.hasType (IDs::PLUGIN))
        refresh();
}

void PluginList::valueTreeRedirected (juce::ValueTree&)
{
    refresh();
}

} // namespace te
