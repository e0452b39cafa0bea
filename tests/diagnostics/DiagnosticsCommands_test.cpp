/*
 * Calls the diagnostics commands by method name through their registry rows and checks what the
 * page gets back. The commands work on one manager shared by the whole process, which an earlier
 * test may have started with a folder that is gone by now. The first test therefore adapts to the
 * state it finds and compares counts before and after.
 */
#include "bridge/BridgeMessages.h"
#include "bridge/CommandServices.h"
#include "bridge/MethodRegistry.h"
#include "diagnostics/DiagnosticManager.h"
#include "diagnostics/ReportWriter.h"
#include "support/ScratchFolder.h"

#include <gtest/gtest.h>

using namespace ostrevane;

namespace
{
    juce::var call (const char* method, const char* paramsJson = "{}")
    {
        const auto* row = bridge::findMethodRow (method);
        EXPECT_NE (row, nullptr) << method;
        EXPECT_NE (row->handler, nullptr) << method;
        bridge::CommandServices services;
        // Named locals, so they last until the handler has returned, however the message holds
        // them.
        const juce::String name (method), origin;
        const auto params = juce::JSON::parse (paramsJson);
        return row->handler (services, { name, params, origin });
    }
}

TEST (DiagnosticsCommands, EnqueueAnswersWhetherAReportWasQueued)
{
    // Before start-up nothing can be queued: the page must not be told otherwise. (When an
    // earlier test of this process already started the process-wide manager, that moment
    // has passed and its folder is the one written.)
    auto& manager = diagnostics::DiagnosticManager::getInstance();
    ostrevane::test::ScratchFolder scratch;

    if (! manager.isInitialised())
    {
        EXPECT_FALSE ((bool) call ("diagnostics.enqueueReport"));
        manager.initialise (scratch.file ("Diagnostics"));
    }

    // (That test's scratch folder may be gone by now.)
    const auto queue = manager.getDiagnosticsFolder().getChildFile ("report-queue");
    // True only if the folder was missing and could be made again. Creating the queue folder also
    // creates the folders above it.
    const auto recreated = ! manager.getDiagnosticsFolder().isDirectory() && queue.createDirectory().wasOk();
    // Reports left by earlier tests are counted first, so that the check below looks for exactly
    // one more.
    const auto queuedBefore = queue.findChildFiles (juce::File::findFiles, false, "*.json").size();
    EXPECT_TRUE ((bool) call ("diagnostics.enqueueReport", R"({"details": {"a": 1}})"));
    // The report is written on the writer's thread, so everything submitted up to now has to be
    // finished before the files are counted.
    manager.reportWriter().waitFor (manager.reportWriter().submittedCount());
    EXPECT_EQ (queue.findChildFiles (juce::File::findFiles, false, "*.json").size(), queuedBefore + 1);

    EXPECT_TRUE ((bool) call ("diagnostics.breadcrumb", R"({"action": "opened the mixer"})"));
    EXPECT_TRUE (manager.buildRunRecord()["lastAction"].toString() == "opened the mixer");

    // Removes the folder only if this test made it, and leaves one that was already there.
    if (recreated)
        manager.getDiagnosticsFolder().deleteRecursively();
}

TEST (DiagnosticsCommands, CaseUploadRequestsAreChecked)
{
    struct Case { const char* params; const char* message; };

    // Each case breaks one rule: a dot in the case id, an empty session id, and a path whose last
    // extension is not that of a project.
    for (auto c : { Case { R"({"caseId": "a.b", "sessionId": "s1", "projectPath": "/x/s.ovs", "maxBytes": 10})", "caseId and sessionId are required" },
                    Case { R"({"caseId": "c1", "sessionId": "", "projectPath": "/x/s.ovs", "maxBytes": 10})", "caseId and sessionId are required" },
                    Case { R"({"caseId": "c1", "sessionId": "s1", "projectPath": "/x/s.ovs.gz", "maxBytes": 10})", "projectPath must be a project file" } })
    {
        const auto answer = juce::JSON::toString (call ("diagnostics.prepareCaseUpload", c.params), true);
        EXPECT_TRUE (answer.contains ("INVALID_ARGUMENT") && answer.contains (c.message)) << c.params << " -> " << answer;
    }

    const auto upper = call ("diagnostics.prepareCaseUpload", R"({"caseId": "c1", "sessionId": "s1", "projectPath": "/nowhere/S.OVS", "maxBytes": 10})");
    // The error about the missing file shows that the request got past the argument checks, so the
    // capital extension was accepted.
    EXPECT_EQ (upper["error"].toString(), "project_not_found") << "the extension is compared without case";
    // A value that is not a list counts as no paths, so nothing is removed.
    EXPECT_EQ ((int) call ("diagnostics.discardCaseUpload", R"({"paths": "not a list"})"), 0);
}
