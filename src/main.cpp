#include "app/CommandLine.h"
#include "app/OstrevaneProApplication.h"
#include "base/KnownFolders.h"
#include "base/PrivateTemp.h"
#include "platform/GtkLibrary.h"
#include "platform/X11Library.h"
#include "te/JackMessages.h"

#include <X11/Xlib.h>
#include <gtk/gtk.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
    ostrevane::platform::PlatformServices platformServices;

    juce::JUCEApplicationBase* createApplication()
    {
        return new ostrevane::OstrevaneProApplication (std::move (platformServices));
    }

    bool hasArgument (int argc, char* argv[], const char* flag)
    {
        for (int i = 1; i < argc; ++i)
            if (std::strcmp (argv[i], flag) == 0)
                return true;
        return false;
    }

    bool isScanWorker (int argc, char* argv[])
    {
        for (int i = 1; i < argc; ++i)
            if (std::strncmp (argv[i], "--PluginScan:", 13) == 0)
                return true;
        return false;
    }
}

// Everything here runs before any thread exists: environment changes are only safe now.
int main (int argc, char* argv[])
{
    // Xlib is opened only where there is a display to talk to, and before any other call.
    if (const char* display = std::getenv ("DISPLAY"); display != nullptr && *display != 0)
    {
        if (std::string reason; ostrevane::platform::x11::load (reason))
            XInitThreads();
        else
            std::fprintf (stderr, "[Ostrevane] Xlib cannot be loaded (%s); running without a window\n", reason.c_str());
    }

    // The private temporary folder: JUCE's temporary files, the scan worker and every
    // temporary folder of the program agree on it through TMPDIR.
    ostrevane::PrivateTemp::prepareAtStartup (ostrevane::KnownFolders::fromProcessEnvironment());

    // Kept for the web views of the desktop build, which read them at creation.
    ::setenv ("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", "--enable-features=msWebView2EnableDraggableRegions", 1);
    ::setenv ("WEBVIEW2_DEFAULT_BACKGROUND_COLOR", "FF1A1A1A", 1);

    const bool wantsDisplay = ! isScanWorker (argc, argv)
                           && ! hasArgument (argc, argv, "--headless")
                           && ! hasArgument (argc, argv, "--headless-windows")
                           && std::getenv ("DISPLAY") != nullptr;

    // Real windows with JSON-lines pages: the plug-ins' own UIs still need GTK.
    const bool wantsNativeWindows = ! wantsDisplay && ! isScanWorker (argc, argv) && std::getenv ("DISPLAY") != nullptr
                                 && (hasArgument (argc, argv, "--headless-windows") || hasArgument (argc, argv, "--show-window"));

    bool desktop = false;

    if (wantsDisplay || wantsNativeWindows)
    {
        if (std::string reason; ! ostrevane::platform::gtk::load (reason))
        {
            std::fprintf (stderr, "[Ostrevane] GTK cannot be loaded (%s); running without a window\n", reason.c_str());
        }
        else
        {
            // GTK must not switch the process locale: number formatting depends on it.
            gtk_disable_setlocale();
            gdk_set_allowed_backends ("x11");
            const bool gtk = gtk_init_check (&argc, &argv);
            desktop = wantsDisplay && gtk;
        }
    }

    // The environment is settled from here on: libjack, which the first device scan needs,
    // loads beside the rest of start-up.
    if (! isScanWorker (argc, argv))
        te::routeJackMessagesToConsoleInAdvance();

    platformServices = ostrevane::platform::PlatformServices::createForThisMachine (desktop, []
    {
        if (auto* app = dynamic_cast<ostrevane::OstrevaneProApplication*> (juce::JUCEApplicationBase::getInstance()))
            app->userClosedMainWindow();
    },
    []
    {
        // A page that is gone cannot confirm the quit.
        if (auto* app = dynamic_cast<ostrevane::OstrevaneProApplication*> (juce::JUCEApplicationBase::getInstance()))
            app->quitWithoutConfirmation();
    });

    juce::JUCEApplicationBase::createInstance = &createApplication;
    return juce::JUCEApplicationBase::main (argc, const_cast<const char**> (argv));
}
