/*
 * Runs a plug-in's floating window, which holds a web page and, for an external plug-in, the
 * native editor laid out below it. The window starts transparent, and presentWhenReady reveals it
 * once the page is up and, when external, a present was requested and there is an editor, an error
 * or an approval question to show. attachNativeEditor takes the editor over; tick then makes the
 * window follow the editor's size and works through the fitting steps. Sizing and layout that
 * reach plug-in code run through guarded, and delayed callbacks hold a SafePointer because the
 * window can be gone when they run.
 */
#include "midieditorwindow/PluginEditorFloatingWindow.h"

#include "base/JsonWriter.h"
#include "bridge/BridgeBookkeeping.h"
#include "platform/window/X11WindowChrome.h"
#include "te/hosting/Lv2SuilEditor.h"

#include <cmath>
#include <iostream>

namespace ostrevane::midieditorwindow
{

using inserts::InsertManager;

namespace
{
    using Safe = juce::Component::SafePointer<PluginEditorFloatingWindow>;

    // Also serves as the open upper limit when resize limits are lifted for a programmatic size
    // change.
    constexpr int maxWindowSize = 10000;

    /** Runs a step of the plug-in's editor code; an exception becomes the text. */
    template <typename Fn>
    bool guarded (Fn&& fn)
    {
        // The exception itself is dropped and callers see just false, so each caller that reports
        // a failure supplies its own text.
        try
        {
            fn();
            return true;
        }
        catch (...)
        {
            return false;
        }
    }
} // namespace

// Gives the scale at which the editor fits the area, rounded down to thousandths and held between
// 0.25 and 1. An editor of 1600 x 1000 in 1000 x 800 gives min (799 / 1000, 999 / 1600) =
// 0.624375, so 0.624, which makes it about 998 wide. An editor without a size gets 1.
double editorScaleForWorkArea (int availableWidth, int availableHeight, int editorWidth, int editorHeight)
{
    if (editorWidth <= 0 || editorHeight <= 0)
        return 1.0;

    // One pixel is taken off the area so that rounding in the scaled editor does not push it over
    // the edge.
    const auto quotient = std::min ((availableHeight - 1) / (double) editorHeight, (availableWidth - 1) / (double) editorWidth);
    // The tiny addend stops a quotient that is exact in thousandths, but stored slightly low, from
    // dropping a whole step.
    const auto thousandths = std::floor (quotient * 1000.0 + 1.0e-9) / 1000.0;
    return juce::jlimit (0.25, 1.0, thousandths);
}

// Scales the size to fill the area while keeping the editor's proportions, up to integer rounding.
// For 1600 x 1000 in 1000 x 800 the width is the limit and the result is 1000 x 625; for 1000 x
// 1600 the height is, giving 500 x 800. If a dimension is zero or negative, the editor's size
// comes back unchanged.
juce::Point<int> shrunkenEditorSize (int availableWidth, int availableHeight, int editorWidth, int editorHeight)
{
    if (availableWidth <= 0 || availableHeight <= 0 || editorWidth <= 0 || editorHeight <= 0)
        return { editorWidth, editorHeight };

    // The products below can exceed 32 bits, hence the wider type.
    const auto aw = (juce::int64) availableWidth, ah = (juce::int64) availableHeight;
    const auto ew = (juce::int64) editorWidth, eh = (juce::int64) editorHeight;

    // Compares the two aspect ratios by cross-multiplying, so no precision is lost to division.
    // True means the area is proportionally wider than the editor, and height is the limit.
    if (aw * eh > ah * ew)
        return { (int) std::max<juce::int64> (1, ah * ew / eh), availableHeight };

    return { availableWidth, (int) std::max<juce::int64> (1, aw * eh / ew) };
}

//==============================================================================
PluginWindowContent::PluginWindowContent (juce::Component* pageComponent, bool external)
    : page (pageComponent != nullptr ? pageComponent : &placeholder), isExternal (external)
{
    // The page is not owned here. Without a web view the placeholder stands in, so page is never
    // null.
    addAndMakeVisible (page);
}

PluginWindowContent::~PluginWindowContent()
{
    // The editor goes before the page it sits under.
    if (nativeEditor != nullptr)
        guarded ([this] { removeChildComponent (nativeEditor.get()); nativeEditor.reset(); });

    // The page belongs to the window's web view, which must outlive this content; detaching it
    // here leaves no dangling parent link.
    removeChildComponent (page);
}

// Takes ownership and lays the editor out at once. Nothing is caught around the child setup, so
// the caller has to wrap this call, as attachNativeEditor does.
void PluginWindowContent::setNativeEditor (std::unique_ptr<juce::AudioProcessorEditor> editor)
{
    nativeEditor = std::move (editor);

    if (nativeEditor != nullptr)
    {
        nativeEditor->setVisible (true);
        addChildComponent (nativeEditor.get());
    }

    resized();
}

// Detaches the editor and hands ownership to the caller; the result is null if there was none. An
// exception while detaching does not stop the handover.
std::unique_ptr<juce::AudioProcessorEditor> PluginWindowContent::takeNativeEditor()
{
    if (nativeEditor != nullptr)
        guarded ([this] { removeChildComponent (nativeEditor.get()); });

    return std::move (nativeEditor);
}

void PluginWindowContent::resized()
{
    // Without an editor the page fills the window, which gives loading and error states the full
    // space.
    if (! isExternal || nativeEditor == nullptr)
    {
        page->setBounds (getLocalBounds());
        return;
    }

    // With an editor the page shrinks to a strip at the top; a window lower than that strip leaves
    // the editor an area of zero height, not a negative one.
    const int chrome = std::min (getHeight(), maxChromeHeight);
    page->setBounds (0, 0, getWidth(), chrome);

    const juce::Rectangle<int> area (editorMargin, chrome + editorMargin,
                                     std::max (getWidth() - 2 * editorMargin, 0),
                                     std::max (getHeight() - chrome - 2 * editorMargin, 0));

    if (! guarded ([&] { nativeEditor->setBounds (area); }) && onEditorError != nullptr)
        onEditorError ("C++ exception while laying out plugin editor");
}

//==============================================================================
PluginEditorFloatingWindow::PluginEditorFloatingWindow (const juce::String& id, const juce::String& title, bool external,
                                                        const ViewFactory& viewFactory, juce::String url, WindowPointer ownerWindow,
                                                        const SecondaryWindowServices& windowServices)
    : FloatingPluginWindow (title, juce::Colour (backgroundColour), ownerWindow, Layer::keptAboveOwner,
                            *windowServices.chrome, windowServices.nativeWindows),
      InsertManager::PluginEditorWindow (id, external),
      pageUrl (std::move (url)), services (windowServices)
{
    // The view can report a dead web process after this window has gone, hence the SafePointer.
    webView = makePageView (viewFactory, juce::Colour (backgroundColour), [safe = Safe (this)] (const juce::String& reason)
    {
        if (safe != nullptr)
            safe->webProcessTerminated (reason);
    });

    content = std::make_unique<PluginWindowContent> (webView != nullptr ? webView->getComponent() : nullptr, isExternal);
    content->onEditorError = [safe = Safe (this)] (const juce::String& text)
    {
        if (safe != nullptr)
            safe->showEditorError (text.isNotEmpty() ? text : juce::String ("The plugin editor could not be displayed."));
    };

    ticks = services.makeTicks != nullptr ? services.makeTicks() : nullptr;
    // This captures the bare pointer, so the destructor has to stop the ticks before members go.
    if (ticks != nullptr)
        ticks->onTick = [this] { tick(); };

    setUsingNativeTitleBar (false);
    setTitleBarHeight (0);
    setResizable (isExternal, false);
    setResizeLimits (320, isExternal ? 180 : 240, maxWindowSize, maxWindowSize);
    // The window does not own the content, and passing true makes it adopt the content's size; the
    // real bounds are therefore set afterwards.
    setContentNonOwned (content.get(), true);

    juce::Rectangle<int> bounds (640, 360);
    if (auto area = workArea())
        bounds = bounds.withCentre (area->getCentre());
    setBounds (bounds);
    // Transparent rather than hidden, so that the page can load and paint in a visible window
    // before presentWhenReady raises the alpha.
    setAlpha (0.0f);

    // From here on the window tells its states: the sizes it took while being built are not news.
    stateOriginTag = id;
    lastReportedSize = { getWidth(), getHeight() };
    reportWindowState ("opened");
}

PluginEditorFloatingWindow::~PluginEditorFloatingWindow()
{
    // Tear down in order: first silence the ticks and state pushes that call into this window,
    // then report the closure, then release the content, and the web view last because the content
    // still refers to its component.
    if (ticks != nullptr)
        ticks->stop();

    if (services.statePushes != nullptr && statePushTarget != 0)
        services.statePushes->removeTarget (statePushTarget);

    reportWindowState ("closed");
    clearContentComponent();
    content.reset();
    webView.reset();
}

// Wraps the event as one line of JSON with "event" and "data" and hands it to the page. An
// envelope above maxEnvelopeBytes, counted in UTF-8 bytes, is dropped without notice to the
// sender.
void PluginEditorFloatingWindow::pushEvent (const juce::String& event, const juce::var& data)
{
    if (content == nullptr || webView == nullptr)
        return;

    auto* envelope = new juce::DynamicObject();
    envelope->setProperty ("event", event);
    envelope->setProperty ("data", data);
    const auto text = json::toString (juce::var (envelope), json::Layout::singleLine);

    if (text.getNumBytesAsUTF8() > (size_t) maxEnvelopeBytes)
        return;

    webView->pushEvent (text);
}

void PluginEditorFloatingWindow::loadPage()
{
    if (webView != nullptr)
        webView->loadPage (pageUrl);

    // The page mirrors the main page's tracks, inserts and transport.
    if (services.statePushes != nullptr && statePushTarget == 0)
        statePushTarget = services.statePushes->addTarget ([safe = Safe (this)] (const juce::String& event, const juce::var& data)
        {
            if (safe != nullptr)
                safe->pushEvent (event, data);
        });
}

void PluginEditorFloatingWindow::showTransparent()
{
    setVisible (true);
    chrome.requestRoundedCorners (*this);
    if (isExternal)
        chrome.install (*this);
    chrome.setCaptionColour (*this, backgroundColour);

    // The window manager may paint its own colour once the window maps: set it again.
    juce::Timer::callAfterDelay (100, [safe = Safe (this)]
    {
        if (safe != nullptr)
            safe->chrome.setCaptionColour (*safe, backgroundColour);
    });
}

// A fixed-size editor pins the limits to the window's current size, so the final size must be set
// before this is called.
void PluginEditorFloatingWindow::setEditorLimits (bool resizable)
{
    if (resizable)
        setResizeLimits (320, 176, maxWindowSize, maxWindowSize);
    else
        setResizeLimits (getWidth(), getHeight(), getWidth(), getHeight());
}

// Takes the editor over, sizes the window around it and starts the fitting. False with an empty
// error means a precondition failed: no editor, not external, no content, or an editor already
// attached. The editor is passed by value, so a rejected one is destroyed when this returns.
bool PluginEditorFloatingWindow::attachNativeEditor (std::unique_ptr<juce::AudioProcessorEditor> editor, juce::String& error)
{
    if (editor == nullptr || ! isExternal || content == nullptr || hasNativeEditor())
        return false;

    // Small editors get a fixed window size instead of their own plus chrome: one 300 wide gives a
    // window 344 wide.
    const int width = editor->getWidth() < 321 ? 344 : editor->getWidth() + chromeWidth;
    const int height = editor->getHeight() < 181 ? 280 : editor->getHeight() + chromeHeight;
    const bool resizable = editor->isResizable();

    // Adding the editor can pull focus from the main window, so its state is noted first and
    // restored after the suppression ends.
    auto* mainWindow = getOwnerWindow().getComponent();
    const bool mainHadFocus = mainWindow != nullptr && mainWindow->hasKeyboardFocus (true);
    auto& gate = platform::X11WindowChrome::activationGate();
    gate.beginSuppression();

    // A UI in a window of its own is the insert's window: it carries the title, and
    // closing it closes this one.
    if (auto* own = dynamic_cast<te::Lv2SuilEditor*> (editor.get()))
    {
        own->setWindowTitle (getName());
        own->onWindowClosed = [safe = Safe (this)]
        {
            if (safe != nullptr)
                safe->closeButtonPressed();
        };
    }

    const bool placed = guarded ([&]
    {
        editorResizable = resizable;
        allowsUserResize = resizable;
        // Lift the old limits, resize, then set the new ones: a fixed-size editor takes its limits
        // from the size just set. The editor goes in last, so it is laid out at the final size.
        setResizeLimits (1, 1, maxWindowSize, maxWindowSize);
        setSize (width, height);
        setEditorLimits (resizable);
        content->setNativeEditor (std::move (editor));
    });

    gate.endSuppression();

    if (mainHadFocus && mainWindow != nullptr && ! mainWindow->hasKeyboardFocus (true))
        mainWindow->toFront (true);

    if (! placed)
    {
        error = "C++ exception while attaching plugin editor";
        return false;
    }

    if (! hasNativeEditor())
        return false;

    // With fitPending off, the first call just centres the window. Turning it on afterwards leaves
    // the shrinking and scaling to later ticks.
    fitPending = resizeTried = scaleRequested = false;
    fitIntoWorkArea (true);
    fitPending = true;
    sendWindowState ("ready", {});
    presentWhenReady();
    return true;
}

std::unique_ptr<juce::AudioProcessorEditor> PluginEditorFloatingWindow::takeNativeEditor()
{
    return content != nullptr ? content->takeNativeEditor() : nullptr;
}

void PluginEditorFloatingWindow::markWebSurfaceReady()
{
    webSurfaceReady = true;

    // The short delay lets this call return before the editor is opened. The callback is checked
    // again because it may have been cleared meanwhile.
    if (isExternal && ! hasNativeEditor() && onOpenEditor != nullptr)
        juce::Timer::callAfterDelay (1, [safe = Safe (this)]
        {
            if (safe != nullptr && safe->onOpenEditor != nullptr)
                safe->onOpenEditor();
        });

    presentWhenReady();
}

void PluginEditorFloatingWindow::requestPresent()
{
    if (! isExternal)
        return;

    presentReady = true;
    presentWhenReady();
}

// Acts once per question: clearing awaitingOpenApproval makes a second call return early, and it
// also lets tick ask for the editor again.
void PluginEditorFloatingWindow::approveOpenAnyway()
{
    if (! isExternal || hasNativeEditor() || ! awaitingOpenApproval)
        return;

    awaitingOpenApproval = false;
    openAnywayApproved = true;
    sendWindowState ("loading", {});
    startEditorTimer();

    juce::Timer::callAfterDelay (1, [safe = Safe (this)]
    {
        if (safe != nullptr && safe->onOpenEditor != nullptr)
            safe->onOpenEditor();
    });
}

void PluginEditorFloatingWindow::showEditorError (const juce::String& text)
{
    stopEditorTimer();

    // Counts as a failed opening only if no editor is attached. The flag lets presentWhenReady
    // reveal the window with the error instead of waiting for an editor.
    if (isExternal && ! hasNativeEditor())
        editorFailed = true;

    sendWindowState ("error", text);
    presentWhenReady();
}

// Called after each change that could complete the conditions; it returns until they hold.
// "presented" is reported on the first reveal alone, through the exchange on revealed.
void PluginEditorFloatingWindow::presentWhenReady()
{
    // The UI's own window has something to show from the start; this one stays hidden
    // behind it, and its page keeps the state.
    if (auto* own = ownWindowEditor())
    {
        if (isVisible())
            setVisible (false);

        if (! std::exchange (revealed, true))
        {
            own->present();
            reportWindowState ("presented");
        }
        return;
    }

    if (! webSurfaceReady)
        return;

    // An external window needs both the request and something to show; an internal one needs just
    // its page.
    if (isExternal && (! presentReady || ! (hasNativeEditor() || editorFailed || awaitingOpenApproval)))
        return;

    if (getAlpha() >= 1.0f && revealed)
        return;

    chrome.requestRoundedCorners (*this);
    setAlpha (1.0f);
    FloatingPluginWindow::present();
    chrome.setCaptionColour (*this, backgroundColour);

    if (! std::exchange (revealed, true))
        reportWindowState ("presented");
}

// Tries the first listed display the window touches, then the main one, then the first in the
// list. Empty if there is no display source or no display.
std::optional<juce::Rectangle<int>> PluginEditorFloatingWindow::workArea() const
{
    if (services.displays == nullptr)
        return std::nullopt;

    const auto displays = services.displays();
    const auto bounds = getScreenBounds();

    for (const auto& display : displays)
        if (display.totalArea.contains (bounds.getCentre()) || display.totalArea.intersects (bounds))
            return display.userArea;

    for (const auto& display : displays)
        if (display.isMain)
            return display.userArea;

    if (! displays.empty())
        return displays.front().userArea;

    return std::nullopt;
}

// Takes at most one fitting step per call while fitPending is set, then moves the window into the
// work area. The steps are one proportional resize if the editor allows it, then one request for a
// host scale, then giving up. Each step's outcome is judged on the next call from the editor's new
// size, so the flags keep a plug-in that ignores them from looping.
void PluginEditorFloatingWindow::fitIntoWorkArea (bool centre)
{
    auto* editor = getNativeEditor();
    const auto area = workArea();

    if (editor == nullptr || ! area.has_value())
        return;

    const auto work = *area;

    if (fitPending)
    {
        const int availableWidth = work.getWidth() - chromeWidth;
        const int availableHeight = work.getHeight() - chromeHeight;
        const int ew = editor->getWidth(), eh = editor->getHeight();
        const bool fits = ew <= availableWidth && eh <= availableHeight;

        if (fits)
        {
            fitPending = false;
        }
        else if (editorResizable && ! resizeTried)
        {
            resizeTried = true;
            const auto target = shrunkenEditorSize (availableWidth, availableHeight, ew, eh);

            if (! guarded ([&] { setSize (target.x + chromeWidth, target.y + chromeHeight); }))
            {
                fitPending = false;
                return showEditorError ("C++ exception while resizing plugin editor");
            }
        }
        else if (! scaleRequested)
        {
            scaleRequested = true;
            const auto scale = editorScaleForWorkArea (availableWidth, availableHeight, ew, eh);
            const auto line = "[InsertManager] plug-in window: editor " + juce::String (ew) + "x" + juce::String (eh)
                            + " is too large for the work area; asking host scale " + juce::String (scale);
            std::cout << line << std::endl;
            juce::Logger::writeToLog (line);

            if (! guarded ([&] { editor->setScaleFactor ((float) scale); }))
            {
                fitPending = false;
                return showEditorError ("C++ exception while resizing plugin editor");
            }
        }
        else
        {
            fitPending = false;
        }
    }

    const int w = getWidth(), h = getHeight();
    int x = centre ? work.getX() + work.getWidth() / 2 - w / 2 : getX();
    int y = centre ? work.getY() + work.getHeight() / 2 - h / 2 : getY();

    // Keeps the window inside, with left and top winning if it is too large. In a work area from 0
    // to 1920, a window 800 wide at x = 1500 moves to 1120, while one 2000 wide goes to 0.
    x = x < work.getX() ? work.getX() : std::min (x, std::max (work.getX(), work.getRight() - w));
    y = y < work.getY() ? work.getY() : std::min (y, std::max (work.getY(), work.getBottom() - h));

    if (x != getX() || y != getY())
        setTopLeftPosition (x, y);
}

// First retries the opening while an external window has no editor, then follows size changes the
// plug-in made by itself.
void PluginEditorFloatingWindow::tick()
{
    if (isExternal && webSurfaceReady && ! hasNativeEditor() && ! awaitingOpenApproval && onOpenEditor != nullptr)
    {
        // The manager may close this window from here.
        const Safe safe (this);
        onOpenEditor();
        if (safe == nullptr)
            return;
    }

    auto* editor = getNativeEditor();
    if (editor == nullptr)
        return;

    const int w = editor->getWidth(), h = editor->getHeight();

    // Sizes up to 50 are ignored as not yet usable. An unchanged size is skipped too, unless
    // fitting is pending, since the next step must run even if the plug-in did not react.
    if (w <= 50 || h <= 50 || ((w == lastEditorWidth && h == lastEditorHeight) && ! fitPending))
        return;

    const bool sized = guarded ([&]
    {
        lastEditorWidth = w;
        lastEditorHeight = h;

        // The limits of a fixed-size editor are pinned to the old size and have to open before the
        // window can follow.
        if (! editorResizable)
            setResizeLimits (1, 1, maxWindowSize, maxWindowSize);

        setSize (w + chromeWidth, h + chromeHeight);
        setEditorLimits (editorResizable);
    });

    if (! sized)
        return showEditorError ("C++ exception while resizing plugin editor");

    // Centres while fitting is in progress; later size changes keep the user's position apart from
    // the clamping.
    fitIntoWorkArea (fitPending);
}

// Sizes the window to what its page asks for, leaving 20 pixels free on each side of the work
// area. In 1920 x 1080 a requested width of 2500 becomes 1880 and one of 200 becomes 320. Does
// nothing without a work area.
void PluginEditorFloatingWindow::applyContentSize (int width, int height, int minHeight, bool fixedSize)
{
    const auto area = workArea();
    if (! area.has_value())
        return;

    const auto work = *area;
    setResizeLimits (1, 1, maxWindowSize, maxWindowSize);
    setSize (juce::jlimit (320, std::max (work.getWidth() - 40, 320), width),
             juce::jlimit (minHeight, std::max (work.getHeight() - 40, minHeight), height));

    // Pinning reads the size just set, so it has to follow setSize.
    if (fixedSize)
        setResizeLimits (getWidth(), getHeight(), getWidth(), getHeight());
    else
        setResizeLimits (320, 180, maxWindowSize, maxWindowSize);

    const int usableWidth = std::max (work.getWidth() - 40, 0), usableHeight = std::max (work.getHeight() - 40, 0);
    // Moves the window no further than needed: with a work area from 0 to 1920 and a width of 800,
    // x stays between 20 and 1100.
    const int x = juce::jlimit (work.getX() + 20, work.getX() + 20 + std::max (usableWidth - getWidth(), 0), getX());
    const int y = juce::jlimit (work.getY() + 20, work.getY() + 20 + std::max (usableHeight - getHeight(), 0), getY());
    setBounds (x, y, std::min (usableWidth, getWidth()), std::min (usableHeight, getHeight()));
}

void PluginEditorFloatingWindow::startEditorTimer()
{
    if (ticks != nullptr)
        ticks->start (100);
}

void PluginEditorFloatingWindow::stopEditorTimer()
{
    if (ticks != nullptr)
        ticks->stop();
}

// Null both without an editor and with one that lives inside this window, so callers can use it as
// the test for a separate window.
te::Lv2SuilEditor* PluginEditorFloatingWindow::ownWindowEditor() const
{
    return dynamic_cast<te::Lv2SuilEditor*> (getNativeEditor());
}

void PluginEditorFloatingWindow::present()
{
    if (auto* own = ownWindowEditor())
        own->present();
    else
        FloatingPluginWindow::present();
}

// The ticks stop first, so no tick can reopen or resize the editor while the window is going away.
void PluginEditorFloatingWindow::hideForClosing()
{
    stopEditorTimer();
    chrome.setCloaked (*this, true);
    hideAndFocusMain();
}

void PluginEditorFloatingWindow::beginDrag()
{
    chrome.beginWindowDrag (*this);
}

void PluginEditorFloatingWindow::beginResize (const juce::String& direction)
{
    if (isResizable())
        chrome.beginWindowResize (*this, direction);
}

// The recorded death times decide between reloading the page and closing the window. The state
// push target survives a reload, which is why the view is loaded directly here and not through
// loadPage.
void PluginEditorFloatingWindow::webProcessTerminated (const juce::String& reason)
{
    std::cout << "[Ostrevane][plugin-window] web process terminated: " << reason << std::endl;

    const auto now = services.wallClockMs != nullptr ? services.wallClockMs() : juce::Time::currentTimeMillis();
    const bool reload = bridge::recordRendererDeath (rendererDeathTimes, now);

    if (services.reportRendererExit != nullptr)
        services.reportRendererExit (reason, "plugin_window", reload ? "reloaded" : "closed_window");

    if (reload)
    {
        if (webView != nullptr && pageUrl.isNotEmpty())
            webView->loadPage (pageUrl);
        return;
    }

    // Closing destroys the web view that is reporting this, so it waits until the callback has
    // returned.
    juce::MessageManager::callAsync ([safe = Safe (this)]
    {
        if (safe != nullptr)
            safe->closeButtonPressed();
    });
}

void PluginEditorFloatingWindow::closeButtonPressed()
{
    // The owner may delete the window inside the callback. Running it later, from a copy of
    // onClose, keeps both the caller's stack and the function object valid during that.
    juce::MessageManager::callAsync ([safe = Safe (this), close = onClose]
    {
        if (safe != nullptr && close != nullptr)
            close (safe.getComponent());
    });
}

void PluginEditorFloatingWindow::resized()
{
    const auto before = lastReportedSize;
    FloatingPluginWindow::resized();

    // The tag stays empty until the constructor is done, which keeps the sizes taken during setup
    // unreported; a layout pass at the same size is not reported either.
    if (stateOriginTag.isNotEmpty() && (getWidth() != before.x || getHeight() != before.y))
    {
        lastReportedSize = { getWidth(), getHeight() };
        reportWindowState ("resized");
    }
}

} // namespace ostrevane::midieditorwindow
