#pragma once

#include "pluginscan/PluginScanner.h"

namespace ostrevane::pluginscan
{

/** Stores the user's plug-in search folders in the application settings: the key
    "pluginSearchFolders" holds the full paths joined with "\n"; an empty list removes
    the key. Returns whether the file was saved. */
bool savePluginSearchFolders (const juce::StringArray& folders);

/** {"folders": [{"path", "exists"}...] in the scanner's order, "standardFolders": [...],
    "formats": ["VST3", "VST"]}. The folder list is copied under the scanner's lock and
    the directory tests run outside it. */
juce::var describePluginSearchFolders (const PluginScanner& scanner);

/** Removes the first configured folder that is the same folder as path (full paths,
    compared exactly: two Linux folders that differ only in letter case are two
    folders), saves the list and hands it to the scanner. Answers the folders object
    with "removed" added. */
juce::var removePluginSearchFolder (PluginScanner& scanner, const juce::String& path);

} // namespace ostrevane::pluginscan
