/*
 * Builds JSON from the manager's state: the record of the current run, a breadcrumb document that
 * sets this run's events beside the previous run's, and a one-line text for the latest plugin
 * action. The builders copy shared fields inside short lock scopes that do not overlap, and do
 * most of the assembly after the lock is released. recordPluginAction keeps the text it writes to
 * disk, and buildRunRecord later parses that same text into its record.
 */
#include "base/JsonReader.h"
#include "base/ValueReading.h"
#include "diagnostics/DiagnosticManager.h"
#include "diagnostics/PrivateFiles.h"

#include <unistd.h>

namespace ostrevane::diagnostics
{

juce::var DiagnosticManager::buildRunRecord() const
{
    juce::String id, action, state, exitAt;
    juce::var actionDetails;
    juce::int64 startedMs = 0;

    {
        // Taken in one scope so that the action and its details belong together. If the details
        // are an object, copying the var shares that object and does not clone it.
        const std::lock_guard guard (valueLock);
        id = runId;
        action = lastAction;
        actionDetails = lastActionDetails;
        state = appState;
        exitAt = exitCalledAt;
        startedMs = runStartedAtMs;
    }

    juce::String pluginAction;
    {
        const juce::ScopedLock sl (stateLock);
        pluginAction = lastPluginActionJson;
    }

    auto* record = new juce::DynamicObject();
    record->setProperty ("runId", id);
    record->setProperty ("developmentBuild", developmentBuild);
    // A record built here describes a run still going. RunRecordWriter::writeCleanShutdownRecord
    // sets this to true at the clean end, so a run that ends any other way leaves false on disk.
    record->setProperty ("cleanShutdown", false);
    record->setProperty ("lastAction", action);
    record->setProperty ("lastActionDetails", actionDetails);

    // The cached text is parsed so that it nests as JSON, not as a quoted string. With no plugin
    // action so far the key is left out.
    if (pluginAction.isNotEmpty())
        record->setProperty ("lastPluginAction", json::parseOrVoid (pluginAction));

    record->setProperty ("startedAt", isoTimeOfMs (startedMs));
    record->setProperty ("appVersion", appVersion);
    record->setProperty ("osBootedAtUnixMs", osBootedAtUnixMs);
    record->setProperty ("processId", (int) ::getpid());
    record->setProperty ("processStartedAtUnixMs", processStartedAtUnixMs);

    if (exitAt.isNotEmpty())
        record->setProperty ("exitCalledAt", exitAt);

    record->setProperty ("appState", state);
    record->setProperty ("lastHeartbeatAt", currentTimeIso8601());
    record->setProperty ("recentEvents", getRecentEvents());

    juce::Array<juce::var> samples;
    {
        const juce::ScopedLock sl (stateLock);

        for (auto& sample : memorySamples)
        {
            auto* object = new juce::DynamicObject();
            object->setProperty ("at", sample.at);
            // Every negative size becomes the integer -1, so -3 is written as -1, while zero and
            // above pass unchanged.
            object->setProperty ("rssMb", sample.rssMb < 0 ? juce::var (-1) : juce::var (sample.rssMb));
            object->setProperty ("threads", sample.threads);
            samples.add (juce::var (object));
        }
    }

    record->setProperty ("memorySamples", samples);
    record->setProperty ("lastUpdatedAt", currentTimeIso8601());
    return juce::var (record);
}

juce::var DiagnosticManager::buildBreadcrumbs() const
{
    juce::int64 startedMs = 0;
    {
        const std::lock_guard guard (valueLock);
        startedMs = runStartedAtMs;
    }

    auto* crumbs = new juce::DynamicObject();
    crumbs->setProperty ("schema", 2);
    crumbs->setProperty ("runId", getRunId());
    crumbs->setProperty ("runStartedAt", isoTimeOfMs (startedMs));
    crumbs->setProperty ("capturedAt", currentTimeIso8601());
    crumbs->setProperty ("appVersion", appVersion);
    crumbs->setProperty ("events", getRecentEvents());

    // The key is written even when no earlier run is known, with a void value, and none of the
    // previous run's fields are read.
    if (! previousRunKnown)
    {
        crumbs->setProperty ("previousRun", juce::var());
        return juce::var (crumbs);
    }

    auto* previous = new juce::DynamicObject();
    previous->setProperty ("runId", previousRunId);
    previous->setProperty ("startedAt", previousStartedAt);
    previous->setProperty ("lastHeartbeatAt", previousLastHeartbeatAt);
    previous->setProperty ("lastUpdatedAt", previousLastUpdatedAt);
    previous->setProperty ("appVersion", previousAppVersion);
    previous->setProperty ("appState", previousAppState);
    previous->setProperty ("cleanShutdown", previousCleanShutdown);
    previous->setProperty ("exitClassification", previousExitClassification);

    juce::Array<juce::var> events;
    for (auto& line : previousRecentEvents)
        events.add (line);

    previous->setProperty ("events", events);
    crumbs->setProperty ("previousRun", juce::var (previous));
    return juce::var (crumbs);
}

void DiagnosticManager::recordPluginAction (const juce::String& action, const juce::var& details)
{
    if (! initialised.load() || action.isEmpty())
        return;

    // A field missing from the details becomes an empty string, so the event line keeps its shape:
    // action "scan" with only the name "Foo" gives "action scan Foo () ".
    const auto text = [&] (const char* key) { const auto v = details.getProperty (key, {}); return v.isVoid() ? juce::String() : v.toString(); };
    appendRecentEvent ("action " + action + " " + text ("pluginName") + " (" + text ("pluginFormat") + ") " + text ("pluginIdentifier"));

    auto* record = new juce::DynamicObject();
    record->setProperty ("runId", getRunId());
    record->setProperty ("action", action);
    record->setProperty ("at", currentTimeIso8601());
    record->setProperty ("details", details);
    const auto json = toOneLineJson (juce::var (record));

    {
        // Only the assignment needs the lock. The file is written after its release, so a slow
        // disk does not hold up others that need stateLock.
        const juce::ScopedLock sl (stateLock);
        lastPluginActionJson = json;
    }

    writePrivateText (lastPluginActionFile, json);
}

} // namespace ostrevane::diagnostics
