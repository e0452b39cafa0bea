#include "bridge/BridgeMessages.h"
#include "bridge/commands/CommandFamilies.h"
#include "bridge/commands/SessionCommandHooks.h"
#include "profiling/PerformanceProfiler.h"

/** The page's profiles ("session_hydration" and others): begin, phases, context and end
    of the process-wide profiler. Each answers true; the profiler ignores what does not
    apply to its state. */
namespace ostrevane::bridge
{

namespace
{
    using S = CommandServices;
    using C = CommandCall;

    profiling::PerformanceProfiler& profiler() { return profiling::PerformanceProfiler::getInstance(); }

    juce::var profileBegin (S&, const C& c)
    {
        profiler().begin (readTextParam (c.params, "profileType"), c.params.getProperty ("context", {}));
        return true;
    }

    juce::var profilePhase (S&, const C& c)
    {
        const auto phase = readTextParam (c.params, "phase");

        // Only the exact state "begin" opens a phase; anything else closes one.
        if (readTextParam (c.params, "state") == "begin")
            profiler().beginPhase (phase, {});
        else
            profiler().endPhase (phase, c.params.getProperty ("details", {}));

        return true;
    }

    juce::var profileContext (S&, const C& c)
    {
        profiler().setContext (readTextParam (c.params, "key"), c.params.getProperty ("value", {}));
        return true;
    }

    juce::var profileEnd (S&, const C& c)
    {
        profiler().end (readTextParam (c.params, "outcome", "completed"), readTextParam (c.params, "detail"));
        return true;
    }

    const MethodRow profilingMethodRows[] {
        { "diagnostics.profileBegin",   profileBegin },
        { "diagnostics.profilePhase",   profilePhase },
        { "diagnostics.profileContext", profileContext },
        { "diagnostics.profileEnd",     profileEnd },
    };
} // namespace

std::span<const MethodRow> diagnosticsProfileRows()
{
    return profilingMethodRows;
}

} // namespace ostrevane::bridge
