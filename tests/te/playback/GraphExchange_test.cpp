#include "te/playback/GraphExchange.h"

#include <gtest/gtest.h>
#include <utility>
#include <vector>

namespace
{
/** A unit that records when it is freed. */
struct Unit
{
    int id = 0;
    std::vector<int>* freed = nullptr;
};

struct FreeUnit
{
    void operator() (Unit* u) const noexcept
    {
        u->freed->push_back (u->id);
        delete u;
    }
};

using Exchange = te::GraphExchange<Unit, FreeUnit, 4>;

Exchange::Owned make (int id, std::vector<int>& freed)    { return Exchange::Owned (new Unit { id, &freed }); }

// Every unit is freed exactly once and only on the message side: one replaced before the
// audio side took it up at once, one the audio thread replaced once the message thread
// collects it, one the message thread replaced while standing in for the device at once.
TEST (GraphExchange, EveryUnitIsFreedOnceOnTheMessageSide)
{
    std::vector<int> freed;

    {
        Exchange exchange;
        Unit* current = nullptr;

        EXPECT_TRUE (exchange.publish (make (1, freed)));
        EXPECT_TRUE (exchange.publish (make (2, freed)));
        EXPECT_EQ (freed, (std::vector<int> { 1 }));

        current = exchange.takePending (false, false);
        ASSERT_NE (current, nullptr);
        EXPECT_EQ (current->id, 2);
        EXPECT_EQ (exchange.takePending (true, false), nullptr);

        // The audio thread hands the old unit back; nothing is freed on its side.
        EXPECT_TRUE (exchange.publish (make (3, freed)));
        exchange.retire (std::exchange (current, exchange.takePending (true, false)), false);
        EXPECT_EQ (current->id, 3);
        EXPECT_EQ (exchange.getNumAwaitingRelease(), 1);
        EXPECT_EQ (freed, (std::vector<int> { 1 }));

        exchange.releaseRetired();
        EXPECT_EQ (exchange.getNumAwaitingRelease(), 0);
        EXPECT_EQ (freed, (std::vector<int> { 1, 2 }));

        // Standing in for a stopped device, the message thread frees the old unit itself.
        EXPECT_TRUE (exchange.publish (make (4, freed)));
        exchange.retire (std::exchange (current, exchange.takePending (true, true)), true);
        EXPECT_EQ (freed, (std::vector<int> { 1, 2, 3 }));

        // A unit waiting to be taken up and one on its way back go with the exchange.
        EXPECT_TRUE (exchange.publish (make (5, freed)));
        exchange.retire (std::exchange (current, exchange.takePending (true, false)), false);
        EXPECT_TRUE (exchange.publish (make (6, freed)));
        EXPECT_EQ (freed, (std::vector<int> { 1, 2, 3, 4 }));

        exchange.retire (std::exchange (current, nullptr), true);
    }

    EXPECT_EQ (freed, (std::vector<int> { 1, 2, 3, 4, 5, 6 }));
}

// When the audio side may still be inside a unit, the exchange lets go of the published
// and the returned units without freeing them: they share plug-ins with the one it plays.
TEST (GraphExchange, AbandoningFreesNothingTheAudioSideMightStillReach)
{
    std::vector<int> freed;
    Unit* playing = nullptr;
    Unit* goingBack = nullptr;
    Unit* published = nullptr;

    {
        Exchange exchange;
        EXPECT_TRUE (exchange.publish (make (1, freed)));
        goingBack = exchange.takePending (false, false);
        EXPECT_TRUE (exchange.publish (make (2, freed)));
        playing = exchange.takePending (true, false);
        exchange.retire (goingBack, false);
        EXPECT_TRUE (exchange.publish (make (3, freed)));     // collects unit 1 first
        EXPECT_EQ (freed, (std::vector<int> { 1 }));

        goingBack = playing;
        playing = exchange.takePending (true, false);
        exchange.retire (goingBack, false);
        EXPECT_TRUE (exchange.publish (make (4, freed)));     // collects unit 2
        published = const_cast<Unit*> (exchange.getPending());
        goingBack = playing;
        exchange.retire (goingBack, false);                  // unit 3 on its way back

        exchange.abandon();
        EXPECT_EQ (exchange.getPending(), nullptr);
        EXPECT_EQ (exchange.getNumAwaitingRelease(), 0);
    }

    EXPECT_EQ (freed, (std::vector<int> { 1, 2 }));

    // What was left behind is still whole.
    FreeUnit() (goingBack);
    FreeUnit() (published);
    EXPECT_EQ (freed, (std::vector<int> { 1, 2, 3, 4 }));
}

} // namespace
