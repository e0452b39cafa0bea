#include "../BenchTiming.h"
#include "../RelayMeasures.h"
#include "GraphBenchSupport.h"
#include "te/Edit.h"
#include "te/Engine.h"
#include "te/graph/PcmFrames.h"
#include "te/graph/PlaybackGraph.h"
#include "te/plugins/AuxReturnPlugin.h"
#include "te/plugins/AuxSendPlugin.h"
#include "te/render/EditRenderer.h"

#include <benchmark/benchmark.h>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#include <thread>
#include <vector>

namespace
{
    using namespace ostrevane::bench;

    /** Tracks with one 48 kHz stereo 24-bit clip, volume and pan, meter and a send to one
        bus; the bus returns on its own track. */
    struct Session
    {
        Session (int numTracks, int threads, double seconds)
            : engine (nullptr, nullptr, std::make_unique<Threads> (threads))
        {
            edit = te::Edit::createEmptyEdit ({ engine, {}, {} });
            auto bus = edit->insertNewAudioTrack ({ nullptr, nullptr });
            bus->getPluginList().insertPlugin (te::AuxReturnPlugin::create (0), 0);

            for (int i = 0; i < numTracks; ++i)
            {
                const auto file = writeSource (folder.root.getChildFile ("src" + juce::String (i) + ".wav"), i, seconds, 0.1f);
                sources.add (file);
                auto t = edit->insertNewAudioTrack ({ nullptr, te::getAudioTracks (*edit).getLast() });
                t->insertWaveClip ("c", file, { { te::TimePosition(), te::TimeDuration::fromSeconds (seconds) }, {} });
                t->getPluginList().insertPlugin (te::AuxSendPlugin::create (0), -1);
            }

            // The sources' pages written back before anything is timed, so that the
            // writeback does not land in some runs and not in others.
            ::sync();
        }

        ~Session()  { edit.reset(); }

        juce::ScopedJuceInitialiser_GUI juce;
        Folder folder;
        te::Engine engine;
        std::unique_ptr<te::Edit> edit;
        juce::Array<juce::File> sources;
    };
} // namespace

// One live block of 64 tracks (48 kHz, 256 frames): the callback's share of the graph.
static void BM_GraphBlock64Tracks (benchmark::State& state)
{
    Session session (64, (int) state.range (0), 30.0);
    te::GraphSettings settings;
    settings.sampleRate = 48000.0;
    settings.blockSize = 256;
    settings.useThreadPool = state.range (0) > 0;
    auto graph = te::PlaybackGraph::build (*session.edit, settings);
    juce::AudioBuffer<float> out (2, 256);
    juce::int64 pos = 0;

    for (auto _ : state)
    {
        te::GraphBlock b;
        b.editTime = { te::TimePosition::fromSeconds (pos / 48000.0), te::TimePosition::fromSeconds ((pos + 256) / 48000.0) };
        b.output = &out;
        b.numSamples = 256;
        b.isPlaying = true;
        graph->process (b);
        pos = (pos + 256) % (48000 * 25);
        benchmark::DoNotOptimize (out.getReadPointer (0)[0]);
    }

    graph->releaseResources();
}
BENCHMARK (BM_GraphBlock64Tracks)->Arg (0)->Arg (7)->Unit (benchmark::kMicrosecond);

// Seconds of audio per track: shorter for the largest session, so its sources stay
// well inside the page cache; the counters are per second anyway.
static double secondsFor (int numTracks)   { return numTracks > 64 ? 10.0 : 20.0; }

static void setRenderCounters (benchmark::State& state, int numTracks, double seconds, double elapsedSeconds)
{
    state.counters["realtime_x"] = seconds / elapsedSeconds;
    state.counters["us_per_track_s"] = 1.0e6 * elapsedSeconds / (seconds * numTracks);
}

// CPU time of the calling thread: on a machine shared with other work, what one thread
// spent is steadier than the wall-clock time.
static double threadCpuSeconds()
{
    return ostrevane::bench::threadCpuMs() * 1.0e-3;
}

// N tracks of 48 kHz stereo 24-bit audio to a 24-bit WAV, at 512-frame blocks, on one
// thread or with a pool of helpers; the counters are the real-time factor and the time
// per second of one track. Run it next to BM_PlainMixLoopFiles for the same N.
static void renderTracks (benchmark::State& state, int numTracks, int threads)
{
    const auto seconds = secondsFor (numTracks);
    Session session (numTracks, threads, seconds);
    double elapsed = 0.0, renderThreadCpu = 0.0, processCpu = 0.0;

    for (auto _ : state)
    {
        const auto times = renderAndWait (*session.edit, session.folder.root.getChildFile ("out.wav"), seconds, threads > 0);
        elapsed = times.wallSeconds;
        renderThreadCpu = times.renderThreadCpuSeconds;
        processCpu = times.processCpuSeconds;
    }

    setRenderCounters (state, numTracks, seconds, elapsed);
    state.counters["thread_cpu_ms"] = renderThreadCpu * 1000.0;
    state.counters["process_cpu_ms"] = processCpu * 1000.0;
}
static void BM_RenderTracks (benchmark::State& state)   { renderTracks (state, (int) state.range (0), (int) state.range (1)); }

// The 64-track case on its own, beside BM_PlainMixLoop64Files: the pair the render's
// speed is judged by.
static void BM_Render64Tracks (benchmark::State& state) { renderTracks (state, 64, (int) state.range (0)); }

BENCHMARK (BM_Render64Tracks)->ArgNames ({ "threads" })->Arg (0)->Arg (7)->Unit (benchmark::kMillisecond)->Iterations (2);
BENCHMARK (BM_RenderTracks)->ArgNames ({ "tracks", "threads" })
    ->Args ({ 8, 0 })->Args ({ 8, 7 })->Args ({ 16, 0 })->Args ({ 16, 7 })->Args ({ 64, 0 })->Args ({ 64, 7 })->Args ({ 256, 0 })->Args ({ 256, 7 })
    ->Unit (benchmark::kMillisecond)->Iterations (2);

// The floor: read the same N files through their maps, sum them and write the result,
// in a plain loop.
static void plainMixLoop (benchmark::State& state, int numTracks)
{
    const auto seconds = secondsFor (numTracks);
    Session session (numTracks, 0, seconds);
    double elapsed = 0.0, loopCpu = 0.0;

    for (auto _ : state)
    {
        const auto start = juce::Time::getMillisecondCounterHiRes();
        const auto cpuStart = threadCpuSeconds();
        juce::OwnedArray<juce::MemoryMappedAudioFormatReader> readers;
        std::vector<te::PcmFrames> frames;

        for (auto& f : session.sources)
        {
            auto* r = readers.add (juce::WavAudioFormat().createMemoryMappedReader (f));
            r->mapEntireFile();
            frames.push_back (te::PcmFrames::of (*r));
        }

        auto out = session.folder.root.getChildFile ("plain.wav");
        out.deleteFile();
        auto stream = out.createOutputStream();
        std::unique_ptr<juce::AudioFormatWriter> w (juce::WavAudioFormat().createWriterFor (stream.get(), 48000.0, 2, 24, {}, 0));
        stream.release();

        juce::AudioBuffer<float> mix (2, 512), one (2, 512);
        const auto total = (juce::int64) (seconds * 48000.0);

        for (juce::int64 pos = 0; pos < total; pos += 512)
        {
            mix.clear();

            for (size_t i = 0; i < (size_t) numTracks; ++i)
            {
                frames[i].read (one.getArrayOfWritePointers(), 2, pos, 512);
                mix.addFrom (0, 0, one, 0, 0, 512);
                mix.addFrom (1, 0, one, 1, 0, 512);
            }

            w->writeFromAudioSampleBuffer (mix, 0, 512);
        }

        // Closed, as a render closes them before it is done: the output, and the maps.
        w.reset();
        frames.clear();
        readers.clear();
        elapsed = (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;
        loopCpu = threadCpuSeconds() - cpuStart;
    }

    setRenderCounters (state, numTracks, seconds, elapsed);
    state.counters["thread_cpu_ms"] = loopCpu * 1000.0;
}

static void BM_PlainMixLoopFiles (benchmark::State& state)      { plainMixLoop (state, (int) state.range (0)); }
static void BM_PlainMixLoop64Files (benchmark::State& state)    { plainMixLoop (state, 64); }

BENCHMARK (BM_PlainMixLoop64Files)->Unit (benchmark::kMillisecond)->Iterations (2);

BENCHMARK (BM_PlainMixLoopFiles)->ArgNames ({ "tracks" })->Arg (8)->Arg (64)->Arg (256)
    ->Unit (benchmark::kMillisecond)->Iterations (2);

//==============================================================================
namespace
{
    /** Busy threads for as long as it lives, one on each CPU this process may run on
        (and only those: run the benchmark under taskset to keep others free), each
        pinned to its CPU, at normal priority: other work on every core. Threads, not
        forked processes: a fork leaves every page of this process shared copy-on-write
        with the child, so the callback's next write to each of its buffers would fault
        (some 900 faults in one block at 128 tracks), which no other work on the machine
        causes. */
    struct CoreLoad
    {
        explicit CoreLoad (bool on)
        {
            cpu_set_t allowed;
            CPU_ZERO (&allowed);

            if (! on || ::sched_getaffinity (0, sizeof (allowed), &allowed) != 0)
                return;

            for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            {
                if (! CPU_ISSET (cpu, &allowed))
                    continue;

                busy.emplace_back ([this, cpu]
                {
                    cpu_set_t one;
                    CPU_ZERO (&one);
                    CPU_SET (cpu, &one);
                    ::pthread_setaffinity_np (::pthread_self(), sizeof (one), &one);

                    for (std::uint64_t n = 0; ! stop.load (std::memory_order_relaxed); ++n)
                        asm volatile ("" : "+r" (n));
                });
            }
        }

        ~CoreLoad()
        {
            stop = true;

            for (auto& t : busy)
                t.join();
        }

        std::atomic<bool> stop { false };
        std::vector<std::thread> busy;
    };

    double monotonicSeconds() noexcept
    {
        timespec t {};
        ::clock_gettime (CLOCK_MONOTONIC, &t);
        return (double) t.tv_sec + (double) t.tv_nsec * 1.0e-9;
    }

    /** Time the hypervisor took from each CPU (the "steal" column of /proc/stat), in
        clock ticks. Read between blocks, never inside one. */
    struct StealClock
    {
        static constexpr int maxCpus = 256;
        std::array<long long, maxCpus> ticks {};

        bool read() noexcept
        {
            static char text[1 << 16];
            const auto fd = ::open ("/proc/stat", O_RDONLY | O_CLOEXEC);

            if (fd < 0)
                return false;

            const auto n = ::read (fd, text, sizeof (text) - 1);
            ::close (fd);

            if (n <= 0)
                return false;

            text[n] = 0;

            for (char* line = text; line != nullptr && *line != 0;)
            {
                char* next = std::strchr (line, '\n');

                if (next != nullptr)
                    *next++ = 0;

                int cpu = -1;
                long long v[8] {};

                if (std::sscanf (line, "cpu%d %lld %lld %lld %lld %lld %lld %lld %lld",
                                 &cpu, v, v + 1, v + 2, v + 3, v + 4, v + 5, v + 6, v + 7) == 9
                     && cpu >= 0 && cpu < maxCpus)
                    ticks[(size_t) cpu] = v[7];

                line = next;
            }

            return true;
        }

        long long total() const noexcept
        {
            long long sum = 0;
            for (auto t : ticks)
                sum += t;
            return sum;
        }
    };

    /** What the callback's thread went through in one block, besides its wall time. */
    struct BlockTrace
    {
        double wallSeconds = 0.0, cpuSeconds = 0.0;
        long minorFaults = 0, majorFaults = 0, voluntarySwitches = 0, involuntarySwitches = 0;
        long long stealTicksOnItsCpu = -1;   // -1: the block moved between CPUs
    };

    double threadCpuSecondsNow() noexcept
    {
        timespec t {};
        ::clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
        return (double) t.tv_sec + (double) t.tv_nsec * 1.0e-9;
    }

    /** How the device's own thread is scheduled, as each kind of device starts it. */
    enum class DeviceThread
    {
        ordinary,   // JUCE 7's ALSA device: startThread (Priority::high), SCHED_OTHER on Linux
        realtime    // the headless device (and JACK's own real-time thread): SCHED_RR 79
    };

    /** Runs `blocks` on a thread started as the device starts its own, and waits for it. */
    template <typename Blocks>
    bool runOnDeviceThread (DeviceThread kind, Blocks&& blocks)
    {
        struct Callback final : juce::Thread
        {
            explicit Callback (Blocks& b) : juce::Thread ("bench device"), work (b) {}
            void run() override    { scheduling = ::sched_getscheduler (0); work(); }
            Blocks& work;
            int scheduling = -1;
        };

        Callback thread (blocks);

        if (kind == DeviceThread::realtime)
        {
            juce::Thread::RealtimeOptions options;
            options.priority = 8;

            if (! thread.startRealtimeThread (options))
                return false;
        }
        else
        {
            thread.startThread (juce::Thread::Priority::high);
        }

        thread.waitForThreadToExit (-1);

        return kind == DeviceThread::ordinary || thread.scheduling == SCHED_RR || thread.scheduling == SCHED_FIFO;
    }
} // namespace

/*  The device callback's share of 128 tracks at 256 frames and 48 kHz, live, with the
    pool's helpers (as many as the engine gives itself on this machine) or without, on
    a machine loaded with busy processes (normal priority) on every CPU the benchmark
    may use or not, the blocks run on a thread started as an ordinary device thread or
    as a real-time one. Paced: each block starts at its deadline, as a device asks for
    it, so helpers sleep between blocks as they do in use. Back to back: the blocks one
    after another.

    Counters: the mean and the largest time of one block as a percentage of the period,
    the blocks over half the period, the allocations the callback's thread made and the
    page faults it took per block.
    For the largest block, what its thread went through: CPU time, page faults, context
    switches (voluntary: it slept; involuntary: another thread took its CPU), and the
    time the hypervisor stole from its CPU meanwhile. A block whose wall time is far
    above its CPU time with no switch and no fault lost its CPU to the hypervisor.
    run_steal_ms: what the hypervisor stole from all CPUs during the run.
*/
static void deviceCallback128Tracks (benchmark::State& state, bool paced)
{
    const auto helpers = state.range (0) != 0 ? te::EngineBehaviour().getNumberOfGraphThreads() : 0;
    const auto loaded = state.range (1) != 0;
    const auto deviceThread = state.range (2) != 0 ? DeviceThread::realtime : DeviceThread::ordinary;
    constexpr int block = 256;
    constexpr double rate = 48000.0, period = block / rate;
    constexpr int blocksPerRun = (int) (8.0 / period);

    Session session (128, helpers, 10.0);
    te::GraphSettings settings;
    settings.sampleRate = rate;
    settings.blockSize = block;
    settings.useThreadPool = helpers > 0;
    auto graph = te::PlaybackGraph::build (*session.edit, settings);
    graph->prepareSources (60000);
    juce::AudioBuffer<float> out (2, block);

    const CoreLoad load (loaded);
    double total = 0.0;
    std::uint64_t allocations = 0;
    juce::int64 numBlocks = 0, overHalf = 0, faults = 0;
    BlockTrace worst;
    StealClock runStart, runEnd;
    bool asked = true;
    const auto ticksPerSecond = (double) ::sysconf (_SC_CLK_TCK);

    for (auto _ : state)
    {
        runStart.read();

        asked = runOnDeviceThread (deviceThread, [&]
        {
            auto next = monotonicSeconds();
            const auto allocationsBefore = allocationsOnThisThread();
            StealClock before, after;

            for (int k = 0; k < blocksPerRun; ++k)
            {
                if (paced)
                {
                    next += period;
                    timespec at {};
                    at.tv_sec = (time_t) next;
                    at.tv_nsec = (long) ((next - (double) at.tv_sec) * 1.0e9);
                    ::clock_nanosleep (CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
                }

                const auto pos = (juce::int64) (k % (int) (9.0 / period)) * block;
                te::GraphBlock b;
                b.editTime = { te::TimePosition::fromSeconds (pos / rate), te::TimePosition::fromSeconds ((pos + block) / rate) };
                b.output = &out;
                b.numSamples = block;
                b.isPlaying = true;

                rusage usageBefore {}, usageAfter {};
                before.read();
                ::getrusage (RUSAGE_THREAD, &usageBefore);
                const auto cpuBefore = threadCpuSecondsNow();
                const auto cpuIdBefore = ::sched_getcpu();

                const auto start = monotonicSeconds();
                graph->process (b);
                const auto took = monotonicSeconds() - start;

                const auto cpuIdAfter = ::sched_getcpu();
                const auto cpuTook = threadCpuSecondsNow() - cpuBefore;
                ::getrusage (RUSAGE_THREAD, &usageAfter);
                after.read();

                total += took;
                overHalf += took > 0.5 * period ? 1 : 0;
                faults += (usageAfter.ru_minflt - usageBefore.ru_minflt) + (usageAfter.ru_majflt - usageBefore.ru_majflt);
                ++numBlocks;

                if (took > worst.wallSeconds)
                {
                    worst.wallSeconds = took;
                    worst.cpuSeconds = cpuTook;
                    worst.minorFaults = usageAfter.ru_minflt - usageBefore.ru_minflt;
                    worst.majorFaults = usageAfter.ru_majflt - usageBefore.ru_majflt;
                    worst.voluntarySwitches = usageAfter.ru_nvcsw - usageBefore.ru_nvcsw;
                    worst.involuntarySwitches = usageAfter.ru_nivcsw - usageBefore.ru_nivcsw;
                    worst.stealTicksOnItsCpu = cpuIdBefore == cpuIdAfter && cpuIdBefore >= 0 && cpuIdBefore < StealClock::maxCpus
                                                 ? after.ticks[(size_t) cpuIdBefore] - before.ticks[(size_t) cpuIdBefore] : -1;
                }

                benchmark::DoNotOptimize (out.getReadPointer (0)[0]);
            }

            allocations += allocationsOnThisThread() - allocationsBefore;
        });

        runEnd.read();
    }

    graph->releaseResources();

    if (! asked)
        state.SkipWithError ("the device thread could not be given real-time scheduling");

    state.counters["helpers"] = helpers;
    state.counters["mean_pct"] = 100.0 * total / (double) std::max<juce::int64> (1, numBlocks) / period;
    state.counters["max_pct"] = 100.0 * worst.wallSeconds / period;
    state.counters["over_50pct"] = (double) overHalf;
    state.counters["allocations"] = (double) allocations;
    state.counters["faults_per_block"] = (double) faults / (double) std::max<juce::int64> (1, numBlocks);
    state.counters["max_cpu_pct"] = 100.0 * worst.cpuSeconds / period;
    state.counters["max_faults"] = (double) (worst.minorFaults + worst.majorFaults);
    state.counters["max_major_faults"] = (double) worst.majorFaults;
    state.counters["max_vol_switches"] = (double) worst.voluntarySwitches;
    state.counters["max_invol_switches"] = (double) worst.involuntarySwitches;
    state.counters["max_steal_ms"] = worst.stealTicksOnItsCpu < 0 ? -1.0 : 1000.0 * (double) worst.stealTicksOnItsCpu / ticksPerSecond;
    state.counters["run_steal_ms"] = 1000.0 * (double) (runEnd.total() - runStart.total()) / ticksPerSecond;
}

static void BM_DeviceCallback128TracksPaced (benchmark::State& state)        { deviceCallback128Tracks (state, true); }
static void BM_DeviceCallback128TracksBackToBack (benchmark::State& state)   { deviceCallback128Tracks (state, false); }

BENCHMARK (BM_DeviceCallback128TracksPaced)->ArgNames ({ "helpers", "loaded", "rt" })
    ->ArgsProduct ({ { 0, 1 }, { 0, 1 }, { 0, 1 } })
    ->Unit (benchmark::kMillisecond)->Iterations (1);
BENCHMARK (BM_DeviceCallback128TracksBackToBack)->ArgNames ({ "helpers", "loaded", "rt" })
    ->ArgsProduct ({ { 0, 1 }, { 0, 1 }, { 1 } })
    ->Unit (benchmark::kMillisecond)->Iterations (1);
