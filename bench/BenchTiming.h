#pragma once

#include <ctime>
#include <vector>

namespace ostrevane::bench
{

/** The calling thread's CPU time in milliseconds. On a machine busy with other work it
    shows what a step cost, where the wall clock also counts the time spent waiting for
    a core. */
inline double threadCpuMs() noexcept
{
    timespec now {};
    ::clock_gettime (CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double> (now.tv_sec) * 1.0e3 + static_cast<double> (now.tv_nsec) * 1.0e-6;
}

/** `totals[i - 1]` holds the time of the i-th item summed over `iterations` runs: the
    mean time of one item from `first` to `last` (1-based, inclusive). */
inline double meanOfItems (const std::vector<double>& totals, int first, int last, double iterations)
{
    double sum = 0;

    for (int i = first; i <= last; ++i)
        sum += totals[(size_t) i - 1];

    return sum / ((last - first + 1) * iterations);
}

} // namespace ostrevane::bench
