/*
 * Exercises the bounded wait for a paint answer on a hand-driven clock, so no real time passes.
 * Each test begins a wait with a callback that records the release reason, then answers its token,
 * begins another wait or fires a queued timer at a chosen clock value. The clock starts at 1000
 * and the bound is 500 ms, so 1500 is the deadline throughout. A queued timer stays queued after
 * its wait has ended, which is why several tests fire one late.
 */
#include "engine/SessionHydrationPaintWait.h"

#include <gtest/gtest.h>

#include <vector>

using namespace ostrevane;
using ostrevane::engine::HydrationPaintWait, ostrevane::engine::describePaintWaitRelease;
using Release = HydrationPaintWait::Release;

namespace
{
    /** A hand-driven clock and timer queue: timers fire only when the test says so. */
    struct FakeTime
    {
        double now = 1000.0;
        struct Pending { int delayMs; std::function<void()> fn; };
        std::vector<Pending> timers;

        // Both lambdas capture this FakeTime by address, so it must outlive the wait and must not
        // move. The tests declare it before the wait for that reason.
        HydrationPaintWait make()
        {
            return HydrationPaintWait ([this] { return now; },
                                       [this] (int delay, std::function<void()> fn) { timers.push_back ({ delay, std::move (fn) }); });
        }

        /** Fires the oldest timer at the given clock value. */
        void fireAt (double clock)
        {
            ASSERT_FALSE (timers.empty());
            auto next = std::move (timers.front());
            // The timer leaves the queue before it runs, because its function may re-arm and push
            // into the same vector. The clock is set first as well, since the function reads it to
            // work out how much time is left.
            timers.erase (timers.begin());
            now = clock;
            next.fn();
        }
    };
}

TEST (HydrationPaintWait, TheAnswerReleasesOnceAndOnlyForThePendingToken)
{
    FakeTime time;
    auto wait = time.make();
    std::vector<Release> released;

    const auto token = wait.begin ([&] (Release r) { released.push_back (r); });
    EXPECT_EQ (token, 1);
    EXPECT_EQ (time.timers.at (0).delayMs, 500);

    // Only 1 is pending here, so 0, -1 and 2 must all be refused without ending the wait.
    for (int bad : { 0, -1, token + 1 })
        EXPECT_FALSE (wait.acknowledgePaint (bad)) << bad;

    EXPECT_TRUE (wait.acknowledgePaint (token));
    EXPECT_FALSE (wait.acknowledgePaint (token));
    EXPECT_EQ (released, std::vector<Release> { Release::painted });
    EXPECT_FALSE (wait.isWaiting());

    // The bound of an answered wait does nothing.
    time.fireAt (1500.0);
    EXPECT_EQ (released.size(), 1u);
}

TEST (HydrationPaintWait, TheBoundToleratesHalfAMillisecondAndReArmsForTheRest)
{
    // The time left is 1500 minus firesAt: 1499.6 leaves 0.4 ms and counts as expired, while 1497
    // leaves 3 ms and queues a new 3 ms timer. reArmMs is not read for cases that expire.
    struct Case { double firesAt; bool expires; int reArmMs; };
    const Case cases[] = {
        { 1500.0, true, 0 },
        { 1499.6, true, 0 },     // 0.4 ms early
        { 1499.7, true, 0 },     // 0.3 ms early
        { 1497.0, false, 3 },    // 3 ms early: waits 3 ms more
        { 1498.0, false, 2 },
    };

    for (const auto& c : cases)
    {
        FakeTime time;
        auto wait = time.make();
        std::vector<Release> released;
        wait.begin ([&] (Release r) { released.push_back (r); });

        time.fireAt (c.firesAt);

        if (c.expires)
        {
            EXPECT_EQ (released, std::vector<Release> { Release::boundExpired }) << c.firesAt;
            EXPECT_TRUE (time.timers.empty());
        }
        else
        {
            EXPECT_TRUE (released.empty()) << c.firesAt;
            ASSERT_EQ (time.timers.size(), 1u);
            EXPECT_EQ (time.timers[0].delayMs, c.reArmMs);
            // The re-armed timer still belongs to the same wait, so firing it at the deadline
            // gives the single release.
            time.fireAt (1500.0);
            EXPECT_EQ (released, std::vector<Release> { Release::boundExpired });
        }
    }
}

TEST (HydrationPaintWait, ANewWaitSupersedesThePendingOneFirst)
{
    FakeTime time;
    auto wait = time.make();
    std::vector<std::pair<int, Release>> log;

    wait.begin ([&] (Release r) { log.push_back ({ 1, r }); });
    // The first callback hears of its replacement inside this call, before the new token is
    // returned.
    const auto second = wait.begin ([&] (Release r) { log.push_back ({ 2, r }); });
    EXPECT_EQ (second, 2);
    ASSERT_EQ (log.size(), 1u);
    EXPECT_EQ (log[0], std::make_pair (1, Release::superseded));

    // The first wait's bound is stale; the second's still runs.
    time.fireAt (1500.0);
    // The clock has reached the second wait's deadline too, so time alone can't tell the stale
    // timer apart. It must recognise that its own wait is over.
    EXPECT_EQ (log.size(), 1u);
    time.fireAt (1500.0);
    ASSERT_EQ (log.size(), 2u);
    EXPECT_EQ (log[1], std::make_pair (2, Release::boundExpired));

    wait.release (Release::windowHidden);   // nothing pending: nothing happens
    EXPECT_EQ (log.size(), 2u);
}

TEST (HydrationPaintWait, ABoundThatOutlivesThePaintWaitDoesNothing)
{
    FakeTime time;
    bool called = false;
    {
        auto wait = time.make();
        wait.begin ([&] (Release) { called = true; });
    }

    time.fireAt (1500.0);
    EXPECT_FALSE (called);
}

TEST (HydrationPaintWait, ReleaseReasonsAsLogged)
{
    EXPECT_STREQ (describePaintWaitRelease (Release::painted), "painted");
    EXPECT_STREQ (describePaintWaitRelease (Release::boundExpired), "timed out without an answer from the page");
    EXPECT_STREQ (describePaintWaitRelease (Release::superseded), "superseded");
    EXPECT_STREQ (describePaintWaitRelease (Release::windowHidden), "window hidden or minimised during the wait");
}
