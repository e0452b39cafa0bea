/*
 * Tests the record of what is keeping the engine busy: holds taken by hand for a bounce or a
 * device change, and renders of the Edit, which are counted through a callback. The answer is a
 * set of bits, so several holders can show at once. The last test runs a real EngineManager to
 * show that a hold blocks playback and that releasing it lets playback be prepared again.
 */
#include "engine/EngineHolds.h"
#include "engine/EngineManager.h"
#include "engine/OstrevanePropertyStorage.h"
#include "support/ScratchFolder.h"

#include <gtest/gtest.h>

using namespace ostrevane;
using ostrevane::engine::EngineHolds, ostrevane::engine::EngineManager;

TEST (EngineHolds, AnswersWhetherAndByWhatTheEngineIsHeld)
{
    int renders = 0;
    EngineHolds holds ([&] { return renders; });

    // The expected value combines the bits of the holders. Any render count above 0 gives the one
    // editRender bit, and holding that bit by hand has no effect: the count is its only source.
    struct Case { const char* name; std::vector<EngineHolds::Holder> held; int renders; unsigned expected; };

    for (const auto& c : { Case { "nothing", {}, 0, 0u },
                           Case { "a bounce", { EngineHolds::bounce }, 0, unsigned (EngineHolds::bounce) },
                           Case { "a device change", { EngineHolds::deviceChange }, 0, unsigned (EngineHolds::deviceChange) },
                           Case { "the Edit's render", {}, 2, unsigned (EngineHolds::editRender) },
                           Case { "a bounce over a render", { EngineHolds::bounce }, 1, unsigned (EngineHolds::bounce | EngineHolds::editRender) },
                           Case { "a render cannot be held by hand", { EngineHolds::editRender }, 0, 0u } })
    {
        SCOPED_TRACE (c.name);
        // The callback reads this variable by reference, so the new count applies from the next
        // question on.
        renders = c.renders;

        for (auto h : c.held)
            holds.hold (h);

        EXPECT_EQ (holds.heldBy(), c.expected);
        EXPECT_EQ (holds.isHeld(), c.expected != 0);
        EXPECT_EQ (holds.isHeldBy (EngineHolds::bounce), (c.expected & EngineHolds::bounce) != 0);

        for (auto h : c.held)
            holds.release (h);

        // Releasing the holders does not end a render, so the count has to go back to 0 as well
        // before the engine is free.
        renders = 0;
        EXPECT_FALSE (holds.isHeld()) << "every holder let go";
    }
}

TEST (EngineHolds, OnlyABounceKeepsADeferredInputSyncForItsEnd)
{
    int renders = 0;
    EngineHolds holds ([&] { return renders; });

    holds.hold (EngineHolds::deviceChange);
    holds.noteDeferredInputSync();
    EXPECT_FALSE (holds.isInputSyncDeferred()) << "the reattachment after a device change runs its own";
    holds.release (EngineHolds::deviceChange);

    holds.hold (EngineHolds::bounce);
    holds.noteDeferredInputSync();
    EXPECT_TRUE (holds.isInputSyncDeferred());
    // The note outlives the hold that caused it and waits until it is taken, which also clears it.
    holds.release (EngineHolds::bounce);

    EXPECT_TRUE (holds.takeDeferredInputSync());
    EXPECT_FALSE (holds.takeDeferredInputSync()) << "taken once";

    // A later deferral while only the Edit renders forgets the bounce's.
    holds.hold (EngineHolds::bounce);
    holds.noteDeferredInputSync();
    holds.release (EngineHolds::bounce);
    // The bounce has let go, so the render is now the sole holder, and noting a deferral under it
    // overwrites the earlier note.
    renders = 1;
    holds.noteDeferredInputSync();
    EXPECT_FALSE (holds.isInputSyncDeferred());
}

TEST (EngineHolds, TheEngineManagerRefusesPlaybackWhileHeld)
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    test::ScopedScratchHome home;
    EngineManager engine (std::make_unique<settings::OstrevanePropertyStorage> (false));

    EXPECT_FALSE (engine.getHolds().isHeld()) << "no Edit renders without an Edit";
    engine.replaceWithEmptyEdit();

    engine.getHolds().hold (EngineHolds::bounce);
    EXPECT_TRUE (engine.isEngineBusy());
    EXPECT_FALSE (engine.play());
    EXPECT_FALSE (engine.ensurePlaybackContext());
    // The refused call leaves a mark that a playback context is still wanted.
    EXPECT_TRUE (engine.contextAllocationPending);

    engine.getHolds().release (EngineHolds::bounce);
    EXPECT_FALSE (engine.isEngineBusy());
    // The same call succeeds once the hold is gone, and stop() then ends what it prepared before
    // the manager is destroyed.
    EXPECT_TRUE (engine.ensurePlaybackContext());
    engine.stop();
}
