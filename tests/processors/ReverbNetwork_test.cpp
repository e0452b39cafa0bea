/*
 * Runs the vectorised combs beside a plain scalar model and requires equal floats at every tick.
 * Three CombLanes live through all rounds of a case: two advance together through processTwo with
 * steady coefficients, the third through process with moving ones. Each has its own reference fed
 * the same input, so state left wrong by one call shows up in a later round.
 */
#include "processors/effects/ReverbNetwork.h"

#include <juce_core/juce_core.h>
#include <gtest/gtest.h>

#include <array>
#include <vector>

// The eight combs side by side give, bit for bit, what eight separate damped combs give
// one tick at a time: with delays short enough that a group of ticks would read its own
// writes, with runs that wrap the memory, with a delay as long as the memory, with
// coefficients that change every tick (process) and with two sets at once (processTwo).

namespace
{
    using ostrevane::processors::dsp::CombLanes;
    using ostrevane::processors::dsp::flushTiny;
    using ostrevane::processors::dsp::loadLanes;

    /** One comb at a time, from the whole history of its writes. */
    struct ReferenceCombs
    {
        // Every value ever written is kept, so the model has no ring memory and can't go wrong at
        // a wrap.
        std::array<std::vector<float>, 8> written;
        std::array<float, 8> last {};

        float tick (const std::array<int, 8>& delays, const CombLanes::Tick& c, float x)
        {
            float sum = 0.0f;
            std::array<float, 8> feedback;
            for (int j = 0; j < 4; ++j)
            {
                feedback[(size_t) j] = c.feedbackLow[j];
                feedback[(size_t) j + 4] = c.feedbackHigh[j];
            }

            for (size_t j = 0; j < 8; ++j)
            {
                const auto& w = written[j];
                const size_t d = (size_t) delays[j];
                // The read comes before this tick's push, so a delay of 1 gives the previous
                // tick's write. Until d values exist the comb reads silence.
                const float y = w.size() >= d ? w[w.size() - d] : 0.0f;
                sum += y;
                // One-pole low-pass in the feedback path: with damping 0.3 the new state is 0.7 of
                // the delayed value plus 0.3 of the old state. The output sum takes y before this
                // filter.
                last[j] = flushTiny ((1.0f - c.damping) * y + c.damping * last[j]);
                written[j].push_back (flushTiny (last[j] * feedback[j] + x));
            }

            return sum;
        }
    };

    // The eight gains all differ, falling from g to 0.85 g, so swapped lanes would change the
    // result.
    CombLanes::Tick tickFor (float damping, float g) noexcept
    {
        const float low[] { g, g * 0.97f, g * 0.95f, g * 0.93f }, high[] { g * 0.91f, g * 0.89f, g * 0.87f, g * 0.85f };
        return { damping, loadLanes (low), loadLanes (high) };
    }
}

TEST (CombLanes, AreEightSeparateCombsBitForBit)
{
    struct Case
    {
        const char* name;
        int maximumDelay;
        std::array<int, 8> delays, otherDelays;
    };

    // Both delay sets must fit the row's maximumDelay. In the last row one comb of each set uses
    // all 37 ticks, where the oldest value has to be read before it is overwritten.
    const Case cases[] {
        { "delays of one to three ticks", 64, { 1, 2, 3, 1, 2, 3, 2, 1 }, { 3, 1, 2, 3, 1, 2, 1, 3 } },
        { "delays of four ticks and one", 64, { 4, 4, 4, 4, 4, 4, 4, 4 }, { 4, 5, 6, 7, 8, 9, 10, 1 } },
        { "the reverb's tunings, wrapping often", 1700, { 1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617 },
                                                        { 1139, 1211, 1300, 1379, 1445, 1514, 1580, 1640 } },
        { "a delay as long as the memory", 37, { 37, 4, 5, 36, 9, 13, 21, 30 }, { 4, 37, 33, 17, 6, 12, 25, 31 } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        CombLanes a, b, perTick;
        a.prepare (c.maximumDelay);
        b.prepare (c.maximumDelay);
        perTick.prepare (c.maximumDelay);
        ReferenceCombs refA, refB, refPerTick;
        juce::Random random (5);
        const auto stillA = tickFor (0.3f, 0.84f), stillB = tickFor (0.1f, 0.8f);
        int ticks = 0;

        for (int round = 0; round < 40; ++round)
        {
            // Runs of 1 to 300 ticks start and end at uneven places in the memory. Forty of them
            // average about 6000 ticks, well past the longest memory asked for, 1700.
            const int n = 1 + random.nextInt (300);
            std::vector<float> x ((size_t) n), outA ((size_t) n), outB ((size_t) n), outPerTick ((size_t) n);
            for (auto& v : x)
                v = random.nextFloat() * 2.0f - 1.0f;

            CombLanes::processTwo (a, c.delays, stillA, outA.data(), b, c.otherDelays, stillB, outB.data(), x.data(), n);

            // Damping repeats every 17 ticks and gain every 13, so a pair recurs only after 221.
            // The running tick count is added so the pattern continues across rounds, and the
            // reference calls the same function with the same index.
            auto moving = [ticks] (int i) { return tickFor (0.05f + 0.4f * (float) ((ticks + i) % 17) / 17.0f, 0.7f + 0.01f * (float) ((ticks + i) % 13)); };
            perTick.process (c.delays, x.data(), outPerTick.data(), n, moving);

            for (int i = 0; i < n; ++i)
            {
                // Each reference advances exactly once per tick, inside its assertion.
                ASSERT_EQ (outA[(size_t) i], refA.tick (c.delays, stillA, x[(size_t) i])) << "round " << round << ", tick " << i;
                ASSERT_EQ (outB[(size_t) i], refB.tick (c.otherDelays, stillB, x[(size_t) i])) << "round " << round << ", tick " << i;
                ASSERT_EQ (outPerTick[(size_t) i], refPerTick.tick (c.delays, moving (i), x[(size_t) i])) << "round " << round << ", tick " << i;
            }

            ticks += n;
        }
    }
}
