#pragma once

#include <cstddef>

namespace ostrevane::platform::process
{

/** Ends the process at once with the given exit code, without running atexit
    hooks, static destructors or stream flushes (_exit). Whatever has not been
    flushed by the caller is lost. Safe to call from any thread, including one
    that runs while the heap or a lock is in a bad state.
*/
[[noreturn]] void terminateNow (int code) noexcept;

/** The C run time's immediate exit (_Exit): the last resort after terminateNow,
    for code paths that must not be able to return under any circumstances.
*/
[[noreturn]] void immediateExit (int code) noexcept;

/** True when the standard output is a regular file, a pipe or a socket, i.e. it
    was redirected and is not a terminal. False when it is closed, a terminal or
    any other kind of device. Takes no lock and does not allocate.
*/
bool stdoutIsFileOrPipe() noexcept;

/** Writes the bytes straight to the standard output descriptor with write(2),
    bypassing every stream, buffer and lock. Partial writes and interrupted
    calls are continued until everything is written.

    A reader that has gone away does not raise SIGPIPE: the call returns false
    instead, so a caller that goes on to end the process still ends it with its
    own exit code. Returns false on any error, including a non-blocking output
    that is full.
*/
bool writeStdoutRaw (const char* data, std::size_t numBytes) noexcept;

/** Starts a detached operating-system thread (not a framework thread) running
    body (arg). stackBytes is rounded up to the system's minimum thread stack.
    Returns false when the thread could not be created; the body then never runs.
*/
bool startRawThread (std::size_t stackBytes, void* (*body) (void*), void* arg) noexcept;

//==============================================================================
/** Per-thread COM initialisation where the platform has COM; on Linux there is
    nothing to initialise and it always reports success.
*/
class ScopedComApartment
{
public:
    ScopedComApartment() noexcept = default;

    bool succeeded() const noexcept  { return true; }

    ScopedComApartment (const ScopedComApartment&) = delete;
    ScopedComApartment& operator= (const ScopedComApartment&) = delete;
};

} // namespace ostrevane::platform::process
