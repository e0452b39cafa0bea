#pragma once

#include "midieditorwindow/MidiEditorWindow.h"
#include "midieditorwindow/MidiEditorWindowHost.h"

namespace ostrevane::automationwindow
{

/** Creates, places, sizes, reveals, focuses and closes the Automation window, and
    watches whether it holds the keyboard focus. The window is not resizable by the
    user: its page reports the size of its content and the window is fitted to it.
    Message thread. */
class AutomationWindowHost
{
public:
    virtual ~AutomationWindowHost() = default;

    virtual void openWindow() = 0;
    virtual void raise() = 0;
    virtual void closeWindow() = 0;
    virtual void pushToWindow (const juce::String& event, const juce::var& data) = 0;
    virtual void revealWhenReady() = 0;
    virtual void focusWindow() = 0;

    /** On: reports the focus state at once, then every change (polled every 50 ms). */
    virtual void setFrontmostTracking (bool on) = 0;
    virtual void beginDrag() = 0;
    virtual void setContentSize (int width, int height) = 0;
    virtual bool isVisible() const = 0;
};

class AutomationWindowHostImpl final : public AutomationWindowHost
{
public:
    using WindowPointer = juce::Component::SafePointer<juce::Component>;
    using ViewFactory = midieditorwindow::MidiEditorWindow::ViewFactory;

    static constexpr juce::Point<int> defaultSize { 300, 460 };
    static constexpr juce::Point<int> minimumSize { 200, 120 };
    static constexpr int frontmostPollMs = 50;

    AutomationWindowHostImpl (ViewFactory optionsFactory, juce::String pageUrl, WindowPointer owner,
                              SecondaryWindowServices services);
    ~AutomationWindowHostImpl() override;

    void openWindow() override;
    void raise() override;
    void closeWindow() override;
    void pushToWindow (const juce::String& event, const juce::var& data) override;
    void revealWhenReady() override;
    void focusWindow() override;
    void setFrontmostTracking (bool on) override;
    void beginDrag() override;
    void setContentSize (int width, int height) override;
    bool isVisible() const override;

    /** The main page's floating panels in screen pixels. */
    void setOverlayRects (std::vector<platform::InAppOverlay> overlays);
    const std::vector<platform::InAppOverlay>& getOverlayRects() const   { return overlayRects; }

    /** The window is on screen and its native window holds the keyboard focus. */
    bool isFocused() const;

    const juce::String& getPageAddress() const noexcept        { return pageUrl; }
    midieditorwindow::MidiEditorWindow* getWindow() const noexcept { return window.get(); }
    bool isTrackingFrontmost() const                           { return ticks != nullptr && ticks->isRunning(); }

    std::function<void()> onClosed;
    std::function<void (bool)> onFrontmostChanged;

private:
    void closeRequested (juce::Component::SafePointer<midieditorwindow::MidiEditorWindow>);
    void poll();
    juce::Rectangle<int> centreArea (juce::Rectangle<int> workArea) const;
    juce::Rectangle<int> workAreaFor (juce::Rectangle<int>) const;

    ViewFactory optionsFactory;
    juce::String pageUrl;
    WindowPointer owner;
    std::unique_ptr<midieditorwindow::MidiEditorWindow> window;
    std::vector<platform::InAppOverlay> overlayRects;
    bool contentSized = false;
    bool lastFrontmost = false;
    SecondaryWindowServices services;
    std::unique_ptr<midieditorwindow::DisposedWindows> pendingDeletion;
    std::unique_ptr<WindowTicks> ticks;
};

} // namespace ostrevane::automationwindow
