#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace ostrevane::diagnostics
{

/** One plug-in as a fault names it. */
struct PluginEntry
{
    juce::String identifier, name, format;
};

enum class PluginFaultCulprit { none = 0, plugin = 1, ours = 2, unattributed = 3 };

const char* pluginFaultCulpritName (PluginFaultCulprit);

struct PluginModuleRecord
{
    juce::String identifier, key;
};

/** What the previous run's fault record says. */
struct PluginFaultAttribution
{
    bool present = false;
    PluginFaultCulprit culprit = PluginFaultCulprit::none;
    std::vector<PluginEntry> culprits;
    std::vector<PluginModuleRecord> modules;
    int frameIndex = -1;
    juce::int64 code = 0;
};

/** Reads "plugin-fault-record.txt" and "plugin-fault-modules.json" in folder and names
    the module of the first recorded frame that lies in a plug-in or in the program.
    Writes and deletes nothing. */
PluginFaultAttribution attributePreviousPluginFault (const juce::File& folder);

/** The start-up notice text for plug-ins blocked after they crashed the program. */
juce::String describeCrashBlockedPlugins (const std::vector<PluginEntry>& entries);

} // namespace ostrevane::diagnostics
