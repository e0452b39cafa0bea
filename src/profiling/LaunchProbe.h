#pragma once

#include "profiling/PerformanceProfiler.h"

#include <functional>

namespace ostrevane::launchprobe
{

/** A folder the disk probe looks at, with the label a report shows for it. */
using FolderList = std::vector<std::pair<juce::String, juce::File>>;

/** The probe functions one collection runs, each answering a JSON value. */
struct Probes
{
    std::vector<std::pair<juce::String, std::function<juce::var()>>> probes;
};

/** The real probes: for now the disk probe, which reports for each folder whether it
    exists and how much space its volume has left. */
Probes realProbes (std::function<FolderList()> folders);

/** Runs the probes once on its own thread, after a delay, so that a slow start can be
    explained by what the machine was doing. Probes may block in the operating system:
    stop() waits a bounded time and leaves a stuck thread running. */
class LaunchCollection final : public profiling::PerformanceProfiler::BackgroundCollection,
                               public std::enable_shared_from_this<LaunchCollection>
{
public:
    static std::shared_ptr<LaunchCollection> start (Probes probes, int delayMs);

    /** True when the probe thread finished within waitMs. */
    bool stop (int waitMs);

    juce::var getResults() const override;

private:
    LaunchCollection (Probes, int delayMs);
    void run();

    Probes probes;
    const int delayMs;
    juce::WaitableEvent stopRequested { true }, finished { true };
    mutable std::mutex lock;
    juce::DynamicObject::Ptr results { new juce::DynamicObject() };
};

} // namespace ostrevane::launchprobe
