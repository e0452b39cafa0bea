/*
 * Exercises the main window's own commands for updates, view modes, overlays, sample content and
 * sign-in, together with the states it pushes to the page. A test usually clears the gathered
 * lines, sends a command or calls the service behind it directly, and then reads the events that
 * followed. The order of clearing and calling matters, because counts and last events cover what
 * has arrived since the last clear. Two tests need no fixture: one creates and destroys its own
 * window to check what stays behind in a shared store, the other checks page addresses alone.
 */
#include "support/SessionBridge.h"
#include "app/PageAddresses.h"

#include "base/AppSettings.h"
#include "instruments/SampleInstrumentStore.h"
#include "platform/window/RecordingWindowChrome.h"

using namespace ostrevane;
using ostrevane::engine::HydrationPaintWait;
using namespace ostrevane::test;

namespace
{
    struct WindowCommands : SessionBridge
    {
        // Counts the event among the lines gathered since they were last cleared, so a test that
        // wants the effect of one command has to clear them first.
        int count (const juce::String& event) const
        {
            int n = 0;
            for (const auto& name : eventNames())
                n += name == event ? 1 : 0;
            return n;
        }
    };
}

//==============================================================================
TEST_F (WindowCommands, UpdateCommandsForwardToTheUpdateServiceAndItsStateReachesThePage)
{
    // The same manager that the commands use. Calling it directly lets the test announce a version
    // without asking a feed.
    auto& updates = bridge.window().getWorkstation().getUpdateManager();

    // Both sides go through the same JSON formatter, so spacing in the literal does not matter
    // while the order of the members does.
    EXPECT_EQ (juce::JSON::toString (call ("update.getState"), true),
               juce::JSON::toString (json (R"({"status": "idle", "currentVersion": "1.1.3", "availableVersion": "", "releaseNotes": "",
                                               "error": "", "progress": -1.0, "installOnNextLaunch": false})"), true));

    // Without a known version, keeping it for the next start changes nothing.
    bridge.clearLines();
    // The command answers true although nothing happens. What tells the two cases apart is whether
    // an "updateState" event follows.
    EXPECT_TRUE (static_cast<bool> (call ("update.updateOnNextLaunch")));
    EXPECT_FALSE (eventNames().contains ("updateState"));

    // Kept for the next launch: the version goes to the settings file, an older key goes.
    writeAppSetting ("installUpdateOnLaunch", true);
    // Makes a version known, which is what the first attempt above lacked. The lines are cleared
    // afterwards so that events from this step are not counted as the command's.
    updates.setAvailable ("1.1.10", {});
    bridge.clearLines();
    EXPECT_TRUE (static_cast<bool> (call ("update.updateOnNextLaunch")));
    // Keeping a version pushes the state twice, and the exact list fixes that number.
    EXPECT_EQ (eventNames().joinIntoString (","), "updateState,updateState");
    const auto kept = call ("update.getState");
    EXPECT_EQ (kept["status"].toString(), "idle");
    EXPECT_TRUE (static_cast<bool> (kept["installOnNextLaunch"]));
    // The settings are opened after the command, to check what was stored and not what the manager
    // remembers.
    auto settings = openAppSettings();
    ASSERT_NE (settings, nullptr);
    EXPECT_EQ (settings->getValue ("installUpdateVersion"), "1.1.10");
    EXPECT_FALSE (settings->containsKey ("installUpdateOnLaunch"));

    // Installing is the package manager's job here: "downloading", then the error state.
    bridge.clearLines();
    // True means just that the command was accepted. The outcome comes later through "updateState"
    // events, hence the pumping.
    EXPECT_TRUE (static_cast<bool> (call ("update.updateNow")));
    ASSERT_TRUE (BridgeHarness::pumpUntil ([this] { return lastEvent ("updateState")["status"].toString() == "error"; }));
    EXPECT_EQ (lastEvent ("updateState")["error"].toString(), "Updates cannot be installed from within the application on this platform.");

    // Dismissing clears the error but keeps the debug data, which the clipboard receives.
    EXPECT_TRUE (static_cast<bool> (call ("update.dismiss")));
    EXPECT_EQ (lastEvent ("updateState")["status"].toString(), "idle");
    EXPECT_EQ (lastEvent ("updateState")["error"].toString(), "");
    EXPECT_TRUE (static_cast<bool> (call ("update.copyDebugData")));
    const auto copied = call ("clipboard.getText")["text"].toString();
    EXPECT_TRUE (copied.startsWith ("Ostrevane Pro update debug data\ngeneratedAt=")) << copied;
    EXPECT_TRUE (copied.contains ("\nappVersion=1.1.3\n"));
    // The error is still in the report although the state's own error was emptied by the
    // dismissal. The expected text runs across several lines, so their order is checked too.
    EXPECT_TRUE (copied.contains ("\nis64Bit=1\nerror=Updates cannot be installed from within the application on this platform.\n--- backend ---\n"
                                  "backend=linux-noinstall\nphase=install"));

    EXPECT_TRUE (static_cast<bool> (call ("update.check")));
    // Checked right after the command returns, so the page hears of the search at once; its
    // outcome is not waited for.
    EXPECT_EQ (lastEvent ("updateState")["status"].toString(), "checking");
}

TEST_F (WindowCommands, ViewModesAndFullScreenPushTheChromeStateOnlyWhenItCanHaveChanged)
{
    EXPECT_EQ (MainWindow::TestAccess::viewMode (bridge.window()), MainWindow::ViewMode::picker);

    // Entering twice is allowed and answers true both times. The view mode is the same after the
    // second call, so it has nothing new to push.
    EXPECT_TRUE (static_cast<bool> (call ("app.enterDaw")));
    EXPECT_TRUE (static_cast<bool> (call ("app.enterDaw")));
    EXPECT_EQ (MainWindow::TestAccess::viewMode (bridge.window()), MainWindow::ViewMode::workstation);
    // At most one event is allowed, not exactly one, because the first call pushes only if the
    // state can have changed.
    EXPECT_LE (count ("windowChromeState"), 1) << "a second enterDaw pushes nothing";

    bridge.clearLines();
    EXPECT_TRUE (static_cast<bool> (call ("app.enterPicker")));
    EXPECT_EQ (MainWindow::TestAccess::viewMode (bridge.window()), MainWindow::ViewMode::picker);
    call ("app.enterDaw");
    EXPECT_EQ (MainWindow::TestAccess::viewMode (bridge.window()), MainWindow::ViewMode::workstation);

    // Asked for, the state is pushed even when nothing changed.
    bridge.clearLines();
    call ("app.requestWindowChromeState");
    call ("app.requestWindowChromeState");
    EXPECT_EQ (count ("windowChromeState"), 2);

    // The reply tells the state after the toggle, which is compared with the window's own flag on
    // the next line.
    EXPECT_TRUE (static_cast<bool> (call ("app.toggleFullscreen")["fullscreen"]));
    EXPECT_TRUE (MainWindow::TestAccess::isFullscreenToggled (bridge.window()));

    // In full screen a drag or resize does nothing and a maximise leaves full screen.
    EXPECT_TRUE (static_cast<bool> (call ("app.beginWindowDrag")));
    EXPECT_TRUE (static_cast<bool> (call ("app.beginWindowResize", json (R"({"direction": "bottomright"})"))));
    EXPECT_TRUE (MainWindow::TestAccess::isFullscreenToggled (bridge.window()));
    EXPECT_TRUE (static_cast<bool> (call ("app.maximizeWindow")));
    EXPECT_FALSE (MainWindow::TestAccess::isFullscreenToggled (bridge.window()));

    // Full screen was left by the maximise, so the first toggle turns it on and the second one off
    // again.
    call ("app.toggleFullscreen");
    EXPECT_FALSE (static_cast<bool> (call ("app.toggleFullscreen")["fullscreen"]));
}

TEST_F (WindowCommands, StartupNoticesAreTakenOnce)
{
    // The list is empty on both rounds. The second round shows that a further call still answers
    // with an array, not with nothing.
    for (int i = 0; i < 2; ++i)
    {
        const auto notices = call ("app.takeStartupNotices");
        ASSERT_TRUE (notices.isArray());
        EXPECT_EQ (notices.size(), 0);
    }
}

TEST_F (WindowCommands, AModalOverlayRevealsNothingWhileTheWindowIsNotShowing)
{
    // Without a display the window is never cloaked or shown: the modal only records.
    const auto overlays = json (R"({"viewport": {"width": 1000, "height": 500},
                                    "rects": [{"x": 10, "y": 20, "width": 30, "height": 40},
                                              {"x": 1, "y": 1, "width": 0, "height": 5}],
                                    "modal": true})");
    // The second rectangle in the request has no width; the call is accepted all the same and the
    // modal flag is recorded.
    EXPECT_TRUE (static_cast<bool> (call ("app.setInAppOverlays", overlays)));
    EXPECT_TRUE (MainWindow::TestAccess::isInAppModalActive (bridge.window()));
    EXPECT_FALSE (bridge.window().isVisible());

    // The modal flag can be cleared on its own, without sending a viewport or rectangles again.
    EXPECT_TRUE (static_cast<bool> (call ("app.setInAppOverlays", json (R"({"modal": false})"))));
    EXPECT_FALSE (MainWindow::TestAccess::isInAppModalActive (bridge.window()));
}

//==============================================================================
TEST_F (WindowCommands, SampleContentStatusReachesThePageAndTheStoreForgetsAClosedWindow)
{
    // The store is one instance for the whole process. The window has already registered its
    // callback and downloader there by the time a test body runs.
    auto& store = instruments::SampleInstrumentStore::getInstance();
    ASSERT_TRUE (store.hasStatusCallback());
    ASSERT_TRUE (store.hasDownloader());
    EXPECT_EQ (store.getContentRoot(), instruments::defaultContentRoot());

    // The report is made by hand in place of a real download. It goes through the store's callback
    // to the window and on to the page as an event, with the state turned into its name.
    instruments::ContentStatus status;
    status.state = instruments::ContentStatus::downloading;
    status.progress = 0.25;
    store.reportStatus ("grand-piano", status);

    const auto sent = lastEvent ("sampleContentStatus");
    EXPECT_EQ (sent["id"].toString(), "grand-piano");
    EXPECT_EQ (sent["state"].toString(), "downloading");
    // 0.25 has an exact binary form, so the value can be compared without a tolerance of its own.
    EXPECT_DOUBLE_EQ (static_cast<double> (sent["progress"]), 0.25);
    EXPECT_EQ (sent["error"].toString(), "");
    EXPECT_FALSE (static_cast<bool> (sent["needsConnection"]));
}

TEST (SampleContentWiring, AWindowThatIsGoneLeavesNoCallbackInTheStore)
{
    {
        // Locals are destroyed in reverse order, so the window goes first while its scratch home
        // still exists. The inner block makes that happen before the checks below.
        ScopedScratchHome home;
        BridgeHarness bridge;
        ASSERT_TRUE (instruments::SampleInstrumentStore::getInstance().hasStatusCallback());
    }

    // The store lives on: a report now must not reach a destroyed window.
    auto& store = instruments::SampleInstrumentStore::getInstance();
    // The destroyed window must have taken back the callback, the downloader and the broadcaster
    // pointer. One left behind would refer to an object that no longer exists.
    EXPECT_FALSE (store.hasStatusCallback());
    EXPECT_FALSE (store.hasDownloader());
    EXPECT_EQ (instruments::contentStatusBroadcaster, nullptr);
    // Nothing is checked after this call: returning normally is the test.
    store.reportStatus ("grand-piano", {});
}

// A hydration that waits for a paint would wait in vain once the window is hidden. Hiding
// therefore ends the wait and gives the reason.
TEST_F (WindowCommands, HidingTheWindowReleasesAPendingPaintWait)
{
    auto& window = bridge.window();
    auto& wait = window.getWorkstation().getSessionHydration().getHydrationPaintWait();

    std::vector<HydrationPaintWait::Release> releases;
    // The callback records each release, so the test can tell how often it ran as well as why.
    wait.begin ([&] (HydrationPaintWait::Release reason) { releases.push_back (reason); });

    window.setVisible (true);
    EXPECT_TRUE (releases.empty()) << "a showing window keeps the wait";

    window.setVisible (false);
    // Asserted before the first entry is read. No messages are pumped in between, so the release
    // has to happen within setVisible itself.
    ASSERT_EQ (releases.size(), 1u);
    EXPECT_EQ (releases[0], HydrationPaintWait::Release::windowHidden);
    EXPECT_FALSE (wait.isWaiting());

    // Hiding again with no wait pending does nothing.
    window.setVisible (true);
    window.setVisible (false);
    EXPECT_EQ (releases.size(), 1u);
}

//==============================================================================
TEST (SecondaryPageAddresses, SurfaceFirstThenThePagesOwnParametersEscaped)
{
    // Each pair holds the built address and the expected one. In "a&b=c" the characters & and =
    // must be escaped as %26 and %3D; left as they are, they would end the tool's value and start
    // another parameter. A space becomes %20 and not a plus sign.
    const std::pair<juce::String, juce::String> cases[] = {
        { app::pluginWindowPageAddress ("prewarm", "__plugin-window-prewarm__"),
          "plugin-window.html?ostrevaneSurface=prewarm&insertId=__plugin-window-prewarm__" },
        { app::midiEditorPageAddress ("1712000000000"),
          "plugin-window.html?ostrevaneSurface=midi-editor&trackId=1712000000000" },
        { app::midiToolPageAddress ("chord tool", "7"),
          "plugin-window.html?ostrevaneSurface=midi-tool&tool=chord%20tool&trackId=7" },
        { app::midiToolPageAddress ("a&b=c", "7"),
          "plugin-window.html?ostrevaneSurface=midi-tool&tool=a%26b%3Dc&trackId=7" },
        { app::automationPageAddress(), "plugin-window.html?ostrevaneSurface=automation" },
    };

    for (const auto& [address, expected] : cases)
        EXPECT_EQ (address, expected);
}

TEST_F (WindowCommands, SignInCommandsKeepThePagesRecordAndReportTheBrowserSignIn)
{
    // With no record kept, the reply has the flag alone and no user data.
    EXPECT_EQ (juce::JSON::toString (call ("auth.getStoredState"), true), R"({"authenticated": false})");

    // Without a secret store nothing is kept: the refresh token never lands on disk in the clear.
    const auto record = json (R"({"userId":"u","refreshToken":"r"})");
    // The refusal is reported through "success" in a normal reply, and the next query confirms
    // that the page is still signed out.
    EXPECT_FALSE (static_cast<bool> (call ("auth.saveState", record)["success"]));
    EXPECT_FALSE (static_cast<bool> (call ("auth.getStoredState")["authenticated"]));

    // Clearing succeeds even though nothing was kept, so a page can sign out without asking first.
    EXPECT_TRUE (static_cast<bool> (call ("auth.clearState", json ("{}"))["success"]));
    EXPECT_EQ (juce::JSON::toString (call ("auth.getStoredState"), true), R"({"authenticated": false})");

    // An unknown method in this group is answered with plain text, not with an error object.
    EXPECT_EQ (call ("auth.bogus").toString(), "error: unknown auth method: auth.bogus");

    // The browser sign-in answers at once; the headless page shows the address it opens.
    bridge.clearLines();
    EXPECT_TRUE (static_cast<bool> (call ("auth.startGoogleOAuth", json (R"({"clientId":"c"})"))["started"]));
    // The address is looked for among all the lines, since other output may come before or after
    // it. Only its beginning is compared, up to the client ID taken from the request.
    bool shown = false;
    for (const auto& line : bridge.lines)
        shown = shown || line["browser"].toString().startsWith ("https://accounts.google.com/o/oauth2/v2/auth?client_id=c&");
    EXPECT_TRUE (shown);

    // An empty address opens nothing and answers nothing.
    EXPECT_TRUE (call ("openExternalUrl", json (R"({"url":""})")).isVoid());
}

TEST_F (WindowCommands, AVersionKeptForTheNextStartIsInstalledOnlyWhenTheFeedOffersIt)
{
    auto& updates = bridge.window().getWorkstation().getUpdateManager();

    // Kept "1.1.10", found "1.1.10": installing starts at once, and here ends in the error state.
    updates.setPendingInstallVersion ("1.1.10");
    // Cleared after the version has been kept, so that the list of states below starts with the
    // feed's result.
    bridge.clearLines();
    // Passes the feed's answer in directly, so no network is needed. As text "1.1.10" sorts before
    // the running version "1.1.3", so it counts as newer only if the parts are compared as
    // numbers.
    updates.handleAppcastResult ("1.1.10", "backend=linux-appcast");
    // The states are gathered in order, because the last event alone would show the error but not
    // the steps that led to it.
    juce::StringArray statuses;
    // An event line holds its message as JSON text inside the line, so it has to be parsed again
    // to get at the name and the status.
    for (const auto& line : bridge.lines)
        if (line.hasProperty ("event") && juce::JSON::parse (line["event"].toString())["event"].toString() == "updateState")
            statuses.add (juce::JSON::parse (line["event"].toString())["data"]["status"].toString());
    EXPECT_EQ (statuses.joinIntoString (","), "idle,downloading,error");
    // The kept version is forgotten although the installation failed, so it is not tried again at
    // each start.
    EXPECT_EQ (services::UpdateManager::readPendingInstallVersion(), "");

    // Another kept version is forgotten and the found one reported.
    updates.setPendingInstallVersion ("1.1.9");
    updates.handleAppcastResult ("1.1.10", "backend=linux-appcast");
    // The found version differs from the kept "1.1.9", so it is offered to the user and not
    // installed unasked.
    EXPECT_EQ (updates.getStatus(), "available");
    EXPECT_EQ (updates.getState()["availableVersion"].toString(), "1.1.10");
    EXPECT_EQ (services::UpdateManager::readPendingInstallVersion(), "");

    // Not newer: idle; no version: the feed is unavailable.
    updates.handleAppcastResult ("1.1.3", "backend=linux-appcast");
    // "1.1.3" is the version that is running, so there is nothing to offer and the earlier
    // "available" is withdrawn.
    EXPECT_EQ (updates.getStatus(), "idle");
    updates.handleAppcastResult ("", "backend=linux-appcast");
    EXPECT_EQ (updates.getState()["error"].toString(), "The update feed is unavailable.");
}

// While the user drags an edge or the caption the page keeps its layout; the end of the
// drag lays it out once. Without a native window nothing is registered.
TEST_F (WindowCommands, AnInteractiveSizeOrMoveDefersThePageLayoutUntilItEnds)
{
    auto& window = bridge.window();
    // The cast is to a reference, so it throws if the window was given another kind of chrome, and
    // the test fails here instead of using the wrong object.
    auto& chrome = dynamic_cast<platform::RecordingWindowChrome&> (MainWindow::TestAccess::chrome (window));

    EXPECT_FALSE (window.installPlatformResizeHooks()) << "no native window yet";

    // The hooks can be installed only once the chrome reports a native window. The first attempt
    // above left nothing behind that would stop this one.
    chrome.hasNativeWindow = true;
    ASSERT_TRUE (window.installPlatformResizeHooks());
    // Both callbacks must be set before the test calls them, as calling an empty std::function
    // throws.
    ASSERT_TRUE (chrome.onEnterSizeMove != nullptr && chrome.onExitSizeMove != nullptr);

    EXPECT_FALSE (MainWindow::TestAccess::isHostLayoutDeferred (window));
    chrome.onEnterSizeMove();
    EXPECT_TRUE (MainWindow::TestAccess::isHostLayoutDeferred (window));
    // Resizes the window in the middle of the drag, which is when the page's layout would
    // otherwise follow.
    window.setSize (900, 700);
    EXPECT_TRUE (MainWindow::TestAccess::isHostLayoutDeferred (window)) << "a size change during the drag keeps it deferred";
    // The end of the drag is the only step here that lifts the deferral, so an enter without a
    // matching exit would leave the page's layout waiting.
    chrome.onExitSizeMove();
    EXPECT_FALSE (MainWindow::TestAccess::isHostLayoutDeferred (window));
}
