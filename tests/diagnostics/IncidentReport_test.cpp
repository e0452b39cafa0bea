/*
 * Tests how incident reports are put together, when a renderer exit is queued as one, and what the
 * summary of the machine holds. The fixture starts a manager in a scratch folder. Reports are
 * built directly from it, or queued through it and read back from its queue. The order of the keys
 * is checked as well as the values.
 */
#include "diagnostics/DiagnosticManager.h"
#include "diagnostics/IncidentReport.h"
#include "support/ScratchFolder.h"
#include "support/VarKeys.h"

#include <gtest/gtest.h>
#include <thread>

using namespace ostrevane::diagnostics;

namespace
{
    juce::String keysOf (const juce::var& object)   { return ostrevane::test::joinedKeysOf (object); }

    struct ReportFixture : ::testing::Test
    {
        ostrevane::test::ScratchFolder scratch;
        DiagnosticManager manager;
        ReportFixture() { manager.initialise (scratch.file ("Diagnostics")); }

        juce::Array<juce::var> queued()
        {
            const auto all = manager.getQueuedReports();
            // Returns a copy, because the array belongs to a var that ends with this function.
            return *all.getArray();
        }
    };
}

TEST_F (ReportFixture, ReportsKeepTheirMemberOrderAndTakeExtrasInPlace)
{
    const auto extra = juce::JSON::parse (R"({"appState": "idle", "details": {"replaced": true}, "more": 1})");
    // This previous run has an id and action details but no last action, which the report must
    // then give as "unknown".
    const auto report = buildIncidentReport (manager, "t", juce::JSON::parse (R"({"runId": "r", "lastActionDetails": 3})"),
                                             "stack", juce::var ("original"), extra, false, {}, -1, -1);
    // An extra whose key the report already has replaces the value where it stands, so details
    // stays in front of the log tails. New keys, here appState and more, are added at the end in
    // their own order.
    EXPECT_EQ (keysOf (report), "schemaVersion,reportId,incidentType,occurredAt,appVersion,operatingSystem,cpuVendor,cpuModel,"
                                "logicalCpuCount,previousRunId,lastAction,lastActionDetails,nativeStack,details,diagnosticLogTail,"
                                "sessionLogTail,nativeTraceTail,appState,more");
    EXPECT_TRUE ((bool) report["details"]["replaced"]);
    EXPECT_EQ (report["lastAction"].toString(), "unknown");
    EXPECT_EQ ((int) report["lastActionDetails"], 3);

    // A previous run that is not an object counts as one with no members: the id is empty, the
    // action "unknown" and the details void.
    const auto other = buildIncidentReport (manager, "t", juce::var ("not an object"), {}, {}, {}, false, {}, -1, -1);
    EXPECT_EQ (other["previousRunId"].toString(), "");
    EXPECT_EQ (other["lastAction"].toString(), "unknown");
    EXPECT_TRUE (other["lastActionDetails"].isVoid());
    EXPECT_NE (other["reportId"].toString(), report["reportId"].toString());
}

TEST_F (ReportFixture, RendererExitsAreQueuedUnlessTheApplicationQuits)
{
    // No reason is given here, and the report fills in "unknown".
    EXPECT_TRUE (manager.reportRendererExit ({}, "main_window", {}));
    const auto first = queued();
    ASSERT_EQ (first.size(), 1);
    EXPECT_EQ (first[0]["incidentType"].toString(), "webkit_renderer_terminated");
    EXPECT_EQ (juce::JSON::toString (first[0]["details"], true), R"({"reason": "unknown", "surface": "main_window", "toolkit": "WebKitGTK"})");

    // A renderer going away is expected while the application quits. The call then answers false
    // and the queue stays at one report, but an event and a log line still record the exit.
    manager.setAppState ("quitting", false);
    EXPECT_FALSE (manager.reportRendererExit ("render_process_exited", "main_window", "none_shutting_down"));
    EXPECT_EQ (queued().size(), 1);
    const auto events = manager.getRecentEvents();
    EXPECT_TRUE (events[events.size() - 1].toString().endsWith (
        "renderer exited while quitting (not reported): render_process_exited surface=main_window recovery=none_shutting_down"));
    EXPECT_TRUE (scratch.file ("Diagnostics/diagnostic.log").loadFileAsString().contains ("renderer exited while quitting (not reported): render_process_exited"));
}

TEST (EnvironmentSummary, ThirteenKeysInOrderAFreshObjectEachCall)
{
    juce::var first, second;
    std::thread ([&] { first = makeEnvironmentSummary(); second = makeEnvironmentSummary(); }).join();
    EXPECT_EQ (keysOf (first), "appVersion,developmentBuild,operatingSystem,is64Bit,cpuVendor,cpuModel,cpuSpeedMHz,logicalCpuCount,"
                               "physicalCpuCount,memoryMB,deviceDescription,userLanguage,displayLanguage");
    EXPECT_TRUE ((bool) first["is64Bit"]);
    EXPECT_EQ (first["appVersion"].toString(), "1.1.3");
    // Two separate objects, so a caller that changes its summary does not alter the one given to
    // another.
    EXPECT_NE (first.getDynamicObject(), second.getDynamicObject());
}
