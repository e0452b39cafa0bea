/*
 * Reads memory, threads, boot and start times under /proc, and the last shutdown from the binary
 * wtmp log. The text readers share one helper that gives an empty string when a read fails, so a
 * missing file ends in the same fallback as a missing line. Start time builds on boot time, as the
 * kernel counts it in clock ticks since boot.
 */
#include "diagnostics/ProcessFacts.h"

#include "base/RegularFile.h"

#include <cstring>
#include <unistd.h>
#include <utmp.h>

namespace ostrevane::diagnostics::processfacts
{
namespace
{
    /** A /proc file in a few reads: the framework's stream reads its text a byte (a
        system call) at a time. */
    juce::String readSmallFile (const juce::File& file)
    {
        return files::readRegularText (file, files::maxSmallTextBytes).value_or (juce::String());
    }

    juce::File selfFolder (const juce::File& procRoot)
    {
        return procRoot.getChildFile (juce::String ((int) ::getpid()));
    }
}

// Default arguments are evaluated at each call, so a root replaced through this reference applies
// to later calls that pass none.
Roots& roots()
{
    static Roots configured;
    return configured;
}

juce::int64 residentBytes (const juce::File& procRoot)
{
    // For "VmRSS: 2048 kB" the number parse stops at the unit, and 2048 * 1024 gives 2097152
    // bytes.
    for (auto& line : juce::StringArray::fromLines (readSmallFile (selfFolder (procRoot).getChildFile ("status"))))
        if (line.startsWith ("VmRSS:"))
            return line.fromFirstOccurrenceOf (":", false, false).trim().getLargeIntValue() * 1024;

    return -1;
}

int threadCount (const juce::File& procRoot)
{
    const auto task = selfFolder (procRoot).getChildFile ("task");

    if (! task.isDirectory())
        return -1;

    return task.getNumberOfChildFiles (juce::File::findDirectories | juce::File::findFiles);
}

juce::int64 bootTimeUnixMs (const juce::File& procRoot)
{
    for (auto& line : juce::StringArray::fromLines (readSmallFile (procRoot.getChildFile ("stat"))))
        if (line.startsWith ("btime "))
            return line.substring (6).trim().getLargeIntValue() * 1000;

    return 0;
}

juce::int64 processStartTimeUnixMs (int processId, const juce::File& procRoot)
{
    if (processId <= 0)
        return 0;

    const auto stat = readSmallFile (procRoot.getChildFile (juce::String (processId)).getChildFile ("stat"));

    // The command name is in parentheses and may hold blanks: fields count from after it.
    const auto afterName = stat.fromLastOccurrenceOf (")", false, false).trim();
    const auto fields = juce::StringArray::fromTokens (afterName, " ", {});

    // fields[0] is the state (field 3), so "starttime" (field 22) is fields[19].
    if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X")
        return 0;

    const auto boot = bootTimeUnixMs (procRoot);
    const auto ticksPerSecond = ::sysconf (_SC_CLK_TCK);

    if (boot <= 0 || ticksPerSecond <= 0)
        return 0;

    // Multiplying before dividing keeps fractions of a second: 12345 ticks at 100 a second add
    // 123450 ms.
    return boot + fields[19].getLargeIntValue() * 1000 / ticksPerSecond;
}

juce::int64 readOsShutdownTimeUnixMs (const juce::File& wtmp)
{
    juce::FileInputStream in (wtmp);

    if (! in.openedOk())
        return 0;

    juce::int64 newest = 0;
    struct utmp record {};

    // A short read, at the end or in a cut record, ends the loop.
    while (in.read (&record, sizeof (record)) == (int) sizeof (record))
    {
        // ut_user need not end in a null, so the field size bounds the comparison.
        if (record.ut_type == RUN_LVL && std::strncmp (record.ut_user, "shutdown", sizeof (record.ut_user)) == 0)
            newest = juce::jmax (newest, (juce::int64) record.ut_tv.tv_sec * 1000 + record.ut_tv.tv_usec / 1000);
    }

    return newest;
}

} // namespace ostrevane::diagnostics::processfacts
