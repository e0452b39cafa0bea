#include "diagnostics/DiagnosticManager.h"

#include "base/KnownFolders.h"
#include "diagnostics/NativeTraceLog.h"

#include <iostream>
#include <unistd.h>

namespace ostrevane::diagnostics
{
namespace
{
    std::atomic<RecentEventHook> recentEventHook { nullptr };

    void forwardRecentEvent (const juce::String& text)
    {
        DiagnosticManager::getInstance().appendRecentEvent (text);
    }
}

void setRecentEventHook (RecentEventHook hook) noexcept  { recentEventHook.store (hook); }
RecentEventHook getRecentEventHook() noexcept            { return recentEventHook.load(); }

DiagnosticManager& DiagnosticManager::getInstance()
{
    static DiagnosticManager instance;
    return instance;
}

DiagnosticManager::DiagnosticManager()
    : runId (juce::Uuid().toDashedString())
{
}

void DiagnosticManager::initialise (const juce::String& folderOverride)
{
    if (initialised.exchange (true))
        return;

    {
        const std::lock_guard guard (lock);
        folder = folderOverride.isNotEmpty() ? juce::File (folderOverride)
                                             : KnownFolders::fromProcessEnvironment().appDataFolder().getChildFile ("Diagnostics");
        folder.createDirectory();
        appState = "running";
        writeRunRecordLocked();
    }

    setRecentEventHook (&forwardRecentEvent);
    NativeTraceLog::getInstance().open();
    appendRecentEvent ("app.start run=" + runId);
}

void DiagnosticManager::recordCleanShutdown()
{
    {
        const std::lock_guard guard (lock);
        appState = "quitting";
    }

    if (! cleanShutdownRecorded.exchange (true))
        appendRecentEvent ("app.clean_shutdown run=" + runId);

    if (initialised.load())
    {
        const std::lock_guard guard (lock);
        writeRunRecordLocked();
    }

    setRecentEventHook (nullptr);
    NativeTraceLog::getInstance().close();
}

void DiagnosticManager::setAppState (const juce::String& state, bool /*flag*/)
{
    const std::lock_guard guard (lock);
    appState = state;
}

void DiagnosticManager::setLastAction (const juce::String& action, const juce::var& details)
{
    {
        const std::lock_guard guard (lock);
        lastAction = action.substring (0, maxActionLength);
        lastActionDetails = details;
    }

    appendRecentEvent ("action " + action.substring (0, maxActionLength));

    if (initialised.load())
    {
        const std::lock_guard guard (lock);
        writeRunRecordLocked();
    }
}

void DiagnosticManager::appendRecentEvent (const juce::String& text)
{
    const std::lock_guard guard (lock);
    recentEvents.add (text);

    if (recentEvents.size() > maxRecentEvents)
        recentEvents.removeRange (0, recentEvents.size() - maxRecentEvents);
}

void DiagnosticManager::noteBridgeCommand (const juce::String& method)
{
    appendRecentEvent ("bridge " + method);
}

bool DiagnosticManager::reportRendererExit (const juce::String& reason, const juce::String& surface, const juce::String& recovery)
{
    auto* details = new juce::DynamicObject();
    details->setProperty ("reason", reason);
    details->setProperty ("surface", surface);
    details->setProperty ("recovery", recovery);
    details->setProperty ("toolkit", "WebView2");
    const juce::var detailsVar (details);

    if (getAppState() == "quitting")
    {
        std::cout << "renderer exited while quitting (not reported): " << juce::JSON::toString (detailsVar, true) << std::endl;
        return false;
    }

    auto* incident = new juce::DynamicObject();
    incident->setProperty ("type", "webkit_renderer_terminated");
    incident->setProperty ("details", detailsVar);

    {
        const std::lock_guard guard (lock);
        incidents.add (juce::var (incident));
    }

    appendRecentEvent ("incident webkit_renderer_terminated reason=" + reason + " surface=" + surface);
    return true;
}

void DiagnosticManager::enqueueDeferredReport (const juce::String& type, std::function<juce::var()> details,
                                               std::function<void (bool)> completion)
{
    const bool started = juce::Thread::launch ([this, type, details, completion]
    {
        auto* incident = new juce::DynamicObject();
        incident->setProperty ("type", type);
        incident->setProperty ("details", details != nullptr ? details() : juce::var());

        {
            const std::lock_guard guard (lock);
            incidents.add (juce::var (incident));
        }

        appendRecentEvent ("incident " + type);

        if (completion != nullptr)
            completion (true);
    });

    if (! started && completion != nullptr)
        completion (false);
}

juce::Array<juce::var> DiagnosticManager::getIncidents() const
{
    const std::lock_guard guard (lock);
    return incidents;
}

juce::File DiagnosticManager::getDiagnosticsFolder() const
{
    const std::lock_guard guard (lock);
    return folder;
}

juce::String DiagnosticManager::getRunId() const
{
    const std::lock_guard guard (lock);
    return runId;
}

juce::String DiagnosticManager::getAppState() const
{
    const std::lock_guard guard (lock);
    return appState;
}

juce::StringArray DiagnosticManager::getRecentEvents() const
{
    const std::lock_guard guard (lock);
    return recentEvents;
}

void DiagnosticManager::writeRunRecordLocked()
{
    if (folder == juce::File())
        return;

    auto* record = new juce::DynamicObject();
    record->setProperty ("runId", runId);
    record->setProperty ("state", appState);
    record->setProperty ("cleanShutdown", cleanShutdownRecorded.load());
    record->setProperty ("lastAction", lastAction);
    record->setProperty ("pid", (int) ::getpid());
    record->setProperty ("time", juce::Time::getCurrentTime().toISO8601 (true));

    folder.getChildFile ("current-run.json").replaceWithText (juce::JSON::toString (juce::var (record)));
}

} // namespace ostrevane::diagnostics
