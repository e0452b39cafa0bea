#include "te/hosting/ParameterChangeRelay.h"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace
{
using te::ParameterChangeRelay;
using Kind = ParameterChangeRelay::Kind;

struct Delivered
{
    std::vector<ParameterChangeRelay::Change> changes;
    bool allOnMessageThread = true;
    int overflows = 0;
};

std::unique_ptr<ParameterChangeRelay> makeRelay (Delivered& d)
{
    return std::make_unique<ParameterChangeRelay> (
        [&d] (const ParameterChangeRelay::Change& c)
        {
            d.allOnMessageThread = d.allOnMessageThread && juce::MessageManager::existsAndIsCurrentThread();
            d.changes.push_back (c);
        },
        [&d] { ++d.overflows; });
}

void pumpUntil (const std::function<bool()>& done)
{
    for (int i = 0; i < 500 && ! done(); ++i)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
}
}

// Several threads report at once: everything arrives on the message thread, and each
// thread's changes keep their order.
TEST (ParameterChangeRelay, ChangesFromManyThreadsArriveOnTheMessageThreadInEachThreadsOrder)
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    Delivered delivered;
    auto relay = makeRelay (delivered);

    constexpr int numThreads = 4, perThread = 200;
    std::vector<std::thread> producers;

    for (int t = 0; t < numThreads; ++t)
        producers.emplace_back ([&relay, t]
        {
            for (int i = 0; i < perThread; ++i)
            {
                relay->post ({ Kind::value, t, (float) i });

                if (i % 50 == 49)
                    std::this_thread::sleep_for (std::chrono::milliseconds (2));   // let the queue drain
            }
        });

    pumpUntil ([&] { return delivered.changes.size() == (size_t) (numThreads * perThread); });

    for (auto& p : producers)
        p.join();

    relay->deliverPending();

    ASSERT_EQ (delivered.changes.size(), (size_t) (numThreads * perThread));
    EXPECT_TRUE (delivered.allOnMessageThread);
    EXPECT_EQ (delivered.overflows, 0);

    std::vector<float> lastFrom (numThreads, -1.0f);

    for (const auto& c : delivered.changes)
    {
        EXPECT_GT (c.value, lastFrom[(size_t) c.parameterIndex]) << "thread " << c.parameterIndex;
        lastFrom[(size_t) c.parameterIndex] = c.value;
    }
}

// On the message thread a change is delivered before post() returns, after what other
// threads queued earlier.
TEST (ParameterChangeRelay, AChangeOnTheMessageThreadIsDeliveredAtOnceAfterTheQueue)
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    Delivered delivered;
    auto relay = makeRelay (delivered);

    std::thread ([&] { relay->post ({ Kind::gestureBegin, 0, 0.0f }); }).join();
    relay->post ({ Kind::value, 0, 0.5f });

    ASSERT_EQ (delivered.changes.size(), 2u);
    EXPECT_EQ (delivered.changes[0].kind, Kind::gestureBegin);
    EXPECT_EQ (delivered.changes[1].kind, Kind::value);
}

// More than the queue holds before the message thread runs: the surplus is dropped and
// counted, the rest delivered in order, and the owner told to catch up.
TEST (ParameterChangeRelay, AFullQueueDropsTheSurplusAndReportsAnOverflow)
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    Delivered delivered;
    auto relay = makeRelay (delivered);
    constexpr int extra = 10;

    std::thread ([&]
    {
        for (int i = 0; i < ParameterChangeRelay::capacity + extra; ++i)
            relay->post ({ Kind::value, 0, (float) i });
    }).join();

    pumpUntil ([&] { return delivered.overflows > 0; });

    ASSERT_EQ (delivered.changes.size(), (size_t) ParameterChangeRelay::capacity);
    EXPECT_EQ (relay->getNumDropped(), (std::uint64_t) extra);
    EXPECT_EQ (delivered.overflows, 1);

    for (int i = 0; i < ParameterChangeRelay::capacity; ++i)
        EXPECT_EQ (delivered.changes[(size_t) i].value, (float) i);

    // The queue is usable again afterwards.
    std::thread ([&] { relay->post ({ Kind::gestureEnd, 3, 0.0f }); }).join();
    pumpUntil ([&] { return delivered.changes.size() > (size_t) ParameterChangeRelay::capacity; });
    EXPECT_EQ (delivered.changes.back().kind, Kind::gestureEnd);
}

// News raised on another thread, many times, with the queue already full: the message
// thread hears it once, after what was queued before, and a later raise is heard again.
TEST (ParameterChangeRelay, ARaisedKindIsDeliveredOnceAfterTheQueueEvenWhenTheQueueIsFull)
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    Delivered delivered;
    auto relay = makeRelay (delivered);

    std::thread ([&]
    {
        for (int i = 0; i < ParameterChangeRelay::capacity + 5; ++i)
            relay->post ({ Kind::value, 0, (float) i });

        for (int i = 0; i < 100; ++i)
            relay->raise (Kind::outputSilenced);
    }).join();

    pumpUntil ([&] { return delivered.changes.size() > (size_t) ParameterChangeRelay::capacity; });

    ASSERT_EQ (delivered.changes.size(), (size_t) ParameterChangeRelay::capacity + 1);
    EXPECT_EQ (delivered.changes.back().kind, Kind::outputSilenced);
    EXPECT_EQ (delivered.changes.back().parameterIndex, -1);
    EXPECT_TRUE (delivered.allOnMessageThread);

    std::thread ([&] { relay->raise (Kind::outputSilenced); }).join();
    pumpUntil ([&] { return delivered.changes.size() > (size_t) ParameterChangeRelay::capacity + 1; });
    EXPECT_EQ (delivered.changes.size(), (size_t) ParameterChangeRelay::capacity + 2);
}
