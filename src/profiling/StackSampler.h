#pragma once

#include "profiling/PerformanceProfiler.h"
#include "profiling/StackCapture.h"

#include <condition_variable>
#include <thread>

namespace ostrevane::profiling::stacksampler
{

/** Watches one thread (start-up passes the message thread) while a profile runs: once
    the profile has gone thresholdMs without a phase boundary, the worker captures that
    thread's stack, then again every interval while the stretch lasts, within a cap
    per phase and per profile. Each sample becomes one "[profile][stack]" console line
    (and so a journal line); at report time the samples are aggregated per phase.

    Its inputs are two functions, the stretch source and the capture, so tests drive
    it without the profiler or a real thread. */
class StackSampler final : public profiling::PerformanceProfiler::BackgroundCollection
{
public:
    struct Config
    {
        double thresholdMs = 2000;
        double intervalMs = 1000;
        int maxSamplesPerPhase = 15;
        int maxSamplesPerProfile = 40;
    };

    using StretchSource = std::function<profiling::PerformanceProfiler::Stretch()>;
    using Capture = std::function<stackcapture::RawStack()>;
    /** Starts a thread for fn, or throws (std::system_error) when none can be made. */
    using ThreadStarter = std::function<std::thread (std::function<void()> fn)>;
    /** Where sample, module and cap lines go; standard output unless replaced. */
    using LineSink = std::function<void (const juce::String&)>;

    /** Samples the calling thread against the process-wide profiler. */
    static std::shared_ptr<StackSampler> startForCurrentThread (const Config& config);

    static std::shared_ptr<StackSampler> start (const Config& config, StretchSource stretchSource, Capture capture,
                                                ThreadStarter starter = {}, LineSink lines = {});

    ~StackSampler() override;

    /** True when the worker has finished (joined); false when still running after waitMs (left running). */
    bool stop (int waitMs);

    const Config& getConfig() const noexcept { return config; }

    void profileEnded() override;
    juce::var results() override;

    struct Sample
    {
        int index = 0;
        double atMs = 0, stretchMs = 0;
        juce::String phase, parent, topLevel, status;
        double stoppedUs = -1;
        std::vector<stackcapture::ResolvedFrame> frames;
    };

    struct Shared
    {
        std::mutex lock;
        std::condition_variable wake;
        bool ended = false;
        std::atomic<bool> stopRequested { false }, finished { false };
        juce::String status { "watching" };
        std::vector<Sample> samples;
        std::map<juce::String, stackcapture::ModuleIdentity> modules;
        int failedCount = 0, discardedCount = 0, skippedByPhaseCap = 0, skippedByProfileCap = 0;
    };

    /** The findings object of a sampler state (pure: tests feed it samples). */
    static juce::var describe (const Config& config, const Shared& state);

    /** The console line of one sample; repeatOf > 0 when it repeats that sample. */
    static juce::String sampleLine (const Sample& sample, int repeatOf);

private:
    explicit StackSampler (const Config& c);
    static void run (std::shared_ptr<Shared> shared, Config config, StretchSource stretchSource, Capture capture, LineSink lines);

    Config config;
    std::shared_ptr<Shared> shared;
    std::thread worker;
    std::mutex stopLock;
};

/** The threshold from "OSTREVANE_STACK_SAMPLE_THRESHOLD_MS": when the trimmed value is
    not empty and only "0123456789.", max(value, 50); else 2000. */
double readStackSampleThresholdMs();

} // namespace ostrevane::profiling::stacksampler
