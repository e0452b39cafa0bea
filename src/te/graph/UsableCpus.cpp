/*
 * Works out how many CPUs the process may really use: the count its affinity mask allows, lowered
 * to the tightest cgroup quota found between its own cgroup and the root. The process's cgroup
 * paths lead to the folders whose v2 or v1 quota files are read, and both formats end in the same
 * parsing and rounding helpers. Throughout, a quota of 0 means "no limit known", so absent files
 * and unparsable text simply drop out. Nothing is cached, so each call reads the files again.
 */
#include "te/graph/UsableCpus.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <string>

#include <sched.h>
#include <unistd.h>

namespace te::cpus
{

namespace
{
    bool parseNumber (std::string_view text, long long& value) noexcept
    {
        while (! text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.remove_suffix (1);

        while (! text.empty() && text.front() == ' ')
            text.remove_prefix (1);

        if (text.empty())
            return false;

        const auto* end = text.data() + text.size();
        // The whole text must be a number, so "max" fails here. A minus sign is accepted: "-1"
        // parses, and wholeCpus() turns it into no limit.
        const auto result = std::from_chars (text.data(), end, value);
        return result.ec == std::errc() && result.ptr == end;
    }

    int wholeCpus (long long quota, long long period) noexcept
    {
        if (quota <= 0 || period <= 0)
            return 0;

        // Rounds up, so a part of a CPU counts as one: 150000 over 100000 gives 2. The cap keeps
        // the cast to int in range.
        return (int) std::min<long long> (1 << 20, (quota + period - 1) / period);
    }

    // Kernel files of a few bytes: read at most a small amount, never anything else.
    std::string readSmall (const std::string& path)
    {
        std::ifstream in (path, std::ios::binary);

        if (! in)
            return {};

        std::string text (256, '\0');
        in.read (text.data(), (std::streamsize) text.size());
        // A file shorter than the buffer puts the stream in a failed state, but gcount() still
        // holds the bytes that arrived.
        text.resize ((size_t) std::max<std::streamsize> (0, in.gcount()));
        return text;
    }

    /** Each folder from `path` (a cgroup's, "/a/b") up to the root of `mount`. */
    template <typename Visit>
    void upFrom (const std::string& mount, std::string path, Visit&& visit)
    {
        for (;;)
        {
            visit (mount + (path == "/" ? std::string() : path));

            if (path.empty() || path == "/")
                return;

            // "/a/b" becomes "/a", then "/", which ends the walk.
            path = path.substr (0, std::max<size_t> (1, path.rfind ('/')));
        }
    }

    /** The tightest quota on the way from the process's cgroup up to the root. */
    int quotaOfProcess()
    {
        const auto self = readSmall ("/proc/self/cgroup");
        int best = 0;

        auto tighter = [&best] (int cpus)
        {
            // 0 must not enter the minimum, or one folder without a limit would hide a real quota.
            if (cpus > 0)
                best = best == 0 ? cpus : std::min (best, cpus);
        };

        // Lines "<id>:<controllers>:<path>": "0::<path>" for v2, and for v1 the line
        // whose controllers include "cpu".
        size_t lineStart = 0;

        while (lineStart < self.size())
        {
            auto lineEnd = self.find ('\n', lineStart);
            lineEnd = lineEnd == std::string::npos ? self.size() : lineEnd;
            const auto line = self.substr (lineStart, lineEnd - lineStart);
            lineStart = lineEnd + 1;

            const auto first = line.find (':');
            const auto second = first == std::string::npos ? std::string::npos : line.find (':', first + 1);

            // upFrom() needs the leading slash: a path without one would never shrink to its end.
            if (second == std::string::npos || second + 1 >= line.size() || line[second + 1] != '/')
                continue;

            // The added commas make the search match whole names, so "cpuset" is not taken for
            // "cpu"; an empty v2 list becomes ",,".
            const auto controllers = "," + line.substr (first + 1, second - first - 1) + ",";
            const auto path = line.substr (second + 1);

            if (controllers == ",,")
            {
                upFrom ("/sys/fs/cgroup", path, [&] (const std::string& folder)
                        { tighter (fromCpuMax (readSmall (folder + "/cpu.max"))); });
            }
            else if (controllers.find (",cpu,") != std::string::npos)
            {
                for (const auto* mount : { "/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct" })
                    upFrom (mount, path, [&] (const std::string& folder)
                            { tighter (fromCfsQuota (readSmall (folder + "/cpu.cfs_quota_us"),
                                                     readSmall (folder + "/cpu.cfs_period_us"))); });
            }
        }

        return best;
    }
} // namespace

int fromCpuMax (std::string_view cpuMax) noexcept
{
    const auto space = cpuMax.find (' ');

    if (space == std::string_view::npos)
        return 0;

    long long quota = 0, period = 0;

    // "200000 100000" gives 2, while "max 100000" gives 0.
    if (! parseNumber (cpuMax.substr (0, space), quota) || ! parseNumber (cpuMax.substr (space + 1), period))
        return 0;

    return wholeCpus (quota, period);
}

int fromCfsQuota (std::string_view quotaUs, std::string_view periodUs) noexcept
{
    long long quota = 0, period = 0;

    if (! parseNumber (quotaUs, quota) || ! parseNumber (periodUs, period))
        return 0;

    return wholeCpus (quota, period);
}

int usableByProcess()
{
    cpu_set_t set;
    CPU_ZERO (&set);
    int allowed = 0;

    if (::sched_getaffinity (0, sizeof (set), &set) == 0)
        allowed = CPU_COUNT (&set);

    // Reached when the affinity call fails; sysconf() may itself return -1, hence the floor of 1.
    if (allowed <= 0)
        allowed = std::max (1, (int) ::sysconf (_SC_NPROCESSORS_ONLN));

    if (const auto quota = quotaOfProcess(); quota > 0)
        allowed = std::min (allowed, quota);

    return std::max (1, allowed);
}

} // namespace te::cpus
