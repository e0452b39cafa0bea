#include "platform/process/ProcessExit.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrevane::platform::process
{

void terminateNow (int code) noexcept
{
    ::_exit (code);
}

void immediateExit (int code) noexcept
{
    std::_Exit (code);
}

bool stdoutIsFileOrPipe() noexcept
{
    struct stat info {};

    if (::fstat (STDOUT_FILENO, &info) != 0)
        return false;

    return S_ISREG (info.st_mode) || S_ISFIFO (info.st_mode) || S_ISSOCK (info.st_mode);
}

namespace
{
    /** Blocks SIGPIPE on the calling thread for its lifetime, so that a write to a
        pipe whose reader has gone fails with EPIPE instead of killing the process
        with a signal. A SIGPIPE raised while blocked is consumed before the mask is
        restored, unless one was already pending when we started.
    */
    class ScopedSigpipeBlock
    {
    public:
        ScopedSigpipeBlock() noexcept
        {
            sigemptyset (&pipeOnly);
            sigaddset (&pipeOnly, SIGPIPE);

            sigset_t pending;
            sigemptyset (&pending);
            wasPending = ::sigpending (&pending) == 0 && sigismember (&pending, SIGPIPE) == 1;

            blocked = ::pthread_sigmask (SIG_BLOCK, &pipeOnly, &previous) == 0;
        }

        ~ScopedSigpipeBlock()
        {
            if (! blocked)
                return;

            if (raised && ! wasPending)
            {
                const timespec noWait {};
                while (::sigtimedwait (&pipeOnly, nullptr, &noWait) < 0 && errno == EINTR) {}
            }

            ::pthread_sigmask (SIG_SETMASK, &previous, nullptr);
        }

        void noteBrokenPipe() noexcept   { raised = true; }

        ScopedSigpipeBlock (const ScopedSigpipeBlock&) = delete;
        ScopedSigpipeBlock& operator= (const ScopedSigpipeBlock&) = delete;

    private:
        sigset_t pipeOnly {}, previous {};
        bool wasPending = false, blocked = false, raised = false;
    };
}

bool writeStdoutRaw (const char* data, std::size_t numBytes) noexcept
{
    if (numBytes == 0)
        return true;

    if (data == nullptr)
        return false;

    const auto savedErrno = errno;
    ScopedSigpipeBlock sigpipeBlock;
    auto ok = true;

    while (numBytes > 0)
    {
        const auto written = ::write (STDOUT_FILENO, data, numBytes);

        if (written < 0)
        {
            if (errno == EINTR)
                continue;

            if (errno == EPIPE)
                sigpipeBlock.noteBrokenPipe();

            ok = false;
            break;
        }

        if (written == 0)
        {
            ok = false;
            break;
        }

        data += written;
        numBytes -= (std::size_t) written;
    }

    errno = savedErrno;
    return ok;
}

bool startRawThread (std::size_t stackBytes, void* (*body) (void*), void* arg) noexcept
{
    if (body == nullptr)
        return false;

    const auto systemMinimum = ::sysconf (_SC_THREAD_STACK_MIN);
    const auto minimum = systemMinimum > 0 ? (std::size_t) systemMinimum : (std::size_t) 16384;

    if (stackBytes < minimum)
        stackBytes = minimum;

    // The C library places the threads' static TLS inside the stack it is given, and
    // refuses (EINVAL) a stack that cannot hold it with room to spare; the program's TLS
    // is not known in advance, so a refused size is doubled until one fits.
    constexpr std::size_t largestTried = std::size_t (16) << 20;

    for (;; stackBytes *= 2)
    {
        pthread_attr_t attributes;

        if (::pthread_attr_init (&attributes) != 0)
            return false;

        auto result = ::pthread_attr_setstacksize (&attributes, stackBytes) == 0
                   && ::pthread_attr_setdetachstate (&attributes, PTHREAD_CREATE_DETACHED) == 0
                          ? 0 : -1;

        pthread_t thread {};

        if (result == 0)
            result = ::pthread_create (&thread, &attributes, body, arg);

        ::pthread_attr_destroy (&attributes);

        if (result != EINVAL || stackBytes >= largestTried)
            return result == 0;
    }
}

} // namespace ostrevane::platform::process
