// Google Test comes before any header that brings in Xlib, whose macros (None, Bool,
// Status) would otherwise rewrite names inside it.
#include <gtest/gtest.h>

#include "platform/dialogs/FileDialogs.h"
#include "support/ScratchFolder.h"
#include "support/platform/IgnoreXErrors.h"


#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <optional>

using namespace ostrevane::platform;

namespace
{
    using ostrevane::test::IgnoreXErrors;

    juce::String windowName (::Display* display, ::Window window)
    {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        juce::String name;

        if (XGetWindowProperty (display, window, XInternAtom (display, "_NET_WM_NAME", False), 0, 1024, False,
                                XInternAtom (display, "UTF8_STRING", False), &type, &format, &count, &after, &data) == Success
            && data != nullptr)
        {
            name = juce::String::fromUTF8 (reinterpret_cast<const char*> (data), (int) count);
            XFree (data);
        }

        return name;
    }

    /** The viewable window with this title anywhere under the root. */
    ::Window findViewableWindow (::Display* display, ::Window parent, const juce::String& title)
    {
        ::Window rootReturn = 0, parentReturn = 0, *children = nullptr;
        unsigned int count = 0;
        ::Window found = 0;

        if (! XQueryTree (display, parent, &rootReturn, &parentReturn, &children, &count))
            return 0;

        for (unsigned int i = 0; i < count && found == 0; ++i)
        {
            XWindowAttributes attributes {};
            if (windowName (display, children[i]) == title
                && XGetWindowAttributes (display, children[i], &attributes) && attributes.map_state == IsViewable)
                found = children[i];
            else
                found = findViewableWindow (display, children[i], title);
        }

        if (children != nullptr)
            XFree (children);

        return found;
    }

    /** Presses a key in the dialog until it has closed: a key pressed before the dialog
        takes input is lost, so one press is not enough on a busy machine. */
    std::optional<juce::StringArray> answerDialog (::Display* display, const juce::String& title, KeySym key,
                                                   std::optional<juce::StringArray>& result)
    {
        for (int i = 0; i < 12000 && ! result.has_value(); ++i)
        {
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);

            if (i % 100 != 0)
                continue;

            if (const auto window = findViewableWindow (display, DefaultRootWindow (display), title))
            {
                XSetInputFocus (display, window, RevertToParent, CurrentTime);
                const auto code = XKeysymToKeycode (display, key);
                XTestFakeKeyEvent (display, code, True, CurrentTime);
                XTestFakeKeyEvent (display, code, False, CurrentTime);
                XSync (display, False);
            }
        }

        return result;
    }
}

// The desktop's dialog, zenity, started with an argument array: the title reaches it as
// one argument (a shell would have run the command in it), the dialog opens on the
// suggested file in its folder, and its answer (the file, or nothing on a cancel) comes
// back. Opening a dialog leaves the program's working folder where it was.
TEST (ZenityDialogs, ArgumentsReachTheDialogAndItsAnswerComesBack)
{
    const juce::File zenity ("/usr/bin/zenity");
    if (! zenity.existsAsFile())
        GTEST_SKIP() << "zenity is not installed (install-deps installs it)";

    IgnoreXErrors ignoreXErrors;
    juce::ScopedJuceInitialiser_GUI gui;
    auto* display = XOpenDisplay (nullptr);
    ASSERT_NE (display, nullptr);

    ostrevane::test::ScratchFolder scratch;
    const auto session = scratch.file ("song.ovs");
    ASSERT_TRUE (session.replaceWithText ("{}"));
    const auto marker = scratch.file ("shell-ran");
    const auto title = "Select a .ovs session file $(touch " + marker.getFullPathName() + ")";

    const auto workingFolder = juce::File::getCurrentWorkingDirectory();
    JuceFileDialogs dialogs;

    DialogRequest request;
    request.mode = DialogRequest::Mode::openFiles;
    request.title = title;
    request.patterns = "*.ovs";
    request.start = session;

    std::optional<juce::StringArray> picked;
    auto open = dialogs.launch (request, [&] (const juce::StringArray& paths) { picked = paths; });
    EXPECT_EQ (juce::File::getCurrentWorkingDirectory(), workingFolder) << "the dialog moved the program's working folder";

    ASSERT_TRUE (answerDialog (display, title, XK_Return, picked).has_value()) << "the dialog never answered";
    EXPECT_EQ (*picked, juce::StringArray (session.getFullPathName()));
    EXPECT_FALSE (marker.exists()) << "the title went through a shell";

    // Cancelled: an empty answer.
    std::optional<juce::StringArray> cancelled;
    open = dialogs.launch (request, [&] (const juce::StringArray& paths) { cancelled = paths; });
    ASSERT_TRUE (answerDialog (display, title, XK_Escape, cancelled).has_value()) << "the dialog never answered";
    EXPECT_TRUE (cancelled->isEmpty()) << cancelled->joinIntoString (";");

    XCloseDisplay (display);
}
