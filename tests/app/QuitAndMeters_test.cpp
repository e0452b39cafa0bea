/*
 * Drives the main window through bridge commands and reads back the events it pushes to its page.
 * Two tests follow a quit from app.closeWindow to the last teardown stage: from the workstation
 * view the page is asked first, from the picker the quit confirms itself. Both pump the message
 * loop until the teardown is complete. The metering test checks the reply's layout, then resolves
 * the snapshots that later level requests point to.
 */
#include "support/SessionBridge.h"

using namespace ostrevane;
using namespace ostrevane::test;

namespace
{
    struct QuitAndMeters : SessionBridge
    {
        // Counts repeats, which contains() would hide; the quit test needs this to tell a second
        // question from the first.
        int count (const juce::String& event) const
        {
            int n = 0;
            for (const auto& name : eventNames())
                n += name == event ? 1 : 0;
            return n;
        }
    };
}

TEST_F (QuitAndMeters, AQuitOnTheWorkstationAsksThePageThenTearsDownInStages)
{
    call ("app.enterDaw");
    // Drops what entering the workstation pushed, because the next check compares the whole event
    // list.
    bridge.clearLines();

    EXPECT_TRUE (static_cast<bool> (call ("app.closeWindow")));
    ASSERT_EQ (eventNames(), juce::StringArray { "appQuitRequested" });
    EXPECT_TRUE (lastEvent ("appQuitRequested").isVoid());
    EXPECT_TRUE (bridge.window().getQuitFlow().isPending());

    // A second request while one is pending only logs.
    call ("app.closeWindow");
    EXPECT_EQ (count ("appQuitRequested"), 1);

    // Cancelled, then asked again and confirmed.
    call ("app.cancelQuit");
    EXPECT_FALSE (bridge.window().getQuitFlow().isPending());
    call ("app.closeWindow");
    EXPECT_EQ (count ("appQuitRequested"), 2);

    // Forgets the two questions asked so far; the loop at the end of this test fails on any event
    // name still listed.
    bridge.clearLines();
    EXPECT_TRUE (static_cast<bool> (call ("app.confirmQuit")));

    // The headless window is hidden: no closing screen, the stages start at once.
    EXPECT_TRUE (bridge.window().getWorkstation().isTearingDown());
    // Once confirmed, a quit can't be withdrawn: this cancel must leave isConfirmed() true.
    call ("app.cancelQuit");
    EXPECT_TRUE (bridge.window().getQuitFlow().isConfirmed());

    ASSERT_TRUE (BridgeHarness::pumpUntil ([this] { return bridge.window().getWorkstation().getTeardownStage() == TeardownStage::complete; }));
    EXPECT_FALSE (bridge.window().getWorkstation().getTeardown().endedWithBusyWorkers());
    EXPECT_TRUE (bridge.window().getWorkstation().getTeardown().isWindowFinalized());
    EXPECT_FALSE (eventNames().contains ("appShutdownRequested"));

    // Nothing reaches the page once the teardown began.
    for (auto& name : eventNames())
        ADD_FAILURE() << "pushed during the teardown: " << name;
}

TEST_F (QuitAndMeters, OnThePickerAQuitIsConfirmedWithoutAsking)
{
    EXPECT_EQ (MainWindow::TestAccess::viewMode (bridge.window()), MainWindow::ViewMode::picker);
    call ("app.closeWindow");
    EXPECT_FALSE (eventNames().contains ("appQuitRequested"));
    EXPECT_TRUE (bridge.window().getQuitFlow().isConfirmed());
    ASSERT_TRUE (BridgeHarness::pumpUntil ([this] { return bridge.window().getWorkstation().getTeardownStage() == TeardownStage::complete; }));
}

TEST_F (QuitAndMeters, MeteringAnswersOneEntryPerMeteredTrackWithPreFaderLast)
{
    call ("tracks.create", json (R"({"name": "One", "id": "21"})"));
    call ("tracks.create", json (R"({"name": "Two", "id": "22"})"));

    const auto levels = call ("metering.setPreFader", json (R"({"enabled": true})"));
    ASSERT_TRUE (levels.isObject());
    // The property set keeps insertion order, so checking names by index pins the order in which
    // the keys are written.
    const auto& properties = levels.getDynamicObject()->getProperties();
    ASSERT_EQ (properties.size(), 2);
    EXPECT_EQ (properties.getName (0).toString(), "tracks");
    EXPECT_EQ (properties.getName (1).toString(), "preFader");
    EXPECT_TRUE (static_cast<bool> (levels["preFader"]));

    const auto* tracks = levels["tracks"].getArray();
    ASSERT_NE (tracks, nullptr);
    // A lower bound, since tracks other than the two created here may be metered too. The
    // snapshots below must then match this exact number.
    EXPECT_GE (tracks->size(), 2);

    // Asks twice with no change in between: the second request must get a snapshot as well, not a
    // shorter answer.
    for (int i = 0; i < 2; ++i)
    {
        SCOPED_TRACE (i);
        const auto reply = juce::JSON::parse (bridge.call (BridgeHarness::request ("metering.getLevels", i)));
        ASSERT_TRUE (reply["result"].hasProperty ("resourcePath")) << "always a snapshot";

        const auto read = resolve (reply["result"]);
        ASSERT_EQ (read["tracks"].size(), tracks->size());
        for (auto& entry : *read["tracks"].getArray())
            for (auto* key : { "peakL", "peakR", "rmsL", "rmsR" })
                EXPECT_EQ (static_cast<double> (entry[key]), 0.0);
    }
}
