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

    /** Lane work that no bridge method names: the save dialog's write and a take's final
        peaks are long jobs of their own. */
    BridgeLane laneOfInternalJob (const juce::String& jobName)
    {
        if (jobName == "fs.saveFileDialog.write" || jobName == "recording.generateFinalPeaks")
            return BridgeLane::longJobs;

        return BridgeLane::localIo;
    }
} // namespace

BridgeLane bridgeLaneForMethod (const juce::String& method)
{
    if (const auto* row = findMethodRow (method))
        return laneNamed (row->place.lane);

    return laneOfInternalJob (method);
}

const char* bridgeLaneName (BridgeLane lane)
{
    switch (lane)
    {
        case BridgeLane::network:   return "network";
        case BridgeLane::longJobs:  return "longJobs";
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
    return row != nullptr && row->place.runs == RunsOn::laneJob;
}

} // namespace ostrevane::bridge
