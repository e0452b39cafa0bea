/*
 * Turns the commands of two pages into calls on the window host, and the host's reports into
 * events for the main page. Each handler refuses the other page's commands by their prefix, and
 * the Automation page is served only while the window is open. Closings asked for by a page and
 * those reported by the host both pass through forget(), which resets the shared fields before
 * "closed" is sent. Since both paths first test the open flag, one closing gives one event.
 */
#include "automationwindow/AutomationWindowBridge.h"
#include "base/ValueReading.h"

#include "bridge/BridgeMessages.h"

namespace ostrevane
{

namespace
{
    // The type is tested because juce::var converts silently: the text "300" would otherwise pass
    // as a number.
    bool isNumber (const juce::var& value)
    {
        return value.isInt() || value.isInt64() || value.isDouble();
    }

    const char* const notFromPageMessage = "This command is not available from the Automation window.";
} // namespace

juce::var AutomationWindowBridge::handleMainCommand (const juce::String& method, const juce::var& params)
{
    // The code is the same as for an unknown command; the separate test only gives a message that
    // says where the command belongs.
    if (method.startsWith ("automationWindowPage."))
        return bridge::makeBridgeError ("UNSUPPORTED", "This command is only available from the Automation window.");

    if (method == "automationWindow.open")
    {
        if (open)
        {
            host.raise();
        }
        else
        {
            // Set before the host is called, so that a closing reported during the opening is not
            // ignored.
            open = true;
            host.openWindow();

            // The main page may have set a state while the window was closed; void means that
            // there is none to send.
            if (! state.isVoid())
                host.pushToWindow ("automationWindowState", state);
        }

        auto* result = new juce::DynamicObject();
        result->setProperty ("opened", true);
        return juce::var (result);
    }

    if (method == "automationWindow.close")
    {
        closeWindow();
        return true;
    }

    if (method == "automationWindow.getState")
    {
        auto* result = new juce::DynamicObject();
        result->setProperty ("open", open);
        // Present only while open, and taken from the window's visibility, not from its keyboard
        // focus.
        if (open)
            result->setProperty ("frontmost", host.isVisible());
        return juce::var (result);
    }

    if (method == "automationWindow.setState")
    {
        const auto given = params.getProperty ("state", {});
        // A missing state is void and fails here too. The stored state is still untouched, so a
        // refused call keeps the previous one.
        if (! json::isObject (given))
            return bridge::makeBridgeError ("VALIDATION", "state must be an object");

        state = given;
        if (open)
            host.pushToWindow ("automationWindowState", state);

        auto* result = new juce::DynamicObject();
        // False means that the state was stored for a later opening but not pushed.
        result->setProperty ("delivered", open);
        return juce::var (result);
    }

    return bridge::makeBridgeError ("UNSUPPORTED", "Unknown Automation window command: " + method);
}

juce::var AutomationWindowBridge::handlePageCommand (const juce::String& method, const juce::var& params)
{
    if (! method.startsWith ("automationWindowPage."))
        return bridge::makeBridgeError ("UNSUPPORTED", notFromPageMessage);

    if (! open)
        return bridge::makeBridgeError ("VALIDATION", "The Automation window is not open.");

    if (method == "automationWindowPage.getState")
    {
        auto* result = new juce::DynamicObject();
        result->setProperty ("state", state);
        return juce::var (result);
    }

    if (method == "automationWindowPage.ready")
        host.revealWhenReady();
    else if (method == "automationWindowPage.close")
        closeWindow();
    else if (method == "automationWindowPage.beginDrag")
        host.beginDrag();
    else if (method == "automationWindowPage.focus")
    {
        host.focusWindow();
        // Must be set before the host starts tracking: the host reports the focus at once, and
        // onFrontmostChanged ignores reports while this is false.
        trackingFrontmost = true;
        host.setFrontmostTracking (true);
    }
    else if (method == "automationWindowPage.setContentSize")
    {
        const auto width = params.getProperty ("width", {});
        const auto height = params.getProperty ("height", {});

        // Tested before rounding, so 0.4 passes and becomes 0; the host's minimum size then
        // applies.
        if (! isNumber (width) || ! isNumber (height) || (double) width <= 0 || (double) height <= 0)
            return bridge::makeBridgeError ("VALIDATION", "width and height must be positive numbers");

        host.setContentSize (juce::roundToInt ((double) width), juce::roundToInt ((double) height));
    }
    else if (method == "automationWindowPage.action" || method == "automationWindowPage.forwardKey")
    {
        const bool action = method == "automationWindowPage.action";
        const char* key = action ? "action" : "key";
        const auto value = params.getProperty (key, {});

        if (! json::isObject (value))
            return bridge::makeBridgeError ("VALIDATION", juce::String (key) + " must be an object");

        // The key serves as both the kind and the property name, so a forwarded key arrives as
        // {"kind": "key", "key": {...}}.
        emitEvent (key, key, value);
    }
    else
    {
        return bridge::makeBridgeError ("UNSUPPORTED", notFromPageMessage);
    }

    return true;
}

void AutomationWindowBridge::forget()
{
    // Tracking ends before anything is said about the closing.
    if (trackingFrontmost)
    {
        trackingFrontmost = false;
        wasFrontmost = false;
        host.setFrontmostTracking (false);
    }

    open = false;
    state = juce::var();
}

void AutomationWindowBridge::closeWindow()
{
    if (! open)
        return;

    // Comes before the host call: if the host reports this closing back, onWindowClosed finds the
    // window already closed and sends no second event.
    forget();
    host.closeWindow();
    emitEvent ("closed");
}

void AutomationWindowBridge::onWindowClosed()
{
    if (! open)
        return;

    forget();
    emitEvent ("closed");
}

void AutomationWindowBridge::onFrontmostChanged (bool frontmost)
{
    if (! open || ! trackingFrontmost)
        return;

    if (frontmost)
    {
        wasFrontmost = true;
        return;
    }

    // The focus may not have arrived when tracking starts, so a first report of false must not
    // dismiss anything. Of the reports false, true, false, only the third does.
    if (! wasFrontmost)
        return;

    // The dismissal works once; the page has to send its focus command again to arm another.
    trackingFrontmost = false;
    wasFrontmost = false;
    host.setFrontmostTracking (false);
    host.pushToWindow ("automationWindowDismissMenus", juce::var (new juce::DynamicObject()));
}

void AutomationWindowBridge::emitEvent (const juce::String& kind, const juce::String& key, const juce::var& value)
{
    if (eventSender == nullptr)
        return;

    auto* data = new juce::DynamicObject();
    data->setProperty ("kind", kind);

    if (key.isNotEmpty())
        data->setProperty (key, value);

    eventSender ("automationWindowEvent", juce::var (data));
}

} // namespace ostrevane
