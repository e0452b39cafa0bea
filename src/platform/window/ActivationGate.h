#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace ostrevane::platform
{

/** Keeps floating windows (plug-in editors, the MIDI editor and its tools, Automation)
    from taking the activation from the user.

    The gate decides; the window chrome asks it before every activation it starts
    itself (and, where the platform lets it, before activations it only hears about).
    Refused, not by the mouse:
      - every activation while a suppression is active (an editor attaching its view);
      - a hidden registered floating window;
      - a window with a pending entry (opened "without activation") while this program
        already has an active window, or while another program is in front.
    A click always activates; it also marks the window's owners activated.

    The activation hook is wanted exactly while a floating window is registered, an
    entry is pending or a suppression is active. Windows are named by their native id.
    Message thread only; each decision is a scan of a handful of entries.
*/
class ActivationGate
{
public:
    using WindowId = juce::uint64;

    void registerFloatingWindow (WindowId, bool add);
    void addActivationEntry (WindowId);

    /** The window is gone: its entry and registration leave. */
    void forgetWindow (WindowId);

    void beginSuppression() noexcept             { ++suppressionCount; }
    void endSuppression() noexcept               { --suppressionCount; }

    /** The window was activated (by the user): its pending entry no longer refuses. */
    void markActivated (WindowId);

    bool hookWanted() const noexcept;
    bool isPending (WindowId) const noexcept;
    bool isFloating (WindowId) const noexcept;

    struct Request
    {
        WindowId window = 0;
        bool byMouse = false;
        bool windowVisible = true;
        bool threadHasActiveWindow = false;
        bool foregroundIsOtherProcess = false;
        std::vector<WindowId> owners;   // the window's owner chain, nearest first
    };

    /** Whether the activation may happen; an allowed one marks what it activates. */
    bool mayActivate (const Request&);

private:
    struct Entry
    {
        WindowId window;
        bool activated;
    };

    std::vector<WindowId> floatingWindows;
    std::vector<Entry> entries;
    int suppressionCount = 0;

    Entry* findEntry (WindowId) noexcept;
};

} // namespace ostrevane::platform
