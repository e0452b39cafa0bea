#include "profiling/StackCapture.h"
#include "realtime/RealtimeCounting.h"
#include "support/Waiting.h"
#include "te/graph/RealtimeThread.h"

#include <gtest/gtest.h>
#include <thread>
#include <time.h>

using namespace ostrevane;

// The capture's signal handler runs on the sampled thread: it must neither allocate
// nor lock, whatever that thread was doing when it was interrupted.
TEST (StackCaptureHandler, AllocatesAndLocksNothingOnTheSampledThread)
{
   #if ! OSTREVANE_COUNTS_REALTIME_USE
    GTEST_SKIP() << "sanitizer builds count nothing";
   #endif

    std::atomic<bool> ready { false }, release { false };
    std::shared_ptr<profiling::stackcapture::Target> target;

    std::thread sampled ([&]
    {
        target = profiling::stackcapture::makeCurrentThreadTarget();
        const te::RealtimeThread::Scope realtime;
        ready = true;

        while (! release.load())
            std::this_thread::yield();
    });

    ASSERT_TRUE (test::waitUntil ([&] { return ready.load(); }));
    profiling::stackcapture::capture (target);   // sets up the buffer and the handler first

    test::realtime::Counting counting;
    int ok = 0;
    for (int i = 0; i < 50; ++i)
        ok += juce::String (profiling::stackcapture::capture (target).status) == "ok" ? 1 : 0;
    const auto counts = counting.stop();

    release = true;
    sampled.join();
    EXPECT_EQ (ok, 50);
    EXPECT_EQ (counts.allocations, 0);
    EXPECT_EQ (counts.locks, 0);
}
