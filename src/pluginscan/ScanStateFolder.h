#pragma once

#include <juce_core/juce_core.h>

namespace ostrevane::pluginscan
{

/** The folder of the scanner's state files (pedal files, crash lists): the
    application's data folder, or its "plugin-scan-dev" child in development builds so
    that a development build never marks the installed product's plug-ins. */
juce::File stateFolder();

/** "plugin-instantiate-pedal.txt" in the state folder: present while a plug-in is
    being instantiated. */
juce::File instantiatePedalFile();

} // namespace ostrevane::pluginscan
