/*
 * Checks where the automation window opens, how it follows its content size, when it may take the
 * focus and how it reports being frontmost. The host runs on fake window services, so displays,
 * window chrome calls and time are all set or read by the test.
 */
#include "automationwindow/AutomationWindowHost.h"
#include "support/SecondaryWindowTestSupport.h"

#include <gtest/gtest.h>

using namespace ostrevane;
using automationwindow::AutomationWindowHostImpl;

namespace
{
    // The members are destroyed in reverse order, so the host goes before the main window and the
    // services it was built with, and JUCE itself is shut down last.
    struct HostUnderTest
    {
        explicit HostUnderTest (juce::Rectangle<int> userArea = { 0, 0, 1920, 1040 })
        {
            // The same rectangle serves as the whole display and as its usable area, and is in
            // place before the host is built.
            env.displays = { { userArea, userArea, true } };
            mainWindow.setBounds (100, 100, 1200, 800);
            host = std::make_unique<AutomationWindowHostImpl> (env.views ("#automation-window"), "automation-page",
                                                               juce::Component::SafePointer<juce::Component> (&mainWindow),
                                                               env.services);
            host->onFrontmostChanged = [this] (bool f) { reports.add (f ? "front" : "behind"); };
        }

        juce::ScopedJuceInitialiser_GUI gui;
        test::TestWindowServices env;
        juce::Component mainWindow;
        std::unique_ptr<AutomationWindowHostImpl> host;
        juce::StringArray reports;
    };
}

TEST (AutomationWindowHost, OpensCentredOnTheMainWindowAndFitsItsContent)
{
    HostUnderTest h;
    h.host->openWindow();
    auto* window = h.host->getWindow();
    ASSERT_NE (window, nullptr);
    EXPECT_EQ (window->getName(), "Automation");
    EXPECT_FALSE (window->isResizable());
    // The main window's centre is (700, 500), so a window of 300 by 460 starts at 700 - 150 = 550
    // and 500 - 230 = 270.
    EXPECT_EQ (window->getBounds(), juce::Rectangle<int> (550, 270, 300, 460));
    EXPECT_EQ (h.env.made["#automation-window"]->loads, juce::StringArray { "automation-page" });

    // The first fit re-centres; later ones keep the position and only clamp it.
    h.host->setContentSize (100, 100);
    // The request for 100 by 100 is raised to the minimum of 200 by 120, centred again: 700 - 100
    // = 600, 500 - 60 = 440.
    EXPECT_EQ (window->getBounds(), juce::Rectangle<int> (600, 440, 200, 120));
    window->setTopLeftPosition (10, 20);
    h.host->setContentSize (400, 300);
    EXPECT_EQ (window->getBounds(), juce::Rectangle<int> (10, 20, 400, 300));
    window->setTopLeftPosition (1800, 900);
    h.host->setContentSize (400, 300);
    // Clamped to the work area: 1920 - 400 = 1520 and 1040 - 300 = 740.
    EXPECT_EQ (window->getBounds(), juce::Rectangle<int> (1520, 740, 400, 300));
}

TEST (AutomationWindowHost, ASmallWorkAreaGivesASmallWindow)
{
    HostUnderTest h ({ 0, 0, 1920, 250 });
    h.host->openWindow();
    ASSERT_NE (h.host->getWindow(), nullptr);
    // The usual opening height of 460 is cut to the 250 available.
    EXPECT_EQ (h.host->getWindow()->getHeight(), 250);
    h.host->setContentSize (100, 100);
    EXPECT_EQ (h.host->getWindow()->getBounds().getWidth(), 200);
    EXPECT_EQ (h.host->getWindow()->getBounds().getHeight(), 120);
}

TEST (AutomationWindowHost, RevealAndRaiseNeverFocusAndFocusWaitsForTheReveal)
{
    HostUnderTest h;
    h.host->openWindow();
    auto* window = h.host->getWindow();

    h.host->focusWindow();
    EXPECT_FALSE (window->isRevealed());
    EXPECT_FALSE (h.env.chrome.calls.contains ("bringToFront"));

    h.host->revealWhenReady();
    h.host->raise();
    EXPECT_TRUE (window->isRevealed());
    // This also shows that the focus request made before the reveal was dropped, not kept for
    // later.
    EXPECT_FALSE (h.env.chrome.calls.contains ("bringToFront"));

    h.host->focusWindow();
    EXPECT_TRUE (h.env.chrome.calls.contains ("bringToFront"));
}

TEST (AutomationWindowHost, FrontmostTrackingReportsAtOnceThenOnlyChangesUntilClosed)
{
    HostUnderTest h;
    h.host->openWindow();

    h.host->setFrontmostTracking (true);
    EXPECT_EQ (h.reports, juce::StringArray { "behind" });
    // Time passes only through the fake clock, so this gives the tracking a chance to report
    // again.
    h.env.clock.advance (500);
    EXPECT_EQ (h.reports, juce::StringArray { "behind" }) << "no change, no report";
    EXPECT_TRUE (h.host->isTrackingFrontmost());

    h.host->closeWindow();
    EXPECT_FALSE (h.host->isTrackingFrontmost());
}
