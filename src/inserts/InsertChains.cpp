/*
 * Places inserts in the edit's tracks and finds them by id through a map built on demand. A change
 * to a watched property only drops the valid flag, so a run of changes costs one rebuild at the
 * next lookup. A new edit generation or a different edit state forces a rebuild too.
 */
#include "inserts/InsertChains.h"
#include "inserts/InsertManager.h"

#include "engine/EngineManager.h"
#include "engine/ProgramIdentifiers.h"

#include "te/Edit.h"
#include "te/plugins/PluginCache.h"
#include "te/plugins/PluginList.h"

namespace ostrevane::inserts
{
using engine::EngineManager;

InsertChains::InsertChains (EngineManager& e) : engine (e) {}

InsertChains::~InsertChains()
{
    indexedEditState.removeListener (this);
}

te::Track* InsertChains::findTrack (const juce::String& trackId) const
{
    if (engine.getEdit() == nullptr || trackId.isEmpty())
        return nullptr;

    return engine.findTrackByRoutingId (trackId);
}

juce::var InsertChains::recordOf (te::Plugin& plugin) const
{
    auto* track = plugin.getOwnerTrack();
    return track != nullptr ? insertToJson (engine, plugin, *track) : juce::var();
}

te::Plugin* InsertChains::placeInsert (te::Track& track, te::Plugin::Ptr plugin, int slot, const juce::String& insertId)
{
    auto placed = track.getPluginList().insertPlugin (plugin, insertIndexForSlot (track, slot, nullptr));
    if (placed == nullptr)
        return nullptr;

    // Slot and id go on the plug-in the list answered, not on the one passed in. Without a given
    // id the item's own id serves.
    placed->state.setProperty (ids::ovSlotIndex, slot, nullptr);
    placed->state.setProperty (ids::ovAppInsertId, insertId.isNotEmpty() ? insertId : placed->itemID.toString(), nullptr);
    return placed.get();
}

void InsertChains::restoreAt (te::Track& track, int listIndex, const juce::ValueTree& copy)
{
    // The new plug-in gets a deep copy, so the caller's tree is not shared with it and can be
    // restored from again.
    if (auto* edit = engine.getEdit())
        if (auto restored = edit->getPluginCache().createNewPlugin (copy.createCopy()))
            track.getPluginList().insertPlugin (restored, listIndex);
}

//==============================================================================
void InsertChains::valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier& property)
{
    static const juce::Identifier type ("type");

    if (! buildingIndex && (property == ids::ovAppInsertId || property == type))
        indexValid = false;
}

// Needs an open edit; findInsert checks for one before calling.
void InsertChains::buildInsertIndex() const
{
    auto* edit = engine.getEdit();
    insertIndex.clear();

    if (indexedEditState != edit->state)
    {
        // JUCE ties a listener to the ValueTree object it was added through, so the member must
        // stay alive to be notified, and the listener comes off before the member refers to
        // another tree.
        indexedEditState.removeListener (const_cast<InsertChains*> (this));
        indexedEditState = edit->state;
        indexedEditState.addListener (const_cast<InsertChains*> (this));
    }

    // Looking ids up may store them (getInsertId): that is no change to the index.
    const juce::ScopedValueSetter<bool> building (buildingIndex, true);

    // emplace keeps an existing entry: if two plug-ins carry the same id, the one met first in
    // track and list order is found.
    for (auto* track : getInsertTracks (*edit))
        for (auto* plugin : track->getPluginList())
            if (isInsertPlugin (*plugin))
                insertIndex.emplace (getInsertId (*plugin), plugin);

    // Built at generation 7, the map is rebuilt by a lookup at 8 even when no watched property
    // changed.
    indexedGeneration = engine.getEditGeneration();
    indexValid = true;
}

te::Plugin* InsertChains::findInsert (const juce::String& insertId) const
{
    auto* edit = engine.getEdit();
    // Without an edit the answer is null before the map is consulted, so pointers from an earlier
    // edit are not handed out.
    if (edit == nullptr || insertId.isEmpty())
        return nullptr;

    if (! indexValid || indexedGeneration != engine.getEditGeneration() || indexedEditState != edit->state)
        buildInsertIndex();

    const auto found = insertIndex.find (insertId);
    return found != insertIndex.end() ? found->second : nullptr;
}

te::Track* InsertChains::findTrackOfInsert (const juce::String& insertId) const
{
    auto* plugin = findInsert (insertId);
    return plugin != nullptr ? plugin->getOwnerTrack() : nullptr;
}

} // namespace ostrevane::inserts
