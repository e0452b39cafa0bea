#pragma once

#include "base/SerialWorker.h"
#include "bridge/WorkerLaneTable.h"
#include "services/NetworkTransfers.h"

namespace ostrevane::bridge
{

/** The bridge's three worker lanes, each one named thread running its jobs in order:
    "localIo" ("Ostrevane IO"), "network" ("OV Network") and "longJobs" ("OV Long Jobs").
    File, sign-in-state, request-resource, peak-file and report commands run here, off
    the message thread; uploads and downloads have a lane of their own so that a long
    transfer never delays local file work. */
class BridgeWorkerLanes
{
public:
    BridgeWorkerLanes();
    ~BridgeWorkerLanes();

    /** The lane of a method (see bridgeLaneForMethod). */
    SerialWorker& poolFor (const juce::String& method);
    SerialWorker& poolFor (BridgeLane lane);

    /** Cancels every live network transfer (and every later one), then drops the
        queued jobs of "network", "longJobs" and "localIo", in that order. A running job
        is not waited for; a running transfer ends at once. */
    void cancelAll();

    /** The transfer registry cancelAll() cancels; it must outlive the lanes. */
    void setTransfers (services::NetworkTransfers* registry) noexcept   { transfers = registry; }

    /** No lane has a queued or running job. */
    bool isIdle() const;

    int jobCount (const SerialWorker& pool) const { return pool.getNumJobs(); }
    int networkJobCount() const                   { return network.getNumJobs(); }
    int longJobCount() const                      { return longJobs.getNumJobs(); }

    // Built in this order, destroyed in reverse.
    SerialWorker localIo { "Ostrevane IO" };
    SerialWorker network { "OV Network" };
    SerialWorker longJobs { "OV Long Jobs" };

private:
    services::NetworkTransfers* transfers = nullptr;
};

} // namespace ostrevane::bridge
