#pragma once

// Counts the allocations, mutex locks and reads (read, pread, readv: a file or any other
// descriptor) made on threads marked real-time (te::RealtimeThread), by replacing the
// global allocation functions and interposing pthread_mutex_lock and the read calls. Only the test binaries that must count link it. Sanitizer builds
// bring their own allocator and interceptors, so there nothing is counted and the
// tests skip.

#if defined (__SANITIZE_ADDRESS__) || defined (__SANITIZE_THREAD__)
 #define OSTREVANE_COUNTS_REALTIME_USE 0
#else
 #define OSTREVANE_COUNTS_REALTIME_USE 1
#endif

namespace ostrevane::test::realtime
{

struct Counts
{
    long allocations = 0, frees = 0, locks = 0, reads = 0;
};

/** Counts from construction until stop() (or destruction). */
struct Counting
{
    Counting();
    ~Counting();

    Counts stop();
};

} // namespace ostrevane::test::realtime
