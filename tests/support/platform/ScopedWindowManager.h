#pragma once

#include "support/Waiting.h"

#include <juce_core/juce_core.h>

#include <X11/Xlib.h>

namespace ostrevane::test
{

/** A window manager on the test's display for the life of the object, when one is
    installed (matchbox, from install-deps): without one, X hands the input focus to
    nobody. `running` says whether it came up. Message thread. */
struct ScopedWindowManager
{
    ScopedWindowManager()
    {
        const juce::File wm ("/usr/bin/matchbox-window-manager");
        if (display == nullptr || ! wm.existsAsFile())
            return;

        forgetWindowManager();
        running = process.start (juce::StringArray { wm.getFullPathName(), "-use_titlebar", "no" }, 0);

        // A window manager announces itself on the root window once it manages it.
        if (running)
            running = pumpUntil ([this] { return announced(); });
    }

    ~ScopedWindowManager()
    {
        if (process.isRunning())
            process.kill();

        // What it wrote on the root outlives it: later tests must not see a manager.
        if (display != nullptr)
        {
            forgetWindowManager();
            XCloseDisplay (display);
        }
    }

    bool announced() const
    {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        const auto found = XGetWindowProperty (display, DefaultRootWindow (display), XInternAtom (display, "_NET_SUPPORTING_WM_CHECK", False),
                                               0, 1, False, AnyPropertyType, &type, &format, &count, &after, &data) == Success
                           && count > 0;
        if (data != nullptr)
            XFree (data);
        return found;
    }

    /** Everything a manager writes on the root (its check window, what it supports, its
        client lists, the active window) goes: the server is not reset between tests. */
    void forgetWindowManager()
    {
        const auto root = DefaultRootWindow (display);
        int count = 0;

        if (auto* atoms = XListProperties (display, root, &count))
        {
            for (int i = 0; i < count; ++i)
            {
                if (auto* name = XGetAtomName (display, atoms[i]))
                {
                    const juce::String text (name);
                    XFree (name);

                    if (text.startsWith ("_NET_") || text.startsWith ("_MB"))
                        XDeleteProperty (display, root, atoms[i]);
                }
            }

            XFree (atoms);
        }

        XSync (display, False);
    }

    ::Display* display = XOpenDisplay (nullptr);
    juce::ChildProcess process;
    bool running = false;
};

} // namespace ostrevane::test
