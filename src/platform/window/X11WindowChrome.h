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

    Every programmatic activation asks the process's ActivationGate first.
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

    /** The process's activation gate (floating windows register here). */
    static ActivationGate& activationGate();

private:
    struct Record
    {
        std::function<void()> onEnterSizeMove, onExitSizeMove;
        juce::uint32 captionColour = 0x0A0A0A;
        bool hasCaption = false;
    };

    class SizeMoveWatch;
    class PointerFollow;

    void* display = nullptr;   // ::Display*
    std::map<juce::uint64, Record> records;
    std::unique_ptr<SizeMoveWatch> sizeMoveWatch;
    std::unique_ptr<PointerFollow> pointerFollow;

    Record* recordFor (juce::Component&);
    static juce::uint64 windowOf (juce::Component&);
    bool isMaximised (juce::uint64 window);
    bool hasCompositor();
    bool supports (const char* atom);
    std::vector<juce::uint64> stackingOrder();
    bool startSizeMove (juce::Component&, WindowMoveKind);
};

} // namespace ostrevane::platform
