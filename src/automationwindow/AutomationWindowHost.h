#pragma once

#include "midieditorwindow/MidiEditorWindowHost.h"
#include "platform/webview/WebView.h"

#include <functional>
#include <memory>

namespace ostrevane::automationwindow
{

/** Creates and owns the floating Automation window and its page. The window is made
    on demand by the Automation commands; until those exist it is never open. Message
    thread. */
class AutomationWindowHost : private juce::Timer
{
public:
    ~AutomationWindowHost() override = default;

    virtual bool isWindowOpen() const = 0;
    virtual bool isFrontmost() const = 0;
    virtual void closeWindow() = 0;

    /** Pushes {"event", "data"} into the window's page when the window exists. */
    virtual void pushToPage (const juce::String& event, const juce::var& data) = 0;

    /** On: reports the front-most state at once and every 50 ms when it changed. */
    void setFrontmostTracking (bool shouldTrack)
    {
        if (! shouldTrack)
        {
            stopTimer();
            return;
        }

        lastFrontmost = isFrontmost();
        if (onFrontmostChanged != nullptr)
            onFrontmostChanged (lastFrontmost);
        startTimer (50);
    }

    /** The window was closed from the window itself. */
    std::function<void()> onWindowClosed;

    /** Whether the window is showing and is the active window. */
    std::function<void (bool)> onFrontmostChanged;

private:
    void timerCallback() override
    {
        const bool frontmost = isFrontmost();
        if (frontmost != lastFrontmost)
        {
            lastFrontmost = frontmost;
            if (onFrontmostChanged != nullptr)
                onFrontmostChanged (frontmost);
        }
    }

    bool lastFrontmost = false;
};

class AutomationWindowHostImpl final : public AutomationWindowHost
{
public:
    using WindowPointer = juce::Component::SafePointer<juce::Component>;
    using ViewFactory = std::function<std::unique_ptr<platform::WebView> (WindowPointer automationWindow)>;

    AutomationWindowHostImpl (ViewFactory views, const juce::String& address, WindowPointer mainWindow)
        : makeView (std::move (views)), pageAddress (address), owner (mainWindow) {}

    bool isWindowOpen() const override                                { return false; }
    bool isFrontmost() const override                                 { return false; }
    void closeWindow() override                                       {}
    void pushToPage (const juce::String&, const juce::var&) override {}

    const juce::String& getPageAddress() const noexcept               { return pageAddress; }
    WindowPointer getOwner() const                                    { return owner; }

    /** The main page's floating panels, kept clear of the Automation window. */
    void setOverlayRects (std::vector<InAppOverlay> overlays)        { overlayRects = std::move (overlays); }
    const std::vector<InAppOverlay>& getOverlayRects() const         { return overlayRects; }

private:
    ViewFactory makeView;
    juce::String pageAddress;
    WindowPointer owner;
    std::vector<InAppOverlay> overlayRects;
};

} // namespace ostrevane::automationwindow
