/*
 * Checks which bridge commands run outside the synchronous dispatcher, how they run and on which
 * worker lane, and that such commands have a handler. The first test asks the lookup alone, with a
 * method name and its params. The others send real calls through a session fixture, so they also
 * show where an answer comes from: a service, the synchronous dispatcher or an error builder.
 */
#include "bridge/AsyncCommandDispatcher.h"
#include "bridge/MethodRegistry.h"
#include "support/SessionBridge.h"

#include <gtest/gtest.h>

using namespace ostrevane;
using namespace ostrevane::bridge;
using Runs = AsyncCommand::Runs;

namespace
{
    juce::var params (const juce::String& text)   { return juce::JSON::parse (text); }
}

TEST (AsyncCommandDispatcher, LongCommandsAndTheirLanes)
{
    // An empty runs means that the lookup finds nothing and the command stays synchronous. The
    // lane is named only for worker jobs.
    struct Case { const char* method; const char* params; std::optional<Runs> runs; const char* lane; };
    // The params can decide the case as well as the name. session.hydrate with inline tracks runs
    // as a hydration, but with a resourceFile member it becomes a worker job on localIo. The
    // insert reads leave the synchronous path only when includeExternalState is true.
    const Case cases[] = {
        { "plugins.getBlocked", "{}", Runs::callback, "" },
        { "fs.chooseMidiFiles", "{}", Runs::dialog, "" },
        { "bridge.dispatchResource", "{}", Runs::workerJob, "localIo" },
        { "session.hydrate", R"({"tracks": []})", Runs::hydration, "" },
        { "session.hydrate", R"({"resourceFile": ""})", Runs::workerJob, "localIo" },
        { "inserts.getAll", "{}", std::nullopt, "" },
        { "inserts.getAll", R"({"includeExternalState": false})", std::nullopt, "" },
        { "inserts.getById", R"({"includeExternalState": true})", Runs::workerJob, "localIo" },
        { "inserts.probeAuParameterText", "{}", Runs::workerJob, "longJobs" },
        { "tempo.analyzeKey", "{}", Runs::workerJob, "tempo" },
        { "regions.invertPhase", "{}", Runs::workerJob, "analysis" },
        { "regions.generateAllWaveformPeaks", "{}", Runs::workerJob, "longJobs" },
        { "session.reset", "{}", std::nullopt, "" },
        { "Session.hydrate", "{}", std::nullopt, "" },   // names are compared exactly
        { "tracks.create", "{}", std::nullopt, "" },
    };

    for (const auto& c : cases)
    {
        const auto found = findAsyncCommand (c.method, params (c.params));
        // Stops the test on a mismatch, so that found and c.runs are both filled when they are
        // dereferenced below.
        ASSERT_EQ (found.has_value(), c.runs.has_value()) << c.method << " " << c.params;

        if (found.has_value())
        {
            EXPECT_EQ (found->runs, *c.runs) << c.method;
            EXPECT_EQ (found->lane, juce::String (c.lane)) << c.method;
        }
    }
}

struct AsyncDispatch : test::SessionBridge {};

TEST_F (AsyncDispatch, EveryLongCommandIsServedAndAnUnservedOneWouldBeAnsweredSo)
{
    // A long row left without its handler would answer every call "UNSUPPORTED".
    forEachMethodRow ([] (const CommandFamilyTable&, const MethodRow& row)
    {
        // Only rows marked as long commands need a longHandler, so the others are passed over.
        if (row.isLongCommand())
        {
            EXPECT_NE (row.longHandler, nullptr) << row.name << " is not served in this build";
        }
    });

    // Built directly, because a call cannot produce this answer while the long rows have their
    // handlers. The call below sends five track ids where four are allowed, so the refusal can
    // only come from the measuring code.
    const auto answer = makeUnavailableServiceError ("metering.measureTrackSpectrum");
    EXPECT_EQ (errorCode (answer), "UNSUPPORTED");
    EXPECT_EQ (errorMessage (answer), "metering.measureTrackSpectrum is not available in this build.");

    // Served: the spectrum measurement answers through its service.
    EXPECT_EQ (call ("metering.measureTrackSpectrum", params (R"({"trackIds": ["1", "2", "3", "4", "5"]})")).toString(),
               "error: At most 4 tracks can be measured in one spectrum call");

    // Not taken without its condition: the synchronous dispatcher answers instead.
    EXPECT_NE (errorMessage (call ("inserts.getAll")), "inserts.getAll is not available in this build.");
}

TEST_F (AsyncDispatch, TheProjectPathPreparesItsAudioFolder)
{
    // Only the path is made here. The expected audio-files folder lies beside the session file, in
    // Songs.
    const auto session = home.home.getChildFile ("Songs/First.ovs");
    const auto answer = call ("session.setProjectPath", params ("{\"path\": \"" + session.getFullPathName() + "\"}"));
    EXPECT_TRUE (answer["legacyStateRefs"].isObject()) << juce::JSON::toString (answer);
    EXPECT_TRUE (session.getSiblingFile ("audio-files").isDirectory());

    // Without a path member the command answers with an IO error.
    const auto empty = call ("session.setProjectPath", params ("{}"));
    EXPECT_EQ (errorCode (empty), "IO");
    EXPECT_EQ (errorMessage (empty), "The session project path is empty.");
}
