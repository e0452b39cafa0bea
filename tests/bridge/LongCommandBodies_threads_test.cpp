/*
 * Runs command bodies on real worker threads and checks when their work runs, when their
 * completions answer and when either is dropped. A body goes to the worker its lane name selects,
 * and its completion comes back as a message, delivered once the test thread pumps. The host
 * callback reads the tearing-down flag, so a test can flip it at a chosen moment. Where timing
 * matters, a lane is held first, the body is queued, and the release comes before the wait and the
 * pump.
 */
#include "bridge/AsyncCommandDispatcher.h"
#include "support/Waiting.h"

#include <juce_gui_basics/juce_gui_basics.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

using namespace ostrevane;
using namespace ostrevane::bridge;

namespace
{
    /** Bodies on two lanes of their own, with a teardown flag the test sets. */
    struct Bodies : ::testing::Test
    {
        // Declared first, so JUCE's message handling is up before the workers exist and goes down
        // after them.
        juce::ScopedJuceInitialiser_GUI gui;
        std::atomic<bool> tearingDown { false };
        SerialWorker laneA { "Lane A" }, laneB { "Lane B" };
        // Declared after the flag and lanes its callbacks use, so it is destroyed before them. The
        // pointer lets a test destroy it early.
        std::unique_ptr<LongCommandBodies> bodies = std::make_unique<LongCommandBodies> (LongCommandBodies::Host {
            [this] { return tearingDown.load(); },
            [this] (const juce::String& lane) -> SerialWorker* { return lane == "a" ? &laneA : lane == "b" ? &laneB : nullptr; },
            nullptr });

        std::mutex lock;
        juce::StringArray order;

        void note (const juce::String& what)
        {
            const std::lock_guard guard (lock);
            order.add (what);
        }

        // Returns a copy made under the lock, as lane threads may still be adding notes.
        juce::StringArray noted()
        {
            const std::lock_guard guard (lock);
            return order;
        }

        /** A job that holds its lane until released. */
        std::shared_ptr<std::atomic<bool>> holdLane (SerialWorker& lane)
        {
            // The job shares ownership of both flags, so they stay valid whichever side finishes
            // last.
            auto release = std::make_shared<std::atomic<bool>> (false);
            auto started = std::make_shared<std::atomic<bool>> (false);
            lane.addJob ([release, started] { *started = true; test::waitUntil ([&] { return release->load(); }); });
            // The lane must be busy before the caller queues anything, so that what follows waits
            // behind this job.
            test::waitUntil ([&] { return started->load(); });
            return release;
        }
    };
} // namespace

TEST_F (Bodies, ABodyQueuedBeforeTheTeardownThatStartsAfterItDoesNothing)
{
    auto release = holdLane (laneA);
    bool worked = false, answered = false;

    bodies->queuePoolBody ("a", [&] { worked = true; return juce::var (1); }, [&] (const juce::var&) { answered = true; });
    // Set before the release: in the other order the body could start while the flag was still
    // false.
    tearingDown = true;
    *release = true;

    // Idle comes before the pump, so a completion posted by the lane would be delivered here and
    // noticed.
    test::waitUntil ([&] { return laneA.isIdle(); });
    test::pumpMessagesPostedSoFar();
    EXPECT_FALSE (worked);
    EXPECT_FALSE (answered);
}

TEST_F (Bodies, BodiesOfOneLaneRunInArrivalOrderBesideAnotherLane)
{
    auto releaseB = std::make_shared<std::atomic<bool>> (false);
    bodies->queuePoolBody ("b", [this, releaseB]
    {
        note ("b started");
        test::waitUntil ([&] { return releaseB->load(); });
        return juce::var ("b");
    }, [this] (const juce::var& r) { note ("answered " + r.toString()); });

    for (const auto* name : { "a1", "a2" })
        bodies->queuePoolBody ("a", [this, name] { note (name); return juce::var (name); },
                               [this] (const juce::var& r) { note ("answered " + r.toString()); });

    // Lane A's two bodies finish while lane B's is still held.
    ASSERT_TRUE (test::pumpUntil ([&] { return noted().contains ("answered a2"); }));
    *releaseB = true;
    ASSERT_TRUE (test::pumpUntil ([&] { return noted().contains ("answered b"); }));

    const auto seen = noted();
    // One passing order is "b started", "a1", "a2", "answered a1", "answered a2", "answered b".
    // "answered a1" may also precede "a2", since completions run beside the lane.
    EXPECT_LT (seen.indexOf ("a1"), seen.indexOf ("a2"));
    EXPECT_LT (seen.indexOf ("answered a1"), seen.indexOf ("answered a2"));
    EXPECT_LT (seen.indexOf ("answered a2"), seen.indexOf ("answered b"));
}

TEST_F (Bodies, ACompletionThatFindsTheWindowGoneOrTearingDownDoesNotAnswer)
{
    // The window goes in the second pass, because the reset leaves no bodies for a further one.
    for (const bool windowGone : { false, true })
    {
        tearingDown = false;
        auto release = holdLane (laneA);
        bool answered = false;
        bodies->queuePoolBody ("a", [] { return juce::var (1); }, [&] (const juce::var&) { answered = true; });

        // The work runs, but before its completion is delivered the window goes or tears down.
        *release = true;
        // Waits without pumping, so the work is done while its completion is still an undelivered
        // message.
        test::waitUntil ([&] { return laneA.isIdle(); });

        if (windowGone)
            bodies.reset();
        else
            tearingDown = true;

        test::pumpMessagesPostedSoFar();
        EXPECT_FALSE (answered) << (windowGone ? "window gone" : "tearing down");
    }
}

TEST_F (Bodies, AJobIsCancelledByTheTeardownAndByItsPoolAskingItToExit)
{
    const auto cancelled = bodies->asyncJobCancelled();
    EXPECT_FALSE (cancelled());
    tearingDown = true;
    EXPECT_TRUE (cancelled());
    // Cleared again, so the pool's exit request is the one cause left for the job to see.
    tearingDown = false;

    // A worker being destroyed asks its running job to end; the job sees it.
    std::atomic<bool> started { false }, sawExit { false };
    {
        SerialWorker pool ("Exiting pool", 60000);
        // The two flags live outside the block because the job still writes to them while the pool
        // is being destroyed at its end.
        pool.addJob ([&, cancelled]
        {
            started = true;
            sawExit = test::waitUntil ([&] { return cancelled(); });
        });
        test::waitUntil ([&] { return started.load(); });
        EXPECT_FALSE (cancelled()) << "only the pool's own thread is asked";
    }
    EXPECT_TRUE (sawExit.load());
}
