#include "platform/LazyLibrary.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <vector>

namespace ostrevane::platform::lazylibrary
{

bool load (Library& library, std::string& error)
{
    std::call_once (library.once, [&library]
    {
        // Global, so that the library's own plug-ins and modules find its symbols; bound
        // lazily, as a library linked to the program would be.
        auto* handle = ::dlopen (library.fileName, RTLD_LAZY | RTLD_GLOBAL);

        if (handle == nullptr)
        {
            const auto* text = ::dlerror();
            library.reason = text != nullptr ? text : std::string (library.fileName) + " cannot be loaded";
            return;
        }

        std::vector<void*> found ((size_t) library.entryCount);

        for (int i = 0; i < library.entryCount; ++i)
        {
            // The handle's scope holds the library's own dependencies too.
            found[(size_t) i] = ::dlsym (handle, library.entryNames[i]);

            if (found[(size_t) i] == nullptr)
            {
                library.reason = std::string (library.fileName) + " has no " + library.entryNames[i];
                return;
            }
        }

        for (int i = 0; i < library.entryCount; ++i)
            library.targets[i] = reinterpret_cast<EntryTarget> (found[(size_t) i]);

        library.loaded = true;
    });

    if (! library.loaded)
        error = library.reason;

    return library.loaded;
}

void calledBeforeLoad()
{
    std::fputs ("[Ostrevane] a function of a library opened on demand was called before the library was loaded\n", stderr);
    std::abort();
}

} // namespace ostrevane::platform::lazylibrary
