/*
 * Catches fatal signals, std::terminate, aborts and quit requests. Faults and std::terminate reach
 * crashCallback as a FaultInfo; SIGABRT and a repeated quit signal reach writeTerminationRecord,
 * and abortShotUsed lets just one of them write. The handlers rely on fixed buffers and values
 * that the install calls prepare beforehand in normal context. The pthread_create at the end gives
 * new threads an alternate stack, on which a handler can still run after a stack overflow.
 */
#include "platform/crash/CrashHandlers.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <exception>
#include <execinfo.h>
#include <new>
#include <pthread.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace ostrevane::platform
{
namespace
{
    constexpr int faultSignals[] { SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS };
    constexpr int quitSignals[] { SIGTERM, SIGINT, SIGHUP };

    struct sigaction previousFault[64] {};
    struct sigaction previousAbort {}, previousQuit[64] {};

    std::atomic<CrashHandlers::CrashCallback> crashCallback { nullptr };
    // Set once the fault handlers are in: from then on every new thread gets its
    // alternate stack as it starts (see pthread_create below).
    std::atomic<bool> prepareNewThreads { false };
    std::atomic<bool> faultHandlersInstalled { false }, abortInstalled { false }, abortShotUsed { false },
                      quitBegun { false }, inTerminate { false };

    // The handlers work in this static storage so that they need neither the heap nor much stack.
    // It has no lock; the handlers' one-shot flag keeps two of them from building a record in it
    // at once.
    char terminationPath[1040] {};
    char recordBuffer[4096] {};
    void* frames[64] {};
    int utcOffsetMinutes = 0;
    int quitPipe[2] { -1, -1 };

    long long wallClockMs() noexcept
    {
        timespec now {};
        ::clock_gettime (CLOCK_REALTIME, &now);
        return (long long) now.tv_sec * 1000 + now.tv_nsec / 1000000;
    }

    // localtime_r may lock or read zone data, so this runs at install time and not in a handler.
    // Two hours east of UTC gives 7200 / 60 = 120.
    int currentUtcOffsetMinutes()
    {
        const auto now = ::time (nullptr);
        tm local {};
        ::localtime_r (&now, &local);
        return (int) (local.tm_gmtoff / 60);
    }

    /** Puts the replaced action back and raises again, so the previous handler runs
        or the default action ends the process with the original signal. */
    [[noreturn]] void reraise (int signal, const struct sigaction& previous) noexcept
    {
        ::sigaction (signal, &previous, nullptr);
        // A signal is blocked while its own handler runs, so it must be unblocked for the raise to
        // take effect here. tgkill aims it at this very thread.
        sigset_t set;
        sigemptyset (&set);
        sigaddset (&set, signal);
        ::pthread_sigmask (SIG_UNBLOCK, &set, nullptr);
        ::syscall (SYS_tgkill, ::getpid(), ::gettid(), signal);

        // Blocked or ignored by the previous action: end with the default one.
        struct sigaction fallback {};
        // A previous handler that simply returns also leads here. Should even the default action
        // not end the process, the exit status is 128 + signal, 139 for SIGSEGV (11).
        fallback.sa_handler = SIG_DFL;
        ::sigaction (signal, &fallback, nullptr);
        ::syscall (SYS_tgkill, ::getpid(), ::gettid(), signal);
        ::_exit (128 + signal);
    }

    void onFaultSignal (int signal, siginfo_t* info, void* context)
    {
        ::alarm (10);
        const auto* uc = static_cast<const ucontext_t*> (context);
        // The result points to the signal's own context, so the callback must not keep that
        // pointer after it returns.
        const auto fault = CrashHandlers::describeFault (signal, info != nullptr ? info->si_code : 0,
                                                         info != nullptr ? (std::uintptr_t) info->si_addr : 0, uc);

        if (auto callback = crashCallback.load())
            callback (fault);

        reraise (signal, previousFault[signal]);
    }

    void onTerminate()
    {
        // The first caller reports; a second thread, or a callback that itself terminates, goes
        // straight to abort.
        if (! inTerminate.exchange (true))
        {
            ::alarm (10);
            FaultInfo fault;
            fault.signal = SIGABRT;
            fault.windowsCode = 0xE06D7363;
            fault.name = "C++ exception";
            // There is no faulting instruction here, so pc is the address this function would
            // return to in its caller.
            fault.pc = (std::uintptr_t) __builtin_return_address (0);

            // The crash text says what happened; the abort that follows writes no record.
            abortShotUsed.store (true);

            if (auto callback = crashCallback.load())
                callback (fault);
        }

        std::abort();
    }

    void onAbortSignal (int signal, siginfo_t* info, void* context)
    {
        if (! abortShotUsed.exchange (true))
        {
            int sender = 0;

            // abort() and raise() also arrive as SI_TKILL, but from this process. Only another
            // process's pid is recorded; 0 stands for the process itself or an unknown sender.
            if (info != nullptr && (info->si_code == SI_USER || info->si_code == SI_TKILL) && info->si_pid != ::getpid())
                sender = info->si_pid;

            CrashHandlers::writeTerminationRecord (signal, sender);
        }

        // The two handler fields can share storage, so the flag decides which one may be read.
        // Once the previous handler returns, abort() itself still ends the process.
        if ((previousAbort.sa_flags & SA_SIGINFO) != 0 && previousAbort.sa_sigaction != nullptr)
        {
            previousAbort.sa_sigaction (signal, info, context);
            return;
        }

        if (previousAbort.sa_handler != SIG_DFL && previousAbort.sa_handler != SIG_IGN && previousAbort.sa_handler != nullptr)
        {
            previousAbort.sa_handler (signal);
            return;
        }

        reraise (signal, previousAbort);
    }

    void onQuitSignal (int signal, siginfo_t* info, void*)
    {
        const auto savedErrno = errno;

        if (quitBegun.exchange (true))
        {
            // The quit is under way and the system asks again: leave the record and go.
            int sender = 0;

            if (info != nullptr && info->si_code == SI_USER)
                sender = info->si_pid;

            if (! abortShotUsed.exchange (true))
                CrashHandlers::writeTerminationRecord (signal, sender);

            reraise (signal, previousQuit[signal]);
        }

        // One byte wakes the event loop, where the quit request may run ordinary code that a
        // signal handler must not. The pipe is non-blocking, so the write cannot hang.
        const char byte = 1;
        [[maybe_unused]] auto written = ::write (quitPipe[1], &byte, 1);
        errno = savedErrno;
    }

    void installAction (int signal, void (*handler) (int, siginfo_t*, void*), struct sigaction* previous, int extraFlags)
    {
        struct sigaction action {};
        action.sa_sigaction = handler;
        sigemptyset (&action.sa_mask);
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | extraFlags;
        ::sigaction (signal, &action, previous);
    }
}

//==============================================================================
void SignalSafeText::add (const char* text) noexcept
{
    // One place is kept for the terminator: a capacity of 8 holds 7 characters. Null text adds
    // nothing.
    while (text != nullptr && *text != 0 && length + 1 < capacity)
        data[length++] = *text++;

    if (capacity > 0)
        data[length] = 0;
}

void SignalSafeText::addUnsigned (unsigned long long value) noexcept
{
    char digits[24];
    int count = 0;

    // Digits come out lowest first and are turned round below. The do-while prints 0 as "0", and
    // the largest 64-bit value needs 20 places.
    do { digits[count++] = (char) ('0' + value % 10); value /= 10; } while (value != 0);

    char text[24];
    for (int i = 0; i < count; ++i)
        text[i] = digits[count - 1 - i];

    text[count] = 0;
    add (text);
}

void SignalSafeText::addDecimal (long long value) noexcept
{
    if (value < 0)
    {
        add ("-");
        // Negating the smallest long long would overflow, so 1 is added before and again after the
        // cast: -5 gives 4, then 5.
        addUnsigned ((unsigned long long) (-(value + 1)) + 1);
        return;
    }

    addUnsigned ((unsigned long long) value);
}

void SignalSafeText::addHex (unsigned long long value, int minDigits, bool upper) noexcept
{
    const char* symbols = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char digits[20];
    int count = 0;

    // minDigits pads with zeros: 0x2A with 4 gives "002a". It may be at most 19, since the
    // terminator needs the last of the 20 places.
    do { digits[count++] = symbols[value & 15]; value >>= 4; } while (value != 0 || count < minDigits);

    char text[20];
    for (int i = 0; i < count; ++i)
        text[i] = digits[count - 1 - i];

    text[count] = 0;
    add (text);
}

void SignalSafeText::addIsoTime (long long unixMs, int offsetMinutes) noexcept
{
    // Civil date from days since 1970 (Howard Hinnant's algorithm): no time-zone lookup,
    // which may lock, at the moment of a crash.
    const auto localMs = unixMs + (long long) offsetMinutes * 60000;
    auto days = localMs / 86400000;
    auto msOfDay = localMs % 86400000;

    // Division rounds toward zero, so times before 1970 need correcting: -1 ms becomes day -1 and
    // 86399999 ms, the last moment of 1969-12-31.
    if (msOfDay < 0) { msOfDay += 86400000; --days; }

    // Years count from 1 March, which puts the leap day last, in eras of 400 years or 146097 days.
    // Day 0 gives z 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10: day 1, month 1, and 369
    // + 1600 + 1 = 1970, the extra 1 being for January and February.
    const auto z = days + 719468;
    const auto era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = z - era * 146097;
    const auto yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const auto doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const auto mp = (5 * doy + 2) / 153;
    const auto day = doy - (153 * mp + 2) / 5 + 1;
    const auto month = mp < 10 ? mp + 3 : mp - 9;
    const auto year = yoe + era * 400 + (month <= 2 ? 1 : 0);

    const auto two = [this] (long long v) { if (v < 10) add ("0"); addUnsigned ((unsigned long long) v); };
    addUnsigned ((unsigned long long) year);
    add ("-"); two (month);
    add ("-"); two (day);
    add ("T"); two (msOfDay / 3600000);
    add (":"); two (msOfDay / 60000 % 60);
    add (":"); two (msOfDay / 1000 % 60);
    add (".");
    const auto millis = msOfDay % 1000;
    // two() fills two places and this adds the third: 7 becomes "007" and 42 becomes "042".
    if (millis < 100) add ("0");
    two (millis);

    if (offsetMinutes == 0)
    {
        add ("Z");
        return;
    }

    // The sign is written apart and the parts come from the magnitude: -210 gives "-03:30".
    add (offsetMinutes < 0 ? "-" : "+");
    const auto magnitude = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    two (magnitude / 60);
    add (":");
    two (magnitude % 60);
}

//==============================================================================
FaultInfo CrashHandlers::describeFault (int signal, int siCode, std::uintptr_t address, const ucontext_t* context) noexcept
{
    FaultInfo fault;
    fault.signal = signal;
    fault.siCode = siCode;
    fault.address = address;
    fault.context = context;

   #if defined (__x86_64__)
    const auto pc = context != nullptr ? (std::uintptr_t) context->uc_mcontext.gregs[REG_RIP] : 0;
    const auto sp = context != nullptr ? (std::uintptr_t) context->uc_mcontext.gregs[REG_RSP] : 0;
    const auto err = context != nullptr ? (unsigned long long) context->uc_mcontext.gregs[REG_ERR] : 0;
   #else
    const std::uintptr_t pc = 0, sp = 0;
    const unsigned long long err = 0;
   #endif
    fault.pc = pc;

    switch (signal)
    {
        case SIGSEGV:
        {
            // A fault just beyond the stack pointer is the guard page of a thread whose
            // stack ran out.
            const auto distance = address > sp ? address - sp : sp - address;

            // The distance counts on either side of the stack pointer: an address 4096 bytes away
            // passes, one 65536 away does not. Address 0 stays an access violation.
            if (sp != 0 && address != 0 && distance < 65536)
            {
                fault.windowsCode = 0xC00000FD;
                fault.name = "EXCEPTION_STACK_OVERFLOW";
                break;
            }

            fault.windowsCode = 0xC0000005;
            fault.name = "EXCEPTION_ACCESS_VIOLATION";
            fault.accessKind = (err & 16) != 0 ? "execute at" : (err & 2) != 0 ? "write to" : "read of";
            break;
        }

        case SIGBUS:
            if (siCode == BUS_ADRALN)
            {
                fault.windowsCode = 0x80000002;
                fault.name = "EXCEPTION_DATATYPE_MISALIGNMENT";
            }
            else
            {
                fault.windowsCode = 0xC0000006;
                fault.name = "EXCEPTION_IN_PAGE_ERROR";
                fault.accessKind = "access to";
            }
            break;

        case SIGILL:
            if (siCode == ILL_PRVOPC || siCode == ILL_PRVREG)
            {
                fault.windowsCode = 0xC0000096;
                fault.name = "EXCEPTION_PRIV_INSTRUCTION";
            }
            else
            {
                fault.windowsCode = 0xC000001D;
                fault.name = "EXCEPTION_ILLEGAL_INSTRUCTION";
            }
            break;

        case SIGFPE:
            // Other arithmetic faults keep code 0 and an empty name, as SIGSYS does through the
            // default case.
            if (siCode == FPE_INTDIV)
            {
                fault.windowsCode = 0xC0000094;
                fault.name = "EXCEPTION_INT_DIVIDE_BY_ZERO";
            }
            break;

        case SIGTRAP:
            fault.windowsCode = 0x80000003;
            fault.name = "EXCEPTION_BREAKPOINT";
            break;

        default:
            break;
    }

    return fault;
}

const char* CrashHandlers::signalName (int signal) noexcept
{
    switch (signal)
    {
        case SIGABRT: return "SIGABRT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP:  return "SIGHUP";
        default:      return "UNKNOWN";
    }
}

void CrashHandlers::writeTerminationRecord (int signal, int senderPid) noexcept
{
    // Without a path from installAbortHandler there is no record, not even for a repeated quit
    // signal.
    if (terminationPath[0] == 0)
        return;

    SignalSafeText text { recordBuffer, sizeof (recordBuffer) };
    text.add ("signal=");
    text.add (signalName (signal));
    text.add ("\nsignalNumber=");
    text.addDecimal (signal);
    text.add ("\nsenderPid=");
    text.addDecimal (senderPid);
    text.add ("\ncapturedAtUnixMs=");
    text.addDecimal (wallClockMs());
    text.add ("\n\n");

    const int fd = ::open (terminationPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);

    if (fd < 0)
        return;

    // The text goes out before the backtrace, so it is in the file even if unwinding fails.
    // backtrace_symbols_fd then writes straight to the file, where backtrace_symbols would
    // allocate.
    [[maybe_unused]] auto written = ::write (fd, text.data, text.length);
    const auto count = ::backtrace (frames, 64);
    ::backtrace_symbols_fd (frames, count, fd);
    ::close (fd);
}

// Claims the shot: true for the caller that takes it, false once it is gone. A caller that gets
// true also keeps the SIGABRT handler from writing its record.
bool CrashHandlers::takeAbortShot() noexcept { return ! abortShotUsed.exchange (true); }

void CrashHandlers::installFaultHandlers (CrashCallback onCrash)
{
    // Stored ahead of the guard, so a repeated call replaces the callback and does nothing else.
    crashCallback.store (onCrash);

    if (faultHandlersInstalled.exchange (true))
        return;

    // backtrace() loads its unwinder on first use, which allocates: do that now.
    [[maybe_unused]] const auto warm = ::backtrace (frames, 64);
    utcOffsetMinutes = currentUtcOffsetMinutes();
    // An alternate stack belongs to one thread: this covers the caller, and the flag covers
    // threads started from now on. Threads already running must call prepareThread themselves.
    prepareThread();
    prepareNewThreads.store (true);

    // SA_RESETHAND restores the default action on entry, so a second fault of the same kind inside
    // the handler ends the process instead of looping.
    for (auto signal : faultSignals)
        installAction (signal, onFaultSignal, &previousFault[signal], SA_RESETHAND);

    std::set_terminate (onTerminate);
}

int crashUtcOffsetMinutes() noexcept { return utcOffsetMinutes; }

void CrashHandlers::installAbortHandler (const char* path)
{
    if (abortInstalled.exchange (true))
        return;

    // Copied before the handler that reads it goes in. The last byte of the array stays zero, so a
    // path over 1039 characters is cut but still terminated.
    std::strncpy (terminationPath, path, sizeof (terminationPath) - 1);
    [[maybe_unused]] const auto warm = ::backtrace (frames, 64);
    installAction (SIGABRT, onAbortSignal, &previousAbort, 0);
}

void CrashHandlers::removeAbortHandler()
{
    if (abortInstalled.exchange (false))
        ::sigaction (SIGABRT, &previousAbort, nullptr);
}

void CrashHandlers::installQuitSignals (std::function<void()> requestQuit)
{
    // A valid read end means this was already set up. The pipe and its callback come before the
    // handlers, which may write to the pipe at once.
    if (quitPipe[0] >= 0 || ::pipe2 (quitPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;

    juce::LinuxEventLoop::registerFdCallback (quitPipe[0], [quit = std::move (requestQuit)] (int fd)
    {
        char buffer[64];
        while (::read (fd, buffer, sizeof (buffer)) > 0) {}
        quit();
    }, POLLIN);

    for (auto signal : quitSignals)
        installAction (signal, onQuitSignal, &previousQuit[signal], SA_RESTART);
}

void CrashHandlers::prepareThread()
{
    // Owned by the thread: taken down and freed when the thread ends.
    struct AlternateStack
    {
        AlternateStack()
        {
            stack.ss_sp = std::malloc (size);
            stack.ss_size = size;

            // A null ss_sp tells the destructor that no stack is in place; the thread then runs
            // without one.
            if (stack.ss_sp == nullptr || ::sigaltstack (&stack, nullptr) != 0)
            {
                std::free (stack.ss_sp);
                stack.ss_sp = nullptr;
            }
        }

        ~AlternateStack()
        {
            if (stack.ss_sp == nullptr)
                return;

            // The kernel must let go of the stack before it is freed, or a late signal would run
            // on freed memory.
            stack_t off {};
            off.ss_flags = SS_DISABLE;
            ::sigaltstack (&off, nullptr);
            std::free (stack.ss_sp);
        }

        std::size_t size = 65536;
        stack_t stack {};
    };

    thread_local AlternateStack alternateStack;
}

} // namespace ostrevane::platform

//==============================================================================
// Every thread of the process, whoever starts it (JUCE's own threads and pools, the
// standard library's, the audio server's client threads, a plug-in's), begins through
// pthread_create. Defined in the program, this one is found before the C library's by
// every module, so once the fault handlers are in each new thread first sets up its
// alternate signal stack and then runs what it was started for: a stack overflow on any
// thread leaves its crash text instead of a silent death.
namespace
{
    using CreateFunction = int (*) (pthread_t*, const pthread_attr_t*, void* (*) (void*), void*);

    struct ThreadLaunch
    {
        void* (*start) (void*);
        void* argument;
    };

    CreateFunction nextPthreadCreate() noexcept
    {
        // RTLD_NEXT looks past this program's own definition; an ordinary call would find that one
        // again and recurse.
        static const auto next = reinterpret_cast<CreateFunction> (::dlsym (RTLD_NEXT, "pthread_create"));
        return next;
    }

    // Not noexcept: pthread_exit and cancellation unwind through this frame.
    void* startWithAlternateStack (void* launchPointer)
    {
        // Copied and freed first, because start may leave through pthread_exit and never come back
        // here.
        const auto launch = *static_cast<ThreadLaunch*> (launchPointer);
        delete static_cast<ThreadLaunch*> (launchPointer);
        ostrevane::platform::CrashHandlers::prepareThread();
        return launch.start (launch.argument);
    }
}

extern "C" int pthread_create (pthread_t* thread, const pthread_attr_t* attributes,
                               void* (*start) (void*), void* argument) noexcept
{
    const auto next = nextPthreadCreate();

    if (next == nullptr)
        return EAGAIN;

    // Relaxed order is enough, as the flag guards no other data: a caller that misses a fresh
    // change merely starts a thread without the stack.
    if (! ostrevane::platform::prepareNewThreads.load (std::memory_order_relaxed))
        return next (thread, attributes, start, argument);

    auto* launch = new (std::nothrow) ThreadLaunch { start, argument };

    if (launch == nullptr)
        return next (thread, attributes, start, argument);

    const auto result = next (thread, attributes, startWithAlternateStack, launch);

    // On success the new thread owns launch and may already have deleted it; only a failed start
    // leaves it to this function.
    if (result != 0)
        delete launch;

    return result;
}
