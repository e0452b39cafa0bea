#include "midieditorwindow/FloatingPluginWindow.h"

#include "platform/window/X11WindowChrome.h"

namespace ostrevane
{

namespace
{
    FloatingPluginWindow::StateReporter& stateReporter()
    {
        static FloatingPluginWindow::StateReporter reporter;
        return reporter;
    }
}

void FloatingPluginWindow::setStateReporter (StateReporter reporter)
{
    stateReporter() = std::move (reporter);
}

void FloatingPluginWindow::reportWindowState (const juce::String& state)
{
    if (stateOriginTag.isNotEmpty() && stateReporter() != nullptr)
        stateReporter() (stateOriginTag, state, getBounds());
}

FloatingPluginWindow::FloatingPluginWindow (const juce::String& title, juce::Colour background, OwnerPointer ownerWindow,
                                            Layer initialLayer, platform::WindowChrome& windowChrome, bool shouldBeOnDesktop)
    : juce::DocumentWindow (title, background, 0, false),
      layer (initialLayer), chrome (windowChrome), owner (ownerWindow), onDesktop (shouldBeOnDesktop)
{
    if (onDesktop)
        addToDesktop();

    // The chrome keeps floating windows from taking the activation from the user
    // (parentHierarchyChanged has registered the native window when it was made).
    if (auto* peer = getPeer(); peer != nullptr && nativeId == 0)
    {
        nativeId = static_cast<juce::uint64> (reinterpret_cast<juce::pointer_sized_uint> (peer->getNativeHandle()));
        platform::X11WindowChrome::activationGate().registerFloatingWindow (nativeId, true);
    }

    applyLayer();
}

FloatingPluginWindow::~FloatingPluginWindow()
{
    if (nativeId != 0)
        platform::X11WindowChrome::activationGate().forgetWindow (nativeId);
}

void FloatingPluginWindow::applyLayer()
{
    chrome.setOwnerWindow (*this, layer == Layer::unowned ? nullptr : owner.getComponent());

    // A window held behind keeps its owner link dropped, or the window manager would
    // raise it above its owner again.
    if (layer == Layer::keptAboveOwner && heldBehindMain)
    {
        chrome.setOwnerWindow (*this, nullptr);

        if (owner != nullptr && isVisible())
            chrome.placeDirectlyAbove (*owner, *this);
    }
}

void FloatingPluginWindow::present()
{
    // Hidden and registered, the window is one the activation gate refuses: nor may the
    // window manager focus it as it maps it.
    if (! isVisible() && nativeId != 0)
        chrome.withholdFocusOnMap (*this);

    setVisible (true);
    applyLayer();

    if (! heldBehindMain)
        toFront (false);
}

void FloatingPluginWindow::setOwnerMode (Layer newLayer)
{
    if (newLayer == layer)
        return;

    layer = newLayer;
    aboveOwner = {};
    applyLayer();

    if (layer != Layer::unowned && ! heldBehindMain && isOnDesktop() && isVisible())
        toFront (false);
}

void FloatingPluginWindow::setInAppOverlays (std::vector<platform::InAppOverlay> newOverlays)
{
    overlays = std::move (newOverlays);

    std::set<juce::String> stillPresent;
    for (const auto& overlay : overlays)
        if (acknowledgedOverlayIds.count (overlay.id) > 0)
            stillPresent.insert (overlay.id);

    acknowledgedOverlayIds = std::move (stillPresent);
    updateOverlayOcclusion();
}

void FloatingPluginWindow::updateOverlayOcclusion()
{
    const auto bounds = getScreenBounds();
    bool covered = false;

    for (const auto& overlay : overlays)
        if (acknowledgedOverlayIds.count (overlay.id) == 0 && ! overlay.area.isEmpty() && ! bounds.isEmpty()
            && overlay.area.intersects (bounds))
            covered = true;

    holdBehindMain (covered);
}

void FloatingPluginWindow::acknowledgeOverlays()
{
    for (const auto& overlay : overlays)
        acknowledgedOverlayIds.insert (overlay.id);

    holdBehindMain (false);

    if (layer == Layer::unowned)
    {
        aboveOwner.recorded = false;
        aboveOwner.wasAbove = false;
    }
}

void FloatingPluginWindow::holdBehindMain (bool hold)
{
    // Layer 2 windows stay where they are whatever the page shows.
    if (layer == Layer::owned || hold == heldBehindMain)
        return;

    heldBehindMain = hold;
    auto* main = owner.getComponent();

    if (main == nullptr)
        return;

    if (layer == Layer::keptAboveOwner)
    {
        // The owner link keeps the window above the main window: it goes while the
        // window is held behind, and comes back after.
        if (hold)
        {
            chrome.setOwnerWindow (*this, nullptr);

            if (isVisible())
                chrome.placeDirectlyAbove (*main, *this);
        }
        else
        {
            chrome.setOwnerWindow (*this, main);

            if (isVisible() && chrome.foregroundBelongsToOtherProcess())
                chrome.placeDirectlyAbove (*this, *main);
        }

        return;
    }

    // Layer 1: the main window goes directly above this one, and the window returns above
    // it only when it stood there before the first hold.
    if (hold)
    {
        const bool wasAbove = isVisible() && chrome.isAbove (*this, *main);

        if (! aboveOwner.recorded)
        {
            aboveOwner.recorded = true;
            aboveOwner.wasAbove = wasAbove;
        }

        if (isVisible())
            chrome.placeDirectlyAbove (*main, *this);

        return;
    }

    const bool restore = aboveOwner.recorded && aboveOwner.wasAbove;
    aboveOwner.recorded = false;
    aboveOwner.wasAbove = false;

    if (restore && isVisible())
        chrome.placeDirectlyAbove (*this, *main);
}

void FloatingPluginWindow::hideAndFocusMain()
{
    const bool hadFocus = hasKeyboardFocus (true) || (isOnDesktop() && isActiveWindow());
    setVisible (false);

    if (hadFocus && owner != nullptr && owner->isShowing())
        chrome.bringToFront (*owner);
}

void FloatingPluginWindow::parentHierarchyChanged()
{
    juce::DocumentWindow::parentHierarchyChanged();

    // The activation gate and the owner link belong to one native window: a new one is
    // registered in the old one's place and tied to the owner again.
    const auto* peer = getPeer();
    const auto id = peer != nullptr ? static_cast<juce::uint64> (reinterpret_cast<juce::pointer_sized_uint> (peer->getNativeHandle()))
                                    : juce::uint64 { 0 };

    if (id == nativeId)
        return;

    if (nativeId != 0)
        platform::X11WindowChrome::activationGate().forgetWindow (nativeId);

    nativeId = id;

    if (nativeId != 0)
    {
        platform::X11WindowChrome::activationGate().registerFloatingWindow (nativeId, true);
        applyLayer();
    }
}

void FloatingPluginWindow::broughtToFront()
{
    juce::DocumentWindow::broughtToFront();

    if (heldBehindMain && chrome.isChromeWindowActive (*this))
        acknowledgeOverlays();
}

void FloatingPluginWindow::activeWindowStatusChanged()
{
    juce::DocumentWindow::activeWindowStatusChanged();

    if (heldBehindMain && isActiveWindow() && chrome.isChromeWindowActive (*this))
        acknowledgeOverlays();
}

std::unique_ptr<platform::WebView> FloatingPluginWindow::makePageView (const ViewFactory& factory, juce::Colour background,
                                                                     std::function<void (const juce::String&)> onTerminated)
{
    auto view = factory != nullptr ? factory (juce::Component::SafePointer<juce::Component> (this)) : nullptr;

    if (view != nullptr)
    {
        platform::WebView::Events events;
        events.webProcessTerminated = std::move (onTerminated);
        view->setEvents (std::move (events));
        view->setBackgroundColour (background);
    }

    return view;
}

} // namespace ostrevane
