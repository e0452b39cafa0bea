#include "automationwindow/AutomationWindowBridge.h"
#include "midieditorwindow/MidiEditorWindowBridge.h"

#include <gtest/gtest.h>

using namespace ostrevane;

namespace
{
    struct Sent { juce::String event; juce::var data; };

    struct FakeMidiHost final : public midieditorwindow::MidiEditorWindowHost
    {
        bool isWindowOpen() const override                          { return false; }
        void closeWindow() override                                 { log.add ("close window"); }
        void closeToolWindow (const juce::String& tool) override    { log.add ("close " + tool); }
        juce::StringArray getOpenToolWindows() const override       { return {}; }
        juce::StringArray log;
    };

    struct FakeAutomationHost final : public automationwindow::AutomationWindowHost
    {
        bool isWindowOpen() const override   { return true; }
        bool isFrontmost() const override    { return frontmost; }
        void closeWindow() override          { log.add ("close window"); }
        void pushToPage (const juce::String& event, const juce::var&) override { log.add ("page " + event); }
        bool frontmost = false;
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
    bridge.windowClosedByUser();
    bridge.closeWindow();
    EXPECT_TRUE (sent.empty());

    bridge.open = true;
    bridge.trackId = "12";
    bridge.trackIds = { "12", "13" };
    bridge.openToolIds = { "chords", "scales", "chords" };
    bridge.toolStates = juce::JSON::parse (R"({"chords": {"x": 1}, "scales": {}})");

    // A tool the bridge does not list sends nothing; a listed one goes with every copy.
    bridge.toolWindowClosedByUser ("arp");
    EXPECT_TRUE (sent.empty());
    bridge.toolWindowClosedByUser ("chords");
    ASSERT_EQ (sent.size(), 1u);
    EXPECT_EQ (sent[0].event, "midiToolWindowEvent");
    EXPECT_EQ (sent[0].data["kind"].toString(), "closed");
    EXPECT_EQ (sent[0].data["tool"].toString(), "chords");
    EXPECT_EQ (bridge.openToolIds, juce::StringArray { "scales" });
    EXPECT_FALSE (bridge.toolStates.hasProperty ("chords"));

    bridge.windowClosedByUser();
    EXPECT_EQ (host.log, (juce::StringArray { "close scales" })) << "the host already closed the editor itself";
    ASSERT_EQ (sent.size(), 2u);
    EXPECT_EQ (sent[1].event, "midiEditorWindowEvent");
    EXPECT_EQ (sent[1].data["kind"].toString(), "closed");
    EXPECT_EQ (sent[1].data["trackId"].toString(), "12");
    EXPECT_FALSE (bridge.open);
    EXPECT_TRUE (bridge.trackIds.isEmpty());
    EXPECT_TRUE (bridge.context.isVoid());

    bridge.emitBoundsChanged ({ 5, 6, 800, 600 });
    EXPECT_EQ (juce::JSON::toString (sent.back().data, true), R"({"kind": "bounds", "width": 800, "height": 600})");
}

TEST (AutomationWindowBridge, FrontmostTrackingDismissesMenusOnceAndClosingEndsItFirst)
{
    juce::ScopedJuceInitialiser_GUI gui;
    FakeAutomationHost host;
    juce::StringArray order;
    AutomationWindowBridge bridge (host, [&] (const juce::String& e, const juce::var& d)
    {
        order.add (e + " " + d["kind"].toString());
    });

    // Nothing happens unless the window is open and tracked.
    bridge.frontmostChanged (false);
    bridge.open = true;
    bridge.frontmostChanged (true);
    EXPECT_FALSE (bridge.dismissArmed);

    bridge.frontmostTracking = true;
    bridge.frontmostChanged (false);
    EXPECT_TRUE (host.log.isEmpty()) << "going behind before coming to the front dismisses nothing";
    bridge.frontmostChanged (true);
    EXPECT_TRUE (bridge.dismissArmed);
    bridge.frontmostChanged (false);
    EXPECT_EQ (host.log, juce::StringArray { "page automationWindowDismissMenus" });
    EXPECT_FALSE (bridge.frontmostTracking);
    EXPECT_FALSE (bridge.dismissArmed);

    // Closed by the user while tracked: tracking ends, the state is dropped, the page hears it.
    bridge.frontmostTracking = true;
    host.setFrontmostTracking (true);
    bridge.state = juce::JSON::parse (R"({"lane": "a"})");
    bridge.windowClosedByUser();
    EXPECT_FALSE (bridge.frontmostTracking);
    EXPECT_FALSE (bridge.open);
    EXPECT_TRUE (bridge.state.isVoid());
    EXPECT_EQ (order, juce::StringArray { "automationWindowEvent closed" });

    bridge.windowClosedByUser();
    EXPECT_EQ (order.size(), 1);
}
