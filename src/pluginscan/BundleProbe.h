#pragma once

#include <juce_core/juce_core.h>

/** Reads which processors a plug-in's executable files were built for (PE, ELF and
    Mach-O headers), walks the folder layout of bundle plug-ins, and stamps a bundle's
    content so that a change inside it is noticed. Only a few header bytes of each file
    are read; nothing here keeps state. */
namespace ostrevane::pluginscan
{

/** Which executable files of a bundle count. */
enum class ModulePlatform { mac = 0, windows = 1, linux = 2 };

/** The processor name this build runs on: "x86_64" or "arm64". */
juce::String hostArchitectureName();

/** At most one name for a PE file; empty when the stream holds none. */
juce::StringArray readPeArchitectures (juce::InputStream&);

juce::StringArray readMachOArchitectures (const juce::File&);
juce::String describeMachCpuType (int cpuType);

/** PE, else ELF, else Mach-O; empty for a folder, a missing or unreadable file. */
juce::StringArray readModuleArchitectures (const juce::File&);

/** The macOS executable of a bundle, by its Info.plist or the bundle's name. */
juce::File findBundleExecutable (const juce::File& bundle);

/** Every executable file of a plug-in file or bundle. */
juce::StringArray getPluginArchitectures (const juce::String& path);

/** The executable files of one platform's sub-folders of a bundle. */
juce::StringArray getPluginArchitecturesForPlatform (const juce::String& path, ModulePlatform);

bool isOnly32Bit (const juce::StringArray& architectures);

/** "", "other_processor", "intel_only" or "apple_silicon_only". */
juce::String architectureSkipReason (const juce::StringArray& architectures, const juce::String& hostArchitecture,
                                     ModulePlatform);

/** "bundle:<newest ms>:<bytes>:<files>" of the bundle's Contents, one level deep. */
juce::String computeBundleStamp (const juce::File& bundle);

/** The bundle stamp of a bundle plug-in; empty for a single file or an identifier. */
juce::String computePluginFileStamp (const juce::String& format, const juce::String& path);

void addArchitecturesUnique (juce::StringArray& list, const juce::StringArray& more);

} // namespace ostrevane::pluginscan
