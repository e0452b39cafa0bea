#include "diagnostics/CrashCapture.h"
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
    record->setProperty ("cleanShutdown", false);
    record->setProperty ("lastAction", action);
    record->setProperty ("lastActionDetails", actionDetails);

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
            object->setProperty ("rssMb", sample.rssMb < 0 ? juce::var (-1) : juce::var (sample.rssMb));
            object->setProperty ("threads", sample.threads);
            samples.add (juce::var (object));
        }
    }

    record->setProperty ("memorySamples", samples);
    record->setProperty ("lastUpdatedAt", currentTimeIso8601());
    return juce::var (record);
}

void DiagnosticManager::writeRunRecord (bool wait)
{
    submitRunRecord (buildRunRecord(), wait);
}

void DiagnosticManager::submitRunRecord (const juce::var& record, bool wait)
{
    std::unique_lock lock (runFileMutex);
    const auto sequence = ++sequenceCounter;
    bool synchronous = wait || sequence == 1 || writerClosed;

    if (! synchronous)
    {
        pendingRecord = record;
        pendingSequence = sequence;

        if (! writerThread.joinable())
        {
            try
            {
                writerThread = std::thread ([this] { runFileWriterThread(); });
            }
            catch (const std::system_error&)
            {
                synchronous = true;
            }
        }
    }

    if (synchronous)
    {
        pendingRecord = juce::var();
        pendingSequence = 0;
        lock.unlock();
        writeRunRecordToDisk (record, sequence, syncWriteSlotWaitMs);
        return;
    }

    lock.unlock();
    runFileCondition.notify_all();
}

void DiagnosticManager::runFileWriterThread()
{
    crashcapture::prepareThread();

    for (;;)
    {
        std::unique_lock lock (runFileMutex);
        runFileCondition.wait (lock, [this] { return stopRequested || pendingSequence != 0; });

        if (stopRequested)
        {
            writerExited = true;
            lock.unlock();
            runFileCondition.notify_all();
            return;
        }

        auto record = std::move (pendingRecord);
        const auto sequence = pendingSequence;
        pendingRecord = juce::var();
        pendingSequence = 0;
        lock.unlock();

        // The writer may wait as long as it takes: only the newest record matters.
        writeRunRecordToDisk (record, sequence, 86400000);
    }
}

void DiagnosticManager::writeRunRecordToDisk (const juce::var& record, juce::uint64 sequence, int slotWaitMs)
{
    {
        std::unique_lock lock (slotMutex);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (juce::jmax (0, slotWaitMs));

        if (! slotCondition.wait_until (lock, deadline, [this] { return slotBusy == 0; }))
            return;

        slotBusy = -1;
    }

    const auto release = [this]
    {
        {
            const std::lock_guard lock (slotMutex);
            slotBusy = 0;
        }
        slotCondition.notify_one();
    };

    // An older record than one already written is dropped; a deleted Diagnostics folder
    // is not created again.
    if (sequence > lastWrittenSequence)
    {
        lastWrittenSequence = sequence;

        if (runFileWriteHook != nullptr)
            runFileWriteHook();

        if (currentRunFile.getParentDirectory().isDirectory())
        {
            writePrivateText (currentRunFile, toOneLineJson (record));
            ++runFileWrites;
        }
    }

    release();
}

bool DiagnosticManager::closeRunFileWriter (bool writePending)
{
    juce::var record;
    juce::uint64 sequence = 0;
    bool exitedInTime = true;
    bool hadThread = false;

    {
        std::unique_lock lock (runFileMutex);
        writerClosed = true;
        stopRequested = true;
        record = std::move (pendingRecord);
        sequence = pendingSequence;
        pendingRecord = juce::var();
        pendingSequence = 0;
        hadThread = writerThread.joinable();

        if (hadThread)
        {
            runFileCondition.notify_all();
            exitedInTime = runFileCondition.wait_for (lock, std::chrono::milliseconds (2000), [this] { return writerExited; });
        }
    }

    if (hadThread)
    {
        if (exitedInTime)
            writerThread.join();
        else
            writerThread.detach();
    }

    if (writePending && sequence != 0)
        writeRunRecordToDisk (record, sequence, exitedInTime ? syncWriteSlotWaitMs : 0);

    return exitedInTime;
}

void DiagnosticManager::writeCleanShutdownRecord()
{
    auto record = readJsonFile (currentRunFile);

    if (! json::isObject (record))
        record = juce::var (new juce::DynamicObject());

    auto* object = record.getDynamicObject();
    object->setProperty ("cleanShutdown", true);
    object->setProperty ("lastAction", "app.clean_shutdown");
    object->setProperty ("appState", "quitting");
    object->setProperty ("recentEvents", getRecentEvents());
    object->setProperty ("lastUpdatedAt", currentTimeIso8601());

    if (currentRunFile.getParentDirectory().isDirectory())
        writePrivateText (currentRunFile, toOneLineJson (record));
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

} // namespace ostrevane::diagnostics

namespace ostrevane::diagnostics
{

void DiagnosticManager::recordPluginAction (const juce::String& action, const juce::var& details)
{
    if (! initialised.load() || action.isEmpty())
        return;

    const auto text = [&] (const char* key) { const auto v = details.getProperty (key, {}); return v.isVoid() ? juce::String() : v.toString(); };
    appendRecentEvent ("action " + action + " " + text ("pluginName") + " (" + text ("pluginFormat") + ") " + text ("pluginIdentifier"));

    auto* record = new juce::DynamicObject();
    record->setProperty ("runId", getRunId());
    record->setProperty ("action", action);
    record->setProperty ("at", currentTimeIso8601());
    record->setProperty ("details", details);
    const auto json = toOneLineJson (juce::var (record));

    {
        const juce::ScopedLock sl (stateLock);
        lastPluginActionJson = json;
    }

    writePrivateText (lastPluginActionFile, json);
}

} // namespace ostrevane::diagnostics
