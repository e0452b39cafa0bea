#include "app/Workstation.h"
#include "engine/EngineManager.h"
#include "support/Waiting.h"
#include "support/platform/FakeWebView.h"

#include <gtest/gtest.h>

using namespace ostrevane;
using namespace ostrevane::test;

namespace
{
    juce::StringArray eventNames (const FakeWebView& page)
    {
        juce::StringArray names;
        for (auto& text : page.pushes)
            names.add (juce::JSON::parse (text)["event"].toString());
        return names;
    }

    /** A workstation with no window in front of it, on a fake main page. */
    struct Windowless
    {
        juce::ScopedJuceInitialiser_GUI gui;
        FakeWebViewFactory views;
        app::Workstation workstation { app::Workstation::Options { .headless = true, .webViews = &views } };
        FakeWebView& page = *views.last;

        juce::var call (const juce::String& method, const juce::var& params = juce::var (new juce::DynamicObject()))
        {
            return workstation.dispatchCommand (method, params, {});
        }
    };
}

TEST (Workstation, RunsCommandsAndReachesItsPageWithNoWindow)
{
    Windowless w;
    w.workstation.getEngineManager().replaceWithEmptyEdit();

    // The bundle every request gets holds the services and the workstation's own hosts,
    // and is the same for each request.
    const auto first = w.workstation.commandServices();
    const auto second = w.workstation.commandServices();
    EXPECT_EQ (first.engine, &w.workstation.getEngineManager());
    EXPECT_EQ (first.regionJobs, &w.workstation.getRegionJobs());
    EXPECT_EQ (first.recordingCommands, &w.workstation.getTakes());
    EXPECT_EQ (first.session, &w.workstation.getSessionHydration());
    EXPECT_EQ (second.markers, first.markers);
    EXPECT_EQ (first.app, nullptr);   // no window: nobody answers the window commands

    // A session command runs and its state reaches the page.
    auto* marker = new juce::DynamicObject();
    marker->setProperty ("name", "Verse");
    marker->setProperty ("positionTicks", 960);
    w.call ("markers.add", juce::var (marker));
    const auto markers = w.call ("markers.getAll");
    EXPECT_FALSE (markers.isVoid());

    w.workstation.pushFullSessionState();
    EXPECT_TRUE (eventNames (w.page).contains ("transportState")) << eventNames (w.page).joinIntoString (", ");
    EXPECT_TRUE (eventNames (w.page).contains ("trackList"));

    // From the teardown on, nothing more goes to the page.
    w.page.pushes.clear();
    w.workstation.teardownStarted = true;
    w.workstation.emitEvent ("anything", {});
    EXPECT_TRUE (w.page.pushes.isEmpty());
}

TEST (Workstation, TheHeartbeatAndTheTeardownRunWithoutAWindow)
{
    Windowless w;
    w.workstation.getEngineManager().replaceWithEmptyEdit();

    EXPECT_FALSE (w.workstation.isHeartbeatRunning());
    w.workstation.beginTeardown();

    // The teardown starts the heartbeat it advances on, and runs its stages up to the
    // one the application's shutdown finishes.
    EXPECT_TRUE (w.workstation.isHeartbeatRunning());
    EXPECT_TRUE (w.workstation.isTearingDown());
    ASSERT_TRUE (pumpUntil ([&]
    {
        const auto stage = w.workstation.getTeardownStage();
        return stage == TeardownStage::finalizeWindow || stage == TeardownStage::complete;
    })) << (int) w.workstation.getTeardownStage();

    w.workstation.finalizeTeardown();
    EXPECT_TRUE (w.workstation.getTeardown().isWindowFinalized());
}

TEST (TakeFinalization, AStopWithoutATakeEndsAtOnceAndOtherSessionsPeaksAreIgnored)
{
    Windowless w;
    w.workstation.getEngineManager().replaceWithEmptyEdit();
    auto& takes = w.workstation.getTakes();

    // Nothing was recorded: the transport and the region list are sent, and the flow is
    // free for the next take straight away.
    w.page.pushes.clear();
    takes.finalizeRecordingStop();
    EXPECT_FALSE (takes.isFinalizingRecording);
    EXPECT_TRUE (eventNames (w.page).contains ("transportState")) << eventNames (w.page).joinIntoString (", ");
    EXPECT_FALSE (eventNames (w.page).contains ("recordingComplete"));

    // Peaks built for a session that has since been replaced change nothing.
    const auto generation = w.workstation.getEngineManager().getEditGeneration();
    w.workstation.getEngineManager().replaceWithEmptyEdit();
    ASSERT_NE (generation, w.workstation.getEngineManager().getEditGeneration());

    w.page.pushes.clear();
    takes.adoptFinalPeakFiles ({ { "clip/1", juce::File ("/nonexistent/clip1.peaks") } }, generation);
    EXPECT_TRUE (w.page.pushes.isEmpty()) << w.page.pushes.joinIntoString ("\n");

    // Once the shutdown began a stop reads the take but starts no finalisation.
    w.workstation.teardownStarted = true;
    takes.finalizeRecordingStop();
    EXPECT_FALSE (takes.isFinalizingRecording);
}
