#pragma once

#include <juce_core/juce_core.h>

/** Which single-threaded worker lane a bridge method's work runs on.

    Uploads and downloads have the "network" lane to themselves so that a slow transfer
    never delays local file work; peak files, analysis, case uploads and time-stretching
    go to "longJobs"; everything else that leaves the message thread runs on "localIo".
    The table applies to every job put on a lane, not only to the lane methods.

    Pure and thread-safe.
*/
namespace ostrevane::bridge
{

enum class BridgeLane
{
    localIo  = 0,
    network  = 1,
    longJobs = 2
};

inline constexpr int numBridgeLanes = 3;

/** Lane work that is not a bridge method of its own: the name the in-flight registry
    files it under, and its lane. */
struct LaneJob
{
    const char* name;
    BridgeLane lane;
};

/** The save dialog's write of the chosen file, after "fs.saveFileDialog" has answered. */
inline constexpr LaneJob saveDialogWriteJob { "fs.saveFileDialog.write", BridgeLane::longJobs };

/** A finished take's final peak file. */
inline constexpr LaneJob finalTakePeaksJob { "recording.generateFinalPeaks", BridgeLane::longJobs };

/** The lane of the method's work, as its row names it ("analysis" and "tempo" are
    pools of their own and count as "localIo" here); a LaneJob's name gives its lane;
    anything else "localIo". */
BridgeLane bridgeLaneForMethod (const juce::String& method);

/** "localIo", "network" or "longJobs". */
const char* bridgeLaneName (BridgeLane lane);

/** bridgeLaneName (bridgeLaneForMethod (method)), as the in-flight registry records it. */
juce::String laneNameForMethod (const juce::String& method);

/** True for the methods whose rows the bridge entry runs as lane jobs: file access,
    sign-in state, request resources, peak-file writing and report queue commands. Long
    commands that put work on a lane (e.g. "audio.analyzeFile") do so themselves. */
bool isWorkerLaneMethod (const juce::String& method);

} // namespace ostrevane::bridge
