#include "support/RunningProgram.h"
#include "support/PrivateRuntimeFolder.h"

#include <gtest/gtest.h>
#include <signal.h>

using namespace ostrevane::test;

// The real program on a display: the desktop web view loads the embedded front end
// through the custom scheme, the page reaches the bridge, receives a pushed event,
// reports ready, and the window is revealed. A screenshot of the screen is kept.
TEST (DesktopStartup, PageLoadsCallsTheBridgeReceivesAPushAndRevealsTheWindow)
{
    ScopedScratchHome home;
    const auto environment = environmentWithPrivateRuntime (home);

    RunningProgram app (workstationExecutable(), {}, environment);
    ASSERT_TRUE (app.started());

    ASSERT_TRUE (app.waitForOutput ("[Ostrevane][lifecycle] frontend reported ready", 30000)) << app.output();
    ASSERT_TRUE (app.waitForOutput ("[Ostrevane][lifecycle] start window shown; splash closed", 10000)) << app.output();
    EXPECT_TRUE (app.output().contains ("[Ostrevane][startup] main window uncloaked (frontend ready)"));

    // The window is cleared in the page's colour before its first frame is shown.
    const auto fixAt = app.output().indexOf ("[Ostrevane][webview] native background fix applied");
    EXPECT_GE (fixAt, 0);
    EXPECT_LT (fixAt, app.output().indexOf ("[Ostrevane][startup] main window uncloaked")) << app.output();
    EXPECT_FALSE (app.output().contains ("WARNING: frontend did not report ready"));

    // A second start hands over a session: the page has fetched its start-up path, so the
    // path is pushed to it, and the page reports the event back through the bridge.
    const auto session = home.scratch.file ("song.ovs");
    session.replaceWithText ("{}");
    RunningProgram second (workstationExecutable(), { session.getFullPathName() }, environment);
    EXPECT_EQ (second.waitForExit (10000), 0);
    EXPECT_TRUE (app.waitForOutput ("[Ostrevane][ui] page received event openProjectRequested", 10000)) << app.output();

    // Kept as an artifact of the run, not compared.
    const auto shots = juce::File::getCurrentWorkingDirectory().getChildFile ("screenshots");
    shots.createDirectory();
    juce::ChildProcess xwd;
    if (xwd.start (juce::StringArray { "xwd", "-root", "-silent", "-out", shots.getChildFile ("desktop-startup.xwd").getFullPathName() }))
        xwd.waitForProcessToFinish (10000);

    app.sendSignal (SIGTERM);
    EXPECT_EQ (app.waitForExit (20000), 0) << app.output();
}
