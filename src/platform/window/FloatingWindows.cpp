/*
 * Sets a floating window's owner first, then its place in the stacking order.
 */
#include "platform/window/FloatingWindows.h"

namespace ostrevane::platform
{

bool attachFloatingWindow (WindowChrome& chrome, juce::Component& window, juce::Component* owner, bool detach)
{
    if (! chrome.install (window))
        return false;

    if (detach)
    {
        chrome.setOwnerWindow (window, nullptr);

        // The arguments are swapped on purpose: putting the owner directly above the window leaves
        // the window just below its owner.
        if (owner != nullptr && owner != &window)
            chrome.placeDirectlyAbove (*owner, window);

        return true;
    }

    chrome.setOwnerWindow (window, owner);

    if (owner == nullptr || owner == &window || ! window.isVisible())
        return true;

    if (chrome.foregroundBelongsToOtherProcess())
        chrome.placeDirectlyAbove (window, *owner);
    else
        window.toFront (false);

    return true;
}

} // namespace ostrevane::platform
