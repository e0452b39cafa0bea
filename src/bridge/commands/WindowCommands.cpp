/*
 * Declares the command tables for calls that concern the secondary windows, together with the
 * functions that answer them. Only the key forwarding row has its own handler; the remaining rows
 * carry a null handler and leave the call to their family's fallback. A fallback looks at the
 * call's origin, picks InsertManager, the MIDI editor bridge or the automation bridge, and passes
 * method and parameters on unchanged. Nothing is kept between calls: the receivers come in through
 * CommandServices, and the tables are constant once built.
 */
#include "bridge/BridgeMessages.h"
#include "base/ValueReading.h"
#include "bridge/CommandServices.h"
#include "bridge/commands/AppCommands.h"
#include "bridge/commands/CommandFamilies.h"
#include "bridge/WindowGates.h"
#include "inserts/InsertManager.h"

/** The secondary windows' families. Their rows say which window may call each method;
    the MIDI editor and Automation families go to those windows' bridges by the page
    that called (the main page, the window's own page, or a plug-in window, which is
    refused), and a call that finds no bridge gets the family's fixed answer. */
namespace ostrevane::bridge
{

namespace
{
    // Passes a key press from a plug-in window's page on as an app event. The origin has to equal
    // insertId, so a page can speak only for its own insert. An empty origin is refused
    // separately, because an empty origin and an empty insertId would otherwise compare equal.
    juce::var forwardPluginWindowKey (CommandServices& s, const CommandCall& c)
    {
        const auto insertId = json::textOf (c.params["insertId"]);
        if (c.origin.isEmpty() || c.origin != insertId)
            return makeBridgeError ("VALIDATION", "insertId must name the plug-in window's own insert");

        // Only the object's "key" member is checked for its type; the object then goes out whole,
        // so whatever other members it has reach the event's listeners as they came.
        const auto key = c.params["key"];
        if (! json::isObject (key) || ! key["key"].isString())
            return makeBridgeError ("VALIDATION", "key must be an object with a key");

        s.app->emitEvent ("pluginWindowKey", key);
        return true;
    }

    /** The window of the sending page's insert handles it; any other sender, or an
        insert without a window, finds none. */
    juce::var routePluginWindow (CommandServices& s, const CommandCall& c)
    {
        // A missing InsertManager and a command it did not handle end in the same NOT_FOUND
        // answer. On success the reply is a bare true, so these commands return no data.
        if (s.inserts != nullptr && s.inserts->handlePluginWindowCommand (c.origin, c.method, c.params))
            return true;

        return makeBridgeError ("NOT_FOUND", "Plugin window not found");
    }

    /** A page that is none of the MIDI and Automation windows' (the gates let only a
        plug-in window's through to here). */
    bool isPluginWindowPage (const juce::String& origin)
    {
        // Works by exclusion. An empty origin counts as the main page, and the known window
        // origins are ruled out one by one, so a new kind of window page must be excluded here too
        // or its calls are refused as a plug-in window's.
        return origin.isNotEmpty() && ! isMidiEditorWindowOrigin (origin) && ! isAutomationWindowOrigin (origin)
            && ! origin.startsWith ("#midi-tool-window:");
    }

    // Shared by the automation and MIDI editor routes, so both refuse with the same code and text.
    juce::var notFromPluginWindow()
    {
        return makeBridgeError ("UNSUPPORTED", "This command is not available from a plugin window.");
    }

    // The tool is taken from the sender's origin and not from the parameters, so a tool window's
    // page can't act for another tool. An origin that yields no tool name gets the same answer as
    // an absent MIDI editor bridge.
    juce::var routeMidiToolWindow (CommandServices& s, const CommandCall& c)
    {
        const auto tool = midiToolNameFromOrigin (c.origin);

        if (s.midiEditor == nullptr || tool.isEmpty())
            return makeBridgeError ("UNSUPPORTED", "This command is only available from a MIDI tool window.");

        return s.midiEditor->handleToolWindowCommand (tool, c.method, c.params);
    }

    // The order of the tests decides the receiver: the window's own page first, then the refusal
    // of plug-in pages, and whatever is left goes to handleMainCommand. With an empty origin both
    // tests fail, so the main page's call arrives there.
    juce::var routeAutomationWindow (CommandServices& s, const CommandCall& c)
    {
        if (s.automationWindows == nullptr)
            return makeBridgeError ("UNSUPPORTED", "The Automation window is not available.");

        if (isAutomationWindowOrigin (c.origin))
            return s.automationWindows->handlePageCommand (c.method, c.params);

        if (isPluginWindowPage (c.origin))
            return notFromPluginWindow();

        return s.automationWindows->handleMainCommand (c.method, c.params);
    }

    // Same order of tests as routeAutomationWindow, with the MIDI editor's bridge as the receiver.
    // The bridge pointer is checked first because both of the later calls go through it.
    juce::var routeMidiEditorWindow (CommandServices& s, const CommandCall& c)
    {
        if (s.midiEditor == nullptr)
            return makeBridgeError ("UNSUPPORTED", "The MIDI editor window is not available.");

        if (isMidiEditorWindowOrigin (c.origin))
            return s.midiEditor->handleEditorWindowCommand (c.method, c.params);

        if (isPluginWindowPage (c.origin))
            return notFromPluginWindow();

        return s.midiEditor->handleMainCommand (c.method, c.params);
    }

    // Short names for the sender each row allows. The editor value already includes trackBound, so
    // a row using it can't leave that out, while the tool rows add trackBound one by one where
    // they need it.
    constexpr Traits plugin = fromPluginWindow;
    constexpr Traits tool = fromMidiToolWindow;
    constexpr Traits editor = fromMidiEditorWindow | trackBound;
    constexpr Traits automation = fromAutomationWindow;

    // Kept apart from the other "pluginWindow." rows because this call is answered by its own
    // handler and never goes through InsertManager.
    const MethodRow forwardKeyRows[] {
        { "pluginWindow.forwardKey", forwardPluginWindowKey, onMessageThread, plugin },
    };

    // The null handlers send these to routePluginWindow, which hands the method name to
    // InsertManager as it stands. A row added here therefore also needs InsertManager to know that
    // name.
    const MethodRow pluginWindowRows[] {
        { "pluginWindow.close",        nullptr, onMessageThread, plugin },
        { "pluginWindow.beginDrag",    nullptr, onMessageThread, plugin },
        { "pluginWindow.beginResize",  nullptr, onMessageThread, plugin },
        { "pluginWindow.ready",        nullptr, onMessageThread, plugin },
        { "pluginWindow.presentReady", nullptr, onMessageThread, plugin },
        { "pluginWindow.openAnyway",   nullptr, onMessageThread, plugin },
    };

    // Only request and forwardKey are bound to a track here, and only request also carries
    // fromRequestFile.
    const MethodRow midiToolWindowRows[] {
        { "midiToolWindow.getState",    nullptr, onMessageThread, tool },
        { "midiToolWindow.ready",       nullptr, onMessageThread, tool },
        { "midiToolWindow.close",       nullptr, onMessageThread, tool },
        { "midiToolWindow.beginDrag",   nullptr, onMessageThread, tool },
        { "midiToolWindow.beginResize", nullptr, onMessageThread, tool },
        { "midiToolWindow.request",     nullptr, onMessageThread, tool | trackBound | fromRequestFile },
        { "midiToolWindow.toEditor",    nullptr, onMessageThread, tool },
        { "midiToolWindow.forwardKey",  nullptr, onMessageThread, tool | trackBound },
    };

    // Lists the window page's own methods. The family also claims the "automationWindow." prefix,
    // which has no row in this table and is left to routeAutomationWindow.
    const MethodRow automationWindowRows[] {
        { "automationWindowPage.getState",       nullptr, onMessageThread, automation },
        { "automationWindowPage.ready",          nullptr, onMessageThread, automation },
        { "automationWindowPage.close",          nullptr, onMessageThread, automation },
        { "automationWindowPage.beginDrag",      nullptr, onMessageThread, automation },
        { "automationWindowPage.setContentSize", nullptr, onMessageThread, automation },
        { "automationWindowPage.focus",          nullptr, onMessageThread, automation },
        { "automationWindowPage.action",         nullptr, onMessageThread, automation },
        { "automationWindowPage.forwardKey",     nullptr, onMessageThread, automation },
    };

    // The last row differs from the others: it has the "midiEditor." prefix and lacks the editor
    // traits, so it is not marked as callable from the editor window and is not track bound.
    const MethodRow midiEditorWindowRows[] {
        { "midiEditorWindow.getContext",  nullptr, onMessageThread, editor },
        { "midiEditorWindow.ready",       nullptr, onMessageThread, editor },
        { "midiEditorWindow.close",       nullptr, onMessageThread, editor },
        { "midiEditorWindow.beginDrag",   nullptr, onMessageThread, editor },
        { "midiEditorWindow.beginResize", nullptr, onMessageThread, editor },
        { "midiEditorWindow.request",     nullptr, onMessageThread, editor | fromRequestFile },
        { "midiEditorWindow.forwardKey",  nullptr, onMessageThread, editor },
        { "midiEditorWindow.openTool",    nullptr, onMessageThread, editor },
        { "midiEditorWindow.closeTool",   nullptr, onMessageThread, editor },
        { "midiEditor.setWindowContext",  nullptr, onMessageThread, fromRequestFile },
    };
} // namespace

// Has neither a prefix nor a fallback, so its single row and that row's handler are all it offers.
// The static is built on the first call and the same object is returned from then on.
const CommandFamilyTable& pluginWindowForwardKeyFamily()
{
    static const CommandFamilyTable family { .family = CommandFamily::pluginWindowForwardKey, .parts = { forwardKeyRows } };
    return family;
}

const CommandFamilyTable& pluginWindowFamily()
{
    static const CommandFamilyTable family { .family = CommandFamily::pluginWindow, .prefixes = { { "pluginWindow." } },
                                             .fallback = routePluginWindow, .parts = { pluginWindowRows } };
    return family;
}

const CommandFamilyTable& midiToolWindowFamily()
{
    static const CommandFamilyTable family { .family = CommandFamily::midiToolWindow, .prefixes = { { "midiToolWindow." } },
                                             .fallback = routeMidiToolWindow, .parts = { midiToolWindowRows } };
    return family;
}

// Both prefixes are needed because the dot is part of each: "automationWindowPage.ready" does not
// start with "automationWindow.", since a "P" stands where the dot would be.
const CommandFamilyTable& automationWindowFamily()
{
    static const CommandFamilyTable family { .family = CommandFamily::automationWindow,
                                             .prefixes = { { "automationWindow." }, { "automationWindowPage." } },
                                             .fallback = routeAutomationWindow, .parts = { automationWindowRows } };
    return family;
}

// As with the automation family, "midiEditorWindow.ready" does not start with "midiEditor.", so
// each prefix is listed. Both lead to the same fallback, which sorts the calls by sender and not
// by prefix.
const CommandFamilyTable& midiEditorWindowFamily()
{
    static const CommandFamilyTable family { .family = CommandFamily::midiEditorWindow,
                                             .prefixes = { { "midiEditor." }, { "midiEditorWindow." } },
                                             .fallback = routeMidiEditorWindow, .parts = { midiEditorWindowRows } };
    return family;
}

} // namespace ostrevane::bridge
