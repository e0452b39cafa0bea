#pragma once

#include "profiling/PerformanceProfiler.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <thread>

namespace ostrevane::profiling::launchprobe
{

/** A folder the disk probe looks at, with the label a report shows for it. */
using FolderList = std::vector<std::pair<juce::String, juce::File>>;

/** The probes one collection runs. Cheap probes run at once; expensive ones only when
    the profile is still running after the delay, and watch the interrupted flag. An
    empty member is not run. */
struct Probes
{
    std::function<juce::var()> otherProcesses, power;
    std::function<juce::var (const std::atomic<bool>& interrupted)> disks, antivirus;
    std::function<void()> onThreadStart;
};

/** The real probes over /proc and /sys; the disk probe calls folders once when it runs. */
Probes realProbes (std::function<FolderList()> folders, int antivirusBoundMs = 15000);

/** Gathers facts about the machine while the program starts, on a thread of its own,
    so that the report of a slow start says what else the machine was doing.

    The thread shares only its state record with the collection: a probe stuck in an
    operating-system call at shutdown is left running (stop answers false) and never
    touches the collection after it is gone. Nothing here blocks longer than the wait
    given to stop. */
class LaunchCollection final : public profiling::PerformanceProfiler::BackgroundCollection
{
public:
    /** Starts a thread for fn, or throws (std::system_error) when none can be made. */
    using ThreadStarter = std::function<std::thread (std::function<void()> fn)>;

    static std::shared_ptr<LaunchCollection> start (Probes probes, double delayMs, ThreadStarter starter = {});

    ~LaunchCollection() override;

    /** Cancels the collection and waits at most waitMs: true when its thread finished
        (joined), false when it is still in a probe (left running). */
    bool stop (int waitMs);

    void profileEnded() override;
    juce::var results() override;

    struct Shared
    {
        std::mutex mutex;
        std::condition_variable wake;
        bool profileHasEnded = false;
        std::atomic<bool> interrupted { false }, cancelled { false }, finished { false };
        juce::String status { "running" }, expensiveCollection { "waiting" };
        std::map<juce::String, juce::var> findings;
        std::map<juce::String, double> collectionMs;
    };

private:
    LaunchCollection();
    static void run (std::shared_ptr<Shared> shared, Probes probes, double delayMs);

    std::shared_ptr<Shared> shared;
    std::thread worker;
    std::mutex stopMutex;
};

/** ms / 0.1 rounded half away from zero, times 0.1. */
double roundToTenth (double value);

} // namespace ostrevane::profiling::launchprobe
