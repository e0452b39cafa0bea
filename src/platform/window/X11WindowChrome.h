#pragma once

#include "platform/window/ActivationGate.h"
#include "platform/window/NativeWindowMoves.h"
#include "platform/window/WindowChrome.h"

#include <map>

namespace ostrevane::platform
{

/** The window chrome of an X11 desktop, over its own Xlib connection and the native
    windows of the components' peers.

    - The windows are borderless: the framework writes Motif hints without decorations
      for a window without a native title bar.
    - The caption colour becomes the X window's background, so the first expose shows it.
    - The cloak: with a compositor, full transparency (_NET_WM_WINDOW_OPACITY 0); without
      one the window simply stays unmapped until it is revealed.
    - Drag and resize go to the window manager (_NET_WM_MOVERESIZE); the enter callback
      runs when one starts, the exit callback once the button is up and no configure
      event came for 250 ms. Without a window manager that supports it, the window
      follows the pointer itself until the button is released.
    - Owners are WM_TRANSIENT_FOR; stacking is read from _NET_CLIENT_LIST_STACKING and
      changed with _NET_RESTACK_WINDOW (or a sibling restack where that is missing).
    - Full screen is the window manager's _NET_WM_STATE_FULLSCREEN, which covers the
      panels that a maximised window leaves alone.
    - Rounded corners, frame extension and transitions do not exist here.

    Every programmatic activation asks the process's ActivationGate first. Activations
    this program did not start itself are watched on the chrome's own connection (the
    focus events of every chromed window, and the pointer's presses through XInput2):
    a window focused within 300 ms of a press inside it was activated by a click. While
    the gate wants its hook, a focus it refuses is handed back to the window of this
    program that had it; the window manager's own activations cannot be stopped before
    they happen, only undone.
*/
class X11WindowChrome final : public WindowChrome
{
public:
    X11WindowChrome();
    ~X11WindowChrome() override;

    bool install (juce::Component&) override;
    bool setSizeMoveCallbacks (juce::Component&, std::function<void()> enter, std::function<void()> exit) override;
    bool setCaptionColour (juce::Component&, juce::uint32 argb) override;
    void requestRoundedCorners (juce::Component&) override   {}
    bool setCloaked (juce::Component&, bool) override;
    bool beginWindowDrag (juce::Component&) override;
    bool beginWindowResize (juce::Component&, const juce::String& edge) override;
    void bringToFront (juce::Component&) override;
    bool isChromeWindowActive (juce::Component&) override;
    void setOwnerWindow (juce::Component&, juce::Component* owner) override;
    bool isAbove (juce::Component&, juce::Component& other) override;
    bool placeDirectlyAbove (juce::Component&, juce::Component& other) override;
    bool foregroundBelongsToOtherProcess() override;
    bool setFullScreen (juce::Component&, bool) override;
    void withholdFocusOnMap (juce::Component&) override;

    /** The process's activation gate (floating windows register here). */
    static ActivationGate& activationGate();

    /** Reads the focus and pointer events waiting on the chrome's connection (they also
        arrive by themselves through the message loop). */
    void processPendingEvents();

    static constexpr double clickActivationWindowMs = 300;

    /** Focus changes the gate refused and handed back so far. */
    int getRefusedActivations() const noexcept     { return refusedActivations; }

private:
    struct Record
    {
        std::function<void()> onEnterSizeMove, onExitSizeMove;
        juce::uint32 captionColour = 0x0A0A0A;
        bool hasCaption = false;
        bool clickActivated = false;   // the last activation came from a click in the window
    };

    class SizeMoveWatch;
    class PointerFollow;

    void* display = nullptr;   // ::Display*
    std::map<juce::uint64, Record> records;
    std::unique_ptr<SizeMoveWatch> sizeMoveWatch;
    std::unique_ptr<PointerFollow> pointerFollow;

    struct QueuedEventsDrain final : juce::AsyncUpdater
    {
        explicit QueuedEventsDrain (X11WindowChrome& c) : chrome (c) {}
        void handleAsyncUpdate() override    { chrome.processPendingEvents(); }
        X11WindowChrome& chrome;
    };

    QueuedEventsDrain queuedEventsDrain { *this };

    // The activation watch.
    int inputExtensionOpcode = -1;
    bool watchingConnection = false;
    double lastPressMs = -1.0e300;
    juce::Point<int> lastPressPosition;
    juce::uint64 focusedWindow = 0, lastFocusOutWindow = 0;
    double lastFocusOutMs = -1.0e300;
    int refusedActivations = 0;

    void startWatching();
    void watchWindow (juce::uint64 window);
    void syncBeforeTheFrameworkActs();
    void handleFocusIn (juce::uint64 window);
    void handleFocusOut (juce::uint64 window);
    bool pointerPressInside (juce::uint64 window, double nowMs);
    std::vector<juce::uint64> ownerChain (juce::uint64 window);
    bool isViewable (juce::uint64 window);

    Record* recordFor (juce::Component&);
    static juce::uint64 windowOf (juce::Component&);
    bool isMaximised (juce::uint64 window);
    bool hasCompositor();
    bool supports (const char* atom);
    std::vector<juce::uint64> stackingOrder();
    bool startSizeMove (juce::Component&, WindowMoveKind);
};

} // namespace ostrevane::platform
