#pragma once

#include <juce_core/juce_core.h>

namespace ostrevane::pluginscan
{

/** The URIs of the LV2 plug-ins whose bundles lie in these folders, and no others.

    LV2's own search (the library behind the format) always reads the system's bundle
    locations as well, so its answer for a list of folders cannot say which plug-ins came
    from them. This reads the folders' bundles alone, in a description world of its own
    that is gone when the call returns. Reads bundle data only, never plug-in code. */
juce::StringArray lv2PluginUrisIn (const juce::StringArray& folders);

} // namespace ostrevane::pluginscan
