#pragma once

#include <string_view>

namespace te::cpus
{

/** How many whole CPUs a cgroup v2 "cpu.max" text ("<quota> <period>", "max <period>")
    allows: the quota over the period, rounded up; 0 for no limit or a text it can't read. */
int fromCpuMax (std::string_view cpuMax) noexcept;

/** The same for cgroup v1's "cpu.cfs_quota_us" and "cpu.cfs_period_us" texts (a quota of
    -1 is no limit). */
int fromCfsQuota (std::string_view quotaUs, std::string_view periodUs) noexcept;

/** The CPUs the calling thread (and so, unless it was told otherwise, the process) may
    run on: its affinity mask, capped by the cgroup CPU quota of the process and of every
    cgroup above it. At least 1. */
int usableByProcess();

} // namespace te::cpus
