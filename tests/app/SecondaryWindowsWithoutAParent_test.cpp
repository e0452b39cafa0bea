/*
 * Runs SecondaryWindows beside a headless Workstation with no main window, to show that opening,
 * track listing and closing do not need one. Commands enter through the workstation, which passes
 * them to the window bridges, and fake web views record the addresses that get loaded. The windows
 * are destroyed before the workstation and chrome they were set up with.
 */
#include "app/SecondaryWindows.h"
#include "app/Workstation.h"
#include "engine/EngineManager.h"
#include "platform/window/RecordingWindowChrome.h"
#include "support/platform/FakeWebView.h"

#include <gtest/gtest.h>

using namespace ostrevane;
using namespace ostrevane::test;

TEST (SecondaryWindows, OpenTrackAndCloseWithNoMainWindowBehindThem)
{
    juce::ScopedJuceInitialiser_GUI gui;
    FakeWebViewFactory views;
    app::Workstation workstation { app::Workstation::Options { .headless = true, .webViews = &views } };
    // Taken before any window opens, because each new page replaces views.last.
    auto* mainPage = views.last;
    workstation.getEngineManager().replaceWithEmptyEdit();
    platform::RecordingWindowChrome chrome;

    // The address functions simply join their arguments, so track "1" gives "editor?1", which the
    // load check below expects. The empty mainWindow is the condition being tested.
    auto windows = std::make_unique<app::SecondaryWindows> (app::SecondaryWindows::Setup {
        .workstation = workstation,
        .chrome = chrome,
        .nativeWindows = false,
        .webViews = &views,
        .mainWindow = {},
        .pageBackground = [] { return juce::Colour (0xff202020); },
        .midiEditorAddress = [] (const juce::String& trackId) { return "editor?" + trackId; },
        .midiToolAddress = [] (const juce::String& tool, const juce::String& trackId) { return tool + "?" + trackId; },
        .automationAddress = "automation",
        .pluginWindowAddress = [] (const juce::String& surface, const juce::String& insertId) { return surface + "?" + insertId; } });

    // The bridges are passed by address, so the windows must exist first, and commands are sent
    // only while they do.
    workstation.connectCommandHosts ({ .midiEditor = &windows->getMidiEditorBridge(),
                                       .automationWindows = &windows->getAutomationBridge() });

    const auto call = [&] (const juce::String& method, const juce::String& params)
    {
        return juce::JSON::toString (workstation.dispatchCommand (method, juce::JSON::parse (params), {}), true);
    };

    EXPECT_FALSE (windows->isMidiEditorOpen());
    EXPECT_EQ (call ("midiEditor.openWindow", R"({"trackId": "1", "trackIds": ["1", "2"]})"), R"({"opened": true, "trackId": "1"})");
    EXPECT_TRUE (windows->isMidiEditorOpen());
    EXPECT_EQ (windows->midiEditorWindowTrackIds(), juce::StringArray ({ "1", "2" }));

    // The editor got a page of its own, on its address.
    ASSERT_NE (views.last, mainPage);
    EXPECT_EQ (views.last->loads, juce::StringArray ({ "editor?1" }));

    EXPECT_EQ (call ("automationWindow.open", "{}"), R"({"opened": true})");
    EXPECT_EQ (views.last->loads, juce::StringArray ({ "automation" }));
    // There is no result to check: the call only has to get through without a main window.
    windows->setOverlays ({ { "panel", { 10, 10, 100, 50 } } }, true);

    // Closes through the class itself, where the opening went through commands.
    windows->closeMidiEditorWindow();
    EXPECT_FALSE (windows->isMidiEditorOpen());
    windows->closeAutomationWindow();

    // Nothing refers to a main window on the way out.
    windows.reset();
    // Runs the message loop briefly after the windows are gone, so that messages left over from
    // closing are handled within the test.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
}
