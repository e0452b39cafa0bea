/*
 * Sends the registry's pending report once the quiet interval has passed.
 */
#include "jobs/PendingReport.h"

namespace ostrevane::jobs
{

bool pendingReportTick (InFlightRegistry& registry, double now, bool teardownStarted,
                        const std::function<void (const juce::var& chunk)>& push)
{
    if (teardownStarted || registry.getEntries().empty())
        return false;

    // With the last report at 1000, a tick at 5900 pushes nothing and one at 6000 does.
    if (now - registry.getLastReportAt() >= pendingReportQuietMs)
    {
        registry.setLastReportAt (now);

        for (const auto& chunk : registry.buildPendingReport (now))
            if (push)
                push (chunk);
    }

    return true;
}

} // namespace ostrevane::jobs
