#pragma once

#include <juce_core/juce_core.h>

#include <unordered_map>

/** The class ids that installed VST3 plug-ins declare they replace (their bundle's
    "moduleinfo.json"), kept per VST3 file in "plugin-compat.xml", so that a VST2
    plug-in whose VST3 successor is installed can be hidden. */
namespace ostrevane::pluginscan
{

using CompatibilityMap = std::unordered_map<juce::String, juce::StringArray>;

/** The 32-digit upper-case class id a VST2 plug-in of this id and name is known by. */
juce::String vst2CompatibleClassId (int vst2UniqueId, const juce::String& name);

/** JSON with comments and trailing commas made plain. */
juce::String stripJsonCommentsAndTrailingCommas (const juce::String& text);

/** VST2-compatible audio class ids, then the "Old" ids of "Compatibility". */
juce::StringArray readModuleInfoCompatibleIds (const juce::String& moduleInfoText);

/** The ids of a VST3 bundle's moduleinfo file; empty for a single file or no such file. */
juce::StringArray readBundleCompatibleIds (const juce::File& plugin);

/** Touched only by the scanner's construction and by candidate preparation. */
class CompatibilityMemory
{
public:
    explicit CompatibilityMemory (juce::File compatFile) : file (std::move (compatFile)) {}

    void load();
    bool save();

    CompatibilityMap records;
    bool dirty = false;

private:
    const juce::File file;
};

} // namespace ostrevane::pluginscan
