#include "engine/BulkEditHold.h"
#include "te/playback/PlaybackTestSupport.h"

#include <gtest/gtest.h>

using namespace ostrevane;
using ostrevane::engine::BulkEditHold;

namespace
{
    struct BulkEditHoldTest : test::PlaybackFixture, ::testing::Test
    {
        BulkEditHold hold;

        ~BulkEditHoldTest() override  { hold.end(); }
    };
}

TEST_F (BulkEditHoldTest, BeginsDoNotNestAndOneEndReleases)
{
    struct Step { const char* action; juce::int64 nowMs; bool heldAfter; juce::int64 startMs, lastActivityMs; };

    const Step steps[] = {
        { "begin",    100, true,  100, 100 },
        { "activity", 150, true,  100, 150 },
        { "begin",    200, true,  200, 200 },   // a second begin moves the times, nothing more
        { "end",        0, false, 200, 200 },   // one end releases both begins
        { "end",        0, false, 200, 200 },   // ending without a hold changes nothing
        { "begin",    300, true,  300, 300 },
    };

    for (const auto& step : steps)
    {
        const juce::String action (step.action);

        if (action == "begin")          EXPECT_TRUE (hold.begin (*edit, step.nowMs));
        else if (action == "activity")  hold.noteActivity (step.nowMs);
        else                            hold.end();

        EXPECT_EQ (hold.isHeld(), step.heldAfter) << action << " at " << step.nowMs;
        EXPECT_EQ (hold.getStartMs(), step.startMs) << action << " at " << step.nowMs;
        EXPECT_EQ (hold.getLastActivityMs(), step.lastActivityMs) << action << " at " << step.nowMs;
    }
}

TEST_F (BulkEditHoldTest, APlayingTransportIsNeverHeld)
{
    ASSERT_TRUE (transport.play (false));
    device.step();

    EXPECT_FALSE (hold.begin (*edit, 10));
    EXPECT_FALSE (hold.isHeld());
    EXPECT_EQ (hold.getStartMs(), 0);
}

TEST_F (BulkEditHoldTest, RebuildsWaitForTheEndAndHappenOnce)
{
    // Without a playback context there is nothing to count.
    ASSERT_TRUE (hold.begin (*edit, 1));
    hold.end();
    EXPECT_EQ (hold.getRebuildsDuringLastHold(), -1);

    transport.ensureContextAllocated();
    device.step();
    auto& context = *transport.getCurrentPlaybackContext();
    const auto before = context.getNumGraphRebuilds();

    ASSERT_TRUE (hold.begin (*edit, 2));

    for (int i = 0; i < 5; ++i)
        ASSERT_NE (edit->insertNewAudioTrack ({ nullptr, nullptr }), nullptr);

    EXPECT_TRUE (transport.isRebuildPending()) << "the edits' rebuild waits for the hold";

    device.step (2);
    EXPECT_EQ (context.getNumGraphRebuilds(), before) << "nothing is rebuilt while held";

    // The release rebuilds at once; the new graph is taken up at the next block, or by
    // the message thread right away when no block has come lately, so the count the
    // hold reports may already hold the release's own rebuild.
    hold.end();
    EXPECT_GE (hold.getRebuildsDuringLastHold(), 0);
    EXPECT_LE (hold.getRebuildsDuringLastHold(), 1);

    ASSERT_TRUE (test::pumpUntil ([&] { device.step(); return context.getNumGraphRebuilds() > before; }));
    ASSERT_TRUE (test::pumpMessagesPostedSoFar());
    device.step();

    EXPECT_EQ (context.getNumGraphRebuilds(), before + 1) << "the edits made while held rebuild once";
    EXPECT_FALSE (transport.isRebuildPending());
}
