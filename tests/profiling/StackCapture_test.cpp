/*
 * Tests the capture of another thread's stack, the resolving of captured addresses to modules and
 * symbols, and the text forms made from them. ParkedThread recurses to a known depth through
 * exported functions of this binary and then blocks on a condition variable, so a test can predict
 * the frames it captures. The new thread makes its own target, the test thread passes that to
 * capture, and resolve turns the raw addresses into named frames. The release flag, its lock and
 * the depth flag are shared by the whole file, so only one ParkedThread may be alive at a time.
 */
#include "profiling/StackCapture.h"
#include "support/Waiting.h"

#include <gtest/gtest.h>
#include <cerrno>
#include <cmath>
#include <dlfcn.h>
#include <exception>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unistd.h>

using namespace ostrevane;
using namespace ostrevane::profiling::stackcapture;

namespace
{
    /** A thread parked in a function of the test binary until released. */
    std::mutex parkedLock;
    std::condition_variable parkedChanged;
    // Guarded by parkedLock, because the waiting thread's predicate reads it under that lock.
    bool parkedRelease = false;
    std::atomic<int> parkedDepthReached { 0 };
}

/** Exported and never inlined, so a capture can name them. */
extern "C" __attribute__ ((visibility ("default"), noinline)) void ostrevaneTestStackParked()
{
    std::unique_lock<std::mutex> held (parkedLock);
    // The predicate covers a release that comes before the wait starts as well as a spurious
    // wake-up.
    parkedChanged.wait (held, [] { return parkedRelease; });
    asm volatile ("" ::: "memory");
}

// The array takes 8192 bytes per level whatever frameBytes says; frameBytes only picks a byte to
// touch, so 4096 writes pad[4095]. Because the array is volatile and pad[0] is read after the
// inner call returns, the compiler has to keep each frame and can't turn the recursion into a
// loop.
extern "C" __attribute__ ((visibility ("default"), noinline)) int ostrevaneTestStackRecurse (int depth, int frameBytes)
{
    volatile char pad[8192];
    pad[0] = (char) depth;
    pad[(size_t) juce::jlimit (0, 8191, frameBytes - 1)] = 1;

    if (depth > 0)
        return ostrevaneTestStackRecurse (depth - 1, frameBytes) + pad[0];

    parkedDepthReached = 1;
    ostrevaneTestStackParked();
    return pad[0];
}

// Same scheme with 16 bytes of locals, so that hundreds of frames take little stack and the frame
// limit is met before the limit on copied bytes.
extern "C" __attribute__ ((visibility ("default"), noinline)) int ostrevaneTestStackRecurseSmall (int depth)
{
    volatile char pad[16];
    pad[0] = (char) depth;

    if (depth > 0)
        return ostrevaneTestStackRecurseSmall (depth - 1) + pad[0];

    parkedDepthReached = 1;
    ostrevaneTestStackParked();
    return pad[0];
}

namespace
{
    /** A loaded machine may not run a woken thread for a while: tests wait far longer
        than a sampler would before calling a capture failed. */
    constexpr int patientWaitMs = 20000;

    /** A thread recursing depth times and then parked; released and joined on destruction. */
    struct ParkedThread
    {
        explicit ParkedThread (int depth, bool smallFrames = false)
        {
            {
                const std::lock_guard<std::mutex> held (parkedLock);
                // Clears what the previous ParkedThread's destructor left set; otherwise the new
                // thread would run straight through its wait.
                parkedRelease = false;
            }
            parkedDepthReached = 0;
            // Started in the body and not in the initialiser list, because the lambda writes
            // target and tid, which are declared after thread and must be constructed by then.
            thread = std::thread ([this, depth, smallFrames]
            {
                target = makeCurrentThreadTarget();
                tid = (int) ::syscall (SYS_gettid);
                if (smallFrames)
                    ostrevaneTestStackRecurseSmall (depth);
                else
                    ostrevaneTestStackRecurse (depth, 4096);
            });
            // The flag is set after target and tid are written, so seeing 1 also makes both
            // readable on this thread.
            test::waitUntil ([] { return parkedDepthReached.load() == 1; });
        }

        // The flag has to be set and notified before the join, which would otherwise wait forever
        // on a parked thread.
        ~ParkedThread()
        {
            {
                const std::lock_guard<std::mutex> held (parkedLock);
                parkedRelease = true;
            }
            parkedChanged.notify_all();
            thread.join();
        }

        std::vector<ResolvedFrame> resolve (const RawStack& raw)
        {
            std::vector<ResolvedFrame> frames;
            // Frame 0 is the address at which the thread was interrupted; the later ones are
            // return addresses and need the lookup one byte back.
            for (int i = 0; i < raw.count; ++i)
                frames.push_back (resolveFrame (cache, raw.frames[(size_t) i], i > 0));
            return frames;
        }

        std::thread thread;
        std::shared_ptr<Target> target;
        int tid = 0;
        ModuleCache cache;
    };

    juce::String testBinaryName()
    {
        char path[4096];
        // readlink writes no terminating zero, so the length it returns has to go along with the
        // buffer.
        const auto n = ::readlink ("/proc/self/exe", path, sizeof (path) - 1);
        return fileNameOf (juce::String::fromUTF8 (path, (int) n));
    }
}

TEST (StackCapture, FailuresAreReportedByStatus)
{
    // A thread can't capture itself: it gets its own status, no frames, and -1 for stoppedUs,
    // which stands for a thread that was never stopped.
    auto self = capture (makeCurrentThreadTarget());
    EXPECT_STREQ (self.status, "self");
    EXPECT_EQ (self.count, 0);
    EXPECT_EQ (self.stoppedUs, -1.0);

    EXPECT_STREQ (capture (nullptr).status, "no_target");

    std::shared_ptr<Target> gone;
    // The join makes sure the thread has ended while its target is still held, so the capture has
    // nobody to interrupt.
    std::thread ([&] { gone = makeCurrentThreadTarget(); }).join();
    const auto dead = capture (gone);
    EXPECT_STREQ (dead.status, "suspend_failed");
    EXPECT_EQ (dead.stoppedUs, -1.0);

    // A stack pointer outside the thread's stack: the thread was interrupted, nothing copied.
    ParkedThread parked (0);
    const auto outside = capture (makeThreadTarget (parked.tid, 1), patientWaitMs);
    EXPECT_STREQ (outside.status, "context_failed");
    EXPECT_GE (outside.stoppedUs, 0.0);
}

TEST (StackCapture, AParkedThreadIsCapturedAndResolvedToTheTestBinary)
{
    ParkedThread parked (3);
    const auto raw = capture (parked.target, patientWaitMs);
    ASSERT_STREQ (raw.status, "ok");
    EXPECT_GE (raw.stoppedUs, 0.0);

    const auto frames = parked.resolve (raw);
    const auto binary = testBinaryName();
    int parkedFrames = 0, recursionFrames = 0;

    for (auto& frame : frames)
    {
        if (frame.module == binary && frame.symbol == "ostrevaneTestStackParked")
        {
            ++parkedFrames;
            EXPECT_EQ (frameKey (frame), binary + "!ostrevaneTestStackParked");
            EXPECT_TRUE (frameText (frame).startsWith (binary + "+0x")) << frameText (frame);
        }
        recursionFrames += frame.symbol == "ostrevaneTestStackRecurse" ? 1 : 0;
    }

    juce::StringArray texts;
    for (auto& f : frames)
        texts.add (frameText (f));
    EXPECT_EQ (parkedFrames, 1) << texts.joinIntoString (" | ").toStdString();
    // A start depth of 3 leaves the calls for depths 3, 2, 1 and 0 on the stack, hence four
    // frames.
    EXPECT_EQ (recursionFrames, 4) << texts.joinIntoString (" | ").toStdString();
    EXPECT_TRUE (parked.cache.byName.count (binary) == 1);
}

TEST (StackCapture, DeepStacksKeepTheInnermostPartAndAtMost128Frames)
{
    {
        // 201 calls with 8 KiB each need more stack than a capture copies, so here the bytes run
        // out before the frame limit does. More than 40 frames of this size still means that
        // around 300 KiB were copied.
        ParkedThread deep (200);   // about 1.6 MiB of frames
        const auto raw = capture (deep.target, patientWaitMs);
        ASSERT_STREQ (raw.status, "ok");
        EXPECT_GT (raw.count, 40);
        EXPECT_LT (raw.count, maxFrames) << "the walk stops where the copy ends";
    }
    {
        // 301 small frames fit into the copy but exceed the frame limit, so the count stops
        // exactly there.
        ParkedThread many (300, true);
        const auto raw = capture (many.target, patientWaitMs);
        ASSERT_STREQ (raw.status, "ok");
        EXPECT_EQ (raw.count, maxFrames);
    }
}

// A handler installed without SA_RESTART would make the blocked read return -1 with EINTR. The
// reader counts that and tries again instead of giving up, so the exchange still completes and the
// count fails the test at the end.
TEST (StackCapture, BlockingReadsOfTheSampledThreadAreNotInterrupted)
{
    int pipeEnds[2];
    ASSERT_EQ (::pipe (pipeEnds), 0);
    std::atomic<int> interrupted { 0 }, received { 0 };
    std::shared_ptr<Target> target;
    std::atomic<bool> ready { false };
    constexpr int bytes = 200;

    std::thread reader ([&]
    {
        // Written before ready is set, so the main thread may use it once it has seen ready.
        target = makeCurrentThreadTarget();
        ready = true;
        char c;
        while (received < bytes)
        {
            const auto n = ::read (pipeEnds[0], &c, 1);
            if (n == 1) ++received;
            else if (n < 0 && errno == EINTR) ++interrupted;
            else break;
        }
    });
    ASSERT_TRUE (test::waitUntil ([&] { return ready.load(); }));

    // Each byte is written only after a capture taken while the reader waits for it,
    // so every capture interrupts a blocking read.
    int captures = 0;
    for (int i = 0; i < bytes; ++i)
    {
        // Byte i is written only after i bytes have arrived, so at this point the pipe is empty
        // and the next read has to block.
        ASSERT_TRUE (test::waitUntil ([&] { return received.load() == i; }));
        capture (target, patientWaitMs);
        ++captures;
        const char c = 'x';
        ASSERT_EQ (::write (pipeEnds[1], &c, 1), 1);
    }

    // The reader leaves its loop by itself after byte 200; the pipe must stay open until then.
    reader.join();
    ::close (pipeEnds[0]);
    ::close (pipeEnds[1]);
    EXPECT_EQ (interrupted.load(), 0);
    EXPECT_EQ (received.load(), bytes);
    EXPECT_GT (captures, 100);
}

TEST (StackCapture, TextFormsAndResolutionRules)
{
    ResolvedFrame frame;
    frame.address = 0x1f40;
    EXPECT_EQ (frameText (frame), "?0x1f40");
    EXPECT_EQ (frameKey (frame), "?0x1f40");

    frame.module = "app";
    frame.moduleOffset = 0x1a2b;
    EXPECT_EQ (frameText (frame), "app+0x1a2b");
    EXPECT_EQ (frameKey (frame), "app+0x1a2b");
    // With a symbol the text gains it in brackets, while the key becomes module!symbol without an
    // offset, so hits at different places in one function share a key.
    frame.symbol = "ExportedFunction";
    frame.symbolOffset = 0x40;
    EXPECT_EQ (frameText (frame), "app+0x1a2b (ExportedFunction+0x40)");
    EXPECT_EQ (frameKey (frame), "app!ExportedFunction");

    ModuleCache cache;
    EXPECT_EQ (frameText (resolveFrame (cache, 0x10, false)), "?0x10") << "outside every module";

    // The fields are written as 8, 4 and 4 hex digits and then the eight bytes; the second
    // argument follows without padding, so 26 becomes 1A.
    Guid guid { 1, 2, 0xAB, { 1, 2, 3, 4, 5, 6, 7, 8 } };
    EXPECT_EQ (buildIdText (guid, 26), "00000001000200AB01020304050607081A");
    const std::uint8_t note[] { 0xde, 0xad, 0x01 };
    EXPECT_EQ (buildIdText (note, sizeof (note)), "DEAD01");

    struct Name { const char* path; const char* name; };
    // The last separator of either kind counts, so a mixed path ending in b/c gives c.
    for (auto c : { Name { "/usr/lib/libc.so.6", "libc.so.6" }, Name { "C:\\a\\b.dll", "b.dll" }, Name { "plain", "plain" }, Name { "a\\b/c", "c" } })
        EXPECT_EQ (fileNameOf (c.path), c.name);

    struct Rule { std::int64_t exportRva, rva, start; bool named; };
    // An export names an address at most 65536 bytes above it, and none below it. A start of -1
    // means the function's start is unknown; when it is known, an export before it belongs to
    // another function, as 0x1000 does for a start of 0x1080.
    for (auto c : { Rule { 0x1000, 0x1040, -1, true }, Rule { 0x1000, 0x1000 + 65536, -1, true }, Rule { 0x1000, 0x1000 + 65537, -1, false },
                    Rule { 0x2000, 0x1000, -1, false }, Rule { 0x1000, 0x1100, 0x1080, false }, Rule { 0x1080, 0x1100, 0x1080, true } })
        EXPECT_EQ (exportNamesAddress (c.exportRva, c.rva, c.start), c.named) << c.exportRva << " " << c.rva << " " << c.start;

    // A return address is looked up one byte back, the offsets stay unadjusted.
    const auto address = (std::uint64_t) reinterpret_cast<std::uintptr_t> (&ostrevaneTestStackParked);
    const auto exact = resolveFrame (cache, address, false);
    EXPECT_EQ (exact.symbol, "ostrevaneTestStackParked");
    EXPECT_EQ (exact.symbolOffset, 0u);
    const auto back = resolveFrame (cache, address, true);
    EXPECT_NE (back.symbol, "ostrevaneTestStackParked") << "the byte before the function belongs to another";
    EXPECT_EQ (back.moduleOffset, exact.moduleOffset);

    std::uint64_t words[] { 100, 150, 199, 200, 7 };
    // Words from 100 up to but not including 200 point into the old stack and move by 900, so 199
    // becomes 1099. 200 is one past the end and stays, like 7, which was never a stack address.
    relocateStackCopy (words, 5, 100, 100, 1000);
    EXPECT_EQ (juce::String ((juce::int64) words[0]) + "," + juce::String ((juce::int64) words[1]) + "," + juce::String ((juce::int64) words[2])
               + "," + juce::String ((juce::int64) words[3]) + "," + juce::String ((juce::int64) words[4]), "1000,1050,1099,200,7");
}

TEST (LoadedModules, AnswersWhatTheLoaderAnswersForEveryAddress)
{
    // Code and data in the main program, the C and C++ libraries, libm and the kernel's
    // vDSO, walked byte by byte in odd steps across symbol edges and gaps.
    std::vector<std::uint64_t> starts;
    for (auto* p : { (const void*) &ostrevaneTestStackParked, (const void*) &::getpid, (const void*) &::malloc,
                     (const void*) &::cos, (const void*) &std::terminate, (const void*) &::environ,
                     (const void*) &juce::Time::getMillisecondCounterHiRes })
        starts.push_back ((std::uint64_t) p);

    if (const auto vdso = ::getauxval (AT_SYSINFO_EHDR); vdso != 0)
        starts.push_back (vdso);

    LoadedModules modules;
    int compared = 0, named = 0;

    for (auto start : starts)
    {
        // The guard keeps the unsigned subtraction from wrapping for a low start. The range of
        // 6144 bytes in steps of 13 gives 473 probes per start.
        for (std::uint64_t a = start > 2048 ? start - 2048 : 1; a < start + 4096; a += 13)
        {
            Dl_info expected {};
            const bool known = ::dladdr (reinterpret_cast<const void*> (a), &expected) != 0;
            AddressInfo got;
            const bool found = modules.lookup (a, got);

            // Where dladdr knows nothing, lookup may still find a module, but it must not claim a
            // symbol.
            if (! known)
            {
                EXPECT_FALSE (found && ! got.symbol.empty()) << std::hex << a;
                continue;
            }

            ASSERT_TRUE (found) << std::hex << a << " in " << expected.dli_fname;
            EXPECT_EQ (got.moduleStart, (std::uint64_t) expected.dli_fbase) << std::hex << a;
            // dladdr leaves the name and address null between symbols; lookup has to answer with
            // an empty name and address 0 there.
            EXPECT_EQ (got.symbol, expected.dli_sname != nullptr ? expected.dli_sname : "") << std::hex << a;
            EXPECT_EQ (got.symbolAddress, (std::uint64_t) expected.dli_saddr) << std::hex << a;
            ++compared;
            named += got.symbol.empty() ? 0 : 1;
        }
    }

    // Lower bounds, so that the test can't pass because dladdr knew hardly any of the probed
    // addresses.
    EXPECT_GT (compared, 2500);
    EXPECT_GT (named, 500);
}
