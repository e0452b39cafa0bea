#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace ostrevane::platform
{

/** The page-drawn chrome of the program's top-level windows: they have no native title
    bar or border, so the window asks for what a framed window would give it (moving and
    resizing from the page, a background colour that shows before the page paints, a
    cloak until the reveal) and for the owner and stacking place of floating windows.

    Message thread only. A component without a native window makes every call a no-op
    that answers false. X11WindowChrome is the desktop's; RecordingWindowChrome answers
    from a scripted state (tests, and the headless program, which has no windows).
*/
class WindowChrome
{
public:
    virtual ~WindowChrome() = default;

    /** Starts keeping a record for the window (done by every call below on first use). */
    virtual bool install (juce::Component&) = 0;

    /** Called when an interactive move or resize begins and once it has ended. */
    virtual bool setSizeMoveCallbacks (juce::Component&, std::function<void()> enter, std::function<void()> exit) = 0;

    /** The colour (0xAARRGGBB) the native window is cleared in before anything paints. */
    virtual bool setCaptionColour (juce::Component&, juce::uint32 argb) = 0;

    virtual void requestRoundedCorners (juce::Component&) = 0;

    /** Keeps the window invisible (true) until it is revealed (false). */
    virtual bool setCloaked (juce::Component&, bool) = 0;

    /** Hands a move (from the pointer) or an edge resize to the window manager; false
        when maximised, when the primary button is up (drag), or for an unknown edge. */
    virtual bool beginWindowDrag (juce::Component&) = 0;
    virtual bool beginWindowResize (juce::Component&, const juce::String& edge) = 0;

    /** Shows, raises and focuses the window, unless the activation gate refuses. */
    virtual void bringToFront (juce::Component&) = 0;

    /** The window has the focus and was activated by a click. */
    virtual bool isChromeWindowActive (juce::Component&) = 0;

    /** Owner (layers 0 and 2) or none (layer 1); a window is never its own owner. */
    virtual void setOwnerWindow (juce::Component&, juce::Component* owner) = 0;

    virtual bool isAbove (juce::Component&, juce::Component& other) = 0;

    /** Restacks the window directly above the other, without activating, moving or
        sizing it; false for a hidden window. */
    virtual bool placeDirectlyAbove (juce::Component&, juce::Component& other) = 0;

    virtual bool foregroundBelongsToOtherProcess() = 0;

    /** Asks the window manager to show the window over the whole monitor, panels
        included (true), or to give it back its earlier place (false); false when no
        window manager offers that, and the caller fills the monitor itself. */
    virtual bool setFullScreen (juce::Component&, bool) = 0;

    /** Called before a window the activation gate would refuse is shown: the window
        manager is asked not to focus it when it maps it. */
    virtual void withholdFocusOnMap (juce::Component&) = 0;
};

} // namespace ostrevane::platform
