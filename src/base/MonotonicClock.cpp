/*
 * Measures elapsed time on a steady clock, in fractional milliseconds or whole microseconds from
 * one shared origin.
 */
#include "base/MonotonicClock.h"

#include <chrono>

namespace ostrevane::clock
{
namespace
{
    using Clock = std::chrono::steady_clock;

    Clock::time_point origin() noexcept
    {
        // Initialised once, even if several threads arrive here first together.
        static const auto start = Clock::now();
        return start;
    }
}

double nowMs() noexcept
{
    return std::chrono::duration<double, std::milli> (Clock::now() - origin()).count();
}

int64_t nowMicros() noexcept
{
    return std::chrono::duration_cast<std::chrono::microseconds> (Clock::now() - origin()).count();
}

} // namespace ostrevane::clock
