/*
 * Checks ending the process, writing to the standard output and starting raw threads. Code that
 * would end the test process, replace its standard output or change its signal handling runs in a
 * child instead, as a ChildBody that pairs a name with a function. A test passes the same name to
 * runChild and judges the child by its exit code, its output or the file the output went to. The
 * tests that only start a thread stay in the test process and share a ThreadProbe with that
 * thread.
 */
#include "platform/process/ProcessExit.h"
#include "support/ChildProcess.h"
#include "support/Waiting.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace process = ostrevane::platform::process;
using ostrevane::test::ChildBody;
using ostrevane::test::runChild;

namespace
{
//==============================================================================
// Ending the process skips every exit-time hook.

void writeMarker (const char* text)
{
    [[maybe_unused]] const auto written = ::write (STDOUT_FILENO, text, std::strlen (text));
}

struct StaticMarker
{
    ~StaticMarker() { writeMarker ("static-destructor-ran\n"); }
};

// Leaves a trace for each thing an ordinary exit would run, then ends through the given function.
// The return is reached only if that function comes back, and its 0 then fails the check for 42.
int endWith (void (*end) (int) noexcept)
{
    // Constructed when control first gets here, so its destructor is registered only in a process
    // that calls endWith, not in the test process.
    static StaticMarker marker;
    std::atexit ([] { writeMarker ("atexit-ran\n"); });
    // The child's output is a pipe, where stdio holds text back until its buffer fills or is
    // flushed, so this line appears only if ending the process flushes it.
    std::printf ("still-in-stdio-buffer\n");
    writeMarker ("before-exit\n");
    end (42);
    return 0;
}

const ChildBody terminateNowBody  { "process-terminate-now",  [] { return endWith (process::terminateNow); } };
const ChildBody immediateExitBody { "process-immediate-exit", [] { return endWith (process::immediateExit); } };

TEST (ProcessExit, EndingSkipsAtexitHooksStaticDestructorsAndStdioFlush)
{
    for (const auto* name : { "process-terminate-now", "process-immediate-exit" })
    {
        SCOPED_TRACE (name);
        const auto result = runChild (name, 10000);

        ASSERT_TRUE (result.finished);
        EXPECT_EQ (result.exitCode, 42);
        // Shows that output from the child does arrive; without it the three absences below would
        // prove nothing.
        EXPECT_TRUE (result.output.contains ("before-exit"));
        EXPECT_FALSE (result.output.contains ("atexit-ran"));
        EXPECT_FALSE (result.output.contains ("static-destructor-ran"));
        EXPECT_FALSE (result.output.contains ("still-in-stdio-buffer"));
    }
}

//==============================================================================
// Raw writes to the standard output.

juce::MemoryBlock binaryPayload()
{
    juce::MemoryBlock block;

    // 64 rounds of all 256 byte values make 16384 bytes, zero bytes and line feeds included, so a
    // write that stops at a zero or translates line ends changes the result.
    for (int round = 0; round < 64; ++round)
        for (int value = 0; value < 256; ++value)
        {
            const auto byte = (unsigned char) value;
            block.append (&byte, 1);
        }

    const juce::String deadlineLine ("[Ostrevane][shutdown] exit deadline reached; ending the process\r\n");
    block.append (deadlineLine.toRawUTF8(), deadlineLine.getNumBytesAsUTF8());
    return block;
}

const ChildBody binaryWriteBody { "process-write-binary", []
{
    const auto payload = binaryPayload();
    return process::writeStdoutRaw (static_cast<const char*> (payload.getData()), payload.getSize()) ? 0 : 1;
} };

TEST (ProcessExit, WriteStdoutRawPutsExactBytesInARedirectedFile)
{
    const juce::TemporaryFile output;
    const auto result = runChild ("process-write-binary", 10000, {}, output.getFile());

    ASSERT_TRUE (result.finished);
    EXPECT_EQ (result.exitCode, 0);

    juce::MemoryBlock written;
    ASSERT_TRUE (output.getFile().loadFileAsData (written));
    EXPECT_TRUE (written == binaryPayload());
}

// A large write into a pipe that the parent drains slowly, with a timer signal
// interrupting it all along: the write comes back short or with EINTR many times.
constexpr size_t interruptedPayloadBytes = 4 * 1024 * 1024;

char patternByte (size_t index)
{
    // Steps of 7 visit all 26 letters before repeating, and the second term shifts the pattern by
    // one letter every 4096 bytes, so a lost or doubled piece of 26 bytes still shows after the
    // next such boundary. Index 0 gives 'a', index 1 gives 'h', and index 4096 gives 28673 % 26 =
    // 21, 'v', where the first term alone would give 'u'.
    return (char) ('a' + (index * 7 + index / 4096) % 26);
}

const ChildBody interruptedWriteBody { "process-write-interrupted", []
{
    struct sigaction action {};
    // An empty handler is enough, but there must be one: by default SIGALRM ends the process, and
    // an ignored signal would interrupt nothing.
    action.sa_handler = [] (int) {};
    sigemptyset (&action.sa_mask);
    action.sa_flags = 0;   // no SA_RESTART: the write must be continued by hand
    ::sigaction (SIGALRM, &action, nullptr);

    itimerval timer {};
    timer.it_interval.tv_usec = 500;
    timer.it_value.tv_usec = 500;
    ::setitimer (ITIMER_REAL, &timer, nullptr);

    std::vector<char> payload (interruptedPayloadBytes);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = patternByte (i);

    const auto ok = process::writeStdoutRaw (payload.data(), payload.size());

    timer = {};
    ::setitimer (ITIMER_REAL, &timer, nullptr);
    return ok ? 0 : 1;
} };

TEST (ProcessExit, WriteStdoutRawContinuesAfterPartialAndInterruptedWrites)
{
    const auto result = runChild ("process-write-interrupted", 30000);

    ASSERT_TRUE (result.finished);
    EXPECT_EQ (result.exitCode, 0);

    const auto* text = result.output.toRawUTF8();
    // Must stop the test when the lengths differ, since the loop below reads text up to this
    // length.
    ASSERT_EQ ((size_t) result.output.getNumBytesAsUTF8(), interruptedPayloadBytes);

    size_t firstMismatch = 0;
    while (firstMismatch < interruptedPayloadBytes && text[firstMismatch] == patternByte (firstMismatch))
        ++firstMismatch;

    EXPECT_EQ (firstMismatch, interruptedPayloadBytes);
}

// Exit codes: 0 as expected, 1 the write claimed success, 2 SIGPIPE was left pending.
const ChildBody brokenPipeBody { "process-write-broken-pipe", []
{
    // With the only read end closed, a write to the standard output fails with EPIPE and raises
    // SIGPIPE, which by default ends the process. Exit code 9 means that the pipe could not be
    // made.
    int fds[2];
    if (::pipe (fds) != 0)
        return 9;

    ::close (fds[0]);
    ::dup2 (fds[1], STDOUT_FILENO);

    if (process::writeStdoutRaw ("lost\n", 5))
        return 1;

    // A blocked SIGPIPE stays pending after the failed write and would strike once it is
    // unblocked, so blocking it is not enough: it must also be taken off.
    sigset_t pending;
    sigemptyset (&pending);
    ::sigpending (&pending);
    return sigismember (&pending, SIGPIPE) == 1 ? 2 : 0;
} };

TEST (ProcessExit, WriteStdoutRawToAVanishedReaderFailsWithoutKillingTheProcess)
{
    const auto result = runChild ("process-write-broken-pipe", 10000);

    ASSERT_TRUE (result.finished);
    EXPECT_EQ (result.exitCode, 0) << "exit code 128 + 13 means SIGPIPE ended the process";
}

//==============================================================================
// What counts as a redirected standard output.

const ChildBody stdoutKindBody { "process-stdout-kind", []
{
    return process::stdoutIsFileOrPipe() ? 10 : 11;
} };

TEST (ProcessExit, StdoutIsFileOrPipeForARedirectedFileAndAPipe)
{
    const juce::TemporaryFile output;

    EXPECT_EQ (runChild ("process-stdout-kind", 10000, {}, output.getFile()).exitCode, 10) << "file";
    EXPECT_EQ (runChild ("process-stdout-kind", 10000).exitCode, 10) << "pipe";
}

// The child replaces its own standard output with each kind in turn. Exit code: 0
// when every answer was right, else 1 + the index of the first wrong one.
const ChildBody stdoutOtherKindsBody { "process-stdout-other-kinds", []
{
    struct Case { int fd; bool expected; };
    std::vector<Case> cases;

    int sockets[2];
    if (::socketpair (AF_UNIX, SOCK_STREAM, 0, sockets) == 0)
        cases.push_back ({ sockets[0], true });

    cases.push_back ({ ::open ("/dev/null", O_WRONLY), false });

    // A terminal, where the system lets us open one.
    const auto master = ::posix_openpt (O_RDWR | O_NOCTTY);
    if (master >= 0 && ::grantpt (master) == 0 && ::unlockpt (master) == 0)
        if (const auto* name = ::ptsname (master))
            cases.push_back ({ ::open (name, O_RDWR | O_NOCTTY), false });

    // An open above that failed also leaves -1 and is then checked as a closed output, for which
    // the same answer is expected.
    cases.push_back ({ -1, false });   // closed

    for (size_t i = 0; i < cases.size(); ++i)
    {
        if (cases[i].fd >= 0)
            ::dup2 (cases[i].fd, STDOUT_FILENO);
        else
            ::close (STDOUT_FILENO);

        if (process::stdoutIsFileOrPipe() != cases[i].expected)
            return (int) i + 1;
    }

    return 0;
} };

TEST (ProcessExit, StdoutIsNotFileOrPipeForDevicesTerminalsOrWhenClosed)
{
    EXPECT_EQ (runChild ("process-stdout-other-kinds", 10000).exitCode, 0);
}

//==============================================================================
// Raw threads.

struct ThreadProbe
{
    std::atomic<bool> ran { false };
    std::atomic<size_t> stackSize { 0 };
};

void* recordStack (void* arg)
{
    auto& probe = *static_cast<ThreadProbe*> (arg);
    pthread_attr_t attributes;

    if (::pthread_getattr_np (::pthread_self(), &attributes) == 0)
    {
        size_t size = 0;
        ::pthread_attr_getstacksize (&attributes, &size);
        ::pthread_attr_destroy (&attributes);
        probe.stackSize = size;
    }

    // Set last: a test that sees ran as true also sees the stack size, and the thread does not
    // touch the probe again, so the test may let it go out of scope.
    probe.ran = true;
    return nullptr;
}

TEST (ProcessExit, StartRawThreadRunsTheBodyWithAtLeastTheRequestedStack)
{
    struct Case { size_t requested; size_t atLeast; };

    for (const auto& c : { Case { 64 * 1024, 64 * 1024 }, Case { 1, 1 } })   // a tiny request is rounded up, not refused
    {
        SCOPED_TRACE (c.requested);
        ThreadProbe probe;

        ASSERT_TRUE (process::startRawThread (c.requested, recordStack, &probe));

        ASSERT_TRUE (ostrevane::test::waitUntil ([&] { return probe.ran.load(); }));
        EXPECT_GE (probe.stackSize.load(), c.atLeast);
    }
}

TEST (ProcessExit, StartRawThreadRefusesAMissingBody)
{
    EXPECT_FALSE (process::startRawThread (64 * 1024, nullptr, nullptr));
}

// The exit-deadline pattern: the main thread is wedged holding the stdio lock; a raw
// thread still reports and ends the process with its own code.
const ChildBody wedgedProcessBody { "process-raw-thread-ends-wedged-process", []
{
    // The thread sleeps first so that the main thread can take the stdio lock meanwhile. From then
    // on printf here would block for good, which is why the report goes out through the raw write.
    const auto started = process::startRawThread (64 * 1024, [] (void*) -> void*
    {
        ::usleep (100 * 1000);

        if (process::stdoutIsFileOrPipe())
            process::writeStdoutRaw ("deadline reached\r\n", 18);

        process::terminateNow (7);
    }, nullptr);

    if (! started)
        return 1;

    ::flockfile (stdout);

    // pause returns after a handled signal, hence the loop; the main thread never gives the lock
    // back.
    for (;;)
        ::pause();
} };

TEST (ProcessExit, RawThreadEndsAWedgedProcessWithItsCode)
{
    const juce::TemporaryFile output;
    const auto result = runChild ("process-raw-thread-ends-wedged-process", 10000, {}, output.getFile());

    ASSERT_TRUE (result.finished);
    EXPECT_EQ (result.exitCode, 7);
    EXPECT_TRUE (result.output.endsWith ("deadline reached\r\n"));
}

} // namespace
