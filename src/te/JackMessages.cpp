#include "te/JackMessages.h"

#include <dlfcn.h>
#include <iostream>
#include <mutex>

namespace te
{
namespace
{
    void writeJackMessage (const char* message)
    {
        std::cerr << "[te][jack] " << (message != nullptr ? message : "") << std::endl;
    }
}

void routeJackMessagesToConsole()
{
    static std::once_flag once;

    std::call_once (once, []
    {
        // The same library JUCE's JACK device type loads; the handle stays open for the process.
        void* handle = ::dlopen ("libjack.so.0", RTLD_LAZY);
        if (handle == nullptr)
            handle = ::dlopen ("libjack.so", RTLD_LAZY);
        if (handle == nullptr)
            return;

        using SetFunction = void (*) (void (*) (const char*));

        for (auto* name : { "jack_set_error_function", "jack_set_info_function" })
            if (auto set = reinterpret_cast<SetFunction> (::dlsym (handle, name)))
                set (&writeJackMessage);
    });
}

} // namespace te
