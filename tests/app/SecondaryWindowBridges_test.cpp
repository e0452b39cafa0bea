/*
 * Tests the bridges behind the MIDI editor window and the automation window without opening
 * either. Fake hosts log the window operations a bridge asks for, and a callback collects the
 * events it sends out. The tests mostly set the bridges' public state directly, report what a
 * window did, and compare the log, the events and the state left behind. Several expectations are
 * about order, so the logs are compared whole.
 */
#include "automationwindow/AutomationWindowBridge.h"
#include "midieditorwindow/MidiEditorWindowBridge.h"

#include <gtest/gtest.h>

using namespace ostrevane;

namespace
{
    struct Sent { juce::String event; juce::var data; };

    /** Writes down what the bridge asks of the host. */
    struct FakeMidiHost final : public midieditorwindow::MidiEditorWindowHost
    {
        void openWindow (const juce::String& t, const juce::String&, std::optional<juce::Rectangle<int>>, bool) override { log.add ("open " + t); }
        void raise (const juce::String& t, const juce::String&, bool) override  { log.add ("raise " + t); }
        void closeWindow() override                                             { log.add ("close window"); }
        // The "editor" prefix tells pushes to the editor page from those to a tool window, which
        // are logged under the tool's name.
        void pushToEditor (const juce::String& event, const juce::var&) override { log.add ("editor " + event); }
        void focusEditor (bool) override                                        { log.add ("focus editor"); }
        // Calls without a log entry can't fail a comparison, so these tests say nothing about
        // drags, resizes or keeping on top.
        void beginEditorDrag() override                                         {}
        void beginEditorResize (const juce::String&) override                   {}
        void setKeepOnTop (bool) override                                       {}
        bool isFrontmost() const override                                       { return false; }
        void openToolWindow (const juce::String& tool, const juce::String&) override { log.add ("open " + tool); }
        void closeToolWindow (const juce::String& tool) override                { log.add ("close " + tool); }
        void pushToToolWindow (const juce::String& tool, const juce::String& event, const juce::var&) override { log.add (tool + " " + event); }
        void focusToolWindow (const juce::String&) override                     {}
        void beginToolDrag (const juce::String&) override                       {}
        void beginToolResize (const juce::String&, const juce::String&) override {}
        juce::StringArray log;
    };

    struct FakeAutomationHost final : public automationwindow::AutomationWindowHost
    {
        void openWindow() override                 { log.add ("open window"); }
        void raise() override                      {}
        void closeWindow() override                { log.add ("close window"); }
        void pushToWindow (const juce::String& event, const juce::var&) override { log.add ("page " + event); }
        void revealWhenReady() override            {}
        void focusWindow() override                {}
        void setFrontmostTracking (bool on) override { log.add (on ? "track" : "untrack"); }
        void beginDrag() override                  {}
        void setContentSize (int w, int h) override { log.add ("size " + juce::String (w) + "x" + juce::String (h)); }
        // Constant, so a bridge that asks sees a visible window even after "close window" was
        // logged.
        bool isVisible() const override            { return true; }
        juce::StringArray log;
    };
}

TEST (MidiEditorWindowBridge, ClosingByTheUserClosesToolsFirstAndOnlyListedToolsAreReported)
{
    FakeMidiHost host;
    std::vector<Sent> sent;
    MidiEditorWindowBridge bridge (host, [&] (const juce::String& e, const juce::var& d) { sent.push_back ({ e, d }); },
                                   [] (const juce::var& r) { return r; });

    // Closed from the start: closing again reports nothing.
    bridge.onEditorWindowClosed();
    bridge.closeWindow();
    EXPECT_TRUE (sent.empty());

    // Sets the state by hand instead of sending an open command, so the host log starts empty.
    // eventList is listed twice to show that one closing removes both copies.
    bridge.open = true;
    bridge.trackId = "12";
    bridge.trackIds = { "12", "13" };
    bridge.toolIds = { "eventList", "eventOperations", "eventList" };
    bridge.toolParams.set ("eventList", juce::JSON::parse (R"({"x": 1})"));
    bridge.toolParams.set ("eventOperations", juce::JSON::parse ("{}"));

    // A tool the bridge does not list sends nothing; a listed one goes with every copy,
    // and the editor page hears of it.
    bridge.onToolWindowClosed ("notationTrackSettings");
    EXPECT_TRUE (host.log.isEmpty());
    bridge.onToolWindowClosed ("eventList");
    EXPECT_EQ (host.log, juce::StringArray { "editor midiToolWindowEvent" });
    EXPECT_EQ (bridge.toolIds, juce::StringArray { "eventOperations" });
    // The tool's parameters go with its id.
    EXPECT_FALSE (bridge.toolParams.contains ("eventList"));
    EXPECT_TRUE (sent.empty()) << "tool closings are the editor page's business";

    host.log.clear();
    // Only eventOperations is still listed, so one tool is closed. No "close window" may appear,
    // since this call reports a window that is already gone.
    bridge.onEditorWindowClosed();
    EXPECT_EQ (host.log, (juce::StringArray { "close eventOperations" })) << "the host already closed the editor itself";
    ASSERT_EQ (sent.size(), 1u);
    EXPECT_EQ (sent[0].event, "midiEditorWindowEvent");
    // The event still names track 12 although the same call resets the bridge, so the id has to be
    // read before the state is dropped. Comparing the JSON as text also pins the order of its
    // keys.
    EXPECT_EQ (juce::JSON::toString (sent[0].data, true), R"({"kind": "closed", "trackId": "12"})");
    EXPECT_FALSE (bridge.open);
    EXPECT_TRUE (bridge.trackIds.isEmpty());
    EXPECT_TRUE (bridge.context.isVoid());

    // Settled bounds are reported only while open.
    bridge.emitBoundsChanged ({ 5, 6, 800, 600 });
    EXPECT_EQ (sent.size(), 1u);
    // Marks the bridge open again by hand. The same bounds that were just ignored must now produce
    // an event with the track id.
    bridge.open = true;
    bridge.trackId = "12";
    bridge.emitBoundsChanged ({ 5, 6, 800, 600 });
    EXPECT_EQ (juce::JSON::toString (sent.back().data, true),
               R"({"kind": "bounds", "trackId": "12", "bounds": {"x": 5, "y": 6, "width": 800, "height": 600}})");
}

TEST (AutomationWindowBridge, FrontmostTrackingDismissesMenusOnceAndClosingEndsItFirst)
{
    FakeAutomationHost host;
    juce::StringArray order;
    // Each event goes to two lists. The entry in host.log places it among the host calls, which
    // shows whether tracking ended before the event was sent; order holds the events alone.
    AutomationWindowBridge bridge (host, [&] (const juce::String& e, const juce::var& d)
    {
        order.add (e + " " + d["kind"].toString());
        host.log.add ("event " + d["kind"].toString());
    });

    // Nothing happens unless the window is open and tracked.
    bridge.onFrontmostChanged (false);
    bridge.open = true;
    // Open but not tracked: gaining the focus must not be remembered either, or a later loss would
    // count as one.
    bridge.onFrontmostChanged (true);
    EXPECT_FALSE (bridge.wasFrontmost);

    bridge.trackingFrontmost = true;
    bridge.onFrontmostChanged (false);
    EXPECT_TRUE (host.log.isEmpty()) << "losing the focus before holding it dismisses nothing";
    bridge.onFrontmostChanged (true);
    EXPECT_TRUE (bridge.wasFrontmost);
    // Gained, then lost, while tracked: this is the one sequence that dismisses menus. Tracking is
    // switched off before the page is told, and both flags fall back to false, so a further loss
    // can't dismiss them again.
    bridge.onFrontmostChanged (false);
    EXPECT_EQ (host.log, (juce::StringArray { "untrack", "page automationWindowDismissMenus" }));
    EXPECT_FALSE (bridge.trackingFrontmost);
    EXPECT_FALSE (bridge.wasFrontmost);

    // Closed by the user while tracked: tracking ends first, the state is dropped, the page hears it.
    host.log.clear();
    // Turned on again by hand because the dismissal above ended it; otherwise closing would have
    // no tracking to stop.
    bridge.trackingFrontmost = true;
    bridge.state = juce::JSON::parse (R"({"lane": "a"})");
    bridge.onWindowClosed();
    EXPECT_FALSE (bridge.trackingFrontmost);
    EXPECT_FALSE (bridge.open);
    EXPECT_TRUE (bridge.state.isVoid());
    // Unlike host.log, order was never cleared, so a single entry also proves that dismissing the
    // menus sent no event through the callback.
    EXPECT_EQ (order, juce::StringArray { "automationWindowEvent closed" });
    EXPECT_EQ (host.log, (juce::StringArray { "untrack", "event closed" }));

    // The first call left open false, so reporting the closing again adds nothing.
    bridge.onWindowClosed();
    EXPECT_EQ (order.size(), 1);
}

TEST (AutomationWindowBridge, ContentSizesAreRoundedAndOnlyPositiveNumbersPass)
{
    FakeAutomationHost host;
    AutomationWindowBridge bridge (host, nullptr);
    bridge.handleMainCommand ("automationWindow.open", juce::var (new juce::DynamicObject()));
    // Opening makes host calls of its own, which are not part of what is checked here.
    host.log.clear();

    struct Case { const char* params; const char* asked; };
    // Sizes go to the nearest whole number: 320.6 becomes 321, 199.4 becomes 199 and 0.6 becomes
    // 1. The string "320" and true would both convert to positive numbers in a juce::var, so
    // refusing them depends on checking the type before the value. One bad or absent dimension
    // rejects the whole request.
    const Case cases[] = {
        { R"({"width": 320.6, "height": 199.4})", "size 321x199" },
        { R"({"width": 1, "height": 0.6})",       "size 1x1" },
        { R"({"width": 0, "height": 10})",        "" },
        { R"({"width": -3, "height": 10})",       "" },
        { R"({"width": "320", "height": 10})",    "" },
        { R"({"width": true, "height": 10})",     "" },
        { R"({"height": 10})",                    "" },
    };

    for (const auto& c : cases)
    {
        host.log.clear();
        const auto result = bridge.handlePageCommand ("automationWindowPage.setContentSize", juce::JSON::parse (c.params));
        EXPECT_EQ (host.log.joinIntoString (" "), c.asked) << c.params;
        // The reply's type follows the outcome: a bool when the size was passed to the host,
        // something else when it was refused.
        EXPECT_EQ (result.isBool(), juce::String (c.asked).isNotEmpty()) << c.params;
    }
}
