#include "support/BridgeHarness.h"

#include <gtest/gtest.h>

using ostrevane::test::BridgeHarness;

// Lane methods note their activity from the lane's thread while the message thread
// opens and closes bulk edits: the hold must only ever be touched on the message thread.
TEST (BridgeActivityThreads, LaneRequestsKeepABulkEditAliveWithoutRacingTheMessageThread)
{
    BridgeHarness bridge;
    auto& engine = bridge.window().getWorkstation().getEngineManager();
    engine.replaceWithEmptyEdit();   // a hold needs an edit to hold

    engine.beginBulkEdit (0);
    ASSERT_TRUE (engine.getBulkEdit().isHeld());

    constexpr int requests = 1000;
    for (int i = 0; i < requests; ++i)
    {
        bridge.sendCall (BridgeHarness::request ("fs.listDir", "list-" + juce::String (i)));

        if (i % 100 == 50)
        {
            // The message thread uses the hold meanwhile.
            engine.endBulkEdit();
            engine.beginBulkEdit (0);
        }
    }

    ASSERT_TRUE (bridge.pumpUntilLines (requests, 30000));
    // The last activity notes arrive after their replies, once the lanes are done.
    ASSERT_TRUE (BridgeHarness::pumpUntil ([&] { return bridge.window().getWorkstation().getBridgeLanes().isIdle(); }));
    ASSERT_TRUE (ostrevane::test::pumpMessagesPostedSoFar());

    EXPECT_TRUE (engine.getBulkEdit().isHeld()) << "passive lane methods keep the hold";
    EXPECT_GT (engine.getBulkEdit().getLastActivityMs(), 0) << "and move its last-activity time";

    // A non-passive command ends it.
    bridge.call (BridgeHarness::request ("tracks.setGain", "g"));
    EXPECT_FALSE (engine.getBulkEdit().isHeld());
}
