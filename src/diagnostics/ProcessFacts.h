#pragma once

#include <juce_core/juce_core.h>

namespace ostrevane::diagnostics
{

/** What the run record and the previous-run classification read about processes and
    the machine. Each takes the root of /proc (tests use fixture trees). */
namespace processfacts
{
    /** Where the facts are read: /proc and /var/log/wtmp unless a test replaced them. */
    struct Roots
    {
        juce::File proc { "/proc" }, wtmp { "/var/log/wtmp" };
    };
    Roots& roots();

    /** Resident memory of this process in bytes (VmRSS), or -1. */
    juce::int64 residentBytes (const juce::File& procRoot = roots().proc);

    /** Threads of this process (entries of self/task), or -1. */
    int threadCount (const juce::File& procRoot = roots().proc);

    /** The boot time in ms since 1970 ("btime" of stat × 1000), or 0. */
    juce::int64 bootTimeUnixMs (const juce::File& procRoot = roots().proc);

    /** When the process started, in ms since 1970; 0 for a missing process, a zombie or
        an id ≤ 0, so a reused process id fails the live-owner test. */
    juce::int64 processStartTimeUnixMs (int processId, const juce::File& procRoot = roots().proc);

    /** The newest "shutdown" run-level record of wtmp, in ms since 1970; 0 when none. */
    juce::int64 readOsShutdownTimeUnixMs (const juce::File& wtmp = roots().wtmp);
}

} // namespace ostrevane::diagnostics
