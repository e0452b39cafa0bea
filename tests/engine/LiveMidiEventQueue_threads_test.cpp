#include "engine/LiveMidiEvents.h"

#include <gtest/gtest.h>
#include <atomic>
#include <thread>
#include <vector>

using namespace ostrevane;
using ostrevane::engine::LiveMidiEvent, ostrevane::engine::LiveMidiEventQueue;

// Four MIDI input threads fill the queue while the message thread drains it: every event
// comes out exactly once and each thread's events keep their order. Run under
// ThreadSanitizer, the slot hand-over is checked as well.
TEST (LiveMidiEventQueue, FourProducersAndADrainingConsumerLoseNothingAndKeepEachOrder)
{
    constexpr int producers = 4, perProducer = 50000;
    auto queue = std::make_unique<LiveMidiEventQueue>();
    std::atomic<int> started { 0 };
    std::vector<std::thread> threads;

    for (int p = 0; p < producers; ++p)
    {
        threads.emplace_back ([&, p]
        {
            started.fetch_add (1);

            for (int i = 0; i < perProducer; ++i)
            {
                LiveMidiEvent e;
                e.channel = (std::uint8_t) p;
                e.bend = i;

                // A full queue refuses; the producer offers the same event again.
                while (! queue->push (e))
                    std::this_thread::yield();
            }
        });
    }

    std::vector<int> next (producers, 0);
    int received = 0;
    bool inOrder = true;
    LiveMidiEvent e;

    while (received < producers * perProducer)
    {
        if (! queue->pop (e))
        {
            std::this_thread::yield();
            continue;
        }

        inOrder = inOrder && e.channel < producers && e.bend == next[e.channel];
        if (e.channel < producers)
            next[e.channel] = e.bend + 1;
        ++received;
    }

    for (auto& t : threads)
        t.join();

    EXPECT_TRUE (inOrder);
    EXPECT_FALSE (queue->pop (e)) << "nothing twice";

    for (int p = 0; p < producers; ++p)
        EXPECT_EQ (next[p], perProducer) << p;
}
