#include "realtime/RealtimeCounting.h"

#include "te/graph/RealtimeThread.h"
#include "te/hosting/Lv2UridMap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

// Ids are given once, start at 1, and map back to their names; nothing else maps.
TEST (Lv2UridMap, NamesAndIdsMapBothWays)
{
    te::Lv2UridMap urids;
    const auto a = urids.map ("urn:a"), b = urids.map ("urn:b");

    EXPECT_EQ (a, 1u);
    EXPECT_EQ (b, 2u);
    EXPECT_EQ (urids.map ("urn:a"), a);
    EXPECT_STREQ (urids.unmap (b), "urn:b");
    EXPECT_EQ (urids.unmap (0), nullptr);
    EXPECT_EQ (urids.unmap (3), nullptr);
    EXPECT_EQ (urids.map (nullptr), 0u);

    // Through the features a plug-in is given.
    EXPECT_EQ (urids.mapFeature.map (urids.mapFeature.handle, "urn:b"), b);
    EXPECT_STREQ (urids.unmapFeature.unmap (urids.unmapFeature.handle, a), "urn:a");
}

// A plug-in that maps inside run() asks for names it already has: found on the audio
// thread without a lock or an allocation, while the message thread keeps adding names.
TEST (Lv2UridMap, KnownNamesAreFoundOnTheAudioThreadWithoutLocking)
{
   #if ! OSTREVANE_COUNTS_REALTIME_USE
    GTEST_SKIP() << "sanitizer builds count with their own allocator";
   #endif

    te::Lv2UridMap urids;
    const auto floatId = urids.map ("http://lv2plug.in/ns/ext/atom#Float");
    std::atomic<bool> done { false };
    std::atomic<int> wrong { 0 };

    ostrevane::test::realtime::Counting counting;

    std::thread audio ([&]
    {
        const te::RealtimeThread::Scope realtime;

        for (int block = 0; block < 20000; ++block)
            if (urids.map ("http://lv2plug.in/ns/ext/atom#Float") != floatId
                 || std::strcmp (urids.unmap (floatId), "http://lv2plug.in/ns/ext/atom#Float") != 0)
                ++wrong;

        done = true;
    });

    for (int i = 0; ! done.load() && i < 60000; ++i)
        urids.map (("urn:added:" + std::to_string (i)).c_str());

    audio.join();
    const auto counts = counting.stop();

    EXPECT_EQ (wrong.load(), 0);
    EXPECT_EQ (counts.locks, 0);
    EXPECT_EQ (counts.allocations, 0);
}
