/*
 * Sends three dropout reports through the sink that installAudioDropoutReporting() gives the
 * monitor and checks what reaches the diagnostics queue. The monitor and the diagnostics manager
 * are shared instances, so the test resets the monitor before and after. Reports go in with
 * enqueueReport(), and the writer's results are delivered until the monitor has taken three keys.
 */
#include "devices/DropoutReporting.h"
#include "diagnostics/DiagnosticManager.h"
#include "diagnostics/ReportWriter.h"
#include "engine/AudioDropoutMonitor.h"
#include "support/ScratchFolder.h"
#include "support/Waiting.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

using namespace ostrevane;
using ostrevane::engine::AudioDropoutMonitor;

TEST (DropoutReporting, TheMonitorsSinkQueuesSlowAudioDeviceIncidents)
{
    juce::ScopedJuceInitialiser_GUI gui;
    test::ScopedScratchHome home;
    auto& diagnostics = diagnostics::DiagnosticManager::getInstance();
    diagnostics.initialise (home.data.getChildFile ("Diagnostics"));

    auto& monitor = AudioDropoutMonitor::instance();
    monitor.resetForTest();
    EXPECT_FALSE (monitor.hasReportSink());

    devices::installAudioDropoutReporting();
    ASSERT_TRUE (monitor.hasReportSink());

    // The environment is expected only where the summary is an object: a text summary or a missing
    // one goes through without it. The first load has 20 decimals and is looked for with 15.
    const struct { const char* report; bool getsEnvironment; const char* contains; } cases[] = {
        { R"({"summary": {"outcome": "dropouts", "load": 0.12345678901234567891}, "audioDevice": {"schema": 2}})", true, "0.123456789012346" },
        { R"({"summary": "plain", "audioDevice": {"schema": 2}})",                                                   false, "\"summary\": \"plain\"" },
        { R"({"audioDevice": {"schema": 3}})",                                                                        false, "\"schema\": 3" },
    };

    int accepted = 0;

    for (const auto& c : cases)
        monitor.enqueueReport (c.report, juce::JSON::parse (c.report), 0);

    // The monitor takes each key once the queue has it.
    ASSERT_TRUE (test::pumpUntil ([&]
    {
        // Delivered in each round before counting, so the count reflects results that have just
        // come in.
        diagnostics.reportWriter().deliverResults();
        accepted = monitor.getReportedKeys().size();
        return accepted == 3;
    }));
    EXPECT_TRUE (monitor.getPendingReports().empty());

    const auto queued = diagnostics.getQueuedReports();
    ASSERT_EQ (queued.size(), 3);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.report);
        int found = 0;

        for (const auto& report : *queued.getArray())
        {
            const auto text = juce::JSON::toString (report, true);

            if (! text.contains (c.contains))
                continue;

            // Queue order is not assumed: each case finds its report by a text the other two lack,
            // such as schema 3 against their schema 2.
            ++found;
            EXPECT_TRUE (text.contains ("slow_audio_device"));
            EXPECT_EQ (text.contains ("\"environment\""), c.getsEnvironment);
        }

        EXPECT_EQ (found, 1) << juce::JSON::toString (queued);
    }

    monitor.resetForTest();
}
