#include "realtime/RealtimeCounting.h"

#include "diagnostics/NativeTraceLog.h"
#include "support/ScratchFolder.h"
#include "te/graph/RealtimeThread.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

// The console hook runs under the console lock on every printing thread, the audio
// thread's log lines included: it copies into the ring and nothing more. Lines of every
// size, and lines dropped because the ring is full, allocate nothing, take no lock and
// write nothing until the next drain.
TEST (NativeTraceHook, AppendingNeverAllocatesLocksOrWrites)
{
   #if ! OSTREVANE_COUNTS_REALTIME_USE
    GTEST_SKIP() << "sanitizer builds count with their own allocator";
   #endif

    ostrevane::test::ScratchFolder scratch;
    ostrevane::diagnostics::NativeTraceLog trace;
    trace.open (scratch.root, false);
    const auto file = scratch.file ("native-trace.log");
    const auto sizeBefore = file.getSize();

    const std::string prefix = "[thread audio] 12:34.567 - ";
    const std::string shortText (70, 's'), longText (10000, 'l');

    ostrevane::test::realtime::Counting counting;

    std::thread printing ([&]
    {
        const te::RealtimeThread::Scope realtime;

        // Far more than the ring holds: the later lines are counted as dropped.
        for (int i = 0; i < 200; ++i)
        {
            trace.append (prefix.data(), prefix.size(), shortText.data(), shortText.size());
            trace.append (prefix.data(), prefix.size(), longText.data(), longText.size());
        }
    });

    printing.join();
    const auto counts = counting.stop();

    EXPECT_EQ (counts.allocations, 0);
    EXPECT_EQ (counts.locks, 0);
    EXPECT_EQ (file.getSize(), sizeBefore) << "nothing reaches the file before a drain";

    trace.flushNow();
    const auto text = file.loadFileAsString();
    EXPECT_TRUE (text.contains ("trace line(s) dropped: trace buffer full")) << "the ring did fill";
    trace.close();
}
