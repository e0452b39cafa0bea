/*
 * Builds a temporary lilv world that searches just the given folders that exist, loads the bundles
 * found there and returns their plug-in URIs without repeats.
 */
#include "pluginscan/Lv2Bundles.h"

#include <lilv/lilv.h>

namespace ostrevane::pluginscan
{

juce::StringArray lv2PluginUrisIn (const juce::StringArray& folders)
{
    juce::StringArray uris;
    juce::StringArray existing;

    for (auto& folder : folders)
        if (juce::File::isAbsolutePath (folder) && juce::File (folder).isDirectory())
            existing.add (folder);

    // An empty LV2_PATH would fall back to the system's locations.
    if (existing.isEmpty())
        return uris;

    auto* world = lilv_world_new();

    if (world == nullptr)
        return uris;

    if (auto* path = lilv_new_string (world, existing.joinIntoString (":").toRawUTF8()))
    {
        // Set before the load, because lilv_world_load_all reads this option to decide where to
        // look.
        lilv_world_set_option (world, LILV_OPTION_LV2_PATH, path);
        lilv_node_free (path);
        lilv_world_load_all (world);

        const auto* plugins = lilv_world_get_all_plugins (world);

        // Each URI is copied into a string here, as the nodes belong to the world and go when it
        // is freed.
        LILV_FOREACH (plugins, i, plugins)
            if (const auto* uri = lilv_plugin_get_uri (lilv_plugins_get (plugins, i)))
                uris.addIfNotAlreadyThere (juce::String::fromUTF8 (lilv_node_as_uri (uri)));
    }

    lilv_world_free (world);
    return uris;
}

} // namespace ostrevane::pluginscan
