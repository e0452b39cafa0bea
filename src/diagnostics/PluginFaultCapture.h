#pragma once

#include <juce_core/juce_core.h>

namespace ostrevane::diagnostics
{

/** Attributes a crash inside a plug-in to that plug-in, using the scan state folder
    for its records. Installed once by the main window; installing again only moves the
    folder. */
void installPluginFaultCapture (const juce::File& stateFolder);

/** The folder given to the capture; empty before it is installed. */
juce::File pluginFaultCaptureFolder();

} // namespace ostrevane::diagnostics
