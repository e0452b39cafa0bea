/*
 * Finds the worker lane for a method or job name: the lane text in the method's registry row
 * decides first, then the names of the two lane jobs, and a name that matches neither falls to
 * localIo.
 */
#include "bridge/WorkerLaneTable.h"

#include "bridge/MethodRegistry.h"

namespace ostrevane::bridge
{

namespace
{
    BridgeLane laneNamed (const juce::String& name)
    {
        if (name == "network")  return BridgeLane::network;
        if (name == "longJobs") return BridgeLane::longJobs;
        return BridgeLane::localIo;
    }

    BridgeLane laneOfJob (const juce::String& jobName)
    {
        if (jobName == saveDialogWriteJob.name)   return saveDialogWriteJob.lane;
        if (jobName == finalTakePeaksJob.name)    return finalTakePeaksJob.lane;
        return BridgeLane::localIo;
    }
} // namespace

BridgeLane bridgeLaneForMethod (const juce::String& method)
{
    if (const auto* row = findMethodRow (method))
        return laneNamed (row->place.lane);

    return laneOfJob (method);
}

const char* bridgeLaneName (BridgeLane lane)
{
    switch (lane)
    {
        case BridgeLane::network:   return "network";
        case BridgeLane::longJobs:  return "longJobs";
        // Leaves the switch for the return after it, so a value outside the enum also gets a valid
        // name and the function has a result on every path.
        case BridgeLane::localIo:   break;
    }

    return "localIo";
}

juce::String laneNameForMethod (const juce::String& method)
{
    return bridgeLaneName (bridgeLaneForMethod (method));
}

bool isWorkerLaneMethod (const juce::String& method)
{
    const auto* row = findMethodRow (method);
    // The null test comes first, so a method without a row is answered false.
    return row != nullptr && row->place.runs == RunsOn::laneJob;
}

} // namespace ostrevane::bridge
