/*
 * Checks the queue's push and pop under contention, then which messages push accepts. Producer
 * threads retry refused pushes while the test's own thread pops, so the queue's drop count can be
 * compared with the refusals the producers saw.
 */
#include "te/graph/LiveMidiQueue.h"

#include <gtest/gtest.h>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace
{
using te::LiveMidiQueue;

// Producers on several threads while the consumer drains: every message pushed is
// popped exactly once, intact, and a full queue refuses and counts.
TEST (LiveMidiQueue, ManyProducersOneConsumerLoseNothingWhileDrained)
{
    LiveMidiQueue queue;
    constexpr int producers = 4, perProducer = 2500;
    std::atomic<bool> producing { true };
    std::atomic<int> refused { 0 };
    std::multiset<int> seen;

    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back ([&, p]
        {
            for (int i = 0; i < perProducer; ++i)
            {
                // Channel and both data bytes together encode p and i: p = 2, i = 300 gives 0x92,
                // 44, 3, which the consumer turns back into 200000 + 2 * 128 + 44 = 200300.
                const std::uint8_t msg[3] { (std::uint8_t) (0x90 | p), (std::uint8_t) (i % 128), (std::uint8_t) (1 + i / 128) };

                while (! queue.push (msg, 3))
                    refused.fetch_add (1);
            }
        });

    // Joining on this thread instead would stop the draining, and producers could spin forever on
    // a full queue.
    std::thread finisher ([&] { for (auto& t : threads) t.join(); producing = false; });

    LiveMidiQueue::Message m;
    int popped = 0;

    while (producing)
    {
        if (queue.pop (m))
        {
            ASSERT_EQ (m.size, 3);
            seen.insert ((m.data[0] & 0x0f) * 100000 + (m.data[2] - 1) * 128 + m.data[1]);
            ++popped;
        }
    }

    // Producers have all ended by now, so one empty pop means nothing is left.
    while (queue.pop (m))
    {
        seen.insert ((m.data[0] & 0x0f) * 100000 + (m.data[2] - 1) * 128 + m.data[1]);
        ++popped;
    }

    finisher.join();
    EXPECT_EQ (popped, producers * perProducer);
    // The set collapses duplicates, so a message popped twice would make it smaller than the
    // total.
    EXPECT_EQ ((int) std::set<int> (seen.begin(), seen.end()).size(), producers * perProducer);
    EXPECT_EQ ((int) queue.getNumDropped(), refused.load());
}

TEST (LiveMidiQueue, RefusesWhatIsNotAChannelMessage)
{
    LiveMidiQueue queue;
    const std::uint8_t sysex[4] { 0xf0, 1, 2, 0xf7 };
    const std::uint8_t clock[1] { 0xf8 };
    const std::uint8_t data[2] { 0x40, 0x40 };
    const std::uint8_t bend[3] { 0xe0, 0x00, 0x40 };

    EXPECT_FALSE (queue.push (sysex, 4));
    EXPECT_FALSE (queue.push (clock, 1));
    EXPECT_FALSE (queue.push (data, 2));
    EXPECT_TRUE (queue.push (bend, 3));
    // Refusals for content count as drops too: sysex, clock and the data without a status byte.
    EXPECT_EQ (queue.getNumDropped(), 3u);
}

} // namespace
