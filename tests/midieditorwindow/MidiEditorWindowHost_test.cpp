/*
 * Checks where editor and tool windows are placed, and how the host opens, closes and deletes
 * them. The placement tests call plain functions with made-up displays. The host tests use
 * recorded views and chrome: opening a window loads its page into a view found by tag, a close
 * button posts a request to the message queue, and the host lets go of a closed window at once but
 * deletes it later. Messages therefore have to be pumped before a close or deletion shows, except
 * where the host's destructor does the deleting.
 */
#include "midieditorwindow/MidiEditorWindow.h"
#include "midieditorwindow/MidiEditorWindowHost.h"
#include "support/SecondaryWindowTestSupport.h"
#include "support/Waiting.h"

#include <gtest/gtest.h>

using namespace ostrevane;
using namespace ostrevane::midieditorwindow;
using Layer = FloatingPluginWindow::Layer;

namespace
{
    using R = juce::Rectangle<int>;

    // Takes the full screen first and the work area second. Windows have to fit the second, which
    // may start lower or be shorter.
    DisplayArea display (R total, R user, bool main = false)   { return { total, user, main }; }

    struct HostUnderTest
    {
        // The two page builders put their arguments into the address, so a recorded load shows
        // which track or tool was asked for. Tool views are made under the tag the host passes,
        // which is how the tests find them in env.made.
        HostUnderTest()
            : host (env.views ("#midi-editor-window"),
                    [] (const juce::String& trackId) { return "editor?trackId=" + trackId; },
                    juce::Component::SafePointer<juce::Component> (&mainWindow),
                    [this] (const juce::String& tag, juce::Component::SafePointer<juce::Component> w) { return env.views (tag) (w); },
                    [] (const juce::String& tool, const juce::String& trackId) { return "tool?" + tool + "&" + trackId; },
                    env.services)
        {
            // These record closes that the host reports; a test compares the whole list, so an
            // extra callback would fail it.
            host.onEditorClosed = [this] { events.add ("editorClosed"); };
            host.onToolWindowClosed = [this] (const juce::String& tool) { events.add ("toolClosed " + tool); };
        }

        juce::ScopedJuceInitialiser_GUI gui;
        test::TestWindowServices env;
        juce::Component mainWindow;
        MidiEditorWindowHostImpl host;
        juce::StringArray events;
    };
}

TEST (MidiEditorWindowPlacement, EditorWindowsGoOnTheRightDisplayWithinItsWorkArea)
{
    const auto left = display ({ 0, 0, 1920, 1080 }, { 0, 30, 1920, 1050 }, true);
    const auto right = display ({ 1920, 0, 1280, 1024 }, { 1920, 0, 1280, 1000 });

    struct Case { const char* name; std::vector<DisplayArea> displays; std::optional<R> requested; R expected; };
    // Centring uses the work area: x is (1920 - 960) / 2 = 480 and y is 30 + (1050 - 600) / 2 =
    // 255. A request spanning 1700 to 2500 has 220 pixels on the left display and 580 on the
    // right, so it goes right and x becomes 1920; one spanning 1500 to 2300 has 420 and 380, so it
    // stays left and x becomes 1920 - 800 = 1120. The 300 by 200 request is first raised to the
    // 640 by 400 minimum, which wins even over a smaller work area.
    const Case cases[] = {
        { "no displays",                {},                 std::nullopt,        { 0, 0, 960, 600 } },
        { "centred in the primary area", { left, right },   std::nullopt,        { 480, 255, 960, 600 } },
        { "main display not first",     { right, left },    std::nullopt,        { 480, 255, 960, 600 } },
        { "off every screen",           { left, right },    R (5000, 5000, 300, 200), { 1280, 680, 640, 400 } },
        { "straddling: larger overlap", { left, right },    R (1700, 100, 800, 600),  { 1920, 100, 800, 600 } },
        { "straddling: left wins",      { left, right },    R (1500, 100, 800, 600),  { 1120, 100, 800, 600 } },
        { "larger than the display",    { right },          R (1900, -50, 4000, 3000), { 1920, 0, 1280, 1000 } },
        { "small area: at least 640 × 400", { display ({ 0, 0, 500, 300 }, { 0, 0, 500, 300 }, true) }, std::nullopt, { 0, 0, 640, 400 } },
    };

    for (const auto& c : cases)
        EXPECT_EQ (placeEditorWindow (c.displays, c.requested), c.expected) << c.name;
}

TEST (MidiEditorWindowPlacement, ToolWindowsAreCentredOnTheEditorAndFitTheArea)
{
    const auto screen = display ({ 0, 0, 1920, 1080 }, { 0, 0, 1920, 1040 }, true);
    const auto small = display ({ 0, 0, 400, 300 }, { 0, 0, 400, 300 }, true);

    struct Case { const char* name; std::vector<DisplayArea> displays; R editor; juce::Point<int> size; R expected; };
    // Centred: x is 100 + (960 - 520) / 2 = 320 and y is 100 + (600 - 520) / 2 = 140. In the
    // second row centring gives (1675, 865), pulled back to 1920 - 610 = 1310 and 1040 - 470 =
    // 570. Unlike an editor, a tool shrinks to the area: height 346 becomes 300.
    const Case cases[] = {
        { "centred on the editor",       { screen }, { 100, 100, 960, 600 }, { 520, 520 }, { 320, 140, 520, 520 } },
        { "clamped into the area",       { screen }, { 1500, 800, 960, 600 }, { 610, 470 }, { 1310, 570, 610, 470 } },
        { "small area: below minimum",   { small },  { 0, 0, 400, 300 },      { 340, 346 }, { 30, 0, 340, 300 } },
        { "no displays: default size",   {},         { 0, 0, 960, 600 },      { 520, 520 }, { 0, 0, 520, 520 } },
    };

    for (const auto& c : cases)
        EXPECT_EQ (placeToolWindow (c.displays, c.editor, c.size), c.expected) << c.name;
}

TEST (MidiEditorWindowHost, OpensTheEditorWithItsPageAndToolsOnlyWhileItExists)
{
    HostUnderTest h;

    h.host.openToolWindow ("eventList", "1");
    EXPECT_EQ (h.host.getToolWindow ("eventList"), nullptr) << "no editor, no tool";

    h.host.openWindow ("1", "Bass", std::nullopt, true);
    auto* editor = h.host.getEditorWindow();
    ASSERT_NE (editor, nullptr);
    EXPECT_EQ (editor->getName(), "Bass");
    EXPECT_EQ (h.env.made["#midi-editor-window"]->loads, juce::StringArray { "editor?trackId=1" });
    EXPECT_EQ (editor->layer, Layer::unowned);

    h.host.openToolWindow ("pianoRoll", "1");
    EXPECT_EQ (h.host.getToolWindow ("pianoRoll"), nullptr) << "an unknown tool opens nothing";

    h.host.openToolWindow ("eventList", "1");
    auto* tool = h.host.getToolWindow ("eventList");
    ASSERT_NE (tool, nullptr);
    EXPECT_EQ (tool->getName(), "MIDI Event List");
    EXPECT_EQ (tool->layer, Layer::owned);
    EXPECT_EQ (h.env.made["#midi-tool-window:eventList"]->loads, juce::StringArray { "tool?eventList&1" });

    // Not yet revealed: a second open does nothing; revealed, it comes forward with focus.
    h.env.chrome.calls.clear();
    h.host.openToolWindow ("eventList", "1");
    EXPECT_FALSE (tool->isRevealed());
    EXPECT_FALSE (h.env.chrome.calls.contains ("bringToFront"));
    // This reveals the tool. The calls it makes are cleared next, so that the bringToFront found
    // afterwards comes from the repeated open.
    h.host.focusToolWindow ("eventList");
    h.env.chrome.calls.clear();
    h.host.openToolWindow ("eventList", "1");
    EXPECT_TRUE (h.env.chrome.calls.contains ("bringToFront"));

    // Keep on top moves the editor to layer 0 at once; tools stay on 2.
    h.host.setKeepOnTop (true);
    EXPECT_EQ (editor->layer, Layer::keptAboveOwner);
    EXPECT_EQ (tool->layer, Layer::owned);
}

TEST (MidiEditorWindowHost, TheEditorsOwnCloseDisposesOnlyItAndDeletionWaitsForTheStackToUnwind)
{
    HostUnderTest h;
    h.host.openWindow ("1", "Bass", std::nullopt, false);
    h.host.openToolWindow ("eventList", "1");
    // A SafePointer turns null when its component is deleted, so the test can tell a window the
    // host has let go of from one that is gone.
    juce::Component::SafePointer<MidiEditorWindow> editor (h.host.getEditorWindow());

    editor->closeButtonPressed();
    // The button just posts its request; the host's close and the callback happen while the queue
    // is pumped.
    ASSERT_TRUE (test::pumpMessagesPostedSoFar());
    EXPECT_EQ (h.events, juce::StringArray { "editorClosed" });
    EXPECT_EQ (h.host.getEditorWindow(), nullptr);
    EXPECT_NE (h.host.getToolWindow ("eventList"), nullptr) << "the tools are left to the bridge";

    // Closing a tool: stopped now, deleted once the message loop runs.
    juce::Component::SafePointer<MidiEditorWindow> tool (h.host.getToolWindow ("eventList"));
    h.host.closeToolWindow ("eventList");
    // Still alive right after the close, because code of the window may be on the call stack; the
    // pump below lets the deletions run.
    ASSERT_NE (tool, nullptr);
    EXPECT_TRUE (tool->isClosing());
    ASSERT_TRUE (test::pumpUntil ([&] { return tool == nullptr && editor == nullptr; }));
    EXPECT_EQ (h.events, juce::StringArray { "editorClosed" }) << "a close by the host calls no callback";
}

TEST (MidiEditorWindowHost, TheDestructorDeletesWhatIsStillPending)
{
    // Declared outside the inner scope so that the message queue outlives the host and can still
    // be pumped after it is gone.
    juce::ScopedJuceInitialiser_GUI gui;
    juce::Component::SafePointer<MidiEditorWindow> pending, open;
    {
        HostUnderTest h;
        h.host.openWindow ("1", "Bass", std::nullopt, false);
        pending = h.host.getEditorWindow();
        // Opening a second editor closes the first. Nothing is pumped before the scope ends, so
        // the first is still waiting for deletion when the host's destructor runs.
        h.host.openWindow ("2", "Drums", std::nullopt, false);
        open = h.host.getEditorWindow();
        ASSERT_NE (pending, nullptr);
        EXPECT_TRUE (pending->isClosing());
    }
    EXPECT_EQ (pending, nullptr);
    EXPECT_EQ (open, nullptr);
    EXPECT_TRUE (test::pumpMessagesPostedSoFar()) << "the posted deletion finds nothing left";
}

TEST (MidiEditorWindowHost, AnEditorAboveTheMainWindowReturnsThereWhenAModalCloses)
{
    // The recording chrome keeps a stacking order; the windows count as visible.
    struct Case { bool keepOnTop; bool wasAbove; const char* expected; };
    // A window that was below is left there. With keep on top the editor is on layer 0, where
    // closing the modal makes no placeAbove call even though it was above.
    const Case cases[] = {
        { false, true,  "placeAbove" },
        { false, false, "" },
        { true,  true,  "" },
    };

    for (const auto& c : cases)
    {
        HostUnderTest h;
        // Set before the editor opens, so the editor starts on the layer under test.
        h.host.setKeepOnTop (c.keepOnTop);
        h.host.openWindow ("1", "Bass", std::nullopt, false);
        auto* editor = h.host.getEditorWindow();
        h.mainWindow.setVisible (true);
        h.env.chrome.stacking = c.wasAbove ? std::vector<const juce::Component*> { &h.mainWindow, editor }
                                           : std::vector<const juce::Component*> { editor, &h.mainWindow };

        h.host.setInAppModalActive (true);
        // Drops what opening the modal recorded. The calls are compared as one string, so an empty
        // expectation means the close made no chrome call at all.
        h.env.chrome.calls.clear();
        h.host.setInAppModalActive (false);
        EXPECT_EQ (h.env.chrome.calls.joinIntoString (" "), c.expected) << c.keepOnTop << c.wasAbove;
    }
}
