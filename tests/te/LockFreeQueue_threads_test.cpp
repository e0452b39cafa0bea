#include "te/LockFreeQueue.h"

#include <gtest/gtest.h>
#include <atomic>
#include <thread>
#include <vector>

namespace
{
using te::LockFreeQueue;

struct Item
{
    std::uint32_t producer = 0, index = 0;
    std::uint64_t check = 0;    // a torn copy would not match

    static Item make (std::uint32_t p, std::uint32_t i) noexcept    { return { p, i, ((std::uint64_t) p << 32) ^ (i * 2654435761u) }; }
    bool isIntact() const noexcept                                   { return check == (((std::uint64_t) producer << 32) ^ (index * 2654435761u)); }
};

// What the consumer saw: per producer, how many arrived, whether they came in the order
// pushed, and whether any was torn.
struct Tally
{
    std::vector<std::uint32_t> nextIndex;
    bool inOrder = true, intact = true;

    explicit Tally (int producers) : nextIndex ((size_t) producers, 0) {}

    void take (const Item& item)
    {
        intact = intact && item.isIntact() && item.producer < nextIndex.size();

        if (item.producer < nextIndex.size())
        {
            inOrder = inOrder && item.index == nextIndex[item.producer];
            nextIndex[item.producer] = item.index + 1;
        }
    }
};

template <int Capacity>
Tally runProducersAgainstOneConsumer (int producers, std::uint32_t perProducer)
{
    LockFreeQueue<Item, Capacity> queue;
    std::atomic<int> running { producers };
    std::vector<std::thread> threads;

    for (int p = 0; p < producers; ++p)
        threads.emplace_back ([&, p]
        {
            for (std::uint32_t i = 0; i < perProducer; ++i)
                while (! queue.push (Item::make ((std::uint32_t) p, i)))
                    std::this_thread::yield();

            running.fetch_sub (1);
        });

    Tally tally (producers);
    Item item;

    for (;;)
    {
        const bool producersDone = running.load() == 0;

        while (queue.pop (item))
            tally.take (item);

        if (producersDone)
            break;

        std::this_thread::yield();
    }

    for (auto& t : threads)
        t.join();

    EXPECT_FALSE (queue.pop (item));
    EXPECT_EQ (queue.getNumReady(), 0);
    return tally;
}

// Producers racing each other and the consumer, with queues small enough to be full most
// of the time and large enough to wrap many times: nothing is lost, duplicated or torn,
// and each producer's values arrive in the order it pushed them.
TEST (LockFreeQueue, ProducersAndConsumerOnThreadsLoseNothingAndKeepEachProducersOrder)
{
    struct Case { int producers; std::uint32_t perProducer; int capacity; };

    const Case cases[] {
        { 1, 50000, 2 },        // one producer, a queue that is nearly always full
        { 1, 50000, 1024 },
        { 4, 20000, 4 },        // producers fight for every slot
        { 4, 20000, 256 },
        { 8, 10000, 16 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.producers << " producers, capacity " << c.capacity);

        const auto tally = c.capacity == 2    ? runProducersAgainstOneConsumer<2>    (c.producers, c.perProducer)
                         : c.capacity == 4    ? runProducersAgainstOneConsumer<4>    (c.producers, c.perProducer)
                         : c.capacity == 16   ? runProducersAgainstOneConsumer<16>   (c.producers, c.perProducer)
                         : c.capacity == 256  ? runProducersAgainstOneConsumer<256>  (c.producers, c.perProducer)
                                              : runProducersAgainstOneConsumer<1024> (c.producers, c.perProducer);

        EXPECT_TRUE (tally.intact);
        EXPECT_TRUE (tally.inOrder);

        for (auto n : tally.nextIndex)
            EXPECT_EQ (n, c.perProducer);
    }
}

// The consumer's part passes between threads through an owner flag, as the playback
// context does between the audio thread and the message thread's takeover.
TEST (LockFreeQueue, TheConsumersPartCanPassBetweenThreadsThroughAnOwnerFlag)
{
    LockFreeQueue<Item, 8> queue;
    constexpr std::uint32_t total = 40000;
    std::atomic<bool> owned { false };
    std::atomic<std::uint32_t> consumed { 0 };
    std::uint32_t expectedNext = 0;     // touched only by whoever holds `owned`
    std::atomic<bool> inOrder { true };

    auto consume = [&]
    {
        while (consumed.load() < total)
        {
            bool expected = false;

            if (! owned.compare_exchange_strong (expected, true, std::memory_order_acquire))
            {
                std::this_thread::yield();
                continue;
            }

            Item item;

            while (queue.pop (item))
            {
                if (item.index != expectedNext || ! item.isIntact())
                    inOrder = false;

                ++expectedNext;
                consumed.fetch_add (1);
            }

            owned.store (false, std::memory_order_release);
            std::this_thread::yield();
        }
    };

    std::thread producer ([&]
    {
        for (std::uint32_t i = 0; i < total; ++i)
            while (! queue.push (Item::make (0, i)))
                std::this_thread::yield();
    });

    std::thread consumerA (consume), consumerB (consume);
    producer.join();
    consumerA.join();
    consumerB.join();

    EXPECT_EQ (consumed.load(), total);
    EXPECT_TRUE (inOrder.load());
}

// On one thread: a full queue refuses, room and readiness are counted, and the
// positions wrap round the slots many times without losing the order.
TEST (LockFreeQueue, RefusesWhenFullAndCountsRoomAcrossManyWraps)
{
    LockFreeQueue<int, 4> queue;
    int value = -1;

    EXPECT_FALSE (queue.pop (value));
    EXPECT_EQ (queue.getFreeSpace(), 4);

    int next = 0, expected = 0;

    for (int round = 0; round < 1000; ++round)
    {
        const int fill = 1 + round % 4;

        for (int i = 0; i < fill; ++i)
            ASSERT_TRUE (queue.push (next++));

        ASSERT_EQ (queue.getNumReady(), fill);
        ASSERT_EQ (queue.getFreeSpace(), 4 - fill);

        if (fill == 4)
        {
            ASSERT_FALSE (queue.push (-1));
        }

        for (int i = 0; i < fill; ++i)
        {
            ASSERT_TRUE (queue.pop (value));
            ASSERT_EQ (value, expected++);
        }

        ASSERT_FALSE (queue.pop (value));
    }
}

} // namespace
