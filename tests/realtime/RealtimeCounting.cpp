/*
 * Counts allocations, frees, mutex locks and file reads made on realtime threads while a Counting
 * object is active. The program's operator new and delete, two pthread mutex functions and four
 * read functions are replaced by versions that call note and then do the real work. The
 * constructor of Counting zeroes the counters and opens the window; stop closes it and returns the
 * totals. Flag and counters are global, so two windows must not overlap. Without
 * OSTREVANE_COUNTS_REALTIME_USE nothing is replaced and the totals stay 0.
 */
#include "realtime/RealtimeCounting.h"

#include "te/graph/RealtimeThread.h"

#include <atomic>
#include <cstdlib>
#include <new>

#if OSTREVANE_COUNTS_REALTIME_USE
 #include <dlfcn.h>
 #include <pthread.h>
 #include <sys/uio.h>
 #include <unistd.h>
#endif

namespace
{
    std::atomic<bool> countingNow { false };
    std::atomic<long> realtimeAllocations { 0 }, realtimeFrees { 0 }, realtimeLocks { 0 }, realtimeReads { 0 };

    // Runs inside allocation and locking calls, so it must not allocate or lock itself. The flag
    // is tested first to keep the cost low outside a window.
    inline void note (std::atomic<long>& counter) noexcept
    {
        if (countingNow.load (std::memory_order_relaxed) && te::RealtimeThread::isCurrent())
            counter.fetch_add (1, std::memory_order_relaxed);
    }
} // namespace

#if OSTREVANE_COUNTS_REALTIME_USE

void* operator new (std::size_t size)
{
    note (realtimeAllocations);

    // malloc may return null for size 0, but operator new has to return a real pointer, so one
    // byte is requested.
    if (auto* p = std::malloc (size == 0 ? 1 : size))
        return p;

    throw std::bad_alloc();
}

void* operator new[] (std::size_t size)
{
    note (realtimeAllocations);

    if (auto* p = std::malloc (size == 0 ? 1 : size))
        return p;

    throw std::bad_alloc();
}

void operator delete (void* p) noexcept
{
    // Deleting null releases nothing and isn't counted.
    if (p != nullptr)
        note (realtimeFrees);

    std::free (p);
}

void operator delete[] (void* p) noexcept
{
    if (p != nullptr)
        note (realtimeFrees);

    std::free (p);
}

// Forwarding to the unsized forms counts each delete once.
void operator delete (void* p, std::size_t) noexcept     { operator delete (p); }
void operator delete[] (void* p, std::size_t) noexcept   { operator delete[] (p); }

namespace
{
    /** The C library's own definition of a function interposed here. */
    template <typename Function>
    Function nextDefinition (std::atomic<Function>& slot, const char* name) noexcept
    {
        // Threads that race here look up the same name and store the same address, so no lock is
        // needed; taking one would call back into the functions replaced here.
        auto f = slot.load (std::memory_order_acquire);

        if (f == nullptr)
        {
            // RTLD_NEXT skips this definition; calling the function by name would recurse.
            f = reinterpret_cast<Function> (dlsym (RTLD_NEXT, name));
            slot.store (f, std::memory_order_release);
        }

        return f;
    }

    using LockFunction = int (*) (pthread_mutex_t*);
    std::atomic<LockFunction> realLock { nullptr }, realTryLock { nullptr };
} // namespace

extern "C" int pthread_mutex_lock (pthread_mutex_t* mutex) noexcept
{
    note (realtimeLocks);
    return nextDefinition (realLock, "pthread_mutex_lock") (mutex);
}

extern "C" int pthread_mutex_trylock (pthread_mutex_t* mutex) noexcept
{
    note (realtimeLocks);
    return nextDefinition (realTryLock, "pthread_mutex_trylock") (mutex);
}

// The read calls a program makes to reach a file's bytes (JUCE's file streams use read);
// each goes on to the C library's own.
namespace
{
    using ReadFunction = ssize_t (*) (int, void*, size_t);
    using PreadFunction = ssize_t (*) (int, void*, size_t, off_t);
    using Pread64Function = ssize_t (*) (int, void*, size_t, off64_t);
    using ReadvFunction = ssize_t (*) (int, const iovec*, int);
    std::atomic<ReadFunction> realRead { nullptr };
    std::atomic<PreadFunction> realPread { nullptr };
    std::atomic<Pread64Function> realPread64 { nullptr };
    std::atomic<ReadvFunction> realReadv { nullptr };
} // namespace

extern "C" ssize_t read (int fd, void* buffer, size_t count)
{
    note (realtimeReads);
    return nextDefinition (realRead, "read") (fd, buffer, count);
}

extern "C" ssize_t pread (int fd, void* buffer, size_t count, off_t offset)
{
    note (realtimeReads);
    return nextDefinition (realPread, "pread") (fd, buffer, count, offset);
}

extern "C" ssize_t pread64 (int fd, void* buffer, size_t count, off64_t offset)
{
    note (realtimeReads);
    return nextDefinition (realPread64, "pread64") (fd, buffer, count, offset);
}

extern "C" ssize_t readv (int fd, const iovec* vectors, int count)
{
    note (realtimeReads);
    return nextDefinition (realReadv, "readv") (fd, vectors, count);
}

#endif

namespace ostrevane::test::realtime
{

Counting::Counting()
{
    realtimeAllocations = 0;
    realtimeFrees = 0;
    realtimeLocks = 0;
    realtimeReads = 0;
    // Opened last, so that no event is counted and then wiped by the resets.
    countingNow = true;
}

Counts Counting::stop()
{
    countingNow = false;
    return { realtimeAllocations.load(), realtimeFrees.load(), realtimeLocks.load(), realtimeReads.load() };
}

Counting::~Counting()
{
    // Closes the window when a test leaves before calling stop; after stop it changes nothing.
    countingNow = false;
}

} // namespace ostrevane::test::realtime
