/*
 * Finds which loaded objects belong to a plug-in and pins them through the LoadedModules
 * interface, which is backed here by the dynamic loader. pinModulesOf lists the objects, compares
 * normalised paths and pins the matches; it must run while the plug-in is still loaded, since an
 * unloaded object is no longer listed.
 */
#include "inserts/ModulePinning.h"

#include <dlfcn.h>
#include <link.h>

namespace ostrevane::inserts
{

namespace
{
    class ProcessModules final : public LoadedModules
    {
    public:
        std::optional<juce::StringArray> list() override
        {
            juce::StringArray paths;

            dl_iterate_phdr ([] (dl_phdr_info* info, size_t, void* context) -> int
            {
                // The main program is reported with an empty name and is left out. Returning 0
                // keeps the walk going; another value would end it.
                if (info->dlpi_name != nullptr && info->dlpi_name[0] != 0)
                    static_cast<juce::StringArray*> (context)->add (juce::String::fromUTF8 (info->dlpi_name));
                return 0;
            }, &paths);

            return paths;
        }

        bool pin (const juce::String& path) override
        {
            // Adds a reference that is never dropped: the object stays until the process ends.
            return dlopen (path.toRawUTF8(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
        }
    };
}

LoadedModules& LoadedModules::process()
{
    static ProcessModules modules;
    return modules;
}

juce::String normaliseModulePath (const juce::String& path)
{
    auto text = path;

    for (auto* prefix : { "\\\\?\\", "//?/" })
        if (text.startsWith (prefix))
            text = text.substring (4);

    text = text.replaceCharacter ('/', '\\').toUpperCase();

    while (text.length() > 1 && text.endsWithChar ('\\'))
        text = text.dropLastCharacters (1);

    return text;
}

bool moduleBelongsToPlugin (const juce::String& modulePath, const juce::String& pluginPath)
{
    const auto module = normaliseModulePath (modulePath), plugin = normaliseModulePath (pluginPath);

    if (module.isEmpty() || plugin.isEmpty())
        return false;

    // The separator after the prefix is required, so that for \FX\ECHO the path \FX\ECHO\LIB.SO
    // matches but \FX\ECHO2.SO does not.
    return module == plugin || (module.length() > plugin.length() && module.startsWith (plugin) && module[plugin.length()] == '\\');
}

int pinModulesOf (LoadedModules& modules, const juce::String& pluginPath)
{
    const auto loaded = modules.list();
    if (! loaded.has_value())
        return -1;

    int count = 0;

    for (const auto& module : *loaded)
        if (moduleBelongsToPlugin (module, pluginPath) && modules.pin (module))
            ++count;

    return count;
}

} // namespace ostrevane::inserts
