#pragma once

#include <juce_core/juce_core.h>
#include <atomic>
#include <functional>
#include <mutex>

namespace ostrevane::diagnostics
{

/** The process-wide record of this run: its id and state, the last action, recent
    events, and the run file in the Diagnostics folder that the next start reads to
    tell how this run ended.

    Created on first use. initialise() runs once, early in start-up; every other call
    is harmless before it (a second instance or a scan worker never initialises).
*/
class DiagnosticManager
{
public:
    static DiagnosticManager& getInstance();

    /** Prepares the folder (empty override = "Diagnostics" in the application-data
        folder), writes the run record, installs the recent-event hook and opens the
        native trace log. Only the first call does anything. */
    void initialise (const juce::String& folderOverride);
    bool isInitialised() const noexcept { return initialised.load(); }

    /** Marks the run as ended cleanly. Harmless when repeated or never initialised. */
    void recordCleanShutdown();

    void setAppState (const juce::String& state, bool flag);
    void setLastAction (const juce::String& action, const juce::var& details);
    void appendRecentEvent (const juce::String& text);

    /** Safe on any thread. */
    void noteBridgeCommand (const juce::String& method);

    /** Records the incident "webkit_renderer_terminated" for a page whose renderer
        ended; while the application quits only a line is written. Returns whether an
        incident was recorded. */
    bool reportRendererExit (const juce::String& reason, const juce::String& surface, const juce::String& recovery);

    /** Records an incident whose details are built later on a thread of its own; the
        completion then hears whether it was recorded. */
    void enqueueDeferredReport (const juce::String& type, std::function<juce::var()> details,
                                std::function<void (bool written)> completion);

    /** Incidents recorded in this run: {"type", "details"} objects, oldest first. */
    juce::Array<juce::var> getIncidents() const;

    juce::File getDiagnosticsFolder() const;
    juce::String getRunId() const;
    juce::String getAppState() const;
    juce::StringArray getRecentEvents() const;
    bool hasRecordedCleanShutdown() const noexcept { return cleanShutdownRecorded.load(); }

    static constexpr int maxRecentEvents = 200;
    static constexpr int maxActionLength = 160;

private:
    DiagnosticManager();
    void writeRunRecordLocked();

    mutable std::mutex lock;
    std::atomic<bool> initialised { false };
    std::atomic<bool> cleanShutdownRecorded { false };
    juce::File folder;
    juce::String runId, appState { "starting" }, lastAction;
    juce::var lastActionDetails;
    juce::StringArray recentEvents;
    juce::Array<juce::var> incidents;
};

/** The hook through which the main window's tagged lifecycle lines reach the recent
    events: set from initialise() until the clean-shutdown record. */
using RecentEventHook = void (*) (const juce::String&);
void setRecentEventHook (RecentEventHook hook) noexcept;
RecentEventHook getRecentEventHook() noexcept;

} // namespace ostrevane::diagnostics
