// Google Test comes before any header that brings in Xlib, whose macros (None, Bool,
// Status) would otherwise rewrite names inside it.
#include <gtest/gtest.h>

#include "app/MainWindow.h"
#include "support/ScratchFolder.h"
#include "support/Waiting.h"
#include "support/platform/FakeWebView.h"
#include "support/platform/IgnoreXErrors.h"

#include <X11/Xlib.h>

using namespace ostrevane;
using namespace ostrevane::test;

namespace
{
    /** A bare X server does not know every window property the program sets. */
    using ostrevane::test::IgnoreXErrors;

    /** The top-level windows on the desktop that are showing, by name. */
    juce::StringArray shownWindows()
    {
        // A window that is on the desktop but fully transparent is left out, so one held at zero
        // alpha does not count as shown.
        juce::StringArray names;
        for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
            if (auto* w = juce::TopLevelWindow::getTopLevelWindow (i); w->isOnDesktop() && w->isShowing() && w->getAlpha() > 0.0f)
                names.add (w->getName());
        return names;
    }

    juce::var params (const char* text)   { return juce::JSON::parse (text); }

    // Looser than shownWindows: visibility and alpha are not checked. The pointer is borrowed and
    // is null when no window has the name.
    juce::TopLevelWindow* shownWindowNamed (const juce::String& name)
    {
        for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
            if (auto* w = juce::TopLevelWindow::getTopLevelWindow (i); w->getName() == name && w->isOnDesktop())
                return w;
        return nullptr;
    }

    /** The data of every pushed event of that name, its snapshot fetched as the page would. */
    std::vector<juce::var> pushedEvents (FakeWebView& view, const juce::String& name)
    {
        // Pushes pile up in the view and are not removed here, so callers compare counts or look
        // at the last entry to find what is new.
        std::vector<juce::var> found;
        for (auto& text : view.pushes)
        {
            const auto envelope = juce::JSON::parse (text);
            if (envelope["event"].toString() != name)
                continue;

            auto data = envelope["data"];
            // Data without a resourcePath gives an empty path and is returned as it came. If there
            // is no provider, or it has no such resource, the reference itself is returned.
            if (const auto path = data["resourcePath"].toString(); path.isNotEmpty() && view.resourceProvider != nullptr)
                if (auto resource = view.resourceProvider (path))
                    data = juce::JSON::parse (resource->data.toString());
            found.push_back (data);
        }
        return found;
    }
}

TEST (SecondaryWindowsDesktop, TheWindowsAppearOnceTheirPagesAreReadyAndGoWhenClosed)
{
    // These guards are declared before the main window, so they are still in place while it is
    // built and destroyed.
    IgnoreXErrors ignoreXErrors;
    ScopedScratchHome home;
    juce::ScopedJuceInitialiser_GUI gui;
    FakeWebViewFactory views;
    auto window = std::make_unique<MainWindow> ("Ostrevane Pro", false, &views);
    // The factory's last view is the main page only until another window makes its own, so it is
    // kept now.
    auto* mainPage = views.last;
    ASSERT_NE (mainPage, nullptr);

    window->dispatchCommand ("midiEditor.openWindow", params (R"({"trackId": "1", "title": "Bass"})"), {});
    // The last argument is the page a command comes from. openTool is an editor page command, so
    // it names the editor; the empty origins stand for the main page.
    window->dispatchCommand ("midiEditorWindow.openTool", params (R"({"trackId": "1", "tool": "eventList"})"), "#midi-editor-window");
    window->dispatchCommand ("automationWindow.open", params ("{}"), {});
    EXPECT_FALSE (shownWindows().contains ("Bass")) << "not before the page is ready";

    // Each page reports for itself, and the wait below needs all three windows to be showing.
    window->dispatchCommand ("midiEditorWindow.ready", params (R"({"trackId": "1"})"), "#midi-editor-window");
    window->dispatchCommand ("midiToolWindow.ready", params ("{}"), "#midi-tool-window:eventList");
    window->dispatchCommand ("automationWindowPage.ready", params ("{}"), "#automation-window");
    ASSERT_TRUE (pumpUntil ([] { const auto shown = shownWindows();
                                 return shown.contains ("Bass") && shown.contains ("MIDI Event List") && shown.contains ("Automation"); }))
        << shownWindows().joinIntoString (", ");

    // Moved on the desktop, the editor tells the main page where it settled, once.
    auto* editor = shownWindowNamed ("Bass");
    ASSERT_NE (editor, nullptr);
    // Events from before the move may already be there, so the wait looks for growth past this
    // count.
    const auto before = pushedEvents (*mainPage, "midiEditorWindowEvent").size();
    // Both moves happen before any message is pumped, so the report must describe where the window
    // ended. An event still carrying 137 would fail the check on x.
    editor->setBounds (editor->getBounds().withPosition (137, 91));
    editor->setBounds (editor->getBounds().withPosition (140, 96));
    ASSERT_TRUE (pumpUntil ([&] { return pushedEvents (*mainPage, "midiEditorWindowEvent").size() > before; }));
    const auto moved = pushedEvents (*mainPage, "midiEditorWindowEvent").back();
    EXPECT_EQ (moved["kind"].toString(), "bounds") << juce::JSON::toString (moved, true);
    EXPECT_EQ (moved["trackId"].toString(), "1");
    // Compared with the window's actual bounds rather than 140 and 96, so the test does not depend
    // on the desktop granting that exact position.
    EXPECT_EQ ((int) moved["bounds"]["x"], editor->getScreenX());
    EXPECT_EQ ((int) moved["bounds"]["y"], editor->getScreenY());
    EXPECT_EQ ((int) moved["bounds"]["width"], editor->getWidth());
    EXPECT_EQ ((int) moved["bounds"]["height"], editor->getHeight());

    // No command closes the tool: "MIDI Event List" has to disappear because its editor closed.
    window->dispatchCommand ("midiEditor.closeWindow", params ("{}"), {});
    window->dispatchCommand ("automationWindow.close", params ("{}"), {});
    EXPECT_TRUE (pumpUntil ([] { const auto shown = shownWindows();
                                 return ! shown.contains ("Bass") && ! shown.contains ("MIDI Event List") && ! shown.contains ("Automation"); }))
        << shownWindows().joinIntoString (", ");

    // The window goes while the view factory and the JUCE initialiser are still alive, and the
    // pump then runs whatever its destruction posted.
    window.reset();
    pumpMessagesPostedSoFar();
}
