/*
 * Works out how the previous run ended from the files it left behind, and hands the matching
 * reports to the manager. The constructor first tests whether the run record still belongs to a
 * live process; if so, classifyAndReport returns at once. Otherwise it loads the plug-in evidence
 * into members, summarises the run record, moves a pending report into the queue, reports an
 * unfinished rescan and gives the verdict last. That order matters: previousRunContext copies the
 * evidence members into the report, and a reported rescan can silence the verdict. Times are
 * compared in Unix milliseconds, and zero or less counts as unknown.
 */
#include "diagnostics/PreviousRun.h"
#include "base/JsonReader.h"
#include "base/ValueReading.h"

#include "diagnostics/DiagnosticManager.h"
#include "diagnostics/ReportQueue.h"
#include "diagnostics/MeasurementPluginGuard.h"
#include "diagnostics/PluginFaultCapture.h"
#include "diagnostics/ProcessFacts.h"

#include <unistd.h>

namespace ostrevane::diagnostics
{
namespace
{
    using measurementguard::PluginEntry;

    juce::var entryDetails (const PluginEntry& entry)
    {
        return measurementguard::makePluginActionDetails (entry.name, entry.format, entry.identifier, {});
    }

    // A missing value gives 0, and so does text that is not an ISO 8601 time, because JUCE then
    // returns a default Time. Callers read 0 as "no time known".
    juce::int64 isoMs (const juce::var& value)
    {
        return value.isVoid() ? 0 : juce::Time::fromISO8601 (value.toString()).toMilliseconds();
    }

    // The last moment the run is known to have been alive. Taking the later of the two times also
    // lets one stand in when the other is missing; the result is 0 when neither can be read.
    juce::int64 lastRecordMs (const juce::var& record)
    {
        return juce::jmax (isoMs (record.getProperty ("lastHeartbeatAt", {})), isoMs (record.getProperty ("lastUpdatedAt", {})));
    }

    // The fallback covers an absent property, or a record that is no object. A property that is
    // present, even as an empty string, goes through json::textOf instead.
    juce::String textOr (const juce::var& record, const char* key, const juce::String& fallback)
    {
        const auto value = record.getProperty (key, {});
        return value.isVoid() ? fallback : json::textOf (value);
    }

    // The leading newline ties "error=" and "problem=" to the start of a line, so the same words
    // in the middle of a line do not count. The two state marks match anywhere in the journal.
    const juce::StringArray rescanProblemMarks { "\nerror=", "\nproblem=", "state=pluginFailed", "state=completedWithProblems" };
}

//==============================================================================
TerminationSignalRecord readTerminationSignal (const juce::String& text)
{
    TerminationSignalRecord record;
    // The first blank line separates the key=value part from free text. Without one, the whole
    // text is read as keys and details stays empty.
    const auto split = text.indexOf ("\n\n");
    const auto keys = split < 0 ? text : text.substring (0, split);
    record.details = split < 0 ? juce::String() : text.substring (split + 2);

    for (auto& line : juce::StringArray::fromLines (keys))
    {
        // Splitting at the first "=" lets a value contain further ones: "senderName=a=b" gives
        // "a=b". Unknown keys are ignored, and a repeated key keeps its last value.
        const auto key = line.upToFirstOccurrenceOf ("=", false, false).trim();
        const auto value = line.fromFirstOccurrenceOf ("=", false, false).trim();

        if (key == "signal")                  record.signal = value;
        else if (key == "signalNumber")       record.signalNumber = value.getIntValue();
        else if (key == "senderPid")          record.senderPid = value.getIntValue();
        else if (key == "senderName")         record.senderName = value;
        else if (key == "capturedAtUnixMs")   record.capturedAtUnixMs = value.getLargeIntValue();
    }

    // Set for the three signals that have a report type. For others reportVerdict goes on to look
    // at the crash file.
    record.recognised = classifyTerminationSignal (record.signal).isNotEmpty();
    return record;
}

// The names returned are used directly as report types. The match is exact, and an empty result
// also serves readTerminationSignal as "not recognised", so a new signal has to be added only
// here.
juce::String classifyTerminationSignal (const juce::String& signalName)
{
    if (signalName == "SIGABRT")  return "process_aborted";
    if (signalName == "SIGTERM")  return "process_terminated";
    if (signalName == "SIGHUP")   return "process_hung_up";
    return {};
}

// A process id alone proves little, since the system reuses ids. The record must therefore also be
// unfinished, recent, and agree with the start time of the process that now has that id.
bool isRunRecordOwnedByLiveProcess (const juce::var& record, juce::int64 nowMs)
{
    if (! json::isObject (record) || (bool) record.getProperty ("cleanShutdown", false))
        return false;

    const auto pid = (int) record.getProperty ("processId", 0);
    const auto started = (juce::int64) record.getProperty ("processStartedAtUnixMs", 0);

    // A record carrying this process's own id was left by an earlier process that had the same
    // number, so it does not count as a concurrent start.
    if (pid <= 0 || pid == (int) ::getpid() || started <= 0)
        return false;

    const auto last = lastRecordMs (record);

    // The difference is absolute, so a record time more than 45 seconds in the future is refused
    // just like an old one.
    if (last <= 0 || std::abs (nowMs - last) > 45000)
        return false;

    // The two start times may differ by up to 2 seconds: a recorded 1000000 matches an actual
    // 1001500 but not 1003000. No start time for the id means no live owner.
    const auto actual = processfacts::processStartTimeUnixMs (pid);
    return actual > 0 && std::abs (actual - started) <= 2000;
}

// Boot times up to 60 seconds apart count as the same boot: 1000000 and 1045000 give "no", 1000000
// and 1061000 give "yes". If either is missing the answer is "unknown", which classifyOsSessionEnd
// treats as no restart.
juce::String describeOsRestart (juce::int64 previousBootMs, juce::int64 currentBootMs)
{
    if (previousBootMs <= 0 || currentBootMs <= 0)
        return "unknown";

    return std::abs (previousBootMs - currentBootMs) > 60000 ? "yes" : "no";
}

// An event line starts with its ISO time, ended by the first space. A line without a readable time
// gives 0, which the callers pass over.
juce::int64 recentEventTimeMillis (const juce::String& eventLine)
{
    const auto time = eventLine.upToFirstOccurrenceOf (" ", false, false);
    return juce::Time::fromISO8601 (time).toMilliseconds();
}

// Blames the end of the OS session only when three things agree: the machine restarted, the run's
// last sign of life lies close to the shutdown or boot, and its events fit the state it was in. An
// empty result means no such evidence.
juce::String classifyOsSessionEnd (const juce::var& record, const juce::String& osRestarted, juce::int64 bootMs, juce::int64 shutdownMs)
{
    if (osRestarted != "yes" || ! json::isObject (record))
        return {};

    const auto last = lastRecordMs (record);

    if (last < 1)
        return {};

    // Adding 5000 allows the last record to be up to 5 seconds later than the reference time. A
    // known shutdown may follow it by at most 120 seconds: a gap of 60 seconds gives 65000 and
    // passes, 130 seconds gives 135000 and fails. Without a shutdown time the boot time is used,
    // with a wider limit of 300 seconds because the restart itself lies in between.
    if (shutdownMs >= 1 ? ! juce::isPositiveAndNotGreaterThan (shutdownMs - last + 5000, (juce::int64) 125000)
                        : (bootMs < 1 || ! juce::isPositiveAndNotGreaterThan (bootMs - last + 5000, (juce::int64) 305000)))
        return {};

    const auto* events = record.getProperty ("recentEvents", {}).getArray();

    if (events == nullptr || events->isEmpty())
        return {};

    const auto state = json::textOf (record.getProperty ("appState", {}));

    if (state == "idle")
    {
        // Idle counts when the newest event is at least 30 minutes older than the last record: an
        // event at 10:00 with a heartbeat at 10:31 passes, one at 10:20 does not. Unreadable times
        // stay at 0 and cannot become the newest.
        juce::int64 newest = 0;

        for (auto& event : *events)
            newest = juce::jmax (newest, recentEventTimeMillis (event.toString()));

        return newest >= 1 && last - newest >= 1800000 ? "idle_then_os_restart" : "";
    }

    if (state == "quitting")
    {
        // Searching from the end finds the latest "state quitting" event with a readable time. The
        // answer rests on that one alone; older ones are not tried if it fails.
        for (int i = events->size(); --i >= 0;)
        {
            const auto line = (*events)[i].toString();
            const auto at = recentEventTimeMillis (line);

            if (line.fromFirstOccurrenceOf (" ", false, false) != "state quitting" || at <= 0)
                continue;

            // The quit must have begun no later than the last record and at most 60 seconds before
            // it. A longer gap means the run went on well after it started quitting.
            if (last < at || last - at > 60000)
                return {};

            // The renderer's exit counts only when logged after the quit began, so the search
            // starts at the following event.
            for (int j = i + 1; j < events->size(); ++j)
                if ((*events)[j].toString().contains ("renderer exited while quitting (not reported)"))
                    return "quit_then_os_restart";

            return {};
        }
    }

    return {};
}

// Expects samples in time order, since the last usable one stands for the moment of death. The
// peak is handed back even when the result is empty, and is -1 when no sample could be used.
juce::String classifyMemorySamples (const juce::var& samples, double& peak)
{
    peak = -1.0;
    double low = 0, lastValue = 0;
    int count = 0;

    if (auto* array = samples.getArray())
        for (auto& sample : *array)
        {
            const auto rss = (double) sample.getProperty ("rssMb", -1.0);

            // Samples without a memory figure read as -1 and are skipped, so they affect neither
            // the low mark nor the count.
            if (rss < 0)
                continue;

            peak = juce::jmax (peak, rss);
            low = count == 0 ? rss : juce::jmin (low, rss);
            lastValue = rss;
            ++count;
        }

    // Peaks up to 2048 MB are not classified. This also catches the case of no usable samples,
    // where the peak is still -1.
    if (peak <= 2048)
        return {};

    const auto threshold = 0.9 * peak;

    // Memory that had fallen below 90 % of its peak by the last sample does not explain the end:
    // 2500, 3000, 1000 has a threshold of 2700 and gives nothing.
    if (lastValue < threshold)
        return {};

    // With a peak of 3000, samples 2900, 3000 never drop below 2700 and are flat, while 1000, 3000
    // shows growth and suggests an out-of-memory kill. A single high sample cannot show flatness,
    // so it falls on the kill side.
    return count >= 2 && low >= threshold ? "high_flat_memory" : "likely_oom_kill";
}

// Gives one text line for each sample. Those without a figure are kept and show -1.0, unlike in
// classifyMemorySamples, so gaps in the measurements stay visible.
juce::String describeMemoryTrend (const juce::var& samples)
{
    juce::StringArray lines;

    if (auto* array = samples.getArray())
        for (auto& sample : *array)
            lines.add (json::textOf (sample.getProperty ("at", {}))
                       + " rss=" + juce::String ((double) sample.getProperty ("rssMb", -1.0), 1)
                       + "MB threads=" + juce::String ((int) sample.getProperty ("threads", -1)));

    return lines.joinIntoString ("\n");
}

// States not listed, "idle" and "unknown" among them, fall through to "died_while_running".
juce::String exitClassificationForAppState (const juce::String& appState)
{
    if (appState == "quitting")                                   return "died_during_shutdown";
    if (appState == "booting" || appState == "scanning_plugins")  return "died_during_boot";
    if (appState == "hydrating_session")                          return "died_during_session_load";
    return "died_while_running";
}

//==============================================================================
PreviousRunReader::PreviousRunReader (DiagnosticManager& m, const juce::File& diagnosticsFolder, const juce::File& pluginStateFolder)
    : manager (m), folder (diagnosticsFolder), pluginFolder (pluginStateFolder)
{
    // A crash or signal file is evidence of an ending that needs reporting, so the live-owner test
    // is skipped and concurrent stays false. Otherwise a recent record could hold that report
    // back.
    if (! folder.getChildFile ("native-crash.txt").existsAsFile() && ! folder.getChildFile ("termination-signal.txt").existsAsFile())
        concurrent = isRunRecordOwnedByLiveProcess (readJsonFile (folder.getChildFile ("current-run.json")), m.nowMs());
}

// Each source is optional: a missing file leaves its member empty, and previousRunContext then
// leaves that entry out. Identifiers from the instantiate and editor files are redacted before
// they are stored.
void PreviousRunReader::readPluginEvidence()
{
    if (const auto file = pluginFolder.getChildFile ("plugin-instantiate-pedal.txt"); file.existsAsFile())
        instantiatePedal = measurementguard::redactPluginIdentifier (file.loadFileAsString().trim());

    const auto pedal = measurementguard::readMeasurementPedal (pluginFolder.getChildFile ("plugin-measurement-pedal.json"));

    if (pedal.present && (! pedal.plugins.empty() || pedal.loading))
    {
        // Nothing owns the new object until the juce::var at the end of the block takes a
        // reference, so do not add an early return between the two.
        auto* object = new juce::DynamicObject();
        object->setProperty ("mode", pedal.perPlugin ? "perPlugin" : "wholeList");

        if (pedal.loading)
            object->setProperty ("loading", entryDetails (*pedal.loading));

        juce::Array<juce::var> planned;
        for (auto& entry : pedal.plugins)
            planned.add (entryDetails (entry));

        object->setProperty ("planned", planned);
        measurementPedal = juce::var (object);
    }

    if (const auto file = pluginFolder.getChildFile ("plugin-editor-pedal.txt"); file.existsAsFile())
    {
        juce::Array<juce::var> editors;

        for (auto line : juce::StringArray::fromLines (file.loadFileAsString()))
        {
            line = line.trim();
            const auto identifier = line.upToFirstOccurrenceOf ("\t", false, false).trim();

            if (identifier.isEmpty())
                continue;

            // A line holds an identifier, a tab and a name. Without a tab the name is empty, and
            // the redacted identifier is shown in its place.
            const auto name = line.contains ("\t") ? line.fromFirstOccurrenceOf ("\t", false, false).trim() : juce::String();
            const auto redacted = measurementguard::redactPluginIdentifier (identifier);
            auto* object = new juce::DynamicObject();
            object->setProperty ("pluginName", name.isNotEmpty() ? name : redacted);
            object->setProperty ("pluginIdentifier", redacted);
            editors.add (juce::var (object));
        }

        // The member stays void when no line named a plug-in, which is what the isArray test in
        // previousRunContext relies on.
        if (! editors.isEmpty())
            editorPedal = editors;
    }

    // Must happen before installPluginFaultCapture is called for this run, because that truncates
    // the fault record and resets the module map read here.
    const auto fault = attributePreviousPluginFault (pluginFolder);

    if (fault.present)
    {
        auto* object = new juce::DynamicObject();
        object->setProperty ("culprit", pluginFaultCulpritName (fault.culprit));
        object->setProperty ("kind", fault.record.kind);
        object->setProperty ("code", fault.code);
        object->setProperty ("frameIndex", fault.frameIndex);

        juce::Array<juce::var> plugins;
        for (auto& entry : fault.culprits)
            plugins.add (entryDetails (entry));

        object->setProperty ("plugins", plugins);
        pluginFault = juce::var (object);
    }

    // Kept as raw text here; previousRunContext parses it and checks that it belongs to the run
    // being reported.
    if (const auto file = folder.getChildFile ("last-plugin-action.json"); file.existsAsFile())
        lastPluginActionText = file.loadFileAsString();
}

PreviousRunSummary PreviousRunReader::classifyAndReport()
{
    PreviousRunSummary summary;

    // The record belongs to a process that is still running, so its files are left alone and the
    // summary stays marked as not known.
    if (concurrent)
        return summary;

    readPluginEvidence();
    const auto record = readJsonFile (folder.getChildFile ("current-run.json"));
    const bool fromDevelopmentBuild = (bool) record.getProperty ("developmentBuild", false);
    // A development build's record is judged only by another development build, while other
    // records are judged by both kinds.
    const bool comparable = ! fromDevelopmentBuild || manager.isDevelopmentBuild();
    const bool unclean = json::isObject (record) && comparable && ! (bool) record.getProperty ("cleanShutdown", false);

    // Stricter than the verdict: a development record never fills the summary, even when this
    // program is a development build and may report on it.
    if (json::isObject (record) && ! fromDevelopmentBuild)
    {
        summary.known = true;
        summary.runId = textOr (record, "runId", {});
        summary.startedAt = textOr (record, "startedAt", {});
        summary.lastHeartbeatAt = textOr (record, "lastHeartbeatAt", {});
        summary.lastUpdatedAt = textOr (record, "lastUpdatedAt", {});
        summary.appVersion = textOr (record, "appVersion", "unknown");
        summary.appState = textOr (record, "appState", "unknown");
        summary.cleanShutdown = (bool) record.getProperty ("cleanShutdown", false);
        summary.exitClassification = summary.cleanShutdown ? juce::String ("clean_shutdown")
                                                           : exitClassificationForAppState (summary.appState);

        // Newest first, so a huge record keeps its last events within 300 lines and 48 KiB.
        if (auto* events = record.getProperty ("recentEvents", {}).getArray())
        {
            size_t bytes = 0;

            for (int i = events->size(); --i >= 0 && summary.recentEvents.size() < 300;)
            {
                // Lines are cut before their bytes are counted, and the line that would pass the
                // limit is dropped with all older ones. With full lines of 280 ASCII characters
                // the byte limit comes first: 175 lines make 49000 bytes, and a 176th would make
                // 49280.
                const auto text = (*events)[i].toString().substring (0, 280);
                bytes += text.getNumBytesAsUTF8();

                if (bytes > 49152)
                    break;

                // Inserting at the front puts the events back in their recorded order, although
                // the loop runs backwards.
                summary.recentEvents.insert (0, text);
            }
        }
    }

    const auto pending = folder.getChildFile ("pending-report.json");

    // The old file is deleted only once the queue has accepted its content, so a failed write
    // leaves it for the next start.
    if (pending.existsAsFile() && manager.reportQueue().persistReport (readJsonFile (pending), false))
    {
        pending.deleteFile();
        manager.appendDiagnosticLine ("migrated legacy pending diagnostic report");
    }

    // Has to come before the verdict, which needs to know whether the rescan report already covers
    // an unclean end.
    const bool scanReported = reportRescanJournal (record);
    reportVerdict (record, comparable, unclean, scanReported);
    return summary;
}

// True means a report was stored, not merely that a journal was found. If storing fails, the
// journal stays for another try and the verdict may still report the unclean end.
bool PreviousRunReader::reportRescanJournal (const juce::var& record)
{
    const auto journal = pluginFolder.getChildFile ("Diagnostics").getChildFile ("manual-plugin-rescan-in-progress.log");

    if (! journal.existsAsFile())
        return false;

    const auto text = journal.loadFileAsString();
    const bool problems = std::any_of (rescanProblemMarks.begin(), rescanProblemMarks.end(), [&] (auto& m) { return text.contains (m); });

    auto* details = new juce::DynamicObject();
    details->setProperty ("scanDebugLog", text);
    details->setProperty ("recoveredAfterRestart", true);
    details->setProperty ("journalFileName", journal.getFileName());

    if (! manager.persistPreviousRunReport (problems ? "plugin_scan_abnormality" : "plugin_scan_interrupted",
                                            record, {}, juce::var (details), {}))
        return false;

    // Removed after the report is stored, so the same rescan is not reported again at the next
    // start.
    journal.deleteFile();
    return true;
}

void PreviousRunReader::previousRunContext (const juce::var& record, juce::DynamicObject& details) const
{
    details.setProperty ("previousRunAppVersion", textOr (record, "appVersion", "unknown"));

    const auto recordBoot = (juce::int64) record.getProperty ("osBootedAtUnixMs", 0);
    details.setProperty ("osRestartedSinceRun", recordBoot < 1 ? juce::String ("unknown")
                                                               : describeOsRestart (recordBoot, processfacts::bootTimeUnixMs()));

    // A recorded exit time shows that the run reached its exit call but did not mark itself clean;
    // without one, it ended with no recorded exit.
    const auto exitCalledAt = textOr (record, "exitCalledAt", {});
    details.setProperty ("exitPath", exitCalledAt.isNotEmpty() ? "exit_without_clean_shutdown" : "no_exit_recorded");

    if (exitCalledAt.isNotEmpty())
        details.setProperty ("exitCalledAt", exitCalledAt);

    auto pluginAction = json::parseOrVoid (lastPluginActionText);

    // The separate file is used only if its run id equals the record's, because it may come from a
    // different run. Otherwise the action stored in the record itself is taken.
    if (! (json::isObject (pluginAction) && json::textOf (pluginAction.getProperty ("runId", {})) == textOr (record, "runId", {})))
        pluginAction = record.getProperty ("lastPluginAction", {});

    if (json::isObject (pluginAction))
        details.setProperty ("lastPluginAction", pluginAction);

    if (instantiatePedal.isNotEmpty())  details.setProperty ("pluginInstantiatePedal", instantiatePedal);
    if (json::isObject (measurementPedal))    details.setProperty ("measurementPluginPedal", measurementPedal);
    if (editorPedal.isArray())          details.setProperty ("pluginEditorPedal", editorPedal);
    if (json::isObject (pluginFault))         details.setProperty ("pluginFault", pluginFault);
}

// Without a usable record the result is an empty object, not a void value.
juce::var PreviousRunReader::summaryObject (const juce::var& record) const
{
    auto* summary = new juce::DynamicObject();

    if (json::isObject (record))
    {
        const auto samples = record.getProperty ("memorySamples", {});
        double peak = -1.0;
        // Called just for the peak; the classification it returns is dropped here.
        classifyMemorySamples (samples, peak);
        summary->setProperty ("appState", textOr (record, "appState", "unknown"));
        summary->setProperty ("recentEvents", record.getProperty ("recentEvents", {}));
        summary->setProperty ("memoryTrend", describeMemoryTrend (samples));
        summary->setProperty ("peakRssMb", peak);
        // The duration runs to the last heartbeat, the latest regular sign of life, so time after
        // that is not included.
        summary->setProperty ("runDurationSeconds", secondsBetweenIsoTimes (record.getProperty ("startedAt", {}),
                                                                            record.getProperty ("lastHeartbeatAt", {})));
    }

    return juce::var (summary);
}

// Gives at most one report, from the strongest evidence down: a recognised signal, then a crash
// file, then an unclean record. Signals and crashes are reported even if a rescan report was
// stored or there is no run record; only the last case needs a record and gives way to the rescan.
void PreviousRunReader::reportVerdict (const juce::var& record, bool comparable, bool unclean, bool scanReported)
{
    const auto signalFile = folder.getChildFile ("termination-signal.txt");
    const auto crashFile = folder.getChildFile ("native-crash.txt");
    const auto appClass = exitClassificationForAppState (textOr (record, "appState", "unknown"));
    auto* details = new juce::DynamicObject();
    // Takes ownership at once, so the object is released on the early return too. Fields set later
    // through the raw pointer still appear in the report, as both refer to the same object.
    const juce::var detailsVar (details);
    juce::String type, attached;

    const auto signal = signalFile.existsAsFile() ? readTerminationSignal (signalFile.loadFileAsString()) : TerminationSignalRecord();

    if (comparable && signal.recognised)
    {
        details->setProperty ("signal", signal.signal);
        details->setProperty ("signalNumber", signal.signalNumber);
        details->setProperty ("senderPid", signal.senderPid);
        details->setProperty ("senderName", signal.senderName);
        details->setProperty ("capturedAt", juce::Time (signal.capturedAtUnixMs).toISO8601 (true));
        details->setProperty ("exitClassification", appClass);
        type = classifyTerminationSignal (signal.signal);
        attached = truncateWithMarker (signal.details, 32768);
    }
    else if (comparable && crashFile.existsAsFile())
    {
        type = "native_process_crash";
        attached = truncateWithMarker (crashFile.loadFileAsString(), 32768);
    }
    else if (unclean && ! scanReported)
    {
        double peak = -1.0;
        const auto memoryClass = classifyMemorySamples (record.getProperty ("memorySamples", {}), peak);
        const auto bootMs = processfacts::bootTimeUnixMs();
        // Signs of an out-of-memory kill take precedence, so the OS session is not examined then.
        // "high_flat_memory" is weaker and still gives way to evidence of a session end.
        const auto osEvidence = memoryClass == "likely_oom_kill"
                                  ? juce::String()
                                  : classifyOsSessionEnd (record, describeOsRestart ((juce::int64) record.getProperty ("osBootedAtUnixMs", 0), bootMs),
                                                          bootMs, processfacts::readOsShutdownTimeUnixMs());

        if (osEvidence.isNotEmpty())
        {
            details->setProperty ("exitClassification", "os_session_ended");
            details->setProperty ("osSessionEndEvidence", osEvidence);
            type = "os_session_ended";
        }
        else
        {
            details->setProperty ("exitClassification", memoryClass.isNotEmpty() ? memoryClass : appClass);
            type = "abnormal_process_exit";
        }

        // Keeps the class derived from the app state, since exitClassification may hold a memory
        // or OS session result instead.
        details->setProperty ("lifecycleClassification", appClass);

        if (osEvidence.isNotEmpty())
            manager.appendDiagnosticLine ("previous run ended with the OS session (" + osEvidence + ")");
    }
    else
    {
        // Reached when the run ended cleanly, left no record, may not be judged by this build, or
        // is already covered by the rescan report.
        return;
    }

    previousRunContext (record, *details);
    manager.persistPreviousRunReport (type, record, attached, detailsVar, summaryObject (record));
}

} // namespace ostrevane::diagnostics
