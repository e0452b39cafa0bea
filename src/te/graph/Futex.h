#pragma once

#include <atomic>
#include <climits>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace te::futex
{

/*  A thread that has waited a while for others without result gives its core up here
    instead of spinning on: the thread it waits for may be the one that core would run.
    Only system calls, never a lock or an allocation, so the audio thread may use them.
    A waiter says it sleeps (a flag), then checks again after a full fence, then sleeps
    while the word is unchanged; a waker changes the word, fences, and wakes only when
    the flag says someone sleeps: one of the two always sees the other. */

/** Sleeps while `word` holds `expected` (returns at once otherwise, or on a signal). */
inline void wait (std::atomic<int>& word, int expected) noexcept
{
    static_assert (sizeof (std::atomic<int>) == sizeof (int));
    ::syscall (SYS_futex, reinterpret_cast<int*> (&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

/** Wakes every thread asleep on `word`. */
inline void wakeAll (std::atomic<int>& word) noexcept
{
    ::syscall (SYS_futex, reinterpret_cast<int*> (&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

} // namespace te::futex
