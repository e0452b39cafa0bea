/*
 * Pins the table that assigns bridge methods to worker lanes. For each method name it checks the
 * lane number, the lane's name and whether the method itself runs as a lane job. The first two
 * must agree with each other, while the third is a separate answer.
 */
#include "bridge/WorkerLaneTable.h"

#include <gtest/gtest.h>

namespace bridge = ostrevane::bridge;

// Lane 0 is also the answer for names the table does not know, so the lane alone does not show
// that a method is a lane job. "fs.readFile" and "fs.readfile" both give 0 and "localIo"; just the
// last flag tells them apart.
TEST (WorkerLaneTable, LaneOfEachMethodAndWhichRunAsLaneJobs)
{
    struct Row { const char* method; int lane; const char* laneName; bool laneMethod; };

    const Row rows[] = {
        { "fs.readFile",                             0, "localIo",  true },
        { "fs.appendAtomicWriteChunk",               0, "localIo",  true },
        { "fs.readFileBase64",                       0, "localIo",  true },
        { "auth.saveState",                          0, "localIo",  true },
        { "bridge.commitRequestResource",            0, "localIo",  true },
        { "session.copyExternalPluginStateSidecars", 0, "localIo",  true },
        { "diagnostics.acknowledgeQueuedReport",     0, "localIo",  true },
        { "fs.downloadFile",                         1, "network",  true },
        { "fs.uploadFile",                           1, "network",  true },
        { "audio.writePeaksFile",                    2, "longJobs", true },
        { "diagnostics.prepareCaseUpload",           2, "longJobs", true },
        { "diagnostics.discardCaseUpload",           2, "longJobs", true },

        // Work that other dispatchers put on a lane themselves.
        { "audio.analyzeFile",                       2, "longJobs", false },
        { "regions.timeStretch",                     2, "longJobs", false },
        { "fs.saveFileDialog.write",                 2, "longJobs", false },
        { "inserts.probeAuParameterText",            2, "longJobs", false },
        { "recording.generateFinalPeaks",            2, "longJobs", false },
        { "inserts.getAll",                          0, "localIo",  false },

        { "tracks.getAll",                           0, "localIo",  false },
        { "FS.readFile",                             0, "localIo",  false },
        { "fs.readfile",                             0, "localIo",  false },
        { "",                                        0, "localIo",  false },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.method);
        // The cast compares the lane by its number, so reordering the lanes would fail here even
        // if their names stayed right.
        EXPECT_EQ ((int) bridge::bridgeLaneForMethod (row.method), row.lane);
        EXPECT_EQ (bridge::laneNameForMethod (row.method), row.laneName);
        EXPECT_EQ (bridge::isWorkerLaneMethod (row.method), row.laneMethod);
    }
}
