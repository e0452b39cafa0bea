#pragma once

#include "platform/window/WindowChrome.h"

namespace ostrevane::platform
{

/** Gives a floating window (plug-in editor, MIDI editor and tools, Automation) its owner
    and a place in the stacking order, never activating, moving or sizing it.

    Detaching clears the owner and, with an owner given, keeps the window just below it.
    Attaching sets the owner; a visible window then goes to the top when this program is
    in front, or stays just above its owner when another program is (so it never covers
    the other program's window). False only when the window has no native window.
*/
bool attachFloatingWindow (WindowChrome&, juce::Component& window, juce::Component* owner, bool detach);

} // namespace ostrevane::platform
