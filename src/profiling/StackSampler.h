#pragma once

#include "profiling/PerformanceProfiler.h"

namespace ostrevane::stacksampler
{

/** Watches one thread (start-up passes the message thread) and, when a profile phase
    runs past the threshold, records what that thread is doing. Until stack capture
    exists on this platform the sampler runs without a target and records nothing;
    start and stop keep their contract so callers need not change. */
class StackSampler final : public profiling::PerformanceProfiler::BackgroundCollection
{
public:
    struct Config
    {
        double thresholdMs = 2000;
        int intervalMs = 1000;
        int maxSamplesPerPhase = 15;
        int maxSamplesPerProfile = 40;
    };

    static std::shared_ptr<StackSampler> startForCurrentThread (const Config& config);

    /** True when the sampler's thread finished within waitMs. */
    bool stop (int waitMs);

    const Config& getConfig() const noexcept { return config; }
    bool hasTarget() const noexcept { return false; }

    juce::var getResults() const override;

private:
    explicit StackSampler (const Config& c) : config (c) {}
    Config config;
};

/** The threshold from "OSTREVANE_STACK_SAMPLE_THRESHOLD_MS": when the trimmed value is
    not empty and only "0123456789.", max(value, 50); else 2000. */
double readStackSampleThresholdMs();

} // namespace ostrevane::stacksampler
