/*
 * Checks the count-in state and the remembered range of Transport. The count-in cases are rows of
 * a table: one loop plays each row's steps in order on one transport, feeding it a playhead and
 * comparing what it reports. Later steps rely on what earlier readings left behind, so their order
 * matters. Two further tests call the transport directly, to check that a restart or a clear drops
 * the state from before.
 */
#include "engine/Transport.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using namespace ostrevane;

namespace
{
    /** One step of a count-in: what the recording service does, then the playhead the
        transport state reads and what it should show. */
    struct CountInStep
    {
        enum Action { none, hold, release, holdAt, clear } action = none;
        double playhead = 0;
        double shown = 0;
        bool countingIn = false;
        // Read only by holdAt steps; other rows leave it at 0.
        double holdSeconds = 0;
    };

    struct CountInCase
    {
        const char* name;
        std::optional<double> target;    // no count-in started when empty
        std::vector<CountInStep> steps;
    };

    // Rows follow the member order: action, playhead, shown, countingIn, holdSeconds. With target
    // 2.0, a playhead of 1.0 shows 2.0, and 2.1 then ends the count-in; the following 1.0 shows as
    // 1.0, so going back does not start it again. Starting at 2.0 or 3.0 does not end it: only
    // after 0.5 does 2.0 count as reached.
    const std::vector<CountInCase> countInCases {
        { "no count-in: the playhead as it is", std::nullopt,
          { { CountInStep::none, 1.5, 1.5, false } } },
        { "pre-roll from before the target ends once the playhead reaches it", 2.0,
          { { CountInStep::none, 1.0, 2.0, true }, { CountInStep::none, 1.9, 2.0, true },
            { CountInStep::none, 2.1, 2.1, false }, { CountInStep::none, 1.0, 1.0, false } } },
        { "a playhead at the target must go before it and come back", 2.0,
          { { CountInStep::none, 2.0, 2.0, true }, { CountInStep::none, 3.0, 2.0, true },
            { CountInStep::none, 0.5, 2.0, true }, { CountInStep::none, 2.0, 2.0, false } } },
        { "a hold keeps the target shown past it, until released", 2.0,
          { { CountInStep::none, 1.0, 2.0, true }, { CountInStep::hold, 2.5, 2.0, true },
            { CountInStep::release, 2.5, 2.5, false } } },
        { "a seek during the count-in is shown until cleared", 2.0,
          { { CountInStep::none, 1.0, 2.0, true }, { CountInStep::holdAt, 4.5, 3.0, true, 3.0 },
            { CountInStep::clear, 4.5, 4.5, false } } },
    };
}

TEST (TransportCountIn, ShowsTheTakesStartUntilThePlayheadComesRound)
{
    for (const auto& c : countInCases)
    {
        // A new transport for each case, so no hold or passage carries over from the row before.
        ostrevane::engine::Transport transport;

        if (c.target)
            transport.startCountIn (*c.target);

        for (size_t i = 0; i < c.steps.size(); ++i)
        {
            const auto& step = c.steps[i];

            // The action comes before the reading, so a step's expected values already include its
            // effect.
            switch (step.action)
            {
                case CountInStep::hold:    transport.setCountInHold (true); break;
                case CountInStep::release: transport.setCountInHold (false); break;
                case CountInStep::holdAt:  transport.holdCountInAt (step.holdSeconds); break;
                case CountInStep::clear:   transport.clearCountIn(); break;
                case CountInStep::none:    break;
            }

            const auto reading = transport.readCountIn (step.playhead);
            EXPECT_DOUBLE_EQ (reading.positionSeconds, step.shown) << c.name << ", step " << i;
            EXPECT_EQ (reading.countingIn, step.countingIn) << c.name << ", step " << i;
            // Asked after readCountIn, the only call here that passes the playhead in and so can
            // end the count-in by passage.
            EXPECT_EQ (transport.isCountInRunning(), step.countingIn) << c.name << ", step " << i;
        }
    }
}

TEST (TransportCountIn, StartingAgainForgetsTheLastOnesHoldAndPassage)
{
    ostrevane::engine::Transport transport;
    transport.startCountIn (2.0);
    transport.readCountIn (1.0);        // the playhead has been before the target
    transport.holdCountInAt (5.0);

    // The same target again, so only leftover state could change the outcome: a kept passage would
    // let 2.5 end the count-in.
    transport.startCountIn (2.0);
    EXPECT_FALSE (transport.isCountInHeld());
    EXPECT_DOUBLE_EQ (transport.getCountInTargetSeconds(), 2.0);

    // Past the target at once: still counting in, as the playhead has not come round.
    const auto reading = transport.readCountIn (2.5);
    EXPECT_TRUE (reading.countingIn);
    EXPECT_DOUBLE_EQ (reading.positionSeconds, 2.0);
}

TEST (TransportRange, ClearingForgetsTheRangeAndRememberingTakesTheNewOne)
{
    ostrevane::engine::Transport transport;
    EXPECT_FALSE (transport.hasRememberedRange());

    transport.rememberRange (960, 3840);
    transport.clearSelectionRange();
    EXPECT_FALSE (transport.hasRememberedRange());

    // Both ends differ from the first range, so a leftover 960 or 3840 would show.
    transport.rememberRange (1920, 2880);
    EXPECT_TRUE (transport.hasRememberedRange());
    EXPECT_DOUBLE_EQ (transport.getRememberedStartTicks(), 1920);
    EXPECT_DOUBLE_EQ (transport.getRememberedEndTicks(), 2880);
}
