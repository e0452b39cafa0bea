#pragma once

#include "bridge/MethodRegistry.h"

#include <atomic>
#include <functional>

namespace ostrevane::bridge
{

/** What the region job commands need of the window that runs them. */
class RegionJobHost
{
public:
    virtual ~RegionJobHost() = default;

    /** Queues a job on a lane or pool by its lane name ("localIo", "longJobs",
        "analysis", "tempo"); a tracked job is filed under the request being handled. */
    virtual void queueRegionJob (const juce::String& lane, std::function<void()> job, bool tracked = true) = 0;

    /** Set once the window's teardown has begun; any thread. */
    virtual const std::atomic<bool>& shuttingDownFlag() const = 0;
    bool isShuttingDown() const          { return shuttingDownFlag().load(); }

    /** Hands a worker's result to the message thread: `apply` runs there while the window
        exists and is not shutting down, `otherwise` (if given) when it is gone or going.
        Any thread. */
    virtual void postCompletion (std::function<void()> apply, std::function<void()> otherwise) = 0;

    /** "regionJobProgress" from any thread (posted) or the message thread (sent). */
    virtual void postProgress (const juce::String& jobId, const juce::String& state, double fraction) = 0;
    virtual void pushProgress (const juce::String& jobId, const juce::String& state, double fraction) = 0;

    /** Stores a result as a snapshot and answers its reference (message thread). */
    virtual juce::var snapshotAnswer (const juce::var& result) = 0;

    /** Pushes the region list to the main page (message thread). */
    virtual void pushRegionListNow() = 0;

    /** Milliseconds on the monotonic clock that paces progress reports. */
    virtual double progressClockMs() const;
};

/** Lets a progress report through when the last one is at least 100 ms old on the
    given clock, or when it reports completion (a fraction of 1 or more). */
class RegionJobProgressThrottle
{
public:
    explicit RegionJobProgressThrottle (std::function<double()> clockMs) : clock (std::move (clockMs)) {}

    bool shouldSend (double fraction);

private:
    std::function<double()> clock;
    double lastMs = 0.0;
};

/** The region job rows of the "regions." family. */
std::span<const MethodRow> regionJobRows();

/** The "tempo." rows: the file analysis commands. */
std::span<const MethodRow> tempoRows();

/** "audio.writePeaksFile". */
std::span<const MethodRow> peakFileRows();

} // namespace ostrevane::bridge
