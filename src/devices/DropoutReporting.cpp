#include "devices/DropoutReporting.h"

#include <atomic>

namespace ostrevane::devices
{
namespace
{
    std::atomic<bool> installed { false };
}

void installAudioDropoutReporting()
{
    installed.exchange (true);
}

bool isAudioDropoutReportingInstalled() noexcept
{
    return installed.load();
}

} // namespace ostrevane::devices
