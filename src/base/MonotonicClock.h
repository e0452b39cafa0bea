#pragma once

#include <cstdint>

namespace ostrevane::clock
{

/** Milliseconds on the process's monotonic clock. Every service measures durations
    against the same origin (the first call in the process), so times taken on
    different threads can be compared and subtracted directly. */
double nowMs() noexcept;

/** Whole microseconds on the same clock. */
int64_t nowMicros() noexcept;

} // namespace ostrevane::clock
