/*
 * Times the dropout monitor with its history already full: first taking in one more poll, then
 * building a report. Both benchmarks share the single monitor instance, so each resets it before
 * filling it and again at the end. Time is simulated by a counter that advances 200 ms per poll.
 */
#include "engine/AudioDropoutMonitor.h"

#include <benchmark/benchmark.h>

namespace
{
using ostrevane::engine::AudioDropoutMonitor;

/** One poll with a full ring (256 samples) and a full journal (64 entries). */
void BM_DropoutMonitorIngestFullRing (benchmark::State& state)
{
    auto& monitor = AudioDropoutMonitor::instance();
    monitor.resetForTest();

    // Only the address of this local is passed on, the same in each poll; the final reset runs
    // while it still exists.
    const int source = 0;
    AudioDropoutMonitor::PollSnapshot s;
    s.backend = "Sim";
    s.outputDevice = "Out";
    s.sampleRate = 48000;
    s.bufferSize = s.inputBufferSize = s.outputBufferSize = 256;
    s.transport = AudioDropoutMonitor::Transport::playing;
    s.hasIoStatistics = true;
    s.statisticsSource = &source;

    // 256 polls 200 ms apart all lie within the 60 s window.
    double now = 0;

    for (int i = 0; i < 300; ++i)
        monitor.ingestPoll (now += 200.0, s);

    for (auto _ : state)
        monitor.ingestPoll (now += 200.0, s);

    // Read before the reset, which would otherwise empty what is counted here.
    state.counters["samples"] = (double) monitor.getSamples().size();
    monitor.resetForTest();
}
BENCHMARK (BM_DropoutMonitorIngestFullRing)->Unit (benchmark::kMicrosecond);
} // namespace

namespace
{
/** A capture report with statistics over a full ring and journal. */
void BM_DropoutReportWithStatistics (benchmark::State& state)
{
    auto& monitor = AudioDropoutMonitor::instance();
    monitor.resetForTest();

    const int source = 0;
    AudioDropoutMonitor::PollSnapshot s;
    s.backend = "Sim";
    s.outputDevice = "Out";
    s.sampleRate = 48000;
    s.bufferSize = s.inputBufferSize = s.outputBufferSize = 256;
    s.transport = AudioDropoutMonitor::Transport::playing;
    s.hasIoStatistics = true;
    s.statisticsFamily = "sim";
    s.statisticsSource = &source;
    s.mode = 0;

    double now = 0;

    // The counters are running totals: overruns rise on every third poll (i = 0, 3, ... 297),
    // giving 100 rises for a journal of 64 entries.
    for (int i = 0; i < 300; ++i)
    {
        s.captureCopy.packets += 400;
        s.callbackOverruns += i % 3 == 0 ? 1 : 0;
        monitor.ingestPoll (now += 200.0, s);
    }

    AudioDropoutMonitor::Trigger t;
    t.kind = "capture_discontinuity";
    t.count = 420;
    t.lossSeconds = 12;

    // Neither the time nor the snapshot moves on here, so each pass builds its report from the
    // same state.
    for (auto _ : state)
        benchmark::DoNotOptimize (monitor.buildReport (t, s, now));

    monitor.resetForTest();
}
BENCHMARK (BM_DropoutReportWithStatistics)->Unit (benchmark::kMillisecond);
} // namespace
