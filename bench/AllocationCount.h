#pragma once

#include <cstdint>

namespace ostrevane::bench
{

/** How many times the calling thread has called the global operator new so far (the
    bench program replaces it once, in host_bench.cpp, to count). */
std::uint64_t allocationsOnThisThread() noexcept;

} // namespace ostrevane::bench
