/*
 * Runs the main window against a fake web view, which records loads, pushes and the background and
 * lets a test raise the browser's events by hand. Covered are retries after load errors, reloads
 * after the renderer dies, a quit with a dead page, application commands, the envelope of pushed
 * events and dropped files. Timers and posted messages run only while a test pumps the message
 * loop.
 */
#include "app/MainWindow.h"
#include "diagnostics/DiagnosticManager.h"
#include "support/platform/FakeWebView.h"
#include "support/ScratchFolder.h"
#include "support/Waiting.h"

#include <gtest/gtest.h>

using ostrevane::test::FakeWebViewFactory;

struct FrontendRecovery : ::testing::Test
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    FakeWebViewFactory views;
    // Declared last because building the window needs JUCE running and takes the address of
    // `views`; both must outlive it.
    std::unique_ptr<ostrevane::MainWindow> window = std::make_unique<ostrevane::MainWindow> ("Ostrevane Pro", true, &views);

    static void pump (int ms) { juce::MessageManager::getInstance()->runDispatchLoopUntil (ms); }

    // The window goes first and the loop is pumped once more while JUCE is still up, so that
    // messages it left behind are dealt with before the other members go.
    ~FrontendRecovery() override { window.reset(); pump (5); }
};

TEST_F (FrontendRecovery, LoadErrorsRetryWithGrowingDelaysAndTheEleventhIsLeftToTheBrowser)
{
    auto& view = *views.last;
    window->loadFrontend();
    ASSERT_EQ (view.loads.size(), 1);

    // The first error retries after 250 ms, not before.
    const auto start = juce::Time::getMillisecondCounterHiRes();
    // False means the window deals with the error itself by a retry; true leaves the browser to
    // show its own error page.
    EXPECT_FALSE (view.events.pageLoadHadNetworkError ("net::ERR_FAILED"));
    ASSERT_TRUE (ostrevane::test::pumpUntil ([&] { return view.loads.size() >= 2; }));
    ASSERT_EQ (view.loads.size(), 2);
    // Leaves 5 ms of slack below the 250 ms delay for timer rounding.
    EXPECT_GE (juce::Time::getMillisecondCounterHiRes() - start, 245.0);

    // These errors come without waiting for the reloads between them: the limit counts reported
    // errors, not loads.
    for (int attempt = 2; attempt <= 10; ++attempt)
        EXPECT_FALSE (view.events.pageLoadHadNetworkError ("net::ERR_FAILED")) << attempt;

    EXPECT_TRUE (view.events.pageLoadHadNetworkError ("net::ERR_FAILED")) << "the eleventh shows the browser's page";

    // A finished load resets the count.
    view.events.pageFinishedLoading ("ostrevane://app/");
    // Without the reset this would be the twelfth error and would answer true.
    EXPECT_FALSE (view.events.pageLoadHadNetworkError ("net::ERR_FAILED"));
}

TEST_F (FrontendRecovery, ThreeDeathsReloadAndTheFourthAsks)
{
    auto& view = *views.last;
    // Renderer exits become queued reports: the manager records into this test's folder.
    ostrevane::test::ScratchFolder scratch;
    auto& diagnostics = ostrevane::diagnostics::DiagnosticManager::getInstance();
    diagnostics.initialise (scratch.file ("Diagnostics"));
    const auto rendererReports = [&]
    {
        juce::Array<juce::var> found;
        const auto queued = diagnostics.getQueuedReports();

        for (auto& report : *queued.getArray())
            if (report["incidentType"].toString() == "webkit_renderer_terminated")
                found.add (report);

        std::sort (found.begin(), found.end(), [] (const juce::var& a, const juce::var& b)
                   { return a["occurredAt"].toString() < b["occurredAt"].toString(); });
        return found;
    };
    // The manager is shared by the whole process, so the reports are counted against what was
    // there before.
    const auto incidentsBefore = rendererReports().size();

    for (int death = 1; death <= 3; ++death)
    {
        // The load is checked straight after the event, without pumping: a death reloads at once,
        // unlike a load error.
        view.events.webProcessTerminated ("render_process_exited");
        EXPECT_EQ (view.loads.size(), death) << "each of the first three deaths reloads";
        EXPECT_TRUE (window->getPageRecovery().isFrontendDead());
        EXPECT_TRUE (window->getPageRecovery().isReloadPendingAfterRendererDeath());
        // A finished load clears both flags but not the count of deaths, or the fourth death below
        // would reload as well.
        view.events.pageFinishedLoading ("ostrevane://app/");
        EXPECT_FALSE (window->getPageRecovery().isFrontendDead());
        EXPECT_FALSE (window->getPageRecovery().isReloadPendingAfterRendererDeath());
    }

    view.events.webProcessTerminated ("render_process_unresponsive");
    EXPECT_EQ (view.loads.size(), 3) << "the fourth within two minutes asks the user instead";

    // Reports made within one millisecond share their time, so they are counted, not ordered.
    const auto incidents = rendererReports();
    // The fourth death is reported too, with "gave_up" in place of "reloaded".
    ASSERT_EQ (incidents.size(), incidentsBefore + 4);
    const auto withRecovery = [&] (const char* recovery)
    {
        return (int) std::count_if (incidents.begin(), incidents.end(), [recovery] (const juce::var& report)
        {
            return report["details"]["recovery"].toString() == recovery && report["details"]["surface"].toString() == "main_window";
        });
    };
    EXPECT_EQ (withRecovery ("gave_up"), 1);
    EXPECT_EQ (withRecovery ("reloaded"), 3);
}

TEST_F (FrontendRecovery, DeathDuringAPendingQuitConfirmsTheQuit)
{
    // The page would have to answer the quit request, and a dead page cannot. Its death is
    // therefore taken as the confirmation, or the program would wait for good.
    auto& view = *views.last;
    ostrevane::MainWindow::TestAccess::setViewMode (*window, ostrevane::MainWindow::ViewMode::workstation);   // the workstation view: a quit asks the page first
    window->requestQuit();
    ASSERT_TRUE (window->getQuitFlow().isPending());

    view.events.webProcessTerminated ("render_process_exited");
    EXPECT_TRUE (window->getQuitFlow().isConfirmed());
    EXPECT_TRUE (view.loads.isEmpty()) << "nothing is reloaded";
    pump (200);
}

TEST_F (FrontendRecovery, ApplicationCommandsAnswerTheirValues)
{
    auto& view = *views.last;
    // Returns the view's colour after the command, which answers true even when it leaves the
    // colour alone. The last two cases expect the colour set by "#000000" before them, so their
    // order matters.
    const auto background = [&] (const char* text)
    {
        auto* params = new juce::DynamicObject();
        params->setProperty ("color", text);
        EXPECT_EQ (window->dispatchCommand ("app.setNativeBackground", juce::var (params), {}), juce::var (true));
        return view.background;
    };

    EXPECT_EQ (background ("#112233"), juce::Colour (0xff112233)) << "a leading # means fully opaque";
    EXPECT_EQ (background ("112233"), juce::Colour (0x00112233)) << "without it the alpha is 00";
    EXPECT_EQ (background ("#000000"), juce::Colour (0xff000000));
    EXPECT_EQ (background (""), juce::Colour (0xff000000)) << "an empty or zero colour changes nothing";
    EXPECT_EQ (background ("00000000"), juce::Colour (0xff000000));

    const auto info = window->dispatchCommand ("app.getPlatformInfo", {}, {});
    const auto launchId = info["launchId"].toString();
    EXPECT_EQ (launchId.length(), 32);
    EXPECT_TRUE (launchId.containsOnly ("0123456789abcdef"));
    EXPECT_EQ (window->dispatchCommand ("app.getPlatformInfo", {}, {})["launchId"].toString(), launchId) << "one id per process";

    EXPECT_EQ (window->dispatchCommand ("app.getResourceProviderRoot", {}, {})["url"].toString(), "ostrevane://app/");
    EXPECT_EQ (window->dispatchCommand ("app.takeStartupNotices", {}, {}).size(), 0);
}

TEST_F (FrontendRecovery, EventsAreEnvelopedListsTravelAsSnapshotsAndOversizedOnesAreDropped)
{
    auto& view = *views.last;

    window->emitEvent ("transportState", juce::var (new juce::DynamicObject()));
    ASSERT_EQ (view.pushes.size(), 1);
    EXPECT_EQ (view.pushes[0], "{\"event\": \"transportState\", \"data\": {}}");

    // A list sent as "markerList" is stored, and the push holds a path to fetch it from.
    // "TrackList" below does not match a listed name exactly, so its array travels in the push
    // itself.
    window->emitEvent ("markerList", juce::Array<juce::var> { 1, 2 });
    const auto marker = juce::JSON::parse (view.pushes[1]);
    EXPECT_TRUE (marker["data"].hasProperty ("resourcePath"));
    // The resource is looked up with a leading slash, which the path in the event does not have.
    // Its body is in the multi-line layout with CRLF.
    EXPECT_EQ (window->getResource ("/" + marker["data"]["resourcePath"].toString())->data.toString(), "[\r\n  1,\r\n  2\r\n]");

    window->emitEvent ("TrackList", juce::Array<juce::var> { 1 });
    EXPECT_TRUE (juce::JSON::parse (view.pushes[2])["data"].isArray()) << "names are compared exactly";

    // The envelope {"event": "x", "data": "…"} is 26 bytes plus the text.
    window->emitEvent ("x", juce::String::repeatedString ("a", 16384 - 26));
    EXPECT_EQ (view.pushes.size(), 4);
    // 26 + 16359 = 16385 bytes, where the push before it had exactly 16384.
    window->emitEvent ("x", juce::String::repeatedString ("a", 16384 - 25));
    EXPECT_EQ (view.pushes.size(), 4) << "one byte over the limit is dropped";

    window->getWorkstation().teardownStarted = true;
    window->emitEvent ("transportState", {});
    EXPECT_EQ (view.pushes.size(), 4);
}

TEST_F (FrontendRecovery, DroppedFilesBecomeThePagesDropEvent)
{
    auto& view = *views.last;
    ostrevane::test::ScratchFolder scratch;
    // The capital extension shows that the type check ignores case.
    const auto wav = scratch.file ("kick.WAV");      wav.replaceWithText ("x");
    const auto mid = scratch.file ("groove.mid");    mid.replaceWithText ("x");
    const auto txt = scratch.file ("notes.txt");     txt.replaceWithText ("x");

    window->reportNativeFileDrag ("enter", {}, 10, 20);
    EXPECT_EQ (juce::JSON::parse (view.pushes[0])["event"].toString(), "nativeAudioFileDrag");

    // Four paths go in and two come out: the text file is not an accepted type and gone.wav does
    // not exist.
    window->reportNativeFileDrag ("drop", { wav.getFullPathName(), mid.getFullPathName(), txt.getFullPathName(),
                                            scratch.file ("gone.wav").getFullPathName() }, 5, 6);
    const auto drop = juce::JSON::parse (view.pushes[1]);
    EXPECT_EQ (drop["event"].toString(), "nativeAudioFilesDropped");
    ASSERT_EQ (drop["data"]["files"].size(), 2);
    EXPECT_EQ (drop["data"]["files"][0]["name"].toString(), "kick.WAV");
    EXPECT_EQ (drop["data"]["dropId"].toString().length(), 32);

    // The dropped MIDI file may now be read by the page.
    EXPECT_TRUE (window->getResource ("/ostrevane/selected-midi/" + juce::URL::addEscapeChars (mid.getFullPathName(), false)).has_value());

    window->reportNativeFileDrag ("drop", { txt.getFullPathName() }, 0, 0);
    EXPECT_EQ (view.pushes.size(), 2) << "a drop with no accepted file sends nothing";
}
