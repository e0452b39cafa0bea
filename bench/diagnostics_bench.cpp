#include "base/PrefixingStreamBuf.h"
#include "diagnostics/CaseUpload.h"
#include "diagnostics/DiagnosticManager.h"
#include "diagnostics/ReportWriter.h"
#include "diagnostics/NativeTraceLog.h"
#include "diagnostics/ReportBounds.h"
#include "SpawnQuietly.h"

#include <benchmark/benchmark.h>
#include <fstream>
#include <optional>
#include <thread>
#include <nlohmann/json.hpp>

namespace
{
    using ostrevane::diagnostics::DiagnosticManager;

    juce::File scratchFolder (const char* name)
    {
        auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile (name).getNonexistentSibling();
        folder.createDirectory();
        return folder;
    }

    /** A manager whose ring and samples are full: the record the writer serialises. */
    struct FullManager
    {
        juce::File folder = scratchFolder ("ostrevane-bench-diagnostics");
        DiagnosticManager manager;

        FullManager()
        {
            manager.initialise (folder);
            for (int i = 0; i < 300; ++i)
                manager.appendRecentEvent (juce::String::repeatedString ("e", 227));
            for (int i = 0; i < 40; ++i)
                manager.recordHeartbeat();
        }

        ~FullManager() { manager.recordCleanShutdown(); folder.deleteRecursively(); }
    };
}

// The note every bridge command pays before it is dispatched: repeats and alternations.
static void BM_NoteBridgeCommand (benchmark::State& state)
{
    FullManager full;
    const juce::String methods[] { "tracks.setGain", "tracks.setGain", "transport.getState", "tracks.setPan", "tracks.setGain" };
    size_t i = 0;

    for (auto _ : state)
        full.manager.noteBridgeCommand (methods[i++ % 5]);

    state.SetItemsProcessed (state.iterations());
}
BENCHMARK (BM_NoteBridgeCommand);

// What the message thread does for a heartbeat: build the record (300 events, 40 samples).
static void BM_BuildRunRecord (benchmark::State& state)
{
    FullManager full;

    for (auto _ : state)
        benchmark::DoNotOptimize (full.manager.buildRunRecord());
}
BENCHMARK (BM_BuildRunRecord)->Unit (benchmark::kMicrosecond);

// What the run-file writer does with it, beside nlohmann::json dumping the same record.
static void BM_SerialiseRunRecord (benchmark::State& state)
{
    FullManager full;
    const auto record = full.manager.buildRunRecord();

    for (auto _ : state)
        benchmark::DoNotOptimize (ostrevane::diagnostics::toOneLineJson (record));
}
BENCHMARK (BM_SerialiseRunRecord)->Unit (benchmark::kMicrosecond);

static void BM_SerialiseRunRecordNlohmann (benchmark::State& state)
{
    FullManager full;
    const auto parsed = nlohmann::json::parse (ostrevane::diagnostics::toOneLineJson (full.manager.buildRunRecord()).toStdString());

    for (auto _ : state)
        benchmark::DoNotOptimize (parsed.dump());
}
BENCHMARK (BM_SerialiseRunRecordNlohmann)->Unit (benchmark::kMicrosecond);

// One line into "diagnostic.log" (open, append, close).
static void BM_AppendDiagnosticLine (benchmark::State& state)
{
    FullManager full;

    for (auto _ : state)
        full.manager.appendDiagnosticLine ("report 0123456789abcdef0123456789abcdef delivered");
}
BENCHMARK (BM_AppendDiagnosticLine)->Unit (benchmark::kMicrosecond);

// The console hook: a 100-byte line copied into the trace ring, drained now and then.
static void BM_TraceHook100ByteLine (benchmark::State& state)
{
    auto folder = scratchFolder ("ostrevane-bench-trace");
    ostrevane::diagnostics::NativeTraceLog trace;
    trace.open (folder, false);
    const std::string prefix = "[thread message] 12:34.567 - ";
    const std::string text (100 - prefix.size(), 'x');
    int64_t n = 0;

    for (auto _ : state)
    {
        trace.append (prefix.data(), prefix.size(), text.data(), text.size());

        if ((++n & 1023) == 0)
        {
            state.PauseTiming();
            trace.flushNow();
            state.ResumeTiming();
        }
    }

    trace.close();
    folder.deleteRecursively();
}
BENCHMARK (BM_TraceHook100ByteLine);

// Bounding: a report within bounds, and one of 5 MB.
static void BM_FitReportToBudget (benchmark::State& state)
{
    auto* report = new juce::DynamicObject();
    report->setProperty ("schemaVersion", 3);
    report->setProperty ("reportId", "id");
    report->setProperty ("incidentType", "frontend_diagnostic");
    auto* details = new juce::DynamicObject();
    const auto parts = (int) state.range (0);
    for (int i = 0; i < parts; ++i)
        details->setProperty ("part" + juce::String (i), juce::String::repeatedString ("d", 30000));
    report->setProperty ("details", juce::var (details));
    const juce::var value (report);

    for (auto _ : state)
        benchmark::DoNotOptimize (ostrevane::diagnostics::fitReportToBudget (value));
}
BENCHMARK (BM_FitReportToBudget)->Arg (10)->Arg (170)->Arg (680)->Unit (benchmark::kMillisecond);

// Printing through the console prefixer with the trace hook installed, beside the same
// printing without it (BM_ConsolePrefixToFile).
static void BM_ConsolePrefixToFileWithTrace (benchmark::State& state)
{
    auto folder = scratchFolder ("ostrevane-bench-trace-console");
    auto& trace = ostrevane::diagnostics::NativeTraceLog::getInstance();
    trace.open (folder, true);

    const auto file = folder.getChildFile ("console.txt");
    std::filebuf out;
    out.open (file.getFullPathName().toStdString(), std::ios::out);
    ostrevane::PrefixingStreamBuf prefixing (&out);
    std::ostream stream (&prefixing);

    for (auto _ : state)
        stream << "[Ostrevane][lifecycle] audio device scan starting (worker thread) " << state.iterations() << '\n';

    state.SetItemsProcessed (state.iterations());
    trace.close();
    folder.deleteRecursively();
}
BENCHMARK (BM_ConsolePrefixToFileWithTrace);

namespace
{
    /** A manager whose queue holds 100 reports of 500 KB each. */
    struct FullQueue : FullManager
    {
        juce::File queue = folder.getChildFile ("report-queue");

        FullQueue()
        {
            const auto body = juce::String::repeatedString ("q", 500000);

            for (int i = 0; i < 100; ++i)
            {
                const auto id = juce::String::toHexString (i).paddedLeft ('0', 32);
                queue.getChildFile ("0000000170000000000" + juce::String (i % 10) + "-" + id + ".json")
                     .replaceWithText ("{\"reportId\": \"" + id + "\", \"incidentType\": \"bench\", \"text\": \"" + body + "\"}");
            }
        }
    };
}

// The page's listing of 100 queued reports of 500 KB each.
static void BM_ListQueuedReports (benchmark::State& state)
{
    FullQueue full;

    for (auto _ : state)
        benchmark::DoNotOptimize (full.manager.getQueuedReports());
}
BENCHMARK (BM_ListQueuedReports)->Unit (benchmark::kMillisecond);

// Debian's jq reading and re-printing the same 100 files (`jq -c . <files>`), started
// from an argument array with its output going to /dev/null.
static void BM_ListQueuedReportsJq (benchmark::State& state)
{
    FullQueue full;
    std::vector<std::string> args { "/usr/bin/jq", "-c", "." };

    for (auto& file : full.queue.findChildFiles (juce::File::findFiles, false, "*.json"))
        args.push_back (file.getFullPathName().toStdString());

    for (auto _ : state)
        if (ostrevane::bench::spawnQuietly (args) != 0)
            state.SkipWithError ("jq is not installed or failed");
}
BENCHMARK (BM_ListQueuedReportsJq)->Unit (benchmark::kMillisecond);

namespace
{
    /** A "Vm...:" line of /proc/self/status in MB. */
    double residentMb (const std::string& key)
    {
        std::ifstream status ("/proc/self/status");
        std::string line;

        while (std::getline (status, line))
            if (line.rfind (key, 0) == 0)
                return std::stod (line.substr (key.size())) / 1024.0;

        return 0;
    }
}

// The support-case bundle of a 200 MB session (compare: gzip -9 of the same file, which
// the bench leaves at $TMPDIR/ostrevane-bench-case.ovs while it runs).
static void BM_PrepareCaseUpload200MB (benchmark::State& state)
{
    auto folder = scratchFolder ("ostrevane-bench-case");
    const auto session = folder.getChildFile ("session.ovs");
    {
        juce::FileOutputStream out (session);
        juce::Random random (3);
        juce::HeapBlock<char> block (1 << 20);

        for (int mb = 0; mb < 200; ++mb)
        {
            for (int i = 0; i < (1 << 20); ++i)
                block[i] = (char) ("abcdefgh <>\n"[random.nextInt (12)]);
            out.write (block.get(), 1 << 20);
        }
    }

    juce::var result;
    double idleMb = 0, peakMb = 0;

    for (auto _ : state)
    {
        // The peak resident size is reset to the idle one (Linux 4.0 and later), so the
        // high-water mark afterwards is what the upload added at most.
        idleMb = residentMb ("VmRSS:");
        std::ofstream ("/proc/self/clear_refs") << "5";

        std::thread ([&] { result = ostrevane::diagnostics::prepareCaseUpload (session, folder.getChildFile ("case-uploads"), "case-bench",
                                                                                (juce::int64) 1 << 40, juce::var (new juce::DynamicObject())); }).join();
        peakMb = residentMb ("VmHWM:");
    }

    state.counters["ovsBytes"] = (double) (juce::int64) result["ovsBytes"];
    state.counters["idle_rss_mb"] = idleMb;
    state.counters["peak_above_idle_mb"] = peakMb - idleMb;
    folder.deleteRecursively();
}
BENCHMARK (BM_PrepareCaseUpload200MB)->Iterations (1)->Unit (benchmark::kMillisecond);

// What a raising thread pays to queue an incident report (the writer thread assembles and
// writes it afterwards; nothing is written on the raising thread).
static void BM_EnqueueReportOnTheRaisingThread (benchmark::State& state)
{
    FullManager full;
    auto* details = new juce::DynamicObject();
    details->setProperty ("detail", juce::String::repeatedString ("d", 200));
    const juce::var value (details);
    juce::uint64 last = 0;

    for (auto _ : state)
    {
        full.manager.enqueueReport ("frontend_diagnostic", value);
        last = full.manager.reportWriter().submittedCount();
    }

    full.manager.reportWriter().waitFor (last);
}
BENCHMARK (BM_EnqueueReportOnTheRaisingThread)->Iterations (200)->Unit (benchmark::kMicrosecond);

// A start that finds an unclean previous run with 300 events, 40 memory samples and every
// evidence file: initialise reads, classifies and reports it (an upper bound of the
// classification, which is one part of initialise).
static void BM_InitialiseClassifyingAnUncleanPreviousRun (benchmark::State& state)
{
    auto folder = scratchFolder ("ostrevane-bench-previous-run");

    auto writeEvidence = [&folder]
    {
        auto* record = new juce::DynamicObject();
        record->setProperty ("runId", "0123456789abcdef0123456789abcdef");
        record->setProperty ("cleanShutdown", false);
        record->setProperty ("appState", "playing");
        record->setProperty ("appVersion", "1.1.3");
        juce::Array<juce::var> events, samples;
        for (int i = 0; i < 300; ++i)
            events.add ("2026-01-01T00:00:00.000Z bridge " + juce::String::repeatedString ("e", 220));
        for (int i = 0; i < 40; ++i)
        {
            auto* s = new juce::DynamicObject();
            s->setProperty ("at", "2026-01-01T00:00:00.000Z");
            s->setProperty ("rssMb", 500.0 + i);
            s->setProperty ("threads", 40);
            samples.add (juce::var (s));
        }
        record->setProperty ("recentEvents", events);
        record->setProperty ("memorySamples", samples);
        folder.getChildFile ("current-run.json").replaceWithText (juce::JSON::toString (juce::var (record), true));
        folder.getChildFile ("native-crash.txt").replaceWithText ("Captured at: 2026-01-01T00:00:00.000Z\n\nframe");
        folder.getChildFile ("termination-signal.txt").replaceWithText ("signal=SIGABRT\nsignalNumber=6\ncapturedAtUnixMs=1700000000000\n\nframe-a");
    };

    for (auto _ : state)
    {
        state.PauseTiming();
        writeEvidence();
        {
            DiagnosticManager manager;
            state.ResumeTiming();
            manager.initialise (folder);
            state.PauseTiming();
            manager.recordCleanShutdown();
        }
        state.ResumeTiming();
    }

    folder.deleteRecursively();
}
BENCHMARK (BM_InitialiseClassifyingAnUncleanPreviousRun)->Iterations (20)->Unit (benchmark::kMillisecond);

// The start nearly every run makes: the previous run ended cleanly, so initialise reads its
// record, finds nothing to report and writes this run's first record. Construction is timed
// with it, as the program's first getInstance call constructs the manager just before.
static void BM_InitialiseAfterACleanRun (benchmark::State& state)
{
    auto folder = scratchFolder ("ostrevane-bench-clean-start");

    {
        DiagnosticManager first;
        first.initialise (folder);
        first.recordCleanShutdown();
    }

    for (auto _ : state)
    {
        std::optional<DiagnosticManager> manager;
        manager.emplace();
        manager->initialise (folder);
        state.PauseTiming();
        manager->recordCleanShutdown();
        manager.reset();
        state.ResumeTiming();
    }

    folder.deleteRecursively();
}
BENCHMARK (BM_InitialiseAfterACleanRun)->Iterations (200)->Unit (benchmark::kMicrosecond);
