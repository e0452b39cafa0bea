/*
 * Gives tests a disposable folder and, on top of it, a temporary home for the process. The home
 * saves the current variables, then overwrites them; its destructor puts them back before the
 * scratch member deletes the folder.
 */
#include "support/ScratchFolder.h"

#include <cstdlib>

namespace ostrevane::test
{

ScratchFolder::ScratchFolder()
{
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/ostrevane-test-XXXXXX";
    root = juce::File (juce::String (::mkdtemp (pattern)));
}

ScratchFolder::~ScratchFolder()
{
    // False means symbolic links are removed without following them to their targets.
    root.deleteRecursively (false);
}

namespace
{
    const char* const variables[] = { "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME" };
}

ScopedScratchHome::ScopedScratchHome()
    : home (scratch.file ("home")),
      config (home.getChildFile (".config")),
      data (home.getChildFile (".local/share")),
      cache (home.getChildFile (".cache"))
{
    for (auto* f : { &home, &config, &data, &cache })
        f->createDirectory();

    // Only variables that are set get saved; the destructor unsets the others instead of leaving
    // them empty.
    for (auto* name : variables)
        if (auto* value = std::getenv (name))
            saved.set (name, value);

    ::setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
    ::setenv ("XDG_CONFIG_HOME", config.getFullPathName().toRawUTF8(), 1);
    ::setenv ("XDG_DATA_HOME", data.getFullPathName().toRawUTF8(), 1);
    ::setenv ("XDG_CACHE_HOME", cache.getFullPathName().toRawUTF8(), 1);
}

ScopedScratchHome::~ScopedScratchHome()
{
    for (auto* name : variables)
    {
        if (saved.containsKey (name))
            ::setenv (name, saved[name].toRawUTF8(), 1);
        else
            ::unsetenv (name);
    }
}

juce::StringArray ScopedScratchHome::environment() const
{
    return { "HOME=" + home.getFullPathName(),
             "XDG_CONFIG_HOME=" + config.getFullPathName(),
             "XDG_DATA_HOME=" + data.getFullPathName(),
             "XDG_CACHE_HOME=" + cache.getFullPathName() };
}

} // namespace ostrevane::test
