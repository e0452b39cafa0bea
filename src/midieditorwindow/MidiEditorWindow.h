#pragma once

#include "midieditorwindow/FloatingPluginWindow.h"
#include "midieditorwindow/SecondaryWindowServices.h"

#include <deque>

namespace ostrevane::midieditorwindow
{

/** A floating window that shows one page of the front end in a web view of its own: the
    MIDI editor of a track, one of its tool windows, or the Automation window.

    It is made fully transparent and becomes visible only when its host reveals it,
    once the page has said it is ready, so no blank page is ever shown. While it lives
    it pushes events to its page, reports its bounds once a move or resize has settled
    (250 ms after the last one), hands close requests to its host and reloads a page
    whose web process died, at most three times within two minutes (the fourth death
    asks the host to close the window). It never deletes itself: the host stops it and
    deletes it later. Message thread. */
class MidiEditorWindow : public FloatingPluginWindow
{
public:
    using WindowPointer = juce::Component::SafePointer<juce::Component>;
    using ViewFactory = std::function<std::unique_ptr<platform::WebView> (WindowPointer window)>;

    /** The largest event envelope a page is sent, in UTF-8 bytes. */
    static constexpr int maxEnvelopeBytes = 16384;
    static constexpr int boundsSettleMs = 250;
    static constexpr juce::uint32 captionColour = 0xFF191919;

    MidiEditorWindow (const juce::String& title, const juce::String& pageUrl, const ViewFactory& viewFactory,
                      juce::Rectangle<int> bounds, WindowPointer owner, juce::Point<int> minimumSize, bool resizable,
                      juce::String surfaceName, Layer layer, const SecondaryWindowServices& services);
    ~MidiEditorWindow() override;

    /** Loads the page and shows the still transparent window. */
    void start();

    /** Visible and opaque; with focus, the keyboard focus goes into the page. */
    void reveal (bool focus);

    /** Delivers {"event", "data"} to the page (dropped above the size limit). */
    void pushEvent (const juce::String& event, const juce::var& data);

    /** Nothing the window does afterwards reaches its host. */
    void stop();

    /** The web process of the page ended with this reason. */
    void webProcessTerminated (const juce::String& reason);

    /** Makes the web view take the keyboard focus. */
    void grabWebViewKeyboardFocus();

    std::function<void()> onCloseRequested;
    std::function<void (juce::Rectangle<int>)> onBoundsChanged;
    juce::String pageUrl;

    bool isRevealed() const noexcept            { return revealed; }
    bool isClosing() const noexcept             { return closing; }
    const juce::String& getSurfaceName() const  { return surfaceName; }
    platform::WebView* getWebView() noexcept    { return webView.get(); }

    void resized() override;
    void moved() override;
    void activeWindowStatusChanged() override;
    juce::BorderSize<int> getBorderThickness() override         { return {}; }
    void closeButtonPressed() override;

private:
    void boundsMayHaveChanged();
    void settle();
    void postCloseRequest();
    void postFocusRequest();

    std::unique_ptr<platform::WebView> webView;
    juce::Component placeholder;   // the content when the view shows nothing (a headless page)
    const juce::String surfaceName;
    std::deque<juce::int64> rendererDeathTimesMs;
    bool revealed = false;
    bool closing = false;
    SecondaryWindowServices services;
    std::unique_ptr<WindowTicks> boundsTicks;
    int statePushTarget = 0;

    JUCE_DECLARE_NON_COPYABLE (MidiEditorWindow)
};

/** The windows a host has let go of: each is stopped at once and deleted on the message
    loop once the call stack (maybe the window's own) has unwound, cloaked and hidden
    first. What is still pending when this goes is deleted then. */
class DisposedWindows
{
public:
    DisposedWindows() = default;
    ~DisposedWindows();

    void dispose (std::unique_ptr<MidiEditorWindow> window);

    /** Stops, cloaks and deletes a window at once (a host going away). */
    static void deleteNow (std::unique_ptr<MidiEditorWindow> window);

private:
    std::vector<juce::Component::SafePointer<MidiEditorWindow>> pending;

    JUCE_DECLARE_NON_COPYABLE (DisposedWindows)
};

} // namespace ostrevane::midieditorwindow
