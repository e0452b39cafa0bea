/*
 * Exercises SteppedRestore with int values: a counted series of items applied from the message
 * loop, ending in either completion or cancellation. The fixture's callbacks write to one shared
 * log, and tests compare that log with the exact sequence expected. Optional hooks prepare a value
 * in the background, hold an item for a continuation, or defer it while something is busy, and a
 * test sets just the hooks it needs. Nothing is applied inside start(), so the loop has to be run
 * afterwards with turns() or runUntilEnded().
 */
#include "engine/SteppedRestore.h"
#include "support/Waiting.h"

#include <gtest/gtest.h>

#include <thread>

using ostrevane::engine::SteppedRestore;

namespace
{
    using Restore = SteppedRestore<int>;

    struct SteppedRestoreTest : ::testing::Test
    {
        // Declared first, so it is destroyed last and the message manager exists for as long as
        // the other members do.
        juce::ScopedJuceInitialiser_GUI juce;
        juce::StringArray log;
        bool keepGoing = true;

        Restore::Callbacks callbacks (int count)
        {
            Restore::Callbacks c;
            c.count = count;
            // The flag is read at each call, so a test can cancel a running restore by clearing
            // keepGoing. The callbacks capture the fixture and must not be called after it is
            // gone.
            c.shouldContinue = [this] { return keepGoing; };
            c.apply = [this] (int i, std::optional<int> value)
            {
                // A prepared value is appended to the entry: "apply 1 107" had one, "apply 0" had
                // none.
                log.add ("apply " + juce::String (i) + (value ? " " + juce::String (*value) : juce::String()));
            };
            c.onComplete  = [this] { log.add ("complete"); };
            c.onCancelled = [this] { log.add ("cancelled"); };
            return c;
        }

        static void turns (int n)
        {
            // A turn is about a millisecond of dispatching and not a single message, so n does not
            // say how many items get applied.
            for (int i = 0; i < n; ++i)
                juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
        }

        bool runUntilEnded (int timeoutMs = ostrevane::test::generousTimeoutMs)
        {
            const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

            while (! log.contains ("complete") && ! log.contains ("cancelled"))
            {
                if (juce::Time::getMillisecondCounter() > deadline)
                    return false;

                turns (1);
            }

            turns (5);   // anything still in flight must change nothing
            return true;
        }
    };
} // namespace

TEST_F (SteppedRestoreTest, AppliesItemsInOrderOnePerTurnAndCompletesOnce)
{
    int applied = 0;
    auto c = callbacks (3);
    // The original callback is copied out before c.apply is replaced; the new lambda then calls
    // that copy and not itself.
    auto apply = c.apply;
    c.apply = [&, apply] (int i, std::optional<int> v) { ++applied; apply (i, v); };

    std::weak_ptr<Restore> weak;
    {
        auto restore = Restore::start (c);
        // The only strong reference in the test ends with this block. From there the restore has
        // to keep itself alive until its last message, after which the weak pointer must be
        // expired.
        weak = restore;
        EXPECT_EQ (applied, 0);   // nothing runs inside start()
    }

    ASSERT_TRUE (runUntilEnded());
    EXPECT_EQ (log, juce::StringArray ({ "apply 0", "apply 1", "apply 2", "complete" }));
    EXPECT_TRUE (weak.expired());   // the last message let it go
}

TEST_F (SteppedRestoreTest, ZeroItemsCompleteInTheNextTurn)
{
    Restore::start (callbacks (0));
    EXPECT_TRUE (log.isEmpty());
    ASSERT_TRUE (runUntilEnded());
    EXPECT_EQ (log, juce::StringArray ({ "complete" }));
}

TEST_F (SteppedRestoreTest, PreparesInTheBackgroundAndDropsLateResults)
{
    auto c = callbacks (2);
    // Only item 1 is prepared, giving 1 * 100 + 7 = 107; item 0 is applied without a value.
    c.needsPreparation = [] (int i) { return i == 1; };
    c.prepare = [] (int i) { return i * 100 + 7; };
    c.runInBackground = [] (std::function<void()> job) { std::thread (std::move (job)).detach(); };

    Restore::start (c);
    ASSERT_TRUE (runUntilEnded());
    EXPECT_EQ (log, juce::StringArray ({ "apply 0", "apply 1 107", "complete" }));

    // A result that arrives after the restore was cancelled meets a finished object.
    log.clear();
    std::function<void()> heldJob;
    c.runInBackground = [&] (std::function<void()> job) { heldJob = std::move (job); };
    c.needsPreparation = [] (int) { return true; };
    auto restore = Restore::start (c);
    turns (3);
    ASSERT_TRUE (heldJob != nullptr);
    keepGoing = false;
    // Calling runItem directly makes the restore look at keepGoing now, which ends it. The held
    // job then delivers its result to a finished restore, and no "apply" may follow "cancelled".
    restore->runItem (0, std::nullopt, false);   // the restore notices at its next check
    heldJob();
    turns (5);
    EXPECT_EQ (log, juce::StringArray ({ "cancelled" }));
}

TEST_F (SteppedRestoreTest, AnnounceHoldsAnItemUntilItsContinuationRunsOnce)
{
    std::function<void()> held;
    auto c = callbacks (2);
    c.announce = [&] (int i, std::function<void()> resume)
    {
        log.add ("announce " + juce::String (i));

        if (i == 0)
        {
            // Returning true parks the restore until resume is called, so five turns add nothing
            // more. Item 1 returns false and is applied without waiting.
            held = std::move (resume);
            return true;
        }
        return false;
    };

    Restore::start (c);
    turns (5);
    EXPECT_EQ (log, juce::StringArray ({ "announce 0" }));

    held();
    held();   // a second call must not apply the item again
    ASSERT_TRUE (runUntilEnded());
    EXPECT_EQ (log, juce::StringArray ({ "announce 0", "apply 0", "announce 1", "apply 1", "complete" }));
}

TEST_F (SteppedRestoreTest, ContinuationKeptAfterAnnounceDeclinedNeverResumes)
{
    std::function<void()> kept;
    auto c = callbacks (1);
    // The continuation is stored although false is returned, so the item proceeds on its own and
    // the later call must add nothing to the log.
    c.announce = [&] (int, std::function<void()> resume) { kept = std::move (resume); return false; };

    Restore::start (c);
    ASSERT_TRUE (runUntilEnded());
    kept();
    turns (5);
    EXPECT_EQ (log, juce::StringArray ({ "apply 0", "complete" }));
}

TEST_F (SteppedRestoreTest, CancelWhileHeldStopsBeforeTheHeldItem)
{
    std::function<void()> held;
    auto c = callbacks (3);
    c.announce = [&] (int i, std::function<void()> resume)
    {
        if (i == 1) { held = std::move (resume); return true; }
        return false;
    };

    Restore::start (c);
    turns (5);
    ASSERT_TRUE (held != nullptr);
    keepGoing = false;
    // Resuming does not force the item through: keepGoing is checked again first, so item 1 is
    // never applied and item 2 is never reached.
    held();
    ASSERT_TRUE (runUntilEnded());
    EXPECT_EQ (log, juce::StringArray ({ "apply 0", "cancelled" }));
}

TEST_F (SteppedRestoreTest, DeferredItemRunsWhenReleasedAndIsAnnouncedThen)
{
    std::function<void()> deferred;
    bool busy = true;
    auto c = callbacks (1);
    // Deferral is asked before the announcement, which is why the log stays empty while busy and
    // "announce 0" appears only after the release.
    c.deferWhileBusy = [&] (std::function<void()> later)
    {
        if (! busy)
            return false;

        deferred = std::move (later);
        return true;
    };
    c.announce = [&] (int i, std::function<void()>) { log.add ("announce " + juce::String (i)); return false; };

    Restore::start (c);
    turns (5);
    EXPECT_TRUE (log.isEmpty());

    busy = false;
    deferred();
    ASSERT_TRUE (runUntilEnded());
    EXPECT_EQ (log, juce::StringArray ({ "announce 0", "apply 0", "complete" }));
}
