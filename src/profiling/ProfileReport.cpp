/*
 * Closes the running profile and turns it into a verdict, a report and a journal file. Under the
 * lock, ending copies the live records into a snapshot and marks the profiler inactive; judging
 * and all later steps work on that copy, so they need no lock to read it. The reasons found by
 * judging decide whether the work goes to the diagnostics manager as a slow report or as a plain
 * writer task. Either way the same finishing step builds the report, writes the journal and prints
 * the summary, in that order, because the summary names the journal's path.
 */
#include "profiling/PerformanceProfiler.h"
#include "base/ValueReading.h"

#include "base/PrefixingStreamBuf.h"
#include "diagnostics/DiagnosticManager.h"
#include "diagnostics/IncidentReport.h"
#include "diagnostics/PrivateFiles.h"
#include "diagnostics/ReportBounds.h"

/** Ending a profile: judging it on the caller's thread, then the report, the journal
    file, the summary lines and the slow report on the report writer. */
namespace ostrevane::profiling
{
namespace
{
    // Shared by all profiler instances, hence atomic; it keeps two journals written in the same
    // millisecond from getting the same file name.
    std::atomic<int> journalSequence { 0 };

    constexpr int maxTextChars = 2000;
    constexpr int maxItemNameChars = 1000;
    constexpr int maxTrippedEntries = 40;

    double roundTenth (double x)       { return std::round (x * 10.0) / 10.0; }
    // Unlike roundTenth, this multiplies by 0.1 at the end, so a binary remainder can show: 0.3
    // comes out as 0.30000000000000004 here and as 0.3 there. Swapping the two changes the digits
    // in the report.
    double roundToTenthStep (double x) { return std::round (x / 0.1) * 0.1; }
    double megabytes (juce::int64 bytes) { return std::round ((double) bytes / 1048576.0 * 10.0) / 10.0; }

    /** end - begin, or -1 when either is unknown or the end is below the begin. */
    juce::int64 delta (juce::int64 begin, juce::int64 end) { return begin < 0 || end < 0 || end < begin ? -1 : end - begin; }
    // A counter that went backwards counts as unknown, so no negative difference other than the -1
    // mark reaches the report.
    double delta (double begin, double end)                { return begin < 0 || end < 0 || end < begin ? -1.0 : end - begin; }

    juce::var megabytesOrUnknown (juce::int64 bytes) { return bytes < 0 ? juce::var (-1) : juce::var (megabytes (bytes)); }

    /** Every line feed as CR LF, an existing CR LF kept; one pass, as journals are large. */
    juce::String withCrLf (const juce::String& text)
    {
        const auto* utf8 = text.toRawUTF8();
        std::string out;
        // The extra sixteenth leaves room for one added CR per 16 bytes, so text with longer lines
        // on average is converted without regrowing the buffer.
        out.reserve (text.getNumBytesAsUTF8() + text.getNumBytesAsUTF8() / 16 + 16);

        for (const auto* p = utf8; *p != 0; ++p)
        {
            // The test for the first byte comes before p[-1], which would otherwise read ahead of
            // the text. Working on bytes is sound because CR and LF never occur inside a
            // multi-byte UTF-8 character.
            if (*p == '\n' && (p == utf8 || p[-1] != '\r'))
                out.push_back ('\r');
            out.push_back (*p);
        }

        return juce::String::fromUTF8 (out.data(), (int) out.size());
    }

    // Expects a phase that has been closed: snapshotLocked gives open ones an end first, without
    // which the duration would be computed from endMs -1. Anything cut from the details is noted
    // in the bounds shared by the whole report.
    juce::var phaseRecord (const PerformanceProfiler::Phase& phase, diagnostics::ReportBounds& bounds)
    {
        auto* record = new juce::DynamicObject();
        record->setProperty ("name", phase.name);

        if (phase.parent.isNotEmpty())
            record->setProperty ("parent", phase.parent);

        record->setProperty ("startMs", phase.startMs);
        record->setProperty ("durationMs", phase.endMs - phase.startMs);

        // CPU time is that of the whole process between the two readings, so work on other threads
        // counts too. A missing or falling reading gives -1.
        const auto cpu = phase.cpuAtBeginMs < 0 || phase.cpuAtEndMs < 0 || phase.cpuAtBeginMs > phase.cpuAtEndMs
                             ? -1.0 : roundTenth (phase.cpuAtEndMs - phase.cpuAtBeginMs);
        record->setProperty ("cpuMs", cpu < 0 ? -1.0 : cpu);

        if (json::isObject (phase.details))
            record->setProperty ("details", diagnostics::boundVarForReport (phase.details, "phases[].details", 1, bounds));

        return juce::var (record);
    }

    juce::var itemRecord (const PerformanceProfiler::Item& item, diagnostics::ReportBounds& bounds)
    {
        auto* record = new juce::DynamicObject();
        record->setProperty ("kind", item.kind);

        auto name = item.name;
        if (name.length() > maxItemNameChars)
        {
            bounds.noteDropped ("items[].name", "characters", name.length() - maxItemNameChars);
            // The end of a long name is kept, which for a path is the part with the file name. A
            // name of 1200 characters loses its first 200, and the mark is added on top of the
            // 1000 kept.
            name = "[trimmed] " + name.getLastCharacters (maxItemNameChars);
        }

        record->setProperty ("name", name);
        record->setProperty ("durationMs", item.durationMs);
        record->setProperty ("status", item.status);
        return juce::var (record);
    }
}

//==============================================================================
void PerformanceProfiler::end (const juce::String& outcome, const juce::String& detail)
{
    // This early check only saves reading the counters when nothing runs; the check under the lock
    // below is the one that decides.
    if (! isActive())
        return;

    const auto endSample = takeCounters (false);
    std::shared_ptr<const Snapshot> snapshot;
    {
        const std::lock_guard guard (lock);
        // Another thread may have ended the profile while the counters were being read. Copying
        // the records and clearing the flag under one hold of the lock means that only one caller
        // gets to finish a given profile.
        if (! active)
            return;

        snapshot = snapshotLocked (outcome, detail, endSample);
        active = false;
        // The snapshot now holds its own references, so the collections live on until the report
        // writer has asked for their results.
        collections.clear();
    }

    for (auto& named : snapshot->collections)
        if (named.collection != nullptr)
            named.collection->profileEnded();

    // Only the process-wide profiler removes the console hook, so ending a separate instance does
    // not stop the journal of the main one. The journal text is already in the snapshot, so lines
    // that arrive before the hook is gone are not in this report.
    if (this == &getInstance())
        PrefixingStreamBuf::profilerLineHook.exchange (nullptr);

    setAppState ("idle");

    ReportContext reportContext;
    reportContext.snapshot = snapshot;
    reportContext.thresholds = thresholdsFor (snapshot->profileType);
    reportContext.trippedBy = judge (*snapshot, reportContext.thresholds, reportContext.judgedTotalMs);

    if (! reportContext.trippedBy.isEmpty())
    {
        const std::lock_guard guard (lock);
        // The count is shared by all profiles of this instance, so testing and raising it happen
        // under one lock. Only profiles that tripped something use up a place, and the place stays
        // used even if the manager then declines the report. With a cap of 5, the sixth slow
        // profile gets no upload.
        reportContext.uploadAllowed = slowReportsQueued < maxSlowReportsPerRun;

        if (reportContext.uploadAllowed)
            ++slowReportsQueued;
    }

    bool accepted = false;

    if (reportContext.uploadAllowed)
    {
        // The lambdas copy the report context, which keeps the snapshot alive until the writer is
        // done, but they hold the profiler itself by plain pointer, so it must outlive the queued
        // work.
        accepted = manager().enqueueDeferredReport ("slow_" + snapshot->profileType,
                                                    [this, reportContext] { return finishAndQueue (reportContext); },
                                                    [this] (bool written)
                                                    {
                                                        print (juce::String ("[profile]   ") + (written ? "queued for analytics upload"
                                                                                                        : "could not queue report"));
                                                    });
    }

    // Reached by profiles that were not slow, were over the cap or were declined by the manager.
    // They still get their journal and summary; the returned details are dropped here.
    if (! accepted)
        manager().runOnReportWriter ([this, reportContext] { finishAndQueue (reportContext); });
}

// The caller must hold the lock. The phases and items are copied, so changes made to the snapshot
// below leave the live records as they were.
std::shared_ptr<const PerformanceProfiler::Snapshot> PerformanceProfiler::snapshotLocked (const juce::String& outcome, const juce::String& detail,
                                                                                           const Counters& endSample)
{
    auto snapshot = std::make_shared<Snapshot>();
    snapshot->profileType = profileType;
    snapshot->outcome = outcome;
    snapshot->outcomeDetail = detail;
    snapshot->startedAt = startedAt;
    snapshot->totalMs = nowMs() - startMs;
    snapshot->context = context;
    snapshot->phases = phases;
    snapshot->items = items;
    snapshot->journalText = journalTextLocked();
    snapshot->journalLinesDropped = journalLinesDropped;
    snapshot->countersAtBegin = countersAtBegin;
    snapshot->countersAtEnd = std::make_shared<Counters> (endSample);
    snapshot->collections = collections;

    // Unless both parts are known the sum is unknown; adding a -1 to a real reading would give a
    // believable but wrong number.
    const auto endCpu = endSample.userCpuMs < 0 || endSample.kernelCpuMs < 0 ? -1.0 : endSample.userCpuMs + endSample.kernelCpuMs;

    for (auto& phase : snapshot->phases)
    {
        // A phase still open is closed at the end of the profile: one begun at 800 in a profile of
        // 2000 ms lasts 1200.
        if (phase.endMs < 0)
            phase.endMs = snapshot->totalMs;

        // Only phases that had a CPU reading at their begin are completed; phases without one stay
        // unknown.
        if (phase.cpuAtBeginMs >= 0 && phase.cpuAtEndMs < 0)
            phase.cpuAtEndMs = endCpu;
    }

    return snapshot;
}

//==============================================================================
juce::String PerformanceProfiler::formatMs (double ms)
{
    return juce::String (ms) + "ms";
}

// Returns one readable line per broken limit; an empty list means the profile was not slow. It
// also sets judgedTotalMs, which can be lower than the real total. All comparisons are strict, so
// a value equal to its limit passes.
juce::StringArray PerformanceProfiler::judge (const Snapshot& snapshot, const Thresholds& thresholds, double& judgedTotalMs)
{
    juce::StringArray tripped;
    judgedTotalMs = snapshot.totalMs;

    double splashLimit = 30000;
    // The override replaces only the splash scan's limit, not the thresholds of the profile type,
    // and is read again for each profile judged.
    if (double overrideMs = 0; readProfileUploadThresholdOverride (overrideMs))
        splashLimit = overrideMs;

    const bool appBoot = snapshot.profileType == "app_boot";

    for (auto& phase : snapshot.phases)
    {
        // Time in a nested phase is taken as part of its parent, so judging both could report the
        // same delay twice.
        if (phase.parent.isNotEmpty())
            continue;

        const auto duration = phase.endMs - phase.startMs;
        const bool splashScan = appBoot && phase.name == "plug-in scan (splash)";

        // The first scan of a machine's plug-ins is expected to be long: it is judged
        // on its own limit and taken out of the total.
        if (splashScan)
            judgedTotalMs -= duration;

        const auto limit = splashScan ? splashLimit : thresholds.phaseMs;

        if (duration > limit)
            tripped.add ("phase \"" + phase.name + "\" " + formatMs (duration) + " > " + formatMs (limit));
    }

    // For an app_boot of 45000 ms with a splash scan of 25000 ms, 20000 is compared with the total
    // limit, while the scan itself passes its default limit of 30000.
    if (judgedTotalMs > thresholds.totalMs)
        tripped.add ("total " + formatMs (judgedTotalMs) + " > " + formatMs (thresholds.totalMs));

    // Single plug-in scans during app_boot are exempt as well, or a long first scan would still
    // make the boot count as slow through its items.
    for (auto& item : snapshot.items)
        if (item.durationMs > thresholds.itemMs && ! (appBoot && item.kind == "plug-in scan"))
            tripped.add (item.kind + " \"" + item.name + "\" " + formatMs (item.durationMs) + " > " + formatMs (thresholds.itemMs));

    // Any other outcome counts as slow however short the profile was, giving for example "outcome
    // failed (no device)" when a detail is present.
    if (snapshot.outcome != "completed")
        tripped.add ("outcome " + snapshot.outcome + (snapshot.outcomeDetail.isNotEmpty() ? " (" + snapshot.outcomeDetail + ")" : juce::String()));

    return tripped;
}

// Finds the time no span covers by sweeping a cursor over the spans in order of start. The spans
// come by value because they are clamped and sorted here. For A 0-100, B 40-60 and C 150-300 in a
// total of 400, the gaps are 50 after A and 100 after C: 150 in all, the largest starting at 300.
PerformanceProfiler::UnattributedTime PerformanceProfiler::computeUnattributed (std::vector<Span> spans, double totalMs)
{
    UnattributedTime result;

    // Written as a negation so that a NaN total is turned away too.
    if (! (totalMs > 0))
        return result;

    for (auto& span : spans)
    {
        span.startMs = span.startMs < 0 ? 0.0 : juce::jmin (span.startMs, totalMs);
        // After clamping, every span lies within 0 and the total, and none ends before it starts,
        // so a reversed span becomes an empty one.
        span.endMs = juce::jmax (span.startMs, juce::jmin (span.endMs, totalMs));
    }

    // Stable, so spans with the same start keep the order in which they were recorded.
    std::stable_sort (spans.begin(), spans.end(), [] (const Span& a, const Span& b) { return a.startMs < b.startMs; });

    double cursor = 0;
    juce::String lastName;

    auto addGap = [&] (double start, double gap)
    {
        // Overlapping spans give a negative gap, which must not be subtracted from the total.
        if (! (gap > 0))
            return;

        result.totalMs += gap;

        // The strict comparison keeps the earliest of several equally long gaps.
        if (gap > result.largestGapMs)
        {
            result.largestGapStartMs = start;
            result.largestGapMs = gap;
            result.afterPhase = lastName;
        }
    };

    for (auto& span : spans)
    {
        addGap (cursor, span.startMs - cursor);

        // A span that ends inside time already covered must not pull the cursor back, which would
        // count covered time as a gap. It does not become the "after" name either.
        if (span.endMs >= cursor)
        {
            cursor = span.endMs;
            lastName = span.name;
        }
    }

    // Covers the time after the last span. With no spans at all, the whole profile is one gap from
    // 0 with an empty afterPhase.
    addGap (cursor, totalMs - cursor);
    return result;
}

// Either pointer may be null and then stands for a sample with nothing known, so every key is
// still present, with -1 where no value can be formed.
juce::var PerformanceProfiler::describeCounters (const Counters* begin, const Counters* end, double totalMs)
{
    auto* machine = new juce::DynamicObject();
    const Counters unknown;
    const auto& a = begin != nullptr ? *begin : unknown;
    const auto& b = end != nullptr ? *end : unknown;

    const auto user = delta (a.userCpuMs, b.userCpuMs);
    const auto kernel = delta (a.kernelCpuMs, b.kernelCpuMs);
    const auto cpu = user < 0 || kernel < 0 ? -1.0 : user + kernel;

    machine->setProperty ("processCpuMs", cpu < 0 ? -1.0 : roundToTenthStep (cpu));
    machine->setProperty ("processUserCpuMs", user < 0 ? -1.0 : roundToTenthStep (user));
    machine->setProperty ("processKernelCpuMs", kernel < 0 ? -1.0 : roundToTenthStep (kernel));
    // Measured against wall time, not against the number of cores, so it can pass 100: 3000 ms of
    // CPU in 1500 ms gives 200.
    machine->setProperty ("processCpuPercentOfWall", cpu < 0 || ! (totalMs > 0) ? -1.0 : roundToTenthStep (cpu / totalMs * 100.0));
    machine->setProperty ("processDiskReadMB", megabytesOrUnknown (delta (a.diskReadBytes, b.diskReadBytes)));
    machine->setProperty ("processDiskWriteMB", megabytesOrUnknown (delta (a.diskWriteBytes, b.diskWriteBytes)));
    machine->setProperty ("processPageFaults", delta (a.pageFaults, b.pageFaults));
    machine->setProperty ("processAgeAtBeginMs", a.processAgeMs < 0 ? -1.0 : (double) std::round (a.processAgeMs));

    auto busyPercent = -1.0;
    // The ticks are unsigned, so their order is checked before subtracting, where a falling count
    // would wrap to a huge number. Busy going from 150 to 450 while the total goes from 1000 to
    // 2000 gives 30 percent.
    if (a.systemTimesValid && b.systemTimesValid && b.systemTotalTicks > a.systemTotalTicks && b.systemBusyTicks >= a.systemBusyTicks)
        busyPercent = roundToTenthStep (juce::jlimit (0.0, 100.0, (double) (b.systemBusyTicks - a.systemBusyTicks)
                                                                     / (double) (b.systemTotalTicks - a.systemTotalTicks) * 100.0));
    machine->setProperty ("systemCpuBusyPercent", busyPercent);

    // The later reading is preferred, and the begin sample fills in when the end has none.
    const auto total = b.physicalTotalBytes >= 0 ? b.physicalTotalBytes : a.physicalTotalBytes;
    machine->setProperty ("memoryTotalMB", megabytesOrUnknown (total));
    machine->setProperty ("memoryAvailableMBAtBegin", megabytesOrUnknown (a.physicalAvailableBytes));
    machine->setProperty ("memoryAvailableMBAtEnd", megabytesOrUnknown (b.physicalAvailableBytes));
    return juce::var (machine);
}

// One bounds record goes through all the trimming steps, so it collects every cut and must be
// written out last. Reading the collections' results makes this more than plain formatting: it
// calls into objects that may still be working.
juce::var PerformanceProfiler::buildReport (const Snapshot& snapshot, const Thresholds& thresholds, double judgedTotalMs,
                                            const juce::StringArray& trippedBy)
{
    diagnostics::ReportBounds bounds;
    auto* report = new juce::DynamicObject();
    // Takes ownership at once; the raw pointer stays usable below because this var holds the
    // reference.
    juce::var result (report);

    report->setProperty ("profileType", snapshot.profileType);
    report->setProperty ("outcome", snapshot.outcome);

    int cut = 0;
    report->setProperty ("outcomeDetail", diagnostics::keepOldestCharacters (snapshot.outcomeDetail, maxTextChars, cut));
    bounds.noteDropped ("outcomeDetail", "characters", cut);

    report->setProperty ("startedAt", snapshot.startedAt);
    report->setProperty ("totalMs", snapshot.totalMs);
    report->setProperty ("judgedTotalMs", judgedTotalMs);
    report->setProperty ("thresholdTotalMs", thresholds.totalMs);
    report->setProperty ("thresholdPhaseMs", thresholds.phaseMs);
    report->setProperty ("thresholdItemMs", thresholds.itemMs);

    juce::Array<juce::var> tripped;
    for (int i = 0; i < juce::jmin (trippedBy.size(), maxTrippedEntries); ++i)
    {
        auto text = trippedBy[i];
        if (text.length() > maxTextChars)
        {
            bounds.noteDropped ("trippedBy[]", "characters", text.length() - maxTextChars);
            text = text.substring (0, maxTextChars) + " [trimmed]";
        }
        tripped.add (text);
    }
    // Of 45 reasons the first 40 are kept and 5 are noted as dropped.
    bounds.noteDropped ("trippedBy", "entries", juce::jmax (0, trippedBy.size() - maxTrippedEntries));
    report->setProperty ("trippedBy", tripped);

    juce::Array<juce::var> phaseList;
    std::vector<Span> spans;
    const Phase* slowest = nullptr;

    for (auto& phase : snapshot.phases)
    {
        phaseList.add (phaseRecord (phase, bounds));

        // Nested phases are listed, but they take no part in the gap search or in the choice of
        // the slowest phase, which would otherwise compare a parent with its own parts.
        if (phase.parent.isNotEmpty())
            continue;

        spans.push_back ({ phase.name, phase.startMs, phase.endMs });

        if (slowest == nullptr || phase.endMs - phase.startMs > slowest->endMs - slowest->startMs)
            slowest = &phase;
    }

    report->setProperty ("phases", phaseList);
    report->setProperty ("slowestPhase", slowest != nullptr ? slowest->name : juce::String());
    report->setProperty ("slowestPhaseMs", slowest != nullptr ? juce::jmax (0.0, slowest->endMs - slowest->startMs) : 0.0);

    const auto unattributed = computeUnattributed (std::move (spans), snapshot.totalMs);
    report->setProperty ("unattributedMs", roundTenth (unattributed.totalMs));
    auto* gap = new juce::DynamicObject();
    gap->setProperty ("startMs", roundTenth (unattributed.largestGapStartMs));
    gap->setProperty ("durationMs", roundTenth (unattributed.largestGapMs));
    gap->setProperty ("afterPhase", unattributed.afterPhase);
    report->setProperty ("largestUnattributedGap", juce::var (gap));

    // Without both samples the report has none of these three keys, rather than keys filled with
    // -1.
    if (snapshot.countersAtBegin != nullptr && snapshot.countersAtEnd != nullptr)
    {
        const auto machine = describeCounters (snapshot.countersAtBegin.get(), snapshot.countersAtEnd.get(), snapshot.totalMs);
        report->setProperty ("cpuMs", machine.getProperty ("processCpuMs", -1));
        report->setProperty ("cpuPercentOfWall", machine.getProperty ("processCpuPercentOfWall", -1));
        report->setProperty ("machine", machine);
    }

    for (auto& named : snapshot.collections)
        if (named.collection != nullptr)
            report->setProperty (named.name, diagnostics::boundVarForReport (named.collection->results(), named.name, 1, bounds));

    juce::Array<juce::var> itemList;
    const Item* slowestItem = nullptr;

    for (auto& item : snapshot.items)
    {
        itemList.add (itemRecord (item, bounds));

        // Skipped items and items without a measured time cannot be the slowest. If there are no
        // others, the name is empty and the time 0.
        if (item.durationMs > 0 && ! item.status.startsWith ("skipped")
            && (slowestItem == nullptr || item.durationMs > slowestItem->durationMs))
            slowestItem = &item;
    }

    report->setProperty ("items", itemList);
    report->setProperty ("itemCount", (int) snapshot.items.size());
    report->setProperty ("slowestItem", slowestItem != nullptr ? slowestItem->kind + ": " + slowestItem->name : juce::String());
    report->setProperty ("slowestItemMs", slowestItem != nullptr ? slowestItem->durationMs : 0.0);
    report->setProperty ("environment", diagnostics::makeEnvironmentSummary());
    report->setProperty ("context", diagnostics::boundVarForReport (snapshot.context, "context", 1, bounds));
    report->setProperty ("journalCharacterCount", snapshot.journalText.length());
    report->setProperty ("journalLinesDropped", snapshot.journalLinesDropped);

    if (! bounds.isEmpty())
        report->setProperty ("boundsDropped", bounds.toVar());

    return result;
}

//==============================================================================
juce::String PerformanceProfiler::fileStemForType (const juce::String& type)
{
    // The type comes from the page: it must never lead outside "profiles" or widen
    // the retention pattern to other types' journals.
    juce::String stem;

    // Only the first 64 characters are used, so "../a b" becomes "___a_b". The test for values
    // below 128 is needed because isLetterOrDigit also accepts letters of other alphabets.
    for (auto c : type.substring (0, 64))
        stem << ((juce::CharacterFunctions::isLetterOrDigit (c) && c < 128) || c == '_' || c == '-' ? c : (juce::juce_wchar) '_');

    return stem.isEmpty() ? juce::String ("profile") : stem;
}

juce::String PerformanceProfiler::writeJournal (const Snapshot& snapshot, const juce::var& report)
{
    const auto folder = manager().getDiagnosticsFolder().getChildFile ("profiles");

    // An empty path is returned when there is no diagnostics folder or "profiles" cannot be
    // created; the summary then leaves out its journal part.
    if (manager().getDiagnosticsFolder() == juce::File() || ! folder.createDirectory())
        return {};

    const auto stem = fileStemForType (snapshot.profileType);
    auto existing = folder.findChildFiles (juce::File::findFiles, false, stem + "-*.log");
    // The names share a stem followed by the wall clock in milliseconds, so sorting by path puts
    // the oldest first as long as those numbers have equally many digits.
    std::sort (existing.begin(), existing.end(), [] (const juce::File& a, const juce::File& b)
               { return a.getFullPathName().compareIgnoreCase (b.getFullPathName()) < 0; });

    // Leaves the two newest, and the file written below makes three. With five present, the first
    // three are deleted.
    for (int i = 0; i + 2 < existing.size(); ++i)
        existing.getReference (i).deleteFile();

    const auto wallMs = seams.wallClockMs != nullptr ? seams.wallClockMs() : juce::Time::currentTimeMillis();
    const auto file = folder.getChildFile (stem + "-" + juce::String (wallMs) + "-" + juce::String (++journalSequence) + ".log");

    const auto content = "# Ostrevane Pro performance profile\n" + juce::JSON::toString (report, false, 15)
                         + "\n\n# Journal\n" + snapshot.journalText;
    diagnostics::writePrivateText (file, withCrLf (content));
    return file.getFullPathName();
}

// Runs on the report writer and returns details only for a slow profile that may be uploaded; a
// void result means there is nothing to queue. The journal is written in every case, before the
// decision about uploading.
juce::var PerformanceProfiler::finishAndQueue (const ReportContext& reportContext)
{
    const auto& snapshot = *reportContext.snapshot;
    const auto report = buildReport (snapshot, reportContext.thresholds, reportContext.judgedTotalMs, reportContext.trippedBy);
    const auto path = writeJournal (snapshot, report);
    const bool slow = ! reportContext.trippedBy.isEmpty();

    print ("[profile] end type=" + snapshot.profileType + " outcome=" + snapshot.outcome
           + " totalMs=" + juce::String (snapshot.totalMs) + " judgedMs=" + juce::String (reportContext.judgedTotalMs)
           + " phases=" + juce::String ((int) snapshot.phases.size()) + " items=" + juce::String ((int) snapshot.items.size())
           + " slow=" + (slow ? "YES" : "no") + (path.isNotEmpty() ? " journal=" + path : juce::String()));

    if (! slow)
        return {};

    for (auto& text : reportContext.trippedBy)
        print ("[profile]   tripped: " + text);

    // The reasons are printed before this check, so a profile over the cap still shows on the
    // console why it was slow.
    if (! reportContext.uploadAllowed)
    {
        print ("[profile]   upload skipped: per-run cap of " + juce::String (maxSlowReportsPerRun) + " reached");
        return {};
    }

    auto* details = new juce::DynamicObject();
    details->setProperty ("summary", report);
    details->setProperty ("profileJournal", snapshot.journalText);
    return juce::var (details);
}

} // namespace ostrevane::profiling
