#pragma once

#include "midieditorwindow/MidiEditorWindowHost.h"
#include "platform/window/WindowChrome.h"

#include <set>
#include <vector>

namespace ostrevane
{

/** A floating top-level window of the program (MIDI editor and tools, Automation,
    plug-in editors): a document window without title-bar buttons, with an owner, a
    stacking layer and the main page's in-app overlays to stay out of the way of.

    Layers: 0 is owned by the owner and kept above it, 1 has no owner, 2 is owned
    without further stacking care. While an overlay of the main page that the user has
    not yet acknowledged covers the window, the window is held behind the main window.

    Without native windows (a headless run) the window never goes on the desktop: it
    keeps its state, and every chrome call finds no native window. Message thread. */
class FloatingPluginWindow : public juce::DocumentWindow
{
public:
    using OwnerPointer = juce::Component::SafePointer<juce::Component>;

    enum class Layer { keptAboveOwner = 0, unowned = 1, owned = 2 };

    /** What a modal of the main page found when it opened: whether a layer-1 window lay
        above the main window, so that it can be put back there when the modal closes. */
    struct AboveOwnerRecord
    {
        bool recorded = false;
        bool wasAbove = false;
        bool modalActive = false;
    };

    FloatingPluginWindow (const juce::String& title, juce::Colour background, OwnerPointer owner, Layer layer,
                          platform::WindowChrome& chrome, bool onDesktop);
    ~FloatingPluginWindow() override;

    /** Visible, the layer re-applied, brought forward without focus unless an overlay
        holds it behind the main window. */
    void present();

    /** A new layer: the record is cleared, the layer applied, and a visible window on the
        desktop is brought forward without focus (not for layer 1, nor while held). */
    void setOwnerMode (Layer newLayer);

    void setInAppOverlays (std::vector<platform::InAppOverlay> overlays);
    void updateOverlayOcclusion();
    void acknowledgeOverlays();

    /** Hides the window; when it had the keyboard focus the owner comes forward with it. */
    void hideAndFocusMain();

    /** A native window made again (a new peer) gets the layer's owner link again. */
    void parentHierarchyChanged() override;

    /** Raised by the user without an activation (a click the chrome counted), a window
        held behind an overlay has been seen: the overlays count as acknowledged. */
    void broughtToFront() override;

    void activeWindowStatusChanged() override;

    OwnerPointer getOwnerWindow() const                   { return owner; }
    platform::WindowChrome& getChrome() noexcept          { return chrome; }

    Layer layer;
    bool heldBehindMain = false;
    AboveOwnerRecord aboveOwner;

    /** Whether the page's resize command may resize the window. */
    bool allowsUserResize = true;

    /** Told of every floating window that reports its state ("opened", "presented",
        "resized", "closed") with its origin tag and bounds: the headless page's
        {"floatingWindow"} lines. Message thread; none by default. */
    using StateReporter = std::function<void (const juce::String& origin, const juce::String& state, juce::Rectangle<int> bounds)>;
    static void setStateReporter (StateReporter);

    /** Reports a state of this window when it has an origin tag. */
    void reportWindowState (const juce::String& state);
    juce::String stateOriginTag;

protected:
    platform::WindowChrome& chrome;
    OwnerPointer owner;

    using ViewFactory = std::function<std::unique_ptr<platform::WebView> (juce::Component::SafePointer<juce::Component>)>;

    /** The window's page view from the factory (null without one), cleared to
        `background` until the page paints; an end of its web process goes to
        `onTerminated`, which must check that the window still lives. */
    std::unique_ptr<platform::WebView> makePageView (const ViewFactory&, juce::Colour background,
                                                     std::function<void (const juce::String& reason)> onTerminated);

private:
    void applyLayer();
    void holdBehindMain (bool hold);

    const bool onDesktop;
    juce::uint64 nativeId = 0;   // the native window, while on the desktop
    std::vector<platform::InAppOverlay> overlays;
    std::set<juce::String> acknowledgedOverlayIds;

    JUCE_DECLARE_NON_COPYABLE (FloatingPluginWindow)
};

} // namespace ostrevane
