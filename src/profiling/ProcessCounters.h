#pragma once

#include "profiling/PerformanceProfiler.h"

/** The counters a profile compares between its begin and its end, read from the
    process's own accounting and from /proc. */
namespace ostrevane::profiling::counters
{

/** The /proc parts: disk bytes (self/io rchar and wchar), system busy and total ticks
    (the "cpu" line of stat, idle and iowait counted as idle) and memory (meminfo
    MemTotal and MemAvailable). Unreadable values stay unknown. */
PerformanceProfiler::Counters readProcCounters (const juce::File& procRoot);

/** User and kernel CPU and page faults of this process, added to the /proc parts; the
    process age when asked for. */
PerformanceProfiler::Counters sampleProcess (const juce::File& procRoot, bool withProcessAge);

} // namespace ostrevane::profiling::counters
