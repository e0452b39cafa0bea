/*
 * Checks the small state that holds the master's automation mode, the suspension flag and an
 * optional wrapper around parameter changes. The first two tests drive the state object alone,
 * with counters captured by reference to show whether a change ran directly or through the
 * wrapper. The last one goes through a whole engine manager and reads the same values back from
 * the master's and the transport's answers.
 */
#include "engine/AutomationState.h"
#include "engine/EngineManager.h"
#include "engine/OstrevanePropertyStorage.h"
#include "support/ScratchFolder.h"

#include <gtest/gtest.h>

using namespace ostrevane;
using ostrevane::engine::AutomationState, ostrevane::engine::EngineManager;

TEST (AutomationState, RunsHandbacksThroughTheWrapperOnlyWhenOneIsInstalled)
{
    AutomationState state;
    int changes = 0, wrapped = 0;
    const auto change = [&changes] { ++changes; };

    state.runParameterChange (change);
    EXPECT_EQ (changes, 1) << "without a wrapper the change runs at once";

    state.setParameterChangeWrapper ([&wrapped] (std::function<void()> c) { ++wrapped; c(); });
    state.runParameterChange (change);
    EXPECT_EQ (wrapped, 1);
    EXPECT_EQ (changes, 2) << "the wrapper runs the change once";

    // Clearing must bring back the direct path: the change still runs, taking its count from 2 to
    // 3, while the wrapper's count stays at 1.
    state.setParameterChangeWrapper (nullptr);
    state.runParameterChange (change);
    EXPECT_EQ (wrapped, 1) << "a cleared wrapper is not called";
    EXPECT_EQ (changes, 3);
}

TEST (AutomationState, ANewEditResetsOnlyTheMastersMode)
{
    AutomationState state;
    EXPECT_EQ (state.getMasterMode(), "read");
    EXPECT_FALSE (state.isSuspended());

    int wrapped = 0;
    state.setMasterMode ("touch");
    state.setSuspended (true);
    state.setParameterChangeWrapper ([&wrapped] (std::function<void()> c) { ++wrapped; c(); });

    state.resetForNewEdit();
    EXPECT_EQ (state.getMasterMode(), "read");
    EXPECT_TRUE (state.isSuspended()) << "the suspension is the program's, not the Edit's";
    state.runParameterChange ([] {});
    EXPECT_EQ (wrapped, 1) << "the wrapper stays installed";
}

TEST (AutomationState, IsWhatTheManagerAnswersForTheMasterAndTheTransport)
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    test::ScopedScratchHome home;
    auto manager = std::make_unique<EngineManager> (std::make_unique<settings::OstrevanePropertyStorage> (false));
    manager->replaceWithEmptyEdit();

    // The id 999 names the master, so the mode lands in the automation state and not on an
    // ordinary track.
    manager->setTrackAutomationMode ("999", "touch");
    manager->setAutomationSuspended (true);
    EXPECT_EQ (manager->getAutomationState().getMasterMode(), "touch");
    EXPECT_EQ (manager->masterTrackToVar()["automationMode"].toString(), "touch");
    EXPECT_TRUE (static_cast<bool> (manager->getTransportState()["automationSuspended"]));

    // The second empty Edit puts the mode back to read, while the suspension set above outlives
    // the replacement.
    manager->replaceWithEmptyEdit();
    EXPECT_EQ (manager->masterTrackToVar()["automationMode"].toString(), "read");
    EXPECT_TRUE (static_cast<bool> (manager->getTransportState()["automationSuspended"]));

    manager.reset();
}
