#pragma once

#include <cstdint>
#include <functional>
#include <ucontext.h>

namespace ostrevane::platform
{

/** One native fault as the crash writers see it. The Windows exception code and name
    are a mapping of the signal (so that the next start classifies crashes the same way
    on every system), not what the CPU reported. */
struct FaultInfo
{
    int signal = 0, siCode = 0;
    std::uintptr_t pc = 0, address = 0;
    const ucontext_t* context = nullptr;
    std::uint32_t windowsCode = 0;
    const char* name = "";          // "" when the code has no name
    const char* accessKind = "";    // "read of", "write to", "execute at", "access to", or ""
};

/** The process's own signal handlers (sigaction with SA_SIGINFO | SA_ONSTACK, chaining to
    the actions they replace). Handlers make async-signal-safe calls only, arm alarm (10)
    so a handler that blocks still ends, and re-raise with the previous action so the
    exit status and core dumps stay normal. JUCE's crash handler is not used: it passes
    the signal number where exception pointers are expected and hooks SIGABRT. */
class CrashHandlers
{
public:
    using CrashCallback = void (*) (const FaultInfo&);

    /** SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS and std::terminate. */
    static void installFaultHandlers (CrashCallback onCrash);

    /** SIGABRT writes the termination-signal record to the path (copied now) once. */
    static void installAbortHandler (const char* terminationSignalPath);
    /** Puts the previous SIGABRT action back (a clean shutdown). */
    static void removeAbortHandler();

    /** SIGTERM, SIGINT, SIGHUP: the operating system asks to quit. requestQuit runs on
        the message thread; a second signal once the quit began writes the record under
        its name and takes the default action. */
    static void installQuitSignals (std::function<void()> requestQuit);

    /** A 64 KiB alternate signal stack for the calling thread, so that a stack overflow
        can still be recorded. Once per thread; once the fault handlers are installed,
        every thread started afterwards (by anyone: JUCE, the standard library, the audio
        server's client, a plug-in) runs it before anything else. */
    static void prepareThread();

    /** Whether the std::terminate path used up the abort record's one shot. */
    static bool takeAbortShot() noexcept;

    /** The mapping of a signal to the exception code, name and access kind. */
    static FaultInfo describeFault (int signal, int siCode, std::uintptr_t address, const ucontext_t* context) noexcept;

    /** "SIGABRT", "SIGTERM", "SIGHUP", or "UNKNOWN". */
    static const char* signalName (int signal) noexcept;

    /** Writes the termination-signal record for a signal (async-signal-safe). */
    static void writeTerminationRecord (int signal, int senderPid) noexcept;
};

/** The local UTC offset taken when the fault handlers were installed. */
int crashUtcOffsetMinutes() noexcept;

/** Appends to a fixed buffer without allocating; text that does not fit is cut. */
struct SignalSafeText
{
    char* data;
    std::size_t capacity, length = 0;

    void add (const char* text) noexcept;
    void addDecimal (long long value) noexcept;
    void addUnsigned (unsigned long long value) noexcept;
    void addHex (unsigned long long value, int minDigits = 1, bool upper = false) noexcept;
    void addIsoTime (long long unixMs, int utcOffsetMinutes) noexcept;
};

} // namespace ostrevane::platform
