/*
 * Measures what the profiler, its stack capture and its system probes cost. The profiler
 * benchmarks work through a quiet profiler with its own scratch folder, and separate the caller's
 * share of ending a profile from the work of building the report. The probe benchmarks run over a
 * made-up process folder and over real disks. The capture benchmarks take stacks of a parked
 * thread and of a spinning one, with eu-stack as a yardstick for the latter, and the last pair
 * resolves addresses with a cold and a warm address cache.
 */
#include "diagnostics/DiagnosticManager.h"
#include "diagnostics/ReportWriter.h"
#include "profiling/PerformanceProfiler.h"
#include "profiling/StackCapture.h"
#include "profiling/SystemProbes.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <functional>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
    using ostrevane::profiling::PerformanceProfiler;

    // Picks a name that is not in use, so a folder left by an earlier run is neither reused nor
    // deleted.
    juce::File scratchFolder (const char* name)
    {
        auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile (name).getNonexistentSibling();
        folder.createDirectory();
        return folder;
    }

    /** A profiler printing nowhere, with its own diagnostics folder. */
    struct QuietProfiler
    {
        juce::File folder = scratchFolder ("ostrevane-bench-profiling");
        // Declared before the profiler, which keeps a pointer to it through the seams, and
        // therefore destroyed after it.
        ostrevane::diagnostics::DiagnosticManager manager;
        std::unique_ptr<PerformanceProfiler> profiler;

        QuietProfiler()
        {
            manager.initialise (folder);
            PerformanceProfiler::Seams seams;
            // Lines meant for the console are dropped, so terminal output does not enter the
            // timings.
            seams.printLine = [] (const juce::String&) {};
            seams.manager = &manager;
            profiler = std::make_unique<PerformanceProfiler> (seams);
        }

        ~QuietProfiler()
        {
            // Waits for everything submitted so far. Without this the writer could still be
            // creating files while the folder is being deleted.
            manager.reportWriter().waitFor (manager.reportWriter().submittedCount());
            manager.recordCleanShutdown();
            folder.deleteRecursively();
        }

        /** A profile of 200 phases, 1000 items and a full journal. */
        void fill()
        {
            profiler->begin ("bench", {});
            for (int i = 0; i < 200; ++i)
            {
                profiler->beginPhase ("phase " + juce::String (i), {});
                profiler->endPhase ("phase " + juce::String (i), {});
            }
            for (int i = 0; i < 1000; ++i)
                profiler->addItem ("plug-in instantiate", "Plug-in " + juce::String (i) + " savedId=abc", 1.5, "created");
            // 3000 lines of 180 characters come to 540,000 characters of journal text.
            const std::string line (180, 'j');
            for (int i = 0; i < 3000; ++i)
                profiler->appendJournalLine (line);
        }
    };
}

// One console line into the journal, past the head: the tail's eviction runs too.
static void BM_AppendJournalLine (benchmark::State& state)
{
    QuietProfiler q;
    // The profile stays open for the whole loop, so each line goes to a running profile.
    q.profiler->begin ("bench", {});
    const std::string line = "[thread Message Thread] 12:34.567 - [Ostrevane][lifecycle] a typical console line of the program";

    for (auto _ : state)
        q.profiler->appendJournalLine (line);

    q.profiler->end ("completed", {});
}
BENCHMARK (BM_AppendJournalLine);

// What end costs its caller: counters, the copy of the profile and the judgement.
static void BM_EndOnCallersThread (benchmark::State& state)
{
    QuietProfiler q;

    for (auto _ : state)
    {
        state.PauseTiming();
        // The previous round's end has queued a report. Waiting for it here, with the clock
        // paused, keeps the writer from competing with the call being timed.
        q.manager.reportWriter().waitFor (q.manager.reportWriter().submittedCount());
        q.fill();
        state.ResumeTiming();
        q.profiler->end ("completed", {});
    }
}
// The count is fixed because each round needs a long untimed fill. Left to itself, the library
// would repeat rounds until the short timed part added up to its minimum time.
BENCHMARK (BM_EndOnCallersThread)->Unit (benchmark::kMicrosecond)->Iterations (20);

// The writer's part: report, journal file (about 400 KB of JSON text and journal).
static void BM_FinishOnWriter (benchmark::State& state)
{
    QuietProfiler q;
    q.fill();
    q.profiler->end ("completed", {});
    // The queue is empty from here on, so the warm-up profile does not overlap with the timed
    // loop.
    q.manager.reportWriter().waitFor (q.manager.reportWriter().submittedCount());

    PerformanceProfiler::Snapshot snapshot;
    snapshot.profileType = "bench";
    snapshot.outcome = "completed";
    snapshot.totalMs = 9000;
    // Phases start every 10 ms and last 5: phase 7 runs from 70 to 75.
    for (int i = 0; i < 200; ++i)
        snapshot.phases.push_back ({ "phase " + juce::String (i), {}, i * 10.0, i * 10.0 + 5, 1, 2, juce::JSON::parse (R"({"n": 1, "text": "details of the phase"})") });
    for (int i = 0; i < 1000; ++i)
        snapshot.items.push_back ({ "plug-in instantiate", "Plug-in " + juce::String (i) + " savedId=abc", 1.5, "created" });
    // The line has 74 characters with its line break, so 2500 of them make 185,000 characters.
    snapshot.journalText = juce::String::repeatedString ("+12.5ms [thread Message Thread] 12:34.567 - a console line of the program\n", 2500);
    snapshot.context = juce::var (new juce::DynamicObject());
    PerformanceProfiler::ReportContext context;
    // The snapshot is copied once, before the loop. All rounds share that constant copy, so the
    // copying is not part of the time.
    context.snapshot = std::make_shared<const PerformanceProfiler::Snapshot> (snapshot);
    context.thresholds = { 8000, 3000, 5000 };
    context.judgedTotalMs = 9000;

    juce::int64 bytes = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize (q.profiler->finishAndQueue (context));

    // Takes the largest file directly inside the folder, without looking into subfolders; the
    // value stays 0 if there is none.
    for (auto& f : q.folder.getChildFile ("profiles").findChildFiles (juce::File::findFiles, false))
        bytes = juce::jmax (bytes, f.getSize());
    state.counters["journalBytes"] = (double) bytes;
}
BENCHMARK (BM_FinishOnWriter)->Unit (benchmark::kMillisecond);

// nlohmann::json dumping a report of the same shape, for comparison.
static void BM_NlohmannDumpOfTheSameReport (benchmark::State& state)
{
    // The values match those in BM_FinishOnWriter. Change both together, or the two results no
    // longer describe the same report.
    PerformanceProfiler::Snapshot snapshot;
    snapshot.profileType = "bench";
    snapshot.outcome = "completed";
    snapshot.totalMs = 9000;
    for (int i = 0; i < 200; ++i)
        snapshot.phases.push_back ({ "phase " + juce::String (i), {}, i * 10.0, i * 10.0 + 5, 1, 2, juce::JSON::parse (R"({"n": 1, "text": "details of the phase"})") });
    for (int i = 0; i < 1000; ++i)
        snapshot.items.push_back ({ "plug-in instantiate", "Plug-in " + juce::String (i) + " savedId=abc", 1.5, "created" });
    const auto report = PerformanceProfiler::buildReport (snapshot, { 8000, 3000, 5000 }, 9000, {});
    // The report goes through JUCE's text form once to become an nlohmann value. This happens
    // before the loop, so only the dump is timed.
    const auto same = nlohmann::json::parse (juce::JSON::toString (report, true).toStdString());
    const auto journal = juce::String::repeatedString ("+12.5ms [thread Message Thread] 12:34.567 - a console line of the program\n", 2500).toStdString();

    // The journal is appended so that the result holds both pieces of text; nothing is written to
    // disk here.
    for (auto _ : state)
        benchmark::DoNotOptimize (same.dump (2) + journal);
}
BENCHMARK (BM_NlohmannDumpOfTheSameReport)->Unit (benchmark::kMillisecond);

// The process probe over a fixture /proc of 500 processes (ten of them copies).
static void BM_ProcessProbe500 (benchmark::State& state)
{
    const auto proc = scratchFolder ("ostrevane-bench-proc");
    proc.getChildFile ("stat").replaceWithText ("btime 1000\n");
    // Makes the folders 100 to 599. The ids divisible by 50, from 100 to 550, are the ten copies.
    for (int pid = 100; pid < 600; ++pid)
    {
        const auto dir = proc.getChildFile (juce::String (pid));
        dir.createDirectory();
        // Creates the link at "exe", pointing to the named program. A symbolic link may point to a
        // path that does not exist, so neither program has to be installed.
        juce::File (pid % 50 == 0 ? "/usr/bin/ostrevane" : "/usr/bin/other").createSymbolicLink (dir.getChildFile ("exe"), true);
        juce::String stat;
        stat << pid << " (x) S 1";
        // The text so far holds fields 1 to 4, and this loop adds 17 zeros as fields 5 to 21. The
        // 100 after it therefore lands in field 22, which in Linux's stat format is the start time
        // in clock ticks. One zero more or less would shift it to another field.
        for (int field = 5; field < 22; ++field) stat << " 0";
        stat << " 100 0 0\n";
        dir.getChildFile ("stat").replaceWithText (stat);
    }

    // Process data comes from the fixture, while the second root is still the machine's own /sys.
    ostrevane::profiling::launchprobe::ProcfsSystemProbes probes (proc, juce::File ("/sys"));
    for (auto _ : state)
        benchmark::DoNotOptimize (ostrevane::profiling::launchprobe::otherProcessesFinding (probes.programProcesses ("ostrevane", 1, 2000000), "ostrevane"));

    proc.deleteRecursively();
}
BENCHMARK (BM_ProcessProbe500)->Unit (benchmark::kMillisecond);

// The disk probe on the real machine, per folder.
static void BM_DiskProbePerFolder (benchmark::State& state)
{
    // One timed call takes the whole list, so divide the time by the folders counter, 3 here, to
    // get the figure for one folder.
    const ostrevane::profiling::launchprobe::FolderList folders { { "temp", juce::File::getSpecialLocation (juce::File::tempDirectory) },
                                                       { "home", juce::File::getSpecialLocation (juce::File::userHomeDirectory) },
                                                       { "usr", juce::File ("/usr/lib") } };
    // Stays false throughout, so nothing asks the probe to stop early.
    std::atomic<bool> interrupted { false };
    ostrevane::profiling::launchprobe::ProcfsSystemProbes probes;

    for (auto _ : state)
        benchmark::DoNotOptimize (ostrevane::profiling::launchprobe::probeDisks (probes, folders, interrupted));

    state.counters["folders"] = (double) folders.size();
}
BENCHMARK (BM_DiskProbePerFolder)->Unit (benchmark::kMillisecond);

namespace
{
    std::atomic<bool> parkedStop { false };

    // Builds a deep stack on purpose. Each level keeps a 512-byte volatile array and reads it
    // after the recursive call returns, so the call cannot become a loop and the frames stay in
    // place. Depth 110 makes 111 levels, at least 56,832 bytes before the other contents of each
    // frame.
    __attribute__ ((noinline)) int parkWithStack (int depth)
    {
        volatile char pad[512];
        pad[0] = (char) depth;
        if (depth > 0)
            return parkWithStack (depth - 1) + pad[0];
        // The innermost level sleeps in steps of 1 ms, so the thread keeps its full stack while it
        // waits and notices the stop flag soon.
        while (! parkedStop)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        return pad[0];
    }
}

// How long the sampled thread is held, for a stack of about 64 KiB, and the walk.
static void BM_CaptureStoppedUs (benchmark::State& state)
{
    std::shared_ptr<ostrevane::profiling::stackcapture::Target> target;
    std::atomic<bool> ready { false };
    // The library may call this function several times, and the previous call left the flag true.
    // Without the reset the new thread would unwind at once.
    parkedStop = false;
    // The target is stored before ready is set, and the main thread reads it only after seeing
    // ready, so the atomic flag also makes the pointer visible.
    std::thread parked ([&] { target = ostrevane::profiling::stackcapture::makeCurrentThreadTarget(); ready = true; parkWithStack (110); });
    while (! ready) std::this_thread::yield();
    // The flag is raised before the recursion begins, so this pause gives the thread time to reach
    // the bottom of its stack.
    std::this_thread::sleep_for (std::chrono::milliseconds (50));

    double maxUs = 0, sumUs = 0;
    int n = 0, frames = 0;
    for (auto _ : state)
    {
        const auto raw = ostrevane::profiling::stackcapture::capture (target);
        // This figure comes from the capture itself and covers only the time the thread was
        // stopped; the benchmark's own time covers the whole call.
        maxUs = juce::jmax (maxUs, raw.stoppedUs);
        sumUs += raw.stoppedUs;
        frames = raw.count;
        ++n;
    }

    parkedStop = true;
    // The thread holds references to local variables, so it must finish before they go out of
    // scope.
    parked.join();
    state.counters["stoppedUsMax"] = maxUs;
    state.counters["stoppedUsMean"] = n > 0 ? sumUs / n : 0;
    state.counters["frames"] = frames;
}
BENCHMARK (BM_CaptureStoppedUs)->Unit (benchmark::kMicrosecond);

// Resolving 128 frames once their modules have been seen.
static void BM_Resolve128Frames (benchmark::State& state)
{
    ostrevane::profiling::stackcapture::ModuleCache cache;
    std::vector<std::uint64_t> addresses;
    // Four functions with 32 addresses each, 4 bytes apart, give the 128 frames. The last address
    // lies 124 bytes past a function's start. The benchmark uses them as plain numbers and never
    // calls or reads through them.
    for (auto* fn : { (void*) &::getpid, (void*) &::malloc, (void*) &BM_Resolve128Frames, (void*) &juce::Time::getMillisecondCounterHiRes })
        for (int i = 0; i < 32; ++i)
            addresses.push_back ((std::uint64_t) fn + (std::uint64_t) i * 4);

    for (auto a : addresses)
        ostrevane::profiling::stackcapture::resolveFrame (cache, a, true);

    // Each module seen, each address new: the symbol search runs for every frame.
    for (auto _ : state)
    {
        state.PauseTiming();
        // Clears only the results stored by address; whatever else the cache learned in the
        // warm-up pass remains.
        cache.byAddress.clear();
        state.ResumeTiming();

        for (size_t i = 0; i < addresses.size(); ++i)
            benchmark::DoNotOptimize (ostrevane::profiling::stackcapture::resolveFrame (cache, addresses[i], i > 0));
    }
}
BENCHMARK (BM_Resolve128Frames)->Unit (benchmark::kMicrosecond);

// The same 128 frames again, as a repeated stack resolves.
static void BM_Resolve128RepeatedFrames (benchmark::State& state)
{
    // Nothing clears this cache, so the first round fills it and later rounds can find each
    // address already there. The addresses are the same ones as in the benchmark above, which
    // keeps the two comparable.
    ostrevane::profiling::stackcapture::ModuleCache cache;
    std::vector<std::uint64_t> addresses;
    for (auto* fn : { (void*) &::getpid, (void*) &::malloc, (void*) &BM_Resolve128Frames, (void*) &juce::Time::getMillisecondCounterHiRes })
        for (int i = 0; i < 32; ++i)
            addresses.push_back ((std::uint64_t) fn + (std::uint64_t) i * 4);

    for (auto _ : state)
        for (size_t i = 0; i < addresses.size(); ++i)
            benchmark::DoNotOptimize (ostrevane::profiling::stackcapture::resolveFrame (cache, addresses[i], i > 0));
}
BENCHMARK (BM_Resolve128RepeatedFrames)->Unit (benchmark::kMicrosecond);

namespace
{
    /** A thread that reads the clock in a loop and keeps the longest gap between two
        reads: how long it was held, whoever held it. */
    struct SpinningThread
    {
        std::atomic<bool> stop { false }, ready { false }, resetGap { false };
        std::atomic<double> longestGapUs { 0 };
        std::atomic<int> threadId { 0 };
        std::shared_ptr<ostrevane::profiling::stackcapture::Target> target;
        // Must stay the last member. The thread starts as soon as it is initialised and uses the
        // flags and the target, which have to exist by then.
        std::thread thread { [this] { run(); } };

        // Returns only after the thread has stored its target and id, so both can be used right
        // after construction.
        SpinningThread()    { while (! ready) std::this_thread::yield(); }
        ~SpinningThread()   { stop = true; thread.join(); }

        void run()
        {
            target = ostrevane::profiling::stackcapture::makeCurrentThreadTarget();
            threadId = (int) ::syscall (SYS_gettid);
            ready = true;
            // Read after the set-up, so the time spent on that does not count as a gap.
            auto last = juce::Time::getHighResolutionTicks();

            while (! stop)
            {
                const auto now = juce::Time::getHighResolutionTicks();
                // If the thread reads the clock at 100 us and is then stopped until 140 us, the
                // gap is 40 us. Undisturbed passes leave far smaller ones.
                const auto gapUs = juce::Time::highResolutionTicksToSeconds (now - last) * 1.0e6;
                last = now;

                // The spinning thread does the reset itself and drops the gap of that pass, so it
                // remains the only one that writes the longest gap.
                if (resetGap.exchange (false))
                    longestGapUs = 0;
                else if (gapUs > longestGapUs)
                    longestGapUs = gapUs;
            }
        }

        double heldDuring (const std::function<void()>& work)
        {
            // Waits until the spinning thread has taken the request, so gaps from before the work
            // do not count towards it.
            resetGap = true;
            while (resetGap) std::this_thread::yield();
            work();
            return longestGapUs;
        }
    };

    // Shared by both holding benchmarks, so their counters carry the same names and units.
    void reportHeld (benchmark::State& state, double maxUs, double sumUs, int n)
    {
        state.counters["heldUsMax"] = maxUs;
        state.counters["heldUsMean"] = n > 0 ? sumUs / n : 0.0;
    }
}

// How long our capture holds a running thread, seen from that thread.
static void BM_CaptureHoldsARunningThread (benchmark::State& state)
{
    SpinningThread spinning;
    double maxUs = 0, sumUs = 0;
    int n = 0;

    for (auto _ : state)
    {
        const auto held = spinning.heldDuring ([&] { benchmark::DoNotOptimize (ostrevane::profiling::stackcapture::capture (spinning.target)); });
        maxUs = juce::jmax (maxUs, held);
        sumUs += held;
        ++n;
    }

    reportHeld (state, maxUs, sumUs, n);
}
BENCHMARK (BM_CaptureHoldsARunningThread)->Unit (benchmark::kMicrosecond)->Iterations (50);

// The same thread's stack taken by elfutils' eu-stack, which stops it through ptrace.
static void BM_EuStackHoldsARunningThread (benchmark::State& state)
{
    const char* tool = "/usr/bin/eu-stack";
    // Checked before the thread is created, so a machine without the tool skips the benchmark at
    // no cost.
    if (::access (tool, X_OK) != 0)
    {
        state.SkipWithError ("eu-stack (Debian's elfutils) is not installed");
        return;
    }

    SpinningThread spinning;
    // This is the kernel's thread id, not a pthread handle, as a separate process can only name
    // the thread that way.
    const auto id = std::to_string (spinning.threadId.load());
    double maxUs = 0, sumUs = 0;
    int n = 0;

    for (auto _ : state)
    {
        const auto held = spinning.heldDuring ([&]
        {
            std::vector<std::string> args { tool, "-1", "-q", "-p", id };
            // The pointers lead into the strings of args, so args must stay alive and unchanged
            // until the spawn has returned. The list has to end with a null pointer.
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back (a.data());
            argv.push_back (nullptr);

            posix_spawn_file_actions_t actions;
            ::posix_spawn_file_actions_init (&actions);
            ::posix_spawn_file_actions_addopen (&actions, 1, "/dev/null", O_WRONLY, 0);
            ::posix_spawn_file_actions_addopen (&actions, 2, "/dev/null", O_WRONLY, 0);

            pid_t child = 0;
            // Only a result of 0 means that a child exists to wait for. Waiting inside the work
            // makes the measured span cover the tool's whole run and leaves no finished child
            // behind.
            if (::posix_spawn (&child, tool, &actions, nullptr, argv.data(), environ) == 0)
                ::waitpid (child, nullptr, 0);

            ::posix_spawn_file_actions_destroy (&actions);
        });

        maxUs = juce::jmax (maxUs, held);
        sumUs += held;
        ++n;
    }

    reportHeld (state, maxUs, sumUs, n);
}
BENCHMARK (BM_EuStackHoldsARunningThread)->Unit (benchmark::kMillisecond)->Iterations (20);
