/*
 * Drives the command adapter against a headless workstation, a fake web page and a front that only
 * logs, so no desktop window is needed. Window commands travel from the adapter to the front's
 * log, while events for the page end up as JSON texts in the fake view's pushes. The tests read
 * those two records, along with the quit flow's and the workstation's state, to see what a command
 * caused. The fixture owns the whole set and finishes a teardown that a test has begun.
 */
#include "app/AppCommandAdapter.h"
#include "app/FrontWindow.h"
#include "app/PageAddresses.h"
#include "app/QuitFlow.h"
#include "app/SecondaryWindows.h"
#include "app/Workstation.h"
#include "engine/EngineManager.h"
#include "platform/window/RecordingWindowChrome.h"
#include "support/Waiting.h"
#include "support/WorkstationTeardown.h"
#include "support/platform/FakeWebView.h"

#include <gtest/gtest.h>

using namespace ostrevane;
using namespace ostrevane::test;

namespace
{
    /** A front that writes down what the commands ask of it, off the desktop. */
    struct ScriptedFront final : app::FrontWindowCommands
    {
        juce::StringArray log;
        // Starting on the picker makes the first enterDaw a real change of view.
        bool onPicker = true;
        bool fullScreen = false;
        juce::Component area;

        bool isOnSessionPicker() const override          { return onPicker; }
        bool isShowingUncloaked() const override         { return false; }
        // The answer callback is never called, so a quit that waited for a reply here would stay
        // unconfirmed.
        void showMessageBox (const juce::String&, const juce::String&, const juce::StringArray&, std::function<void (int)>) override {}
        void dismissMessageBox() override                {}

        // Changes the state as well as logging it, so a later isOnSessionPicker call answers with
        // the view the adapter last set.
        void setOnSessionPicker (bool picker) override   { onPicker = picker; log.add (picker ? "picker" : "workstation"); }
        void pushWindowChromeState (bool force) override { log.add (force ? "push forced" : "push"); }
        // Returns the state after the toggle: the first call gives true, which the full screen
        // step expects.
        bool toggleFullscreen() override                 { log.add ("fullscreen"); return fullScreen = ! fullScreen; }
        void toggleMaximised() override                  { log.add ("maximise"); }
        void minimiseWindow() override                   { log.add ("minimise"); }
        void beginWindowDrag() override                  { log.add ("drag"); }
        void beginWindowResize (const juce::String& direction) override   { log.add ("resize " + direction); }
        const juce::Component& pageArea() const override { return area; }
        void noteInAppModal (bool modal) override        { log.add (modal ? "modal" : "no modal"); }
        void setPageBackground (juce::Colour colour) override   { log.add ("background " + colour.toString()); }
        // With no system clipboard to use, the adapter has to hold the copied text itself.
        bool hasSystemClipboard() const override         { return false; }
    };

    // The order of the members matters. JUCE is initialised first, the view factory exists before
    // the workstation that takes its address, and page is bound right after the workstation is
    // built, because it refers to the last view made by then. The adapter comes last and so is
    // destroyed first, before the objects it was given.
    struct Adapter
    {
        juce::ScopedJuceInitialiser_GUI gui;
        FakeWebViewFactory views;
        app::Workstation workstation { app::Workstation::Options { .headless = true, .webViews = &views } };
        FakeWebView& page = *views.last;
        ScriptedFront front;
        app::QuitFlow quit { workstation, front, [] { return false; } };
        platform::RecordingWindowChrome chrome;
        app::SecondaryWindows windows { app::SecondaryWindows::Setup {
            .workstation = workstation, .chrome = chrome, .nativeWindows = false, .webViews = &views, .mainWindow = {},
            .pageBackground = [] { return juce::Colour (0xff1a1a1a); },
            .midiEditorAddress = app::midiEditorPageAddress, .midiToolAddress = app::midiToolPageAddress,
            .automationAddress = app::automationPageAddress(), .pluginWindowAddress = app::pluginWindowPageAddress } };
        // Held by pointer so that a test can destroy the adapter alone while the workstation and
        // its page live on.
        std::unique_ptr<app::AppCommandAdapter> adapter = std::make_unique<app::AppCommandAdapter> (workstation, quit, front, windows);

        Adapter()
        {
            workstation.getEngineManager().replaceWithEmptyEdit();
        }

        // The destructor's body runs before the members go, so the workstation and the page are
        // still there while the teardown finishes.
        ~Adapter()    { finishTeardownIfBegun (workstation); }

        // Gives the "event" name of each push in the order sent. A push that is not a JSON object
        // yields an empty name, so it still shows up in a comparison.
        juce::StringArray sentEvents() const
        {
            juce::StringArray names;
            for (auto& text : page.pushes)
                names.add (juce::JSON::parse (text)["event"].toString());
            return names;
        }
    };
}

TEST (AppCommandAdapter, HandsTheWindowCommandsToItsFrontAndChangesViewOnlyWhenTheViewChanges)
{
    Adapter a;
    auto& host = *a.adapter;

    struct Step { const char* name; std::function<void()> call; const char* asked; };
    // The steps share one adapter and run in order, each building on the view the last one left.
    // Entering the workstation logs the change and then a forced chrome push; entering it again
    // must log nothing, and going back to the picker logs the change without a push.
    const Step steps[] = {
        { "the chrome state, asked for",   [&] { host.requestWindowChromeState(); },  "push forced" },
        { "full screen",                    [&] { EXPECT_TRUE (host.toggleFullscreen()); }, "fullscreen" },
        { "maximise",                       [&] { host.toggleMaximised(); },           "maximise" },
        { "minimise",                       [&] { host.minimiseWindow(); },            "minimise" },
        { "drag",                           [&] { host.beginWindowDrag(); },           "drag" },
        { "resize",                         [&] { host.beginWindowResize ("left"); },  "resize left" },
        { "the page's colour",              [&] { host.setNativeBackground (juce::Colour (0xff112233)); }, "background ff112233" },
        { "into the workstation",           [&] { host.enterDaw(); },                  "workstation|push forced" },
        { "into the workstation again",     [&] { host.enterDaw(); },                  "" },
        { "back to the picker",             [&] { host.enterPicker(); },               "picker" },
        { "into the workstation once more", [&] { host.enterDaw(); },                  "workstation|push forced" },
    };

    for (const auto& step : steps)
    {
        // Cleared before each call, so the comparison sees only what this step asked for.
        a.front.log.clear();
        step.call();
        EXPECT_EQ (a.front.log.joinIntoString ("|"), step.asked) << step.name;
    }
}

TEST (AppCommandAdapter, TellsTheFrontWhetherThePagesModalIsOpenOnceThePanelsArePlaced)
{
    Adapter a;
    // Twice the viewport the page reports in both directions, so the two sizes differ by a factor
    // of two.
    a.front.area.setSize (800, 400);

    const auto params = juce::JSON::parse (R"({"viewport": {"width": 400, "height": 200}, "rects": [{"id": "mixer", "x": 10, "y": 20, "width": 100, "height": 50}], "modal": true})");
    a.adapter->setInAppOverlays (params);
    EXPECT_EQ (a.front.log.joinIntoString ("|"), "modal");

    a.front.log.clear();
    // A message without a "modal" entry counts as no modal, and the front is told so explicitly.
    a.adapter->setInAppOverlays (juce::JSON::parse (R"({"viewport": {"width": 400, "height": 200}, "rects": []})"));
    EXPECT_EQ (a.front.log.joinIntoString ("|"), "no modal");
}

TEST (AppCommandAdapter, KeepsItsOwnClipboardAndSplashTextsAndDropsASignInOutcomeOnceTheFrontHasGone)
{
    Adapter a;

    // Without the desktop's clipboard the text is kept here, for the page to read back.
    EXPECT_EQ (a.adapter->clipboardText(), "");
    a.adapter->copyToClipboard ("take 3");
    EXPECT_EQ (a.adapter->clipboardText(), "take 3");

    juce::StringArray splash;
    // With no callback set yet this text is discarded, not queued: the list below must hold only
    // the later one.
    a.adapter->setSplashStatus ("dropped");
    a.adapter->setSplashStatusCallback ([&] (const juce::String& text) { splash.add (text); });
    a.adapter->setSplashStatus ("Loading plug-ins");
    EXPECT_EQ (splash, juce::StringArray ("Loading plug-ins"));

    // A sign-in's outcome reaches the page while the adapter lives and nothing tears
    // down; afterwards it goes nowhere.
    auto target = a.adapter->signInOutcomeTarget();
    a.page.pushes.clear();
    target (juce::var ("ok"));
    EXPECT_EQ (a.sentEvents(), juce::StringArray ("authCallback"));

    a.page.pushes.clear();
    // The target outlives the adapter here, so calling it must neither touch the destroyed object
    // nor push anything to the page, which still exists.
    a.adapter.reset();
    target (juce::var ("late"));
    EXPECT_TRUE (a.page.pushes.isEmpty());
}

TEST (AppCommandAdapter, ClosingTheWindowWithNoApplicationQuitsThroughTheQuitFlow)
{
    Adapter a;

    // On the session picker nothing can be lost: the quit needs nobody's answer.
    a.adapter->closeWindow();
    // Both states are checked straight after the call, with no message loop run in between, so the
    // quit has to be confirmed within closeWindow itself.
    EXPECT_TRUE (a.quit.isConfirmed());
    EXPECT_TRUE (a.workstation.isTearingDown());
}
