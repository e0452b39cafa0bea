#pragma once

#include "inserts/PluginChoice.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>

namespace ostrevane::inserts
{

/** What can go into an insert slot: the built-in processors, then the known hosted
    plug-ins, each plug-in once (a VST3 before its VST build, the preferred copy of a
    group first), without those that must not be offered and without VST builds an
    installed VST3 declares it replaces. */

/** Trimmed, only plain ASCII letters, digits and "_-+./()[]{}:,;!@#$%^&*|<>=?~" and
    spaces kept, cut to maxLength characters. */
juce::String cleanCatalogText (const juce::String& text, int maxLength);

/** The 28 built-in processors' rows, in the order the page lists them. */
juce::Array<juce::var> builtInCatalogRows();

struct CatalogFilters
{
    DescriptionPreference inStandardFolder;

    /** True for a plug-in that must not be offered. */
    std::function<bool (const juce::PluginDescription&)> exclude;

    /** The VST2 class ids a VST3's bundle declares it replaces; null or empty: none. */
    std::function<const juce::StringArray* (const juce::PluginDescription&)> compatibility;
};

/** The catalogue rows of the known list: built-in rows first, then one row per hosted
    plug-in (VST3, then VST, then the other formats). */
juce::var buildPluginCatalog (const juce::Array<juce::PluginDescription>& known, const CatalogFilters&);

/** "ostrevane/plugin-catalog/available-<revision>.json". */
juce::String pluginCatalogPath (int revision);

} // namespace ostrevane::inserts
