#pragma once

#include <juce_core/juce_core.h>

namespace ostrevane::pluginscan
{

class PluginScanner;

    /** The user text of each file whose scan failed in this run, by path (any case).
        Any thread. */
    juce::StringPairArray scanFailureTexts (const PluginScanner&);

    /** Remembers a file's failed scan for the rest of the run (the scan thread, after
        each failed file). */
    void noteScanFailure (const PluginScanner&, const juce::String& file, const juce::String& userText);

    /** The scanner goes: what it remembered goes with it. */
    void forgetScanFailures (const PluginScanner&);

} // namespace ostrevane::pluginscan
