/*
 * Maps methods to one of three worker lanes, and cancels or polls those lanes together.
 */
#include "bridge/BridgeWorkerLanes.h"

#include "bridge/WorkerLaneTable.h"

namespace ostrevane::bridge
{

BridgeWorkerLanes::BridgeWorkerLanes() = default;
BridgeWorkerLanes::~BridgeWorkerLanes() = default;

SerialWorker& BridgeWorkerLanes::poolFor (const juce::String& method)
{
    return poolFor (bridgeLaneForMethod (method));
}

SerialWorker& BridgeWorkerLanes::poolFor (BridgeLane lane)
{
    switch (lane)
    {
        case BridgeLane::network:  return network;
        case BridgeLane::longJobs: return longJobs;
        // Leaves the switch for the shared return, so a value outside the enum also gets localIo.
        case BridgeLane::localIo:  break;
    }

    return localIo;
}

void BridgeWorkerLanes::cancelAll()
{
    // The registry is optional: with none set, only the queues are emptied.
    if (transfers != nullptr)
        transfers->cancelAll();

    network.removeQueuedJobs();
    longJobs.removeQueuedJobs();
    localIo.removeQueuedJobs();
}

bool BridgeWorkerLanes::isIdle() const
{
    return localIo.isIdle() && network.isIdle() && longJobs.isIdle();
}

} // namespace ostrevane::bridge
