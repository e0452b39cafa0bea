#pragma once

#include <juce_core/juce_core.h>

namespace ostrevane::diagnostics
{

class DiagnosticManager;

/** What a termination-signal record says. */
struct TerminationSignalRecord
{
    bool recognised = false;
    juce::String signal;
    int signalNumber = 0;
    int senderPid = -1;
    juce::String senderName;
    juce::int64 capturedAtUnixMs = 0;
    juce::String details;
};

TerminationSignalRecord readTerminationSignal (const juce::String& text);

/** "process_aborted", "process_terminated", "process_hung_up", or empty. */
juce::String classifyTerminationSignal (const juce::String& signalName);

/** Whether a run record belongs to a process that is still running (a concurrent start):
    a recent record whose process id is alive and started when the record says. */
bool isRunRecordOwnedByLiveProcess (const juce::var& record, juce::int64 nowMs);

/** "yes", "no" or "unknown": whether the machine booted again between two boot times. */
juce::String describeOsRestart (juce::int64 previousBootMs, juce::int64 currentBootMs);

/** "idle_then_os_restart", "quit_then_os_restart", or empty. */
juce::String classifyOsSessionEnd (const juce::var& record, const juce::String& osRestartedSinceRun,
                                   juce::int64 bootMs, juce::int64 shutdownMs);

/** "high_flat_memory", "likely_oom_kill", or empty; peakRssMb receives the peak (-1). */
juce::String classifyMemorySamples (const juce::var& samples, double& peakRssMb);
juce::String describeMemoryTrend (const juce::var& samples);
juce::String exitClassificationForAppState (const juce::String& appState);
juce::int64 recentEventTimeMillis (const juce::String& eventLine);

/** The previous run's summary kept for the breadcrumbs. */
struct PreviousRunSummary
{
    bool known = false, cleanShutdown = false;
    juce::String runId, startedAt, lastHeartbeatAt, lastUpdatedAt,
                 appVersion { "unknown" }, appState { "unknown" }, exitClassification;
    juce::StringArray recentEvents;
};

/** Reads what the previous run left in the Diagnostics and plug-in state folders,
    decides how it ended and writes the matching reports into the queue. Runs inside
    the manager's initialise, before this run's record replaces the old one. */
class PreviousRunReader
{
public:
    PreviousRunReader (DiagnosticManager& manager, const juce::File& diagnosticsFolder, const juce::File& pluginStateFolder);

    /** Another live process owns "current-run.json". */
    bool isConcurrentStart() const noexcept { return concurrent; }

    /** Reads the evidence, migrates an older pending report, reports an unfinished
        rescan and the verdict on the previous run's end. */
    PreviousRunSummary classifyAndReport();

private:
    void readPluginEvidence();
    void previousRunContext (const juce::var& record, juce::DynamicObject& details) const;
    bool reportRescanJournal (const juce::var& record);
    void reportVerdict (const juce::var& record, bool comparable, bool unclean, bool scanReported);
    juce::var summaryObject (const juce::var& record) const;

    DiagnosticManager& manager;
    juce::File folder, pluginFolder;
    bool concurrent = false;
    juce::String instantiatePedal, lastPluginActionText;
    juce::var measurementPedal, editorPedal, pluginFault;
};

} // namespace ostrevane::diagnostics
