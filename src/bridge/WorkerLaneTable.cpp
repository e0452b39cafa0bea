#include "bridge/WorkerLaneTable.h"

#include <unordered_set>

namespace ostrevane::bridge
{

BridgeLane bridgeLaneForMethod (const juce::String& method)
{
    static const std::unordered_set<juce::String> networkMethods { "fs.uploadFile", "fs.downloadFile" };

    static const std::unordered_set<juce::String> longJobMethods {
        "regions.generateAllWaveformPeaks", "regions.getWaveformPeaks", "recording.generateFinalPeaks",
        "fs.saveFileDialog.write", "audio.writePeaksFile", "audio.analyzeFile", "inserts.probeAuParameterText",
        "diagnostics.prepareCaseUpload", "diagnostics.discardCaseUpload", "regions.timeStretch"
    };

    if (networkMethods.count (method) != 0)
        return BridgeLane::network;

    if (longJobMethods.count (method) != 0)
        return BridgeLane::longJobs;

    return BridgeLane::localIo;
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
    static const std::unordered_set<juce::String> methods {
        "fs.getSessionsDir", "fs.getAppDataDir", "fs.getAppSupportDir", "fs.ensureDir",
        "fs.readFile", "fs.writeFile", "fs.deleteFile", "fs.listDir", "fs.fileExists", "fs.copyFile", "fs.renameFile",
        "fs.downloadFile", "fs.uploadFile",
        "fs.readFileBase64", "fs.writeFileBase64",
        "auth.getStoredState", "auth.saveState", "auth.clearState",
        "fs.beginAtomicWrite", "fs.appendAtomicWriteChunk", "fs.commitAtomicWrite", "fs.abortAtomicWrite",
        "fs.writeFileAtomic", "fs.copyFileIfDifferent",
        "bridge.writeRequestResource", "bridge.beginRequestResource", "bridge.appendRequestResourceChunk",
        "bridge.commitRequestResource", "bridge.abortRequestResource",
        "session.copyExternalPluginStateSidecars",
        "audio.writePeaksFile",
        "diagnostics.prepareCaseUpload", "diagnostics.discardCaseUpload",
        "diagnostics.reportUploadFailed", "diagnostics.getQueuedReports", "diagnostics.getQueuedReport",
        "diagnostics.acknowledgeQueuedReport"
    };

    return methods.count (method) != 0;
}

} // namespace ostrevane::bridge
