/*
 * Redirects the diagnostics of two C libraries to std::cerr by installing callbacks in them. Each
 * library is set up through its own once-flag, so repeated or simultaneous calls install its
 * callback a single time. The JACK side looks its functions up at run time and can be started
 * early on a detached thread, while the ALSA side calls the library directly.
 */
#include "te/JackMessages.h"

#include "base/ThreadNames.h"

#include <alsa/asoundlib.h>
#include <cstdarg>
#include <cstdio>
#include <dlfcn.h>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>

namespace te
{
namespace
{
    void writeJackMessage (const char* message)
    {
        std::cerr << "[te][jack] " << (message != nullptr ? message : "") << std::endl;
    }

    void writeAlsaMessage (const char* file, int line, const char* function, int error, const char* format, ...)
    {
        char text[512] {};
        va_list args;
        va_start (args, format);
        // A message longer than 511 characters is cut short; vsnprintf still ends it with a null.
        std::vsnprintf (text, sizeof (text), format, args);
        va_end (args);

        std::cerr << "[te][alsa] " << (file != nullptr ? file : "") << ":" << line
                  << " (" << (function != nullptr ? function : "") << ") " << text;

        // Zero means that no error code came with the message, so no description is added.
        if (error != 0)
            std::cerr << ": " << snd_strerror (error);

        std::cerr << std::endl;
    }
}

bool routeJackMessagesToConsoleInAdvance()
{
    try
    {
        // Detached: a caller that needs libjack meanwhile waits for this load inside
        // routeJackMessagesToConsole rather than loading it a second time.
        std::thread ([]
        {
            ostrevane::threads::setCurrentThreadName ("DevicePreScan");
            routeJackMessagesToConsole();
        }).detach();
        // True says only that the thread started, not that libjack was found.
        return true;
    }
    catch (const std::system_error&)
    {
        return false;
    }
}

void routeAlsaMessagesToConsole()
{
    static std::once_flag once;
    std::call_once (once, [] { snd_lib_error_set_handler (&writeAlsaMessage); });
}

void routeJackMessagesToConsole()
{
    static std::once_flag once;

    // A second caller blocks here until the first has finished. A failed load also uses up the
    // flag, so it isn't tried again.
    std::call_once (once, []
    {
        // The same library JUCE's JACK device type loads; the handle stays open for the process.
        void* handle = ::dlopen ("libjack.so.0", RTLD_LAZY);
        if (handle == nullptr)
            handle = ::dlopen ("libjack.so", RTLD_LAZY);
        if (handle == nullptr)
            return;

        using SetFunction = void (*) (void (*) (const char*));

        // Each setter is looked up separately, so one that the library lacks is skipped and the
        // other still installed.
        for (auto* name : { "jack_set_error_function", "jack_set_info_function" })
            if (auto set = reinterpret_cast<SetFunction> (::dlsym (handle, name)))
                set (&writeJackMessage);
    });
}

} // namespace te
