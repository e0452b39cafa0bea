/*
 * Turns a run record, machine facts and log tails into one report object, which callers queue,
 * write or send on. The operating system and CPU names sit in function-local statics shared by the
 * reports, the environment summary and the warm-ups, so the slow system query behind each runs
 * once per process. The warm-up functions are meant to run early: they fill those statics and take
 * one throwaway report through assembly and file writing. The DiagnosticManager members at the end
 * put reports together for a renderer exit and for the previous run, and describe the current
 * state as text.
 */
#include "diagnostics/IncidentReport.h"
#include "base/JsonReader.h"
#include "base/ValueReading.h"

#include "base/SessionLog.h"
#include "base/ThreadNames.h"
#include "diagnostics/DiagnosticManager.h"
#include "diagnostics/DiagnosticLog.h"
#include "diagnostics/ReportQueue.h"
#include "diagnostics/RunRecordWriter.h"
#include "diagnostics/NativeTraceLog.h"
#include "diagnostics/PrivateFiles.h"
#include "diagnostics/ReportBounds.h"

#include <juce_events/juce_events.h>

#include <mutex>
#include <thread>

#if defined (__x86_64__) || defined (__i386__)
 #include <cpuid.h>
#endif

namespace ostrevane::diagnostics
{
namespace
{
    // Returns the end of the native trace for one of two runs. The previous run's files are read
    // as they lie, while the running process first writes out the lines still held in memory, as
    // the tail would otherwise miss the newest ones.
    juce::String nativeTraceTail (bool aboutPreviousRun)
    {
        auto& trace = NativeTraceLog::getInstance();
        const auto folder = trace.getFolder();

        // A default File means that neither open nor beginCapture has given the log a folder yet,
        // so there is nothing to read.
        if (folder == juce::File())
            return {};

        if (aboutPreviousRun)
        {
            // The log is asked for the names because they depend on whether open has already
            // renamed the previous run's files.
            const auto [newer, older] = trace.previousRunFiles();
            return NativeTraceLog::readTail (newer, older);
        }

        // The tail only needs the lines in the file, not on the disk: building a report
        // never waits for a sync.
        trace.writeOutNow();
        return NativeTraceLog::readTail (folder.getChildFile ("native-trace.log"), folder.getChildFile ("native-trace.previous.log"));
    }

    const juce::String& operatingSystemName()
    {
        // Built by the first caller; others that arrive meanwhile wait for it. The returned
        // reference stays valid until the statics are destroyed at exit.
        static const auto name = juce::SystemStats::getOperatingSystemName();
        return name;
    }

    const juce::String& cpuModelName()
    {
        static const auto model = juce::SystemStats::getCpuModel();
        return model;
    }
}

juce::String cpuVendorText()
{
   #if defined (__x86_64__) || defined (__i386__)
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;

    // Zero means the processor does not offer the requested leaf, and then the registers hold
    // nothing to read.
    if (__get_cpuid (0, &eax, &ebx, &ecx, &edx) == 0)
        return {};

    char vendor[13] {};
    // Leaf 0 spreads the text over the registers in the order EBX, EDX, ECX: bytes 0 to 3, 4 to 7
    // and 8 to 11. Copying ECX before EDX would swap the last two groups of four letters.
    std::memcpy (vendor, &ebx, 4);
    std::memcpy (vendor + 4, &edx, 4);
    std::memcpy (vendor + 8, &ecx, 4);
    // Exactly 12 characters are taken; the thirteenth byte stays zero from the initialiser. A
    // first byte of zero counts as no vendor.
    return vendor[0] == 0 ? juce::String() : juce::String (vendor, 12);
   #else
    return {};
   #endif
}

juce::var buildIncidentReport (const DiagnosticManager& manager, const juce::String& incidentType,
                               const juce::var& context, const juce::String& nativeStack,
                               const juce::var& details, const juce::var& extraMembers,
                               bool aboutPreviousRun, const juce::String& occurredAt,
                               juce::int64 diagnosticLogBytes, juce::int64 sessionLogBytes)
{
    // Kept after the first report, so later ones do not run cpuid again. makeEnvironmentSummary
    // does not share this static and asks afresh.
    static const auto vendor = cpuVendorText();
    const bool hasContext = json::isObject (context);
    // A context that is not an object answers void for every key, so the report still gets all its
    // members: previousRunId becomes empty and lastAction becomes "unknown".
    const auto contextValue = [&] (const char* key) { return hasContext ? context.getProperty (key, {}) : juce::var(); };

    auto* report = new juce::DynamicObject();
    report->setProperty ("schemaVersion", 3);
    report->setProperty ("reportId", makeReportId());
    report->setProperty ("incidentType", incidentType);
    // An empty occurredAt stands for the moment of assembly. persistPreviousRunReport passes it
    // empty, so its reports carry the time they were built.
    report->setProperty ("occurredAt", occurredAt.isNotEmpty() ? occurredAt : currentTimeIso8601());
    report->setProperty ("appVersion", DiagnosticManager::appVersion);
    report->setProperty ("operatingSystem", operatingSystemName());
    report->setProperty ("cpuVendor", vendor);
    report->setProperty ("cpuModel", cpuModelName());
    report->setProperty ("logicalCpuCount", juce::SystemStats::getNumCpus());
    report->setProperty ("previousRunId", contextValue ("runId").toString());

    const auto action = contextValue ("lastAction");
    // Only a missing action turns into "unknown"; one recorded as an empty string stays empty.
    report->setProperty ("lastAction", action.isVoid() ? juce::String ("unknown") : action.toString());
    report->setProperty ("lastActionDetails", contextValue ("lastActionDetails"));
    report->setProperty ("nativeStack", nativeStack);
    report->setProperty ("details", details);

    // For the previous run the two size arguments are ignored and -1 is passed instead. For the
    // running process the caller's sizes go through, so a caller can measure the logs first and
    // build the report afterwards.
    if (aboutPreviousRun)
    {
        report->setProperty ("diagnosticLogTail", manager.diagnosticLog().diagnosticLogTail (-1));
        report->setProperty ("sessionLogTail", manager.diagnosticLog().sessionLogTail (true, -1));
    }
    else
    {
        report->setProperty ("diagnosticLogTail", manager.diagnosticLog().diagnosticLogTail (diagnosticLogBytes));
        report->setProperty ("sessionLogTail", manager.diagnosticLog().sessionLogTail (false, sessionLogBytes));
    }

    report->setProperty ("nativeTraceTail", nativeTraceTail (aboutPreviousRun));

    // A void or non-object value yields a null pointer here and adds nothing. This has to come
    // last, so that an extra member can replace a standard one.
    if (auto* extra = extraMembers.getDynamicObject())
        for (auto& member : extra->getProperties())
            report->setProperty (member.name, member.value);

    // The var takes over the object by reference count; until this point nothing owns the raw
    // pointer.
    return juce::var (report);
}

juce::var makeEnvironmentSummary()
{
    // The CPU speed is measured; that blocks, and must not stall the message thread.
    jassert (juce::MessageManager::getInstanceWithoutCreating() == nullptr
              || ! juce::MessageManager::getInstanceWithoutCreating()->isThisTheMessageThread());

    auto* summary = new juce::DynamicObject();
    summary->setProperty ("appVersion", DiagnosticManager::appVersion);
    summary->setProperty ("developmentBuild", DiagnosticManager::getInstance().isDevelopmentBuild());
    summary->setProperty ("operatingSystem", operatingSystemName());
    summary->setProperty ("is64Bit", juce::SystemStats::isOperatingSystem64Bit());
    summary->setProperty ("cpuVendor", cpuVendorText());
    summary->setProperty ("cpuModel", cpuModelName());
    summary->setProperty ("cpuSpeedMHz", juce::SystemStats::getCpuSpeedInMegahertz());
    summary->setProperty ("logicalCpuCount", juce::SystemStats::getNumCpus());
    summary->setProperty ("physicalCpuCount", juce::SystemStats::getNumPhysicalCpus());
    summary->setProperty ("memoryMB", juce::SystemStats::getMemorySizeInMegabytes());
    summary->setProperty ("deviceDescription", juce::SystemStats::getDeviceDescription());
    summary->setProperty ("userLanguage", juce::SystemStats::getUserLanguage());
    summary->setProperty ("displayLanguage", juce::SystemStats::getDisplayLanguage());
    return juce::var (summary);
}

void warmUpCrashPathStatics()
{
    // The values are thrown away; the calls matter, because each makes its static if it does not
    // exist yet.
    [[maybe_unused]] const auto& os = operatingSystemName();
    [[maybe_unused]] const auto& model = cpuModelName();
    [[maybe_unused]] const auto path = sessionlog::filePath();
    [[maybe_unused]] auto& trace = NativeTraceLog::getInstance();
    [[maybe_unused]] auto* thread = juce::Thread::getCurrentThread();
}

void prefetchMachineFacts()
{
    static std::once_flag once;

    // The exception is caught inside the callable, so call_once sees a normal return and sets the
    // flag even when no thread could be started. There is no second try.
    std::call_once (once, []
    {
        try
        {
            // Each is a function-local static: a reader on another thread meanwhile
            // waits for this one instead of reading the files again.
            std::thread ([]
            {
                threads::setCurrentThreadName ("OV Machine Facts");
                [[maybe_unused]] const auto& os = operatingSystemName();
                [[maybe_unused]] const auto& model = cpuModelName();
                [[maybe_unused]] const auto cpus = juce::SystemStats::getNumCpus();
            }).detach();
        }
        catch (const std::system_error&)
        {
            // They are read where they are first needed, as without this.
        }
    });
}

// Takes a "writer_warmup" report through every step from run record to renamed file, then removes
// the file again. It works under names of its own in the diagnostics folder and does not call the
// queue.
void warmUpReportWriter (DiagnosticManager& manager)
{
    const auto folder = manager.getDiagnosticsFolder();
    // Both sizes are measured before the report is built, so the tails are asked for with fixed
    // sizes. An empty session path counts as 0 bytes.
    const auto logBytes = folder.getChildFile ("diagnostic.log").getSize();
    const auto sessionPath = sessionlog::filePath();
    const auto sessionBytes = sessionPath.isNotEmpty() ? juce::File (sessionPath).getSize() : 0;

    // The record goes to text and back, which exercises the parser too and hands the builder a
    // parsed context.
    const auto record = json::parseOrVoid (toOneLineJson (manager.buildRunRecord()));
    const auto report = fitReportToBudget (buildIncidentReport (manager, "writer_warmup", record, {}, {}, {},
                                                                false, currentTimeIso8601(), logBytes, sessionBytes));

    const auto name = ".writer-warmup-" + manager.getRunId();
    const auto part = folder.getChildFile (name + ".json.part");
    const auto target = folder.getChildFile (name + ".json");

    // The text is written under the ".part" name and renamed only if the write succeeded, so the
    // final name does not appear for a failed write.
    if (writePrivateText (part, toOneLineJson (report)) && part.moveFileTo (target))
        target.deleteFile();

    // Runs on each path: it removes what a failed write or move left behind, and does nothing
    // after a successful move.
    part.deleteFile();
}

//==============================================================================
bool DiagnosticManager::reportRendererExit (const juce::String& reason, const juce::String& surface, const juce::String& recovery)
{
    // During quitting the exit is noted in the recent events and the diagnostic log, but no report
    // is queued and the answer is false.
    if (getAppState() == "quitting")
    {
        auto event = "renderer exited while quitting (not reported): " + reason + " surface=" + surface;

        if (recovery.isNotEmpty())
            event << " recovery=" << recovery;

        appendRecentEvent (event);
        appendDiagnosticLine ("renderer exited while quitting (not reported): " + reason);
        return false;
    }

    auto* details = new juce::DynamicObject();
    details->setProperty ("reason", reason.isNotEmpty() ? reason : juce::String ("unknown"));
    details->setProperty ("surface", surface);

    // The member is left out when there is no recovery text, whereas an empty reason is replaced
    // by "unknown".
    if (recovery.isNotEmpty())
        details->setProperty ("recovery", recovery);

    details->setProperty ("toolkit", "WebKitGTK");
    return enqueueReport ("webkit_renderer_terminated", juce::var (details));
}

juce::String DiagnosticManager::describeState() const
{
    juce::StringArray lines;
    const auto currentRunFile = recordWriter->getFile();
    lines.add ("currentRunFile=" + currentRunFile.getFullPathName());
    lines.add ("currentRun=" + (currentRunFile.existsAsFile() ? currentRunFile.loadFileAsString().trim() : juce::String ("missing")));
    lines.add ("diagnosticLogTailBegin");
    lines.add (logWriter->diagnosticLogTail (-1));
    lines.add ("diagnosticLogTailEnd");

    // The number is remembered from the last listing and can lag behind the folder. A count of 3
    // reads "3 (at the last upload pass)"; a negative one means that no listing has happened yet.
    const auto count = queueStore->lastListedCount();
    lines.add ("queuedReportCount=" + (count < 0 ? juce::String ("not listed yet")
                                                 : juce::String (count) + " (at the last upload pass)"));
    return lines.joinIntoString ("\n");
}

bool DiagnosticManager::persistPreviousRunReport (const juce::String& incidentType, const juce::var& previousRunRecord,
                                                  const juce::String& nativeStack, const juce::var& details, const juce::var& extraMembers)
{
    const auto report = buildIncidentReport (*this, incidentType, previousRunRecord, nativeStack, details, extraMembers,
                                             true, {}, -1, -1);

    // The report goes straight to the queue store. On failure the incident type is left in the
    // diagnostic log, so a lost report still leaves a trace.
    if (queueStore->persistReport (report, false))
        return true;

    appendDiagnosticLine ("failed to persist diagnostic report " + incidentType);
    return false;
}

} // namespace ostrevane::diagnostics
