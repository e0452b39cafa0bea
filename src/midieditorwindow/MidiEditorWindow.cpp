/*
 * Hosts one web page in a floating window, from creation to deletion. The constructor builds the
 * window fully transparent, start() loads the page and subscribes it to state pushes, and reveal()
 * makes it opaque and brings it forward. stop() sets closing, which the event, focus and close
 * paths check, and DisposedWindows calls it before deleting a window from the message loop. Posted
 * work holds a SafePointer, because the window may be gone by the time it runs.
 */
#include "midieditorwindow/MidiEditorWindow.h"

#include "base/JsonWriter.h"
#include "bridge/BridgeBookkeeping.h"

#include <algorithm>
#include <iostream>

namespace ostrevane::midieditorwindow
{

namespace
{
    using Safe = juce::Component::SafePointer<MidiEditorWindow>;

    // Wraps an event as one line of JSON, such as {"event": "x", "data": 1}.
    std::string envelopeText (const juce::String& event, const juce::var& data)
    {
        auto* envelope = new juce::DynamicObject();
        envelope->setProperty ("event", event);
        envelope->setProperty ("data", data);
        return json::toStdString (juce::var (envelope), json::Layout::singleLine);
    }
} // namespace

// windowServices.chrome must not be null, as the base class takes it by reference. The web view,
// the ticks and the state pushes may each be absent.
MidiEditorWindow::MidiEditorWindow (const juce::String& title, const juce::String& url, const ViewFactory& viewFactory,
                                    juce::Rectangle<int> bounds, WindowPointer ownerWindow, juce::Point<int> minimumSize,
                                    bool resizable, juce::String surface, Layer initialLayer,
                                    const SecondaryWindowServices& windowServices)
    : FloatingPluginWindow (title, juce::Colour (captionColour), ownerWindow, initialLayer, *windowServices.chrome,
                            windowServices.nativeWindows),
      pageUrl (url), surfaceName (std::move (surface)), services (windowServices)
{
    webView = makePageView (viewFactory, juce::Colour (captionColour), [safe = Safe (this)] (const juce::String& reason)
    {
        if (safe != nullptr)
            safe->webProcessTerminated (reason);
    });

    boundsTicks = services.makeTicks != nullptr ? services.makeTicks() : nullptr;
    if (boundsTicks != nullptr)
        boundsTicks->onTick = [this] { settle(); };

    setUsingNativeTitleBar (false);
    setTitleBarHeight (0);
    setResizable (resizable, false);
    setResizeLimits (minimumSize.x, minimumSize.y, 10000, 10000);

    // The web view keeps ownership of its component, so the window only borrows it; the
    // placeholder fills in when there is none.
    auto* content = webView != nullptr && webView->getComponent() != nullptr ? webView->getComponent() : &placeholder;
    setContentNonOwned (content, false);
    setBounds (bounds);
    setAlpha (0.0f);
}

// Also covers a window that was never stopped: stop() zeroes the target, so it is not removed
// twice.
MidiEditorWindow::~MidiEditorWindow()
{
    if (services.statePushes != nullptr && statePushTarget != 0)
        services.statePushes->removeTarget (statePushTarget);

    // The tick callback holds a bare this, so it must not fire from here on.
    if (boundsTicks != nullptr)
        boundsTicks->stop();

    // Lets go of the borrowed component before the members that own it are destroyed.
    clearContentComponent();
}

// The check for target 0 keeps a second call from subscribing the page twice. The window is shown
// here, but stays transparent until reveal().
void MidiEditorWindow::start()
{
    if (webView != nullptr)
        webView->loadPage (pageUrl);

    // From now on the page mirrors the main page's tracks and transport.
    if (services.statePushes != nullptr && statePushTarget == 0)
        statePushTarget = services.statePushes->addTarget ([safe = Safe (this)] (const juce::String& event, const juce::var& data)
        {
            if (safe != nullptr)
                safe->pushEvent (event, data);
        });

    setVisible (true);
    chrome.requestRoundedCorners (*this);
    chrome.install (*this);
    chrome.setCaptionColour (*this, captionColour);

    // The window manager may paint its own colour once the window maps: set it again.
    juce::Timer::callAfterDelay (100, [safe = Safe (this)]
    {
        if (safe != nullptr && ! safe->closing)
            safe->chrome.setCaptionColour (*safe, captionColour);
    });
}

void MidiEditorWindow::reveal (bool focus)
{
    if (closing)
        return;

    if (! revealed)
    {
        chrome.requestRoundedCorners (*this);
        setAlpha (1.0f);
        revealed = true;
    }

    present();

    // A window held behind the main one takes no focus, as coming to the front would put it over
    // the overlay it is making way for.
    if (focus && ! heldBehindMain)
    {
        chrome.bringToFront (*this);

        if (auto* content = getContentComponent(); content != nullptr && isOnDesktop())
            content->grabKeyboardFocus();

        postFocusRequest();
    }

    chrome.setCaptionColour (*this, captionColour);
}

void MidiEditorWindow::pushEvent (const juce::String& event, const juce::var& data)
{
    if (closing || webView == nullptr)
        return;

    const auto text = envelopeText (event, data);

    // The limit counts UTF-8 bytes, not characters; a larger event is dropped without a report.
    if (text.size() > (size_t) maxEnvelopeBytes)
        return;

    webView->pushEvent (juce::String::fromUTF8 (text.data(), (int) text.size()));
}

// Can be called again: the target is exchanged for 0 and the callbacks are already empty. Clearing
// them means that a close request still in the queue reaches nobody.
void MidiEditorWindow::stop()
{
    closing = true;

    if (services.statePushes != nullptr && statePushTarget != 0)
        services.statePushes->removeTarget (std::exchange (statePushTarget, 0));

    if (boundsTicks != nullptr)
        boundsTicks->stop();

    onCloseRequested = nullptr;
    onBoundsChanged = nullptr;
}

void MidiEditorWindow::webProcessTerminated (const juce::String& reason)
{
    std::cout << "[Ostrevane][midi-editor-window] web process terminated: " << reason << std::endl;

    const auto now = services.wallClockMs != nullptr ? services.wallClockMs() : juce::Time::currentTimeMillis();
    // recordRendererDeath decides from the earlier deaths whether the page is loaded again or the
    // window asks to be closed.
    const bool reload = bridge::recordRendererDeath (rendererDeathTimesMs, now);

    if (services.reportRendererExit != nullptr)
        services.reportRendererExit (reason, surfaceName, reload ? "reloaded" : "closed_window");

    if (reload)
    {
        if (webView != nullptr && pageUrl.isNotEmpty())
            webView->loadPage (pageUrl);
        return;
    }

    if (! closing)
        postCloseRequest();
}

// Focus has two levels: the JUCE component first, which must be willing to take it, then the page
// inside the web view.
void MidiEditorWindow::grabWebViewKeyboardFocus()
{
    if (auto* content = getContentComponent(); content != nullptr && isOnDesktop())
    {
        content->setWantsKeyboardFocus (true);
        content->grabKeyboardFocus();
    }

    if (webView != nullptr)
        webView->grabWebKeyboardFocus();
}

//==============================================================================
void MidiEditorWindow::resized()
{
    FloatingPluginWindow::resized();
    boundsMayHaveChanged();
}

void MidiEditorWindow::moved()
{
    FloatingPluginWindow::moved();
    boundsMayHaveChanged();
}

// Changes before reveal() are the program's own placement and are not reported.
void MidiEditorWindow::boundsMayHaveChanged()
{
    // Every move restarts the wait: a drag gives one report, once it has settled.
    if (revealed && ! closing && boundsTicks != nullptr)
        boundsTicks->start (boundsSettleMs);
}

void MidiEditorWindow::settle()
{
    // The ticks repeat, so they are stopped to give one report for each settled move.
    if (boundsTicks != nullptr)
        boundsTicks->stop();

    if (! closing && onBoundsChanged != nullptr)
        onBoundsChanged (getScreenBounds());
}

void MidiEditorWindow::activeWindowStatusChanged()
{
    const bool active = isActiveWindow();

    // Losing the activation does not mean the user has seen the window, so this skips the base
    // override that can acknowledge the overlays.
    if (heldBehindMain && ! active)
    {
        juce::DocumentWindow::activeWindowStatusChanged();
        return;
    }

    FloatingPluginWindow::activeWindowStatusChanged();

    if (active && revealed && ! closing)
        postFocusRequest();
}

void MidiEditorWindow::closeButtonPressed()
{
    if (! closing)
        postCloseRequest();
}

// Posted so that the handler, which may dispose of the window, does not run inside the call that
// asked for it. closing is checked again because stop() may come in between.
void MidiEditorWindow::postCloseRequest()
{
    juce::MessageManager::callAsync ([safe = Safe (this)]
    {
        if (safe != nullptr && ! safe->closing && safe->onCloseRequested != nullptr)
            safe->onCloseRequested();
    });
}

void MidiEditorWindow::postFocusRequest()
{
    juce::MessageManager::callAsync ([safe = Safe (this)]
    {
        // The user may have gone to another window since the request was posted; the focus is then
        // left there.
        if (safe != nullptr && ! safe->closing && safe->isActiveWindow())
            safe->grabWebViewKeyboardFocus();
    });
}

//==============================================================================
DisposedWindows::~DisposedWindows()
{
    // The posted deletions find nothing left.
    for (auto& window : pending)
        if (auto* w = window.getComponent())
            deleteNow (std::unique_ptr<MidiEditorWindow> (w));
}

// Silences the window at once but deletes it later, since the caller may be running inside one of
// the window's own callbacks.
void DisposedWindows::dispose (std::unique_ptr<MidiEditorWindow> window)
{
    if (window == nullptr)
        return;

    window->stop();

    // Windows deleted by their posted call read as null here; dropping them keeps the list from
    // growing.
    pending.erase (std::remove_if (pending.begin(), pending.end(), [] (const Safe& w) { return w == nullptr; }),
                   pending.end());

    // From here no unique_ptr owns the window: either the posted call or the destructor deletes
    // it, and the other finds null.
    const Safe safe (window.release());
    pending.push_back (safe);

    juce::MessageManager::callAsync ([safe]
    {
        if (auto* w = safe.getComponent())
        {
            w->getChrome().setCloaked (*w, true);
            // Must come before the deletion, as it looks at whether this window has the focus
            // before passing it to the owner.
            w->hideAndFocusMain();
            delete w;
        }
    });
}

// Does not hand the focus to the owner, unlike the posted path. The window is destroyed when the
// parameter goes out of scope.
void DisposedWindows::deleteNow (std::unique_ptr<MidiEditorWindow> window)
{
    if (window == nullptr)
        return;

    window->stop();
    window->getChrome().setCloaked (*window, true);
}

} // namespace ostrevane::midieditorwindow
