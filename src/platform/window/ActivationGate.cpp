/*
 * Decides who may take the activation, from a list of floating windows, a list of pending entries
 * and a suppression count. Asking is not free of effects: when mayActivate() allows a request it
 * also clears the pending state that would refuse the next one.
 */
#include "platform/window/ActivationGate.h"

#include <algorithm>

namespace ostrevane::platform
{

void ActivationGate::registerFloatingWindow (WindowId window, bool add)
{
    const auto found = std::find (floatingWindows.begin(), floatingWindows.end(), window);

    if (add && found == floatingWindows.end())
        floatingWindows.push_back (window);
    else if (! add && found != floatingWindows.end())
        floatingWindows.erase (found);
}

// A second call for the same window changes nothing, so a window already marked activated does not
// become pending again.
void ActivationGate::addActivationEntry (WindowId window)
{
    if (findEntry (window) == nullptr)
        entries.push_back ({ window, false });
}

void ActivationGate::forgetWindow (WindowId window)
{
    entries.erase (std::remove_if (entries.begin(), entries.end(), [window] (const Entry& e) { return e.window == window; }),
                   entries.end());
    registerFloatingWindow (window, false);
}

ActivationGate::Entry* ActivationGate::findEntry (WindowId window) noexcept
{
    for (auto& entry : entries)
        if (entry.window == window)
            return &entry;

    return nullptr;
}

void ActivationGate::markActivated (WindowId window)
{
    if (auto* entry = findEntry (window))
        entry->activated = true;
}

bool ActivationGate::hookWanted() const noexcept
{
    return ! floatingWindows.empty() || suppressionCount > 0
        || std::any_of (entries.begin(), entries.end(), [] (const Entry& e) { return ! e.activated; });
}

bool ActivationGate::isPending (WindowId window) const noexcept
{
    return std::any_of (entries.begin(), entries.end(), [window] (const Entry& e) { return e.window == window && ! e.activated; });
}

bool ActivationGate::isFloating (WindowId window) const noexcept
{
    return std::find (floatingWindows.begin(), floatingWindows.end(), window) != floatingWindows.end();
}

bool ActivationGate::mayActivate (const Request& request)
{
    if (! request.byMouse)
    {
        if (suppressionCount > 0)
            return false;

        if (! request.windowVisible && isFloating (request.window))
            return false;
    }

    // For example, window 7 is pending and another program is in front. A request not made by the
    // mouse is refused and 7 stays pending; a click gets through and marks it, so later requests
    // pass this step.
    if (isPending (request.window))
    {
        if (! request.byMouse && (request.threadHasActiveWindow || request.foregroundIsOtherProcess))
            return false;

        markActivated (request.window);
    }

    // Owners without an entry are skipped by markActivated().
    if (request.byMouse)
        for (auto owner : request.owners)
            markActivated (owner);

    return true;
}

} // namespace ostrevane::platform
