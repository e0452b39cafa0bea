#pragma once

#include <juce_core/juce_core.h>

#include <optional>

namespace ostrevane::inserts
{

/** Keeps a hosted plug-in's code loaded until the process ends, even after the plug-in
    is deleted: a plug-in's threads or callbacks that outlive its instance then never
    run in unmapped code. */
class LoadedModules
{
public:
    virtual ~LoadedModules() = default;

    /** The paths of the process's loaded objects; none when they cannot be listed. */
    virtual std::optional<juce::StringArray> list() = 0;

    /** Pins one loaded object so that it is never unloaded. */
    virtual bool pin (const juce::String& path) = 0;

    /** The process's own objects (dl_iterate_phdr, dlopen with RTLD_NOLOAD | RTLD_NODELETE). */
    static LoadedModules& process();
};

/** Upper case, "\" for "/", no long-path prefix, no trailing separators: paths that
    differ only in these compare equal. */
juce::String normaliseModulePath (const juce::String& path);

/** The module is the plug-in's file, or lies inside its bundle folder. */
bool moduleBelongsToPlugin (const juce::String& modulePath, const juce::String& pluginPath);

/** Pins every loaded module of the plug-in; -1 when the modules cannot be listed. */
int pinModulesOf (LoadedModules&, const juce::String& pluginPath);

} // namespace ostrevane::inserts
