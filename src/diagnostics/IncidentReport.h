#pragma once

#include <juce_core/juce_core.h>

namespace ostrevane::diagnostics
{

class DiagnosticManager;

/** The incident report: "schemaVersion" 3 and members 1 to 17 in a fixed order
    ("reportId" ... "nativeTraceTail"), then the extra members in their order (a key
    already present keeps its place and takes the new value).

    context is a run record: for incidents of the running process the current one,
    for reports about the previous run that run's. Log sizes < 0 ask for the logs'
    current tails. */
juce::var buildIncidentReport (const DiagnosticManager& manager, const juce::String& incidentType,
                               const juce::var& context, const juce::String& nativeStack,
                               const juce::var& details, const juce::var& extraMembers,
                               bool aboutPreviousRun, const juce::String& occurredAt,
                               juce::int64 diagnosticLogBytes, juce::int64 sessionLogBytes);

/** The 12-character vendor text of cpuid leaf 0 on x86-64; empty elsewhere. */
juce::String cpuVendorText();

/** The build and the machine, 13 keys in a fixed order. Measures the CPU speed, so it
    blocks for a while: never call it on the message thread. */
juce::var makeEnvironmentSummary();

/** Builds every function-local static the crash, signal and report paths reach, so that
    a crash handler never constructs one. */
void warmUpCrashPathStatics();

/** Reads the machine facts every report carries that the system gives slowly (JUCE reads
    /proc/cpuinfo anew for each, four times for its CPU record) on a worker of its own,
    so that the start's warm-ups on the message thread find them read. Once per process;
    any thread. */
void prefetchMachineFacts();

/** Exercises report assembly and the queue's write path once at start. */
void warmUpReportWriter (DiagnosticManager& manager);

} // namespace ostrevane::diagnostics
