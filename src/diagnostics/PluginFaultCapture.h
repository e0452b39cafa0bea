#pragma once

#include "diagnostics/PluginEntry.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <vector>

/** Attributes a native fault to the plug-in whose code it happened in.

    At the fault, the crash signal handler writes "plugin-fault-record.txt" (code and
    raw return addresses only) through a descriptor opened in advance. During the run
    "plugin-fault-modules.json" keeps the address ranges of the program and of every
    external plug-in instantiated. The next start walks the addresses from the fault
    outward: the first one inside a plug-in names it ("plugin"), one inside the program
    first names "ours". Both files live in the plug-in scan state folder. */
namespace ostrevane::diagnostics
{

struct ModuleRange
{
    std::uint64_t start = 0, end = 0;   // [start, end)
    juce::String path;
};

struct PluginModuleRecord
{
    juce::String identifier, key, name, format;
    std::vector<ModuleRange> ranges;
};

struct PluginModuleTable
{
    std::vector<ModuleRange> appRanges;
    std::vector<PluginModuleRecord> plugins;
};

struct LoadedModule
{
    juce::String path;
    std::vector<ModuleRange> ranges;
    bool isMainExecutable = false;
};

struct PluginFaultRecord
{
    bool valid = false;
    juce::String kind;
    juce::int64 code = 0;
    std::vector<std::uint64_t> frames;
    juce::String runningPlugin;   // the identifier the faulting thread was running, when it named one
};

enum class PluginFaultCulprit { none = 0, plugin = 1, ours = 2, unattributed = 3 };
const char* pluginFaultCulpritName (PluginFaultCulprit culprit);

struct PluginFaultAttribution
{
    bool present = false;
    PluginFaultRecord record;
    PluginModuleTable modules;
    PluginFaultCulprit culprit = PluginFaultCulprit::none;
    std::vector<measurementguard::PluginEntry> culprits;
    int frameIndex = -1;
    juce::int64 code = 0;
};

constexpr int maxFaultFrames = 64;
constexpr int examinedFaultFrames = 32;

/** Truncates the record, resets the module map to the program's ranges and arms the
    capture. Once per process; true when armed. */
bool installPluginFaultCapture (const juce::File& stateFolder);

/** The folder given to the capture; empty before it is installed. */
juce::File pluginFaultCaptureFolder();

/** The module map as recorded so far (what "plugin-fault-modules.json" holds). */
PluginModuleTable recordedPluginModules();

/** Records the modules of an external plug-in just instantiated; returns how many
    ranges were recorded (0 when capture is not installed or nothing matched). */
int recordPluginModules (const juce::String& identifier, const juce::String& key, const juce::PluginDescription& description);
/** The same without a description (the name is given directly). */
int recordPluginModules (const juce::String& identifier, const juce::String& key, const juce::String& name);
/** The same for a plug-in whose identifier is not the path of its code (an LV2 plug-in is
    named by its URI; its code is its bundle's binary, at modulePath). */
int recordPluginModulesAt (const juce::String& identifier, const juce::String& key, const juce::String& name,
                           const juce::String& modulePath);

/** Reads the previous run's record and module map from the folder. */
PluginFaultAttribution attributePreviousPluginFault (const juce::File& stateFolder);

/** The attribution over a record and a module table already read. */
PluginFaultAttribution attributeFault (const PluginFaultRecord& record, const PluginModuleTable& modules);

PluginFaultRecord readPluginFaultRecord (const juce::String& text);
PluginModuleTable readPluginModulesFile (const juce::File& file);
juce::var pluginModulesToJson (const PluginModuleTable& table);

std::vector<LoadedModule> enumerateLoadedModules();
std::vector<ModuleRange> moduleRangesForPlugin (const juce::String& identifier, const std::vector<LoadedModule>& modules);
bool moduleMatchesIdentifier (const LoadedModule& module, const juce::String& identifier);
juce::String normaliseModulePath (const juce::String& path);

juce::String formatHexAddress (std::uint64_t address);
std::uint64_t parseHexAddress (const juce::String& text);

/** The scanner's notice for crash-blocked culprits. */
juce::String describeCrashBlockedPlugins (const std::vector<measurementguard::PluginEntry>& entries);

/** The state the crash handler uses: the record's descriptor (-1 when not armed). */
int pluginFaultRecordDescriptor() noexcept;

} // namespace ostrevane::diagnostics
