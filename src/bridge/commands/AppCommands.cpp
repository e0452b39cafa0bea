/*
 * Carries the page's application commands to the window that owns the page. The method table ties
 * each name to a small handler, which unpacks the parameters, calls s.app or its update manager
 * and wraps the result as a var for the answer; applicationFamily hands that table out. The
 * handlers that reach the host use s.app directly, so the services must carry one before such a
 * command runs. Apart from the launch id, nothing is remembered between calls.
 */
#include "bridge/commands/AppCommands.h"
#include "base/ValueReading.h"

#include "bridge/CommandServices.h"
#include "bridge/commands/CommandFamilies.h"
#include "profiling/PerformanceProfiler.h"
#include "services/UpdateManager.h"

#include <iostream>

/** The application family: the page's life, quit, the window's own commands, updates
    and the clipboard, served by the window that owns the page (AppCommandHost). */
namespace ostrevane::bridge
{

std::optional<juce::Colour> nativeBackgroundFromText (const juce::String& colourText)
{
    // Works on a copy because the text may be rewritten below. "#1e1e1e" becomes "ff1e1e1e" and
    // parses to 0xff1e1e1e, an opaque dark grey.
    auto colour = colourText;

    // Without the added alpha, six digits would parse with alpha 0: "1e1e1e" gives 0x001e1e1e, a
    // fully transparent colour that the zero test below would still let through.
    if (colour.startsWithChar ('#'))
        colour = "ff" + colour.substring (1);

    const auto parsed = juce::Colour::fromString (colour);

    // The whole ARGB value is tested, not the colour part, so opaque black is kept: "#000000"
    // parses to 0xff000000, which is not zero.
    if (parsed.getARGB() == 0)
        return std::nullopt;

    return parsed;
}

namespace
{
    using S = CommandServices;
    using C = CommandCall;

    juce::var objectWith (const char* key, const juce::var& value)
    {
        // The object is reference-counted and the returned var takes hold of it, so nothing here
        // has to delete it.
        auto* result = new juce::DynamicObject();
        result->setProperty (key, value);
        return juce::var (result);
    }

    /** A command that only acts, then answers true. */
    template <void (AppCommandHost::*action)()>
    juce::var act (S& s, const C&)
    {
        (s.app->*action)();
        return true;
    }

    // Touches neither the host nor the parameters, so that a command with nothing to do still gets
    // a successful answer.
    juce::var answerTrue (S&, const C&)                 { return true; }

    juce::var frontendReady (S& s, const C&)            { s.app->noteFrontendReady(); return true; }

    juce::var setSplashStatus (S& s, const C& c)
    {
        const auto message = json::textOf (c.params["message"]);

        // The profiler line is extra: the message goes to the host whether or not profiling is
        // active.
        if (profiling::PerformanceProfiler::getInstance().isActive())
            profiling::PerformanceProfiler::logLine ("frontend boot status: " + message);

        s.app->setSplashStatus (message);
        return true;
    }

    juce::var startupProjectPath (S& s, const C&)       { return objectWith ("path", s.app->takeStartupProjectPath()); }
    // Passes the parameters whole, together with the origin of the call, and returns the host's
    // answer unchanged. It is the one handler here that uses the origin.
    juce::var mirrorLocalStorage (S& s, const C& c)     { return s.app->mirrorLocalStorage (c.params, c.origin); }

    juce::var log (S&, const C& c)
    {
        // std::endl flushes the stream, so a page message is written out at once instead of
        // waiting in the buffer.
        std::cout << "[Ostrevane][ui] " << json::textOf (c.params["message"]) << std::endl;
        return true;
    }

    juce::var resourceProviderRoot (S& s, const C&)     { return objectWith ("url", s.app->resourceProviderRoot()); }

    juce::var platformInfo (S&, const C&)
    {
        // One id per process, made on first use.
        static const juce::String launchId = juce::Uuid().toString();

        auto* result = new juce::DynamicObject();
        // The system name is fixed and the architecture is chosen by the preprocessor, so the
        // answer tells what the program was built for; nothing is asked of the machine at run
        // time.
        result->setProperty ("os", "linux");
       #if defined (__aarch64__)
        result->setProperty ("arch", "arm64");
       #else
        result->setProperty ("arch", "x86_64");
       #endif
        // The launch id is a function-local static, so repeated calls in one process get the same
        // text and a restarted process gets a new one.
        result->setProperty ("launchId", launchId);
        return juce::var (result);
    }

    // The measurement guard's notices come first, then the scanner's.
    juce::var startupNotices (S& s, const C&)           { return s.app->takeStartupNotices(); }

    // The answer wraps the bool that the host returns from the toggle, so the handler keeps no
    // fullscreen state of its own.
    juce::var toggleFullscreen (S& s, const C&)         { return objectWith ("fullscreen", s.app->toggleFullscreen()); }
    juce::var beginWindowResize (S& s, const C& c)      { s.app->beginWindowResize (json::textOf (c.params["direction"])); return true; }
    juce::var setInAppOverlays (S& s, const C& c)       { s.app->setInAppOverlays (c.params); return true; }

    juce::var setNativeBackground (S& s, const C& c)
    {
        // A colour that cannot be read leaves the background as it was, and the command still
        // answers true, so the page cannot tell the two cases apart by the answer.
        if (const auto colour = nativeBackgroundFromText (json::textOf (c.params["color"])))
            s.app->setNativeBackground (*colour);

        return true;
    }

    // The one update command that returns the manager's data. Those below answer true as soon as
    // their call returns, so true means that the call was made, not that an update was found or
    // installed.
    juce::var updateState (S& s, const C&)              { return s.app->updates().getState(); }
    juce::var updateCheck (S& s, const C&)              { s.app->updates().check(); return true; }
    juce::var updateNow (S& s, const C&)                { s.app->updates().updateNow(); return true; }
    juce::var updateOnNextLaunch (S& s, const C&)       { s.app->updates().updateOnNextLaunch(); return true; }
    juce::var updateDismiss (S& s, const C&)            { s.app->updates().dismiss(); return true; }
    // The debug data goes to the clipboard through the host; the page itself receives just true.
    juce::var copyUpdateDebugData (S& s, const C&)      { s.app->copyToClipboard (s.app->updates().getDebugData()); return true; }

    juce::var clipboardGet (S& s, const C&)             { return objectWith ("text", s.app->clipboardText()); }
    juce::var clipboardSet (S& s, const C& c)           { s.app->copyToClipboard (json::textOf (c.params["text"])); return true; }

    // The four secondary-window traits joined, for a command that may come from whichever of these
    // windows has something to say; the log row uses it.
    constexpr Traits everyWindow = fromMidiEditorWindow | fromMidiToolWindow | fromAutomationWindow | fromPluginWindow;

    // Columns are positional: name, handler, place, traits. A row that needs a trait must
    // therefore spell out onMessageThread first, as "clipboard.getText" does, while the short rows
    // leave both to the defaults of MethodRow. Commands that take no parameters and return nothing
    // use act with the host's member function, which saves a handler for each.
    const MethodRow appMethodRows[] {
        { "update.getState",               updateState },
        { "update.check",                  updateCheck },
        { "update.updateNow",              updateNow },
        { "update.updateOnNextLaunch",     updateOnNextLaunch },
        { "update.dismiss",                updateDismiss },
        { "update.copyDebugData",          copyUpdateDebugData },
        { "clipboard.getText",             clipboardGet, onMessageThread, fromPluginWindow },
        { "clipboard.setText",             clipboardSet, onMessageThread, fromPluginWindow },
        { "app.toggleFullscreen",          toggleFullscreen },
        { "app.beginWindowDrag",           act<&AppCommandHost::beginWindowDrag> },
        { "app.beginWindowResize",         beginWindowResize },
        { "app.minimizeWindow",            act<&AppCommandHost::minimiseWindow> },
        { "app.maximizeWindow",            act<&AppCommandHost::toggleMaximised> },
        // The session device's opening and closing come with the device work.
        { "app.enterDaw",                  act<&AppCommandHost::enterDaw> },
        { "app.frontendReady",             frontendReady },
        { "app.setSplashStatus",           setSplashStatus },
        { "app.enterPicker",               act<&AppCommandHost::enterPicker>, onMessageThread, waitsForEditorCall },
        { "app.requestWindowChromeState",  act<&AppCommandHost::requestWindowChromeState> },
        { "app.getResourceProviderRoot",   resourceProviderRoot, onMessageThread, fromMidiEditorWindow | fromMidiToolWindow | fromPluginWindow },
        { "app.takeStartupNotices",        startupNotices },
        { "app.getStartupProjectPath",     startupProjectPath },
        { "app.getPlatformInfo",           platformInfo },
        { "app.closeWindow",               act<&AppCommandHost::closeWindow> },
        { "app.confirmQuit",               act<&AppCommandHost::confirmQuit> },
        { "app.cancelQuit",                act<&AppCommandHost::cancelQuit> },
        { "app.shutdownUiReady",           act<&AppCommandHost::noteShutdownUiReady> },
        { "app.mirrorLocalStorage",        mirrorLocalStorage, onMessageThread, fromRequestFile },
        { "app.log",                       log, onMessageThread, everyWindow | passive },
        { "app.setNativeBackground",       setNativeBackground },
        // No native menu bar or edited indicator here.
        { "app.setMenuModel",              answerTrue },
        { "app.setInAppOverlays",          setInAppOverlays },
        { "app.setDocumentEdited",         answerTrue },
    };
} // namespace

const CommandFamilyTable& applicationFamily()
{
    // Built on the first call and kept for the rest of the run, so callers may hold on to the
    // reference. It refers to the row table above, so a new method needs a row there and no change
    // here.
    static const CommandFamilyTable family { .family = CommandFamily::application, .parts = { appMethodRows } };
    return family;
}

} // namespace ostrevane::bridge
