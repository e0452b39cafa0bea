/*
 * Imitates the window chrome without a window system: it notes calls as text and answers from
 * plain fields such as hasNativeWindow and maximised. A call is noted before its checks, so
 * refused ones appear in the list too; the queries isChromeWindowActive() and isAbove() leave no
 * note. The stacking list runs from bottom to top.
 */
#include "platform/window/RecordingWindowChrome.h"

namespace ostrevane::platform
{

bool RecordingWindowChrome::install (juce::Component&)
{
    calls.add ("install");
    return hasNativeWindow;
}

bool RecordingWindowChrome::setSizeMoveCallbacks (juce::Component&, std::function<void()> enter, std::function<void()> exit)
{
    calls.add ("sizeMoveCallbacks");

    if (! hasNativeWindow)
        return false;

    onEnterSizeMove = std::move (enter);
    onExitSizeMove = std::move (exit);
    return true;
}

bool RecordingWindowChrome::setCaptionColour (juce::Component&, juce::uint32 argb)
{
    calls.add ("caption " + juce::String::toHexString ((juce::int64) argb));

    if (! hasNativeWindow)
        return false;

    const auto native = windowchrome::nativeCaptionColour (argb);

    // Compared after the conversion, so setting the same colour twice, or two values with the same
    // native colour, counts one brush.
    if (hasBrush && native == captionColour)
        return true;

    captionColour = native;
    hasBrush = true;
    ++captionBrushes;
    return true;
}

void RecordingWindowChrome::requestRoundedCorners (juce::Component&)
{
    calls.add ("roundedCorners");
}

bool RecordingWindowChrome::setCloaked (juce::Component&, bool shouldCloak)
{
    calls.add (juce::String ("cloak ") + (shouldCloak ? "1" : "0"));

    if (! hasNativeWindow)
        return false;

    cloaked = shouldCloak;
    return true;
}

bool RecordingWindowChrome::beginWindowDrag (juce::Component&)
{
    calls.add ("drag");
    return hasNativeWindow && windowchrome::mayBeginDrag (maximised, leftButtonDown, rightButtonDown, buttonsSwapped);
}

bool RecordingWindowChrome::setFullScreen (juce::Component&, bool fullScreen)
{
    calls.add (fullScreen ? "fullscreen on" : "fullscreen off");
    return hasNativeWindow;
}

bool RecordingWindowChrome::beginWindowResize (juce::Component&, const juce::String& edge)
{
    calls.add ("resize " + edge);
    return hasNativeWindow && ! maximised && windowchrome::resizeEdgeFromText (edge).has_value();
}

void RecordingWindowChrome::bringToFront (juce::Component&)
{
    calls.add ("bringToFront");
}

bool RecordingWindowChrome::isChromeWindowActive (juce::Component&)
{
    return hasNativeWindow && focused && clickActivated;
}

void RecordingWindowChrome::setOwnerWindow (juce::Component& window, juce::Component* owner)
{
    calls.add ("owner");

    // A window cannot own itself; such a request clears the owner instead.
    if (owner == &window)
        owner = nullptr;

    if (owner != nullptr)
        owners[&window] = owner;
    else
        owners.erase (&window);
}

int RecordingWindowChrome::stackIndex (const juce::Component& c) const
{
    for (size_t i = 0; i < stacking.size(); ++i)
        if (stacking[i] == &c)
            return (int) i;

    return -1;
}

bool RecordingWindowChrome::isAbove (juce::Component& window, juce::Component& other)
{
    if (&window == &other || ! window.isVisible())
        return false;

    const auto a = stackIndex (window), b = stackIndex (other);
    // A window absent from the list has index -1, and then the answer is false.
    return a >= 0 && b >= 0 && a > b;
}

bool RecordingWindowChrome::placeDirectlyAbove (juce::Component& window, juce::Component& other)
{
    calls.add ("placeAbove");

    // Without the index check, an unlisted other would give -1 + 1 = 0 and put the window at the
    // bottom.
    if (&window == &other || ! window.isVisible() || stackIndex (other) < 0)
        return false;

    // The window leaves the list first, and other's index is looked up again afterwards because it
    // may have shifted. With A, B, C and A going above C, the erase leaves B, C; C is now at 1, so
    // A goes in at 2. The old index would give 3, past the end.
    if (const auto at = stackIndex (window); at >= 0)
        stacking.erase (stacking.begin() + at);

    stacking.insert (stacking.begin() + stackIndex (other) + 1, &window);
    return true;
}

} // namespace ostrevane::platform
