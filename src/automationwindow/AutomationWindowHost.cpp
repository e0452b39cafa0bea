/*
 * Owns at most one current Automation window and does the placing, sizing and focus watching for
 * it. openWindow creates and starts the window, revealWhenReady shows it without focus once its
 * page reports, and setContentSize then fits it to the content. A window that closes is handed to
 * pendingDeletion instead of being destroyed in place, because the request can come from its own
 * callback. Without a window, the operations on it do nothing.
 */
#include "automationwindow/AutomationWindowHost.h"

namespace ostrevane::automationwindow
{

using midieditorwindow::MidiEditorWindow;
using Safe = juce::Component::SafePointer<MidiEditorWindow>;

AutomationWindowHostImpl::AutomationWindowHostImpl (ViewFactory views, juce::String address, WindowPointer mainWindow,
                                                    SecondaryWindowServices windowServices)
    : optionsFactory (std::move (views)), pageUrl (std::move (address)), owner (mainWindow),
      services (std::move (windowServices)), pendingDeletion (std::make_unique<midieditorwindow::DisposedWindows>())
{
    // Ticks are optional: without them there is no focus tracking and setFrontmostTracking does
    // nothing.
    ticks = services.makeTicks != nullptr ? services.makeTicks() : nullptr;
    if (ticks != nullptr)
        ticks->onTick = [this] { poll(); };
}

AutomationWindowHostImpl::~AutomationWindowHostImpl()
{
    // Stopped first, so that no tick calls poll() while the members are being destroyed.
    if (ticks != nullptr)
        ticks->stop();

    midieditorwindow::DisposedWindows::deleteNow (std::move (window));
    pendingDeletion.reset();
}

juce::Rectangle<int> AutomationWindowHostImpl::workAreaFor (juce::Rectangle<int> rect) const
{
    const auto displays = services.displays != nullptr ? services.displays() : std::vector<DisplayArea>();
    return midieditorwindow::workAreaFor (displays, rect, { 0, 0, defaultSize.x, defaultSize.y });
}

juce::Rectangle<int> AutomationWindowHostImpl::centreArea (juce::Rectangle<int> workArea) const
{
    // The owner pointer clears itself when the main window is deleted; the work area then serves
    // as the centre.
    return owner != nullptr ? owner->getScreenBounds() : workArea;
}

void AutomationWindowHostImpl::openWindow()
{
    // The earlier window is given up even when the test below refuses to open a new one.
    pendingDeletion->dispose (std::move (window));

    if (optionsFactory == nullptr || pageUrl.isEmpty())
        return;

    const auto ownerBounds = owner != nullptr ? owner->getScreenBounds() : juce::Rectangle<int>();
    const auto area = workAreaFor (ownerBounds);
    const auto centre = centreArea (area);
    // The minimum is applied last and wins over the work area: an area 400 high gives a height of
    // 400, one 100 high gives 120.
    const juce::Point<int> size { juce::jmax (minimumSize.x, juce::jmin (defaultSize.x, area.getWidth())),
                                  juce::jmax (minimumSize.y, juce::jmin (defaultSize.y, area.getHeight())) };
    // Centred on the owner: with its left edge at 100 and a width of 1200, a window 300 wide
    // starts at 100 + 600 - 150 = 550.
    const auto position = midieditorwindow::clampInto (area, { centre.getX() + centre.getWidth() / 2 - size.x / 2,
                                                               centre.getY() + centre.getHeight() / 2 - size.y / 2 }, size);
    contentSized = false;

    try
    {
        window = std::make_unique<MidiEditorWindow> ("Automation", pageUrl, optionsFactory,
                                                     juce::Rectangle<int> (position.x, position.y, size.x, size.y), owner,
                                                     minimumSize, false, "automation_window",
                                                     FloatingPluginWindow::Layer::keptAboveOwner, services);
        // Lets a late request be recognised after the window was deleted or replaced.
        const Safe safe (window.get());
        window->onCloseRequested = [this, safe] { closeRequested (safe); };
        window->setInAppOverlays (overlayRects);
        window->acknowledgeOverlays();
        window->start();
    }
    catch (...)
    {
        // If the constructor threw, there is no window here; if a later step threw, the partly
        // prepared one is given up.
        pendingDeletion->dispose (std::move (window));
    }
}

void AutomationWindowHostImpl::closeRequested (Safe closing)
{
    // A replaced window may still be alive while it waits for deletion, so its request must not
    // close the current one.
    if (closing == nullptr || closing.getComponent() != window.get())
        return;

    // This runs inside the window's own callback, so the window must outlive the call. It is given
    // up before onClosed, so that a listener can open a new one in reply.
    pendingDeletion->dispose (std::move (window));

    if (onClosed != nullptr)
        onClosed();
}

void AutomationWindowHostImpl::raise()
{
    if (window == nullptr)
        return;

    window->acknowledgeOverlays();

    // A window not yet revealed is left alone, since its page has not reported that it is ready.
    if (window->isRevealed() && ! window->isClosing())
    {
        window->present();
        window->getChrome().setCaptionColour (*window, MidiEditorWindow::captionColour);
    }
}

void AutomationWindowHostImpl::closeWindow()
{
    // onClosed is not called on this path; it reports only closings that the window asked for.
    if (ticks != nullptr)
        ticks->stop();

    pendingDeletion->dispose (std::move (window));
}

void AutomationWindowHostImpl::pushToWindow (const juce::String& event, const juce::var& data)
{
    if (window != nullptr)
        window->pushEvent (event, data);
}

void AutomationWindowHostImpl::revealWhenReady()
{
    if (window == nullptr || window->isClosing())
        return;

    // Never takes the focus: the main page keeps it.
    window->reveal (false);
}

void AutomationWindowHostImpl::focusWindow()
{
    // A focus request before the first reveal is ignored, so it cannot show the window too early.
    if (window != nullptr && window->isRevealed())
        window->reveal (true);
}

void AutomationWindowHostImpl::setFrontmostTracking (bool on)
{
    if (ticks == nullptr)
        return;

    if (! on)
    {
        ticks->stop();
        return;
    }

    // The starting value is taken first, so that poll() reports only changes from it. The callback
    // comes after the start, so that a listener that turns tracking off in reply is not overruled.
    lastFrontmost = isFocused();
    ticks->start (frontmostPollMs);

    if (onFrontmostChanged != nullptr)
        onFrontmostChanged (lastFrontmost);
}

void AutomationWindowHostImpl::poll()
{
    // A loss and return of focus between two ticks goes unnoticed.
    if (const auto focused = isFocused(); focused != lastFrontmost)
    {
        lastFrontmost = focused;

        if (onFrontmostChanged != nullptr)
            onFrontmostChanged (focused);
    }
}

bool AutomationWindowHostImpl::isFocused() const
{
    // The desktop test matters because a JUCE component inside another one returns its parent's
    // peer.
    return window != nullptr && window->isOnDesktop() && window->getPeer() != nullptr && window->isShowing()
        && ! window->isMinimised() && window->getPeer()->isFocused();
}

void AutomationWindowHostImpl::beginDrag()
{
    if (window != nullptr && ! window->isClosing())
        window->getChrome().beginWindowDrag (*window);
}

void AutomationWindowHostImpl::setContentSize (int width, int height)
{
    if (window == nullptr)
        return;

    // Uses the window's present place, so that it is fitted to the display it was moved to.
    const auto area = workAreaFor (window->getScreenBounds());
    const juce::Point<int> size { juce::jmax (minimumSize.x, juce::jmin (width, area.getWidth())),
                                  juce::jmax (minimumSize.y, juce::jmin (height, area.getHeight())) };

    // The first fit centres the window; later ones keep where the user put it.
    auto position = window->getScreenPosition();

    if (! contentSized)
    {
        const auto centre = centreArea (area);
        position = { centre.getX() + centre.getWidth() / 2 - size.x / 2, centre.getY() + centre.getHeight() / 2 - size.y / 2 };
    }

    contentSized = true;
    // Applied to later fits too, as content that grows near a screen edge could otherwise reach
    // past the work area.
    position = midieditorwindow::clampInto (area, position, size);

    window->setResizeLimits (minimumSize.x, minimumSize.y, 10000, 10000);
    window->setBounds (position.x, position.y, size.x, size.y);
    window->updateOverlayOcclusion();
}

bool AutomationWindowHostImpl::isVisible() const
{
    // A window held behind the main one counts as hidden unless it is the active window.
    return window != nullptr && window->isShowing() && (window->isActiveWindow() || ! window->heldBehindMain);
}

void AutomationWindowHostImpl::setOverlayRects (std::vector<platform::InAppOverlay> overlays)
{
    // Kept even without a window, so that openWindow can hand the panels to the next one.
    overlayRects = std::move (overlays);

    if (window != nullptr)
        window->setInAppOverlays (overlayRects);
}

} // namespace ostrevane::automationwindow
