/*
 * Runs region jobs on worker pools and brings their progress and results back to the message
 * thread. queueRegionJob picks the pool; from there a job reports through postProgress and
 * postCompletion, which post messages instead of touching the page directly. Each posted message
 * checks on arrival that this object still exists and that no shutdown has begun.
 */
#include "app/RegionJobLanes.h"

#include "base/DenormalGuard.h"
#include "base/SerialWorker.h"
#include "bridge/BridgeEntry.h"
#include "bridge/BridgeWorkerLanes.h"
#include "bridge/StatePushes.h"

namespace ostrevane::app
{

// The shutdown flag is kept by reference, so posted messages see its current value; it must
// outlive this object.
RegionJobLanes::RegionJobLanes (Lanes lanesToUse, Outlets outletsToUse, const std::atomic<bool>& shutdownFlag)
    : lanes (lanesToUse), outlets (std::move (outletsToUse)), shuttingDown (shutdownFlag)
{
}

void RegionJobLanes::pushRegionJobProgress (const juce::String& jobId, const juce::String& state, double fraction)
{
    if (auto data = bridge::makeRegionJobProgress (jobId, state, fraction); ! data.isVoid())
        outlets.emitEvent ("regionJobProgress", data);
}

void RegionJobLanes::postRegionJobProgress (juce::WeakReference<RegionJobLanes> target, const juce::String& jobId,
                                            const juce::String& state, double fraction)
{
    // Progress without a job id belongs to no job the page could match, so no message is posted.
    if (jobId.isEmpty())
        return;

    juce::MessageManager::callAsync ([target, jobId, state, fraction]
    {
        if (target != nullptr && ! target->shuttingDown.load())
            target->pushRegionJobProgress (jobId, state, fraction);
    });
}

void RegionJobLanes::postProgress (const juce::String& jobId, const juce::String& state, double fraction)
{
    postRegionJobProgress (this, jobId, state, fraction);
}

// Emits at once on the caller's thread, without the shutdown check that postProgress makes.
void RegionJobLanes::pushProgress (const juce::String& jobId, const juce::String& state, double fraction)
{
    pushRegionJobProgress (jobId, state, fraction);
}

void RegionJobLanes::queueRegionJob (const juce::String& lane, std::function<void()> job, bool tracked)
{
    // A lane name that matches none of those listed falls through to localIo.
    auto& pool = lane == "analysis" ? lanes.analysis
               : lane == "tempo"    ? lanes.tempo
               : lane == "longJobs" ? lanes.bridgeLanes.longJobs
               : lane == "network"  ? lanes.bridgeLanes.network
                                    : lanes.bridgeLanes.localIo;

    // Region jobs analyse, stretch and render audio: their tails must not turn subnormal.
    job = [work = std::move (job)] { const ScopedFlushDenormals noDenormals; work(); };

    if (tracked)
        lanes.entry.runOnPool (pool, lane, std::move (job));
    else
        pool.addJob (std::move (job));
}

void RegionJobLanes::postCompletion (std::function<void()> apply, std::function<void()> otherwise)
{
    // At most one of the two callbacks runs. otherwise runs when this object may be gone, so it
    // must not rely on it.
    juce::MessageManager::callAsync ([target = juce::WeakReference<RegionJobLanes> (this), apply = std::move (apply),
                                      otherwise = std::move (otherwise)]
    {
        if (target != nullptr && ! target->shuttingDown.load())
            apply();
        else if (otherwise != nullptr)
            otherwise();
    });
}

} // namespace ostrevane::app
