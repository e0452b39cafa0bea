/*
 * Gathers one set of process and machine counters from the text files under /proc and from
 * getrusage. The /proc reader fills a fresh record first, and the process sampler then adds CPU
 * time, page faults and, on request, the process age to that same record. A value that cannot be
 * read keeps its initial -1 (or an unset valid flag), which later comparisons take as unknown.
 * Nothing is cached or shared between calls, so each sample stands alone.
 */
#include "profiling/ProcessCounters.h"

#include "diagnostics/ProcessFacts.h"

#include <sys/resource.h>
#include <unistd.h>

namespace ostrevane::profiling
{
namespace counters
{
namespace
{
    /** The number after "key" on the line that starts with it, or -1. */
    juce::int64 valueAfter (const juce::StringArray& lines, const juce::String& key)
    {
        for (auto& line : lines)
            if (line.startsWith (key))
            {
                const auto rest = line.substring (key.length()).trim();
                // The digit test is needed because getLargeIntValue gives 0 for text that is not a
                // number, and 0 would pass for a real reading. Parsing stops at the first
                // non-digit, so "16384 kB" gives 16384.
                return rest.isNotEmpty() && juce::CharacterFunctions::isDigit (rest[0]) ? rest.getLargeIntValue() : -1;
            }

        return -1;
    }

    void readCpuLine (const juce::StringArray& statLines, PerformanceProfiler::Counters& c)
    {
        for (auto& line : statLines)
        {
            // The blank after "cpu" keeps out the per-core lines such as "cpu0".
            if (! line.startsWith ("cpu "))
                continue;

            // The line starts "cpu" and two blanks.
            auto fields = juce::StringArray::fromTokens (line.substring (4).trim(), " ", {});
            fields.removeEmptyStrings();

            // Idle is the fourth field, so with fewer fields busy time cannot be told from idle
            // time.
            if (fields.size() < 4)
                return;

            juce::uint64 total = 0, idle = 0;

            // user nice system idle iowait irq softirq steal; guest time is already in user.
            for (int i = 0; i < juce::jmin (8, fields.size()); ++i)
            {
                const auto ticks = (juce::uint64) fields[i].getLargeIntValue();
                total += ticks;
                if (i == 3 || i == 4)
                    idle += ticks;
            }

            if (total > 0 && total >= idle)
            {
                c.systemTimesValid = true;
                // With "cpu  100 0 50 800 50 0 0 0" the total is 1000, idle is 850 and busy is
                // 150.
                c.systemBusyTicks = total - idle;
                c.systemTotalTicks = total;
            }
            return;
        }
    }
}

PerformanceProfiler::Counters readProcCounters (const juce::File& procRoot)
{
    PerformanceProfiler::Counters c;
    const auto self = procRoot.getChildFile ("self");

    const auto io = juce::StringArray::fromLines (self.getChildFile ("io").loadFileAsString());
    c.diskReadBytes = valueAfter (io, "rchar:");
    c.diskWriteBytes = valueAfter (io, "wchar:");

    readCpuLine (juce::StringArray::fromLines (procRoot.getChildFile ("stat").loadFileAsString()), c);

    const auto memory = juce::StringArray::fromLines (procRoot.getChildFile ("meminfo").loadFileAsString());
    const auto totalKb = valueAfter (memory, "MemTotal:");
    const auto availableKb = valueAfter (memory, "MemAvailable:");
    // The unknown mark is tested before scaling from kB, otherwise -1 would turn into -1024.
    c.physicalTotalBytes = totalKb < 0 ? -1 : totalKb * 1024;
    c.physicalAvailableBytes = availableKb < 0 ? -1 : availableKb * 1024;
    return c;
}

PerformanceProfiler::Counters sampleProcess (const juce::File& procRoot, bool withProcessAge)
{
    auto c = readProcCounters (procRoot);
    struct rusage usage {};

    if (::getrusage (RUSAGE_SELF, &usage) == 0)
    {
        c.userCpuMs = (double) usage.ru_utime.tv_sec * 1000.0 + (double) usage.ru_utime.tv_usec / 1000.0;
        c.kernelCpuMs = (double) usage.ru_stime.tv_sec * 1000.0 + (double) usage.ru_stime.tv_usec / 1000.0;
        c.pageFaults = (juce::int64) usage.ru_minflt + (juce::int64) usage.ru_majflt;

        if (withProcessAge)
        {
            const auto started = diagnostics::processfacts::processStartTimeUnixMs ((int) ::getpid(), procRoot);
            const auto now = juce::Time::currentTimeMillis();

            // A wall clock set back to before the start gives age 0; an unknown start time leaves
            // -1.
            if (started > 0)
                c.processAgeMs = started < now ? (double) (now - started) : 0.0;
        }
    }

    return c;
}
} // namespace counters

// Adds user and kernel time without touching /proc: 1 s and 250000 us in total give 1250. Returns
// -1 when getrusage fails.
double PerformanceProfiler::processCpuMs()
{
    struct rusage usage {};

    if (::getrusage (RUSAGE_SELF, &usage) != 0)
        return -1;

    return (double) (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0
         + (double) (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

PerformanceProfiler::Counters PerformanceProfiler::sampleCounters (bool withProcessAge)
{
    return counters::sampleProcess (diagnostics::processfacts::roots().proc, withProcessAge);
}

} // namespace ostrevane::profiling
