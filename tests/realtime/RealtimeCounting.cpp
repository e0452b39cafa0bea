#include "realtime/RealtimeCounting.h"

#include "te/graph/RealtimeThread.h"

#include <atomic>
#include <cstdlib>
#include <new>

#if OSTREVANE_COUNTS_REALTIME_USE
 #include <dlfcn.h>
 #include <pthread.h>
#endif

namespace
{
    std::atomic<bool> countingNow { false };
    std::atomic<long> realtimeAllocations { 0 }, realtimeFrees { 0 }, realtimeLocks { 0 };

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

void operator delete (void* p, std::size_t) noexcept     { operator delete (p); }
void operator delete[] (void* p, std::size_t) noexcept   { operator delete[] (p); }

namespace
{
    using LockFunction = int (*) (pthread_mutex_t*);
    std::atomic<LockFunction> realLock { nullptr }, realTryLock { nullptr };

    LockFunction resolve (std::atomic<LockFunction>& slot, const char* name) noexcept
    {
        auto f = slot.load (std::memory_order_acquire);

        if (f == nullptr)
        {
            f = reinterpret_cast<LockFunction> (dlsym (RTLD_NEXT, name));
            slot.store (f, std::memory_order_release);
        }

        return f;
    }
} // namespace

extern "C" int pthread_mutex_lock (pthread_mutex_t* mutex) noexcept
{
    note (realtimeLocks);
    return resolve (realLock, "pthread_mutex_lock") (mutex);
}

extern "C" int pthread_mutex_trylock (pthread_mutex_t* mutex) noexcept
{
    note (realtimeLocks);
    return resolve (realTryLock, "pthread_mutex_trylock") (mutex);
}

#endif

namespace ostrevane::test::realtime
{

Counting::Counting()
{
    realtimeAllocations = 0;
    realtimeFrees = 0;
    realtimeLocks = 0;
    countingNow = true;
}

Counts Counting::stop()
{
    countingNow = false;
    return { realtimeAllocations.load(), realtimeFrees.load(), realtimeLocks.load() };
}

Counting::~Counting()
{
    countingNow = false;
}

} // namespace ostrevane::test::realtime
