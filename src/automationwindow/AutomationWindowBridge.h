#pragma once

#include "automationwindow/AutomationWindowHost.h"
#include "bridge/WindowCommandTargets.h"

namespace ostrevane
{

/** The main window's side of the Automation window: whether it is open, the state
    object the main page gave it (kept so that a page that loads later can fetch it),
    and focus tracking for the page's menus. It answers the "automationWindow." family
    of the main page and the "automationWindowPage." family of the Automation page.
    Starts closed with a void state. Message thread. */
class AutomationWindowBridge final : public bridge::AutomationCommandTarget
{
public:
    using EventSender = std::function<void (const juce::String& event, const juce::var& data)>;

    AutomationWindowBridge (automationwindow::AutomationWindowHost& hostToUse, EventSender sender)
        : host (hostToUse), eventSender (std::move (sender)) {}

    juce::var handleMainCommand (const juce::String& method, const juce::var& params) override;
    juce::var handlePageCommand (const juce::String& method, const juce::var& params) override;

    /** Ends focus tracking, closes the window when open and tells the main page. */
    void closeWindow();

    /** The window closed itself (the host already disposed of it). */
    void onWindowClosed();

    /** While tracked: holding the focus arms the dismissal; losing it afterwards ends
        the tracking and tells the page to close its menus. */
    void onFrontmostChanged (bool frontmost);

    /** "automationWindowEvent" {"kind"} or {"kind", key: value} to the main page. */
    void emitEvent (const juce::String& kind, const juce::String& key = {}, const juce::var& value = {});

    bool open = false;
    juce::var state;
    bool trackingFrontmost = false;
    bool wasFrontmost = false;

private:
    void forget();

    automationwindow::AutomationWindowHost& host;
    EventSender eventSender;
};

} // namespace ostrevane
