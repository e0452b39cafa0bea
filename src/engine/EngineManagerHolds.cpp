/*
 * Begins and ends the bulk edit hold, and initialises plug-ins while it lasts.
 * initialiseDuringBulkEdit sets a plug-in up and notes it under its Edit;
 * releasePluginsInitialisedDuring later undoes each noted set-up once.
 */
#include "engine/EngineManager.h"
#include "engine/BulkEditPlugins.h"

#include "te/DeviceManager.h"

#include <map>

namespace ostrevane::engine
{

void EngineManager::beginBulkEdit (juce::int64 nowMs)
{
    if (edit != nullptr)
        bulkEdit.begin (*edit, nowMs);
}

void EngineManager::endBulkEdit()
{
    bulkEdit.end();
}

void EngineManager::releaseBulkEditHold (const juce::String&)
{
    // The only hold a page can leave open is the bulk edit.
    endBulkEdit();
}

//==============================================================================
namespace
{
    /** The plug-ins each held Edit had initialised for it. Message thread. */
    std::map<const te::Edit*, juce::ReferenceCountedArray<te::Plugin>>& initialisedDuringHolds()
    {
        static std::map<const te::Edit*, juce::ReferenceCountedArray<te::Plugin>> held;
        return held;
    }
}

bool bulkedit::initialiseDuringBulkEdit (EngineManager& engine, te::Plugin& plugin)
{
    if (! engine.getBulkEdit().isHeld() || engine.getEdit() != &plugin.edit || plugin.isInitialised())
        return false;

    auto& devices = engine.getEngine().getDeviceManager();
    te::PluginInitialisationInfo info;
    info.startTime = te::TimePosition();
    info.sampleRate = devices.getSampleRate();
    info.blockSizeSamples = devices.getBlockSize();

    // Without a usable rate and block size the plug-in stays uninitialised and is not noted.
    if (info.sampleRate <= 0 || info.blockSizeSamples <= 0)
        return false;

    plugin.baseClassInitialise (info);
    // The array's reference keeps the plug-in alive until it is deinitialised, even if the Edit
    // drops it earlier.
    initialisedDuringHolds()[&plugin.edit].add (&plugin);
    return true;
}

void bulkedit::releasePluginsInitialisedDuring (te::Edit& edit)
{
    auto& held = initialisedDuringHolds();
    const auto found = held.find (&edit);

    if (found == held.end())
        return;

    // The entry leaves the map first, so a nested call for this Edit finds nothing to deinitialise
    // twice.
    const auto plugins = std::move (found->second);
    held.erase (found);

    for (auto* plugin : plugins)
        plugin->baseClassDeinitialise();
}

} // namespace ostrevane::engine
