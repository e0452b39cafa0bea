#include "app/MainWindow.h"
#include "support/ScratchFolder.h"
#include "support/Waiting.h"
#include "support/platform/FakeWebView.h"

#include <gtest/gtest.h>
#include <X11/Xlib.h>

using namespace ostrevane;
using namespace ostrevane::test;

namespace
{
    /** A bare X server does not know every window property the program sets. */
    struct IgnoreXErrors
    {
        IgnoreXErrors()  { previous = XSetErrorHandler ([] (::Display*, XErrorEvent*) { return 0; }); }
        ~IgnoreXErrors() { XSetErrorHandler (previous); }
        XErrorHandler previous = nullptr;
    };

    /** The top-level windows on the desktop that are showing, by name. */
    juce::StringArray shownWindows()
    {
        juce::StringArray names;
        for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
            if (auto* w = juce::TopLevelWindow::getTopLevelWindow (i); w->isOnDesktop() && w->isShowing() && w->getAlpha() > 0.0f)
                names.add (w->getName());
        return names;
    }

    juce::var params (const char* text)   { return juce::JSON::parse (text); }
}

TEST (SecondaryWindowsDesktop, TheWindowsAppearOnceTheirPagesAreReadyAndGoWhenClosed)
{
    IgnoreXErrors ignoreXErrors;
    ScopedScratchHome home;
    juce::ScopedJuceInitialiser_GUI gui;
    FakeWebViewFactory views;
    auto window = std::make_unique<MainWindow> ("Ostrevane Pro", false, &views);

    window->dispatchCommand ("midiEditor.openWindow", params (R"({"trackId": "1", "title": "Bass"})"), {});
    window->dispatchCommand ("midiEditorWindow.openTool", params (R"({"trackId": "1", "tool": "eventList"})"), "#midi-editor-window");
    window->dispatchCommand ("automationWindow.open", params ("{}"), {});
    EXPECT_FALSE (shownWindows().contains ("Bass")) << "not before the page is ready";

    window->dispatchCommand ("midiEditorWindow.ready", params (R"({"trackId": "1"})"), "#midi-editor-window");
    window->dispatchCommand ("midiToolWindow.ready", params ("{}"), "#midi-tool-window:eventList");
    window->dispatchCommand ("automationWindowPage.ready", params ("{}"), "#automation-window");
    ASSERT_TRUE (pumpUntil ([] { const auto shown = shownWindows();
                                 return shown.contains ("Bass") && shown.contains ("MIDI Event List") && shown.contains ("Automation"); }))
        << shownWindows().joinIntoString (", ");

    window->dispatchCommand ("midiEditor.closeWindow", params ("{}"), {});
    window->dispatchCommand ("automationWindow.close", params ("{}"), {});
    EXPECT_TRUE (pumpUntil ([] { const auto shown = shownWindows();
                                 return ! shown.contains ("Bass") && ! shown.contains ("MIDI Event List") && ! shown.contains ("Automation"); }))
        << shownWindows().joinIntoString (", ");

    window.reset();
    pumpMessagesPostedSoFar();
}
