#pragma once

#include "automationwindow/AutomationWindowHost.h"

namespace ostrevane
{

/** The main window's side of the Automation window: its open state, front-most
    tracking and the events the main page hears about it. Starts closed with a void
    state. Message thread. */
class AutomationWindowBridge
{
public:
    using EventSender = std::function<void (const juce::String& event, const juce::var& data)>;

    AutomationWindowBridge (automationwindow::AutomationWindowHost& hostToUse, EventSender sender)
        : host (hostToUse), sendEvent (std::move (sender)) {}

    /** Stops front-most tracking, closes the window when open and tells the page. */
    void closeWindow();

    /** The user closed the window from the window itself (the host already closed it). */
    void windowClosedByUser();

    /** While tracked: coming to the front arms the dismissal; going behind another
        window afterwards ends the tracking and tells the page to close its menus. */
    void frontmostChanged (bool frontmost);

    void emitEvent (const juce::var& payload)
    {
        if (sendEvent != nullptr)
            sendEvent ("automationWindowEvent", payload);
    }

    bool open = false;
    bool frontmostTracking = false;
    bool dismissArmed = false;
    juce::var state;

private:
    automationwindow::AutomationWindowHost& host;
    EventSender sendEvent;
};

} // namespace ostrevane
