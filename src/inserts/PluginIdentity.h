#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <vector>

namespace ostrevane::pluginscan { class PluginScanner; }

namespace ostrevane::inserts
{

/** How a hosted plug-in is recognised again across runs, formats, versions and file
    moves. Pure functions; the scanner reuses the keys for its block lists. */

/** "VST3", then "VST". */
juce::StringArray externalPluginFormats();

/** The unique id (or the deprecated id when it is 0) in lower-case hex without leading
    zeros; empty when both are 0. */
juce::String pluginUniqueIdText (const juce::PluginDescription&);

/** Lower case, only a-z and 0-9 kept; with stripFormatSuffix the first of " (audio
    unit)", " audio unit", " (audiounit)", " audiounit", " (vst3)", " vst3", " (vst)",
    " vst", " (au)", " au" the text ends with is removed first. */
juce::String normaliseMatchWord (const juce::String& text, bool stripFormatSuffix);

/** Manufacturer, U+001F, name (format suffix removed), U+001F, "instrument" or
    "effect": equal for the same plug-in in another format, version or place. */
juce::String makePluginMatchKey (const juce::PluginDescription&);

/** The format name, U+001F, then the match key. */
juce::String makePluginFormatMatchKey (const juce::PluginDescription&);

/** Plug-in version texts (another rule than the application's own versions). */
namespace identity
{
    /** The leading digits of each dotted piece, up to the first piece without any. */
    std::vector<int> parseVersionNumbers (const juce::String& version);

    /** -1, 0 or 1; a version without numbers equals anything; missing places count 0. */
    int compareVersions (const juce::String& a, const juce::String& b);
}

/** For a module inside a ".vst3" bundle (bundle/Contents/<arch>/module.vst3, or the
    module.so of a Linux bundle), the bundle's path; empty otherwise. Either separator
    is accepted. */
juce::String pluginBundleRoot (const juce::String& path);

/** A Windows module path in a form where equal keys mean the same file. */
juce::String windowsPathKey (const juce::String& path);

/** Whether a newer minor version of the same versioned bundle (same name ignoring case,
    same major number) is among the known descriptions, which then take its place: the
    installer of such bundles leaves the older ones behind. False for any path the
    versioned-bundle parser does not name. */
bool hasNewerVersionedBundle (const juce::PluginDescription&, const juce::Array<juce::PluginDescription>& known);

/** The same over the scanner's current known list. */
bool hasNewerVersionedBundle (const juce::PluginDescription&, const pluginscan::PluginScanner&);

/** Sets "pluginIdentity" {"name", "manufacturer", ["version"], "format", "pluginId"}
    on the object when include is true. */
void appendPluginIdentity (juce::DynamicObject&, const juce::PluginDescription&, bool include);

} // namespace ostrevane::inserts
