#pragma once

#include "bridge/commands/RegionJobCommands.h"

#include <juce_events/juce_events.h>
#include <atomic>
#include <functional>

namespace ostrevane
{
class SerialWorker;
namespace bridge { class BridgeEntry; class BridgeWorkerLanes; }
}

namespace ostrevane::app
{

/** Where the region jobs run and how they report: the lane of each job's name (the
    analysis and tempo pools, or the bridge's long-job, network and local-I/O lanes),
    the completions and progress posted back to the message thread, and nothing at all
    once the shutdown flag is set. */
class RegionJobLanes final : public bridge::RegionJobHost
{
public:
    struct Lanes
    {
        SerialWorker& analysis;
        SerialWorker& tempo;
        bridge::BridgeWorkerLanes& bridgeLanes;
        bridge::BridgeEntry& entry;   ///< tracks a job as part of its request
    };

    struct Outlets
    {
        std::function<void (const juce::String& event, const juce::var& data)> emitEvent;
        std::function<void()> pushRegionList;
        std::function<juce::var (const juce::var&)> snapshot;
    };

    RegionJobLanes (Lanes, Outlets, const std::atomic<bool>& shuttingDown);

    void queueRegionJob (const juce::String& lane, std::function<void()> job, bool tracked = true) override;
    const std::atomic<bool>& shuttingDownFlag() const override        { return shuttingDown; }
    void postCompletion (std::function<void()> apply, std::function<void()> otherwise) override;
    void postProgress (const juce::String& jobId, const juce::String& state, double fraction) override;
    void pushProgress (const juce::String& jobId, const juce::String& state, double fraction) override;
    void pushRegionListNow() override                                  { outlets.pushRegionList(); }
    juce::var snapshotAnswer (const juce::var& result) override        { return outlets.snapshot (result); }

    /** Sends "regionJobProgress" (nothing for an empty job id; "fraction" only when it
        is 0 or more, clamped to 0..1). Message thread. */
    void pushRegionJobProgress (const juce::String& jobId, const juce::String& state, double fraction);

    /** The same from any thread: only posts; on arrival it sends while the lanes exist
        and the shutdown has not begun. */
    static void postRegionJobProgress (juce::WeakReference<RegionJobLanes>, const juce::String& jobId,
                                       const juce::String& state, double fraction);

private:
    Lanes lanes;
    Outlets outlets;
    const std::atomic<bool>& shuttingDown;

    JUCE_DECLARE_WEAK_REFERENCEABLE (RegionJobLanes)
    JUCE_DECLARE_NON_COPYABLE (RegionJobLanes)
};

} // namespace ostrevane::app
