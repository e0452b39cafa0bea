/*
 * Plays one fixed list of page commands first to a MainWindow and then to a WindowlessFront, and
 * compares the two transcripts line by line, so a changed answer on one side alone fails the test.
 * Each side has its own fake view factory, whose last page records the pushes and the background
 * colour. After the comparison the front alone is taken through a quit and its teardown.
 */
#include "app/MainWindow.h"
#include "app/WindowlessFront.h"
#include "support/Waiting.h"
#include "support/platform/FakeWebView.h"

#include <gtest/gtest.h>

using namespace ostrevane;
using namespace ostrevane::test;

namespace
{
    /** Each call's answer and what the main page was sent meanwhile, as text. */
    juce::StringArray transcript (app::Workstation& workstation, FakeWebView& page)
    {
        // The order matters, because later answers can depend on earlier calls: the clipboard is
        // set before it is read, and the chrome state is asked for before and after the window
        // commands.
        const std::pair<const char*, const char*> calls[] = {
            { "app.requestWindowChromeState", "{}" },
            { "app.toggleFullscreen", "{}" },
            { "app.maximizeWindow", "{}" },
            { "app.toggleFullscreen", "{}" },
            { "app.minimizeWindow", "{}" },
            { "app.beginWindowDrag", "{}" },
            { "app.beginWindowResize", R"({"direction": "right"})" },
            { "app.requestWindowChromeState", "{}" },
            { "clipboard.setText", R"({"text": "take 3"})" },
            { "clipboard.getText", "{}" },
            { "app.setNativeBackground", R"({"color": "#112233"})" },
            { "app.getResourceProviderRoot", "{}" },
            { "app.takeStartupNotices", "{}" },
            { "app.getStartupProjectPath", "{}" },
            { "app.enterDaw", "{}" },
            { "app.setInAppOverlays", R"({"viewport": {"width": 720, "height": 450}, "rects": [{"id": "mixer", "x": 10, "y": 20, "width": 100, "height": 50}], "modal": true})" },
            { "app.enterPicker", "{}" },
            { "app.enterDaw", "{}" },
        };

        juce::StringArray lines;
        for (const auto& [method, params] : calls)
        {
            // Clearing here ties the pushes to the call that caused them; a line holds only what
            // arrives before dispatchCommand returns.
            page.pushes.clear();
            const auto result = workstation.dispatchCommand (method, juce::JSON::parse (params), {});
            lines.add (juce::String (method) + " -> " + juce::JSON::toString (result, true) + " | " + page.pushes.joinIntoString (" "));
        }

        // The colour set by app.setNativeBackground is read from the page itself, which makes 19
        // lines for 18 calls.
        lines.add ("background " + page.background.toString());
        return lines;
    }
}

TEST (WindowlessFront, AnswersThePagesWindowCommandsAsAMainWindowOffTheDesktopDoes)
{
    juce::ScopedJuceInitialiser_GUI gui;

    FakeWebViewFactory windowViews;
    auto window = std::make_unique<MainWindow> ("Ostrevane Pro", true, &windowViews);
    const auto expected = transcript (window->getWorkstation(), *windowViews.last);
    window.reset();

    FakeWebViewFactory frontViews;
    auto front = std::make_unique<app::WindowlessFront> (app::Workstation::Options { .headless = true, .webViews = &frontViews });
    const auto answered = transcript (front->getWorkstation(), *frontViews.last);

    // The loop takes its bound from the expected lines, so the sizes must agree first.
    ASSERT_EQ (answered.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i)
        EXPECT_EQ (answered[i], expected[i]);

    // With no window to show, a quit on the session picker needs nobody's answer.
    front->getWorkstation().dispatchCommand ("app.enterPicker", {}, {});
    front->getQuitFlow().requestQuit();
    EXPECT_TRUE (front->getQuitFlow().isConfirmed());
    EXPECT_TRUE (front->getWorkstation().isTearingDown());
    EXPECT_TRUE (pumpUntil ([&]
    {
        // Pumping can stop at finalizeWindow, the stage that finalizeTeardown then completes by
        // hand.
        const auto stage = front->getWorkstation().getTeardownStage();
        return stage == TeardownStage::finalizeWindow || stage == TeardownStage::complete;
    }));
    front->getWorkstation().finalizeTeardown();
}
