// Google Test comes before any header that brings in Xlib, whose macros (None, Bool,
// Status) would otherwise rewrite names inside it.
#include <gtest/gtest.h>

#include "app/MainWindow.h"
#include "support/BridgeHarness.h"
#include "support/ScratchFolder.h"
#include "support/platform/FakeWebView.h"
#include "support/platform/ScopedWindowManager.h"
#include "support/platform/IgnoreXErrors.h"

#include <X11/Xlib.h>

using namespace ostrevane;
using namespace ostrevane::test;

namespace
{
    void pump (int ms)                                                  { BridgeHarness::pump (ms); }

    juce::var lastChromeState (const FakeWebView& view)
    {
        juce::var found;
        for (auto& text : view.pushes)
            if (auto envelope = juce::JSON::parse (text); envelope["event"].toString() == "windowChromeState")
                found = envelope["data"];
        return found;
    }

    /** The application ignores X errors of window properties that a bare X server does
        not know (JUCE installs such handlers only in a standalone application); the test
        process does the same, or the first one would end it. */
    using ostrevane::test::IgnoreXErrors;

    struct MainWindowDesktop : ::testing::Test
    {
        IgnoreXErrors ignoreXErrors;
        ScopedScratchHome home;
        juce::ScopedJuceInitialiser_GUI gui;
        FakeWebViewFactory views;
        std::unique_ptr<MainWindow> window = std::make_unique<MainWindow> ("Ostrevane Pro", false, &views);

        ~MainWindowDesktop() override
        {
            window.reset();
            pump (20);
        }

        juce::Rectangle<int> userArea() const
        {
            const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
            return display != nullptr ? display->userArea : juce::Rectangle<int>();
        }
    };
}

TEST_F (MainWindowDesktop, BuiltCloakedAndPlacedThenRevealedFillingTheUserArea)
{
    ASSERT_NE (window->getPeer(), nullptr);
    ASSERT_FALSE (userArea().isEmpty());

    // Built unmapped, already covering the user area, so the reveal shows it in place.
    EXPECT_TRUE (window->isCloakedForBoot());
    EXPECT_FALSE (window->isVisible());
    EXPECT_EQ (window->getBounds(), userArea());
    EXPECT_EQ (window->getTitle(), "Ostrevane Pro");

    pump (200);
    EXPECT_FALSE (window->isVisible()) << "nothing maps the window before the reveal";

    EXPECT_TRUE (window->uncloakMainWindow ("frontend ready"));
    EXPECT_FALSE (window->uncloakMainWindow ("frontend ready"));
    window->setVisible (true);
    pump (50);

    EXPECT_TRUE (window->isVisible());
    EXPECT_EQ (window->getBounds(), userArea());
    EXPECT_TRUE (MainWindow::TestAccess::hasLoggedBackgroundFix (*window));

    const auto chrome = lastChromeState (*views.last);
    ASSERT_TRUE (chrome.isObject());
    EXPECT_FALSE ((bool) chrome["fullscreen"]);
    EXPECT_TRUE ((bool) chrome["maximized"]);
}

TEST_F (MainWindowDesktop, BecomingVisibleReplacesTheWindowOnlyWhileThePickerShows)
{
    window->uncloakMainWindow ("frontend ready");
    window->setVisible (true);
    pump (50);

    const juce::Rectangle<int> chosen (100, 100, 900, 700);
    MainWindow::TestAccess::setViewMode (*window, MainWindow::ViewMode::workstation);
    window->setBounds (chosen);
    window->setVisible (false);
    window->setVisible (true);
    pump (50);
    EXPECT_EQ (window->getBounds(), chosen);

    const auto chrome = lastChromeState (*views.last);
    EXPECT_FALSE ((bool) chrome["maximized"]);

    MainWindow::TestAccess::setViewMode (*window, MainWindow::ViewMode::picker);
    window->setVisible (false);
    window->setVisible (true);
    pump (50);
    EXPECT_EQ (window->getBounds(), userArea());
}

TEST_F (MainWindowDesktop, ActivationHandsTheKeyboardFocusBackToThePage)
{
    ScopedWindowManager windowManager;
    window->uncloakMainWindow ("frontend ready");
    window->setVisible (true);
    window->toFront (true);

    // Activation needs a window manager to hand out the input focus; a bare X server has none.
    if (! pumpUntil ([&] { return window->isActiveWindow(); }, 2000))
        GTEST_SKIP() << "the window never became active (no window manager on this display)";

    ASSERT_TRUE (pumpUntil ([&] { return views.last->focusGrabs > 0; }, ostrevane::test::generousTimeoutMs));

    // Not again while the window stays active.
    const auto grabs = views.last->focusGrabs;
    pump (100);
    EXPECT_EQ (views.last->focusGrabs, grabs);

    // Once the teardown has begun, an activation leaves the focus alone.
    window->getWorkstation().teardownStarted = true;
    window->activeWindowStatusChanged();
    pump (50);
    EXPECT_EQ (views.last->focusGrabs, grabs);
}
