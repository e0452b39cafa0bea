#pragma once

#include "jobs/InFlightRegistry.h"

#include <functional>

namespace ostrevane::jobs
{

/** The event name under which each report chunk is pushed to the page. */
inline constexpr const char* pendingReportEvent = "bridgePending";

/** How often the report timer ticks while requests are pending. */
inline constexpr int pendingReportTickMs = 1000;

/** How long requests stay pending before the page hears about them, and then how
    often it hears again. */
inline constexpr double pendingReportQuietMs = 5000.0;

/** One tick of the pending-request report timer, on the message thread, at time `now`
    on the registry's time base.

    Returns false (the timer should stop) once teardown has started or when nothing is
    pending; nothing is pushed then. Otherwise, when at least pendingReportQuietMs have
    passed since the registry's last report (or since its busy period began), the report
    is rebuilt, lastReportAt becomes `now`, and each chunk is handed to `push` in order.
    So requests answered within the quiet period produce no report at all. */
bool pendingReportTick (InFlightRegistry& registry, double now, bool teardownStarted,
                        const std::function<void (const juce::var& chunk)>& push);

} // namespace ostrevane::jobs
