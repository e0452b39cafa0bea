/*
 * Builds a real MainWindow on fake web views, a fake update library and a fake feed, and checks
 * what shows from outside: the order of construction steps, the files swept, the calls on the
 * library and the envelopes pushed to the page. Work that the window queues or hands to another
 * thread gets its time through pump or pumpUntil, so a check on a delayed result has to follow one
 * of them. The helpers for file names, versions and feed addresses are tested from tables without
 * a window. Fakes and scratch folders are declared ahead of the window, so they outlive it.
 */
#include "app/MainWindow.h"
#include "support/BridgeHarness.h"
#include "app/StartupSweeps.h"
#include "base/AppSettings.h"
#include "profiling/PerformanceProfiler.h"
#include "render/TempRenders.h"
#include "support/ScratchFolder.h"
#include "support/platform/FakeUpdate.h"
#include "support/platform/FakeWebView.h"

#include <gtest/gtest.h>
#include <numeric>
#include <thread>

using namespace ostrevane;
using namespace ostrevane::test;
namespace temprender = ostrevane::render::temprender;
using ostrevane::services::appcastVersion;
using ostrevane::services::buildAppcastUrl;
using ostrevane::services::checkAppcast;
using ostrevane::services::isNewerVersion;
using ostrevane::services::loadOrCreateInstallId;
using ostrevane::services::parseVersionParts;

namespace
{
    void pump (int ms)                                                  { BridgeHarness::pump (ms); }

    // The construction log: sub-steps reported through the start-up hook, and the page's creation.
    juce::StringArray constructionLog;

    // Passed by address as the hook, so it has no object to write to and uses the file-wide log.
    // Begin and end become separate entries, such as "begin WebView creation" and "end WebView
    // creation", which a test can look up by their exact text.
    void recordStep (const char* name, bool begin)
    {
        constructionLog.add (juce::String (begin ? "begin " : "end ") + name);
    }

    // Writes "page" to the same log as the hook at the moment the window asks for its view, then
    // leaves the work to the ordinary fake. That puts the request for the page and the reported
    // steps on one time line.
    struct LoggingViewFactory final : public platform::WebViewFactory
    {
        std::unique_ptr<platform::WebView> create (const juce::String& tag) override
        {
            constructionLog.add ("page");
            return views.create (tag);
        }
        FakeWebViewFactory views;
    };

    /** The envelopes of one event pushed to a fake page, parsed. */
    std::vector<juce::var> pushedEvents (const FakeWebView& view, const juce::String& event)
    {
        // The result keeps the order of the pushes and is a copy: pushes made later don't appear
        // in it, so callers ask again after each action. Text that doesn't parse yields a void var
        // whose "event" reads as empty, and is passed over.
        std::vector<juce::var> found;
        for (auto& text : view.pushes)
        {
            auto envelope = juce::JSON::parse (text);
            if (envelope["event"].toString() == event)
                found.push_back (envelope["data"]);
        }
        return found;
    }

    juce::File touch (const juce::File& file, juce::Time lastWritten)
    {
        // Callers may name folders that don't exist yet.
        file.getParentDirectory().createDirectory();
        file.replaceWithText ("x");
        // Has to follow the write, which would otherwise set the time back to the present and make
        // an "old" file look new.
        file.setLastModificationTime (lastWritten);
        return file;
    }
}

//==============================================================================
TEST (MainWindowConstruction, ServicesComeBeforeThePageAndThePageStepEndsAfterTheWorkerPools)
{
    // Declared first and so destroyed last: the message manager has to be there for the window's
    // whole life, including its destructor.
    juce::ScopedJuceInitialiser_GUI gui;
    LoggingViewFactory factory;
    // The log outlives a test, and indexOf finds the first match, so entries from an earlier run
    // in the same process would be mistaken for this one's.
    constructionLog.clear();

    // The hook is global. It has to be set before the constructor, where the steps run, and is
    // taken out straight afterwards so that windows built by other tests don't write to the log.
    profiling::setMainWindowConstructionPhaseHook (&recordStep);
    auto window = std::make_unique<MainWindow> ("Ostrevane Pro", true, &factory);
    profiling::setMainWindowConstructionPhaseHook (nullptr);

    // A missing entry reads as -1. The assertion below pins the left end of the chain at 0 or
    // more, so any later entry that is absent fails its own comparison, for example 4 < -1.
    const auto at = [] (const char* entry) { return constructionLog.indexOf (entry); };
    ASSERT_GE (at ("end plug-in scanner construction"), 0) << constructionLog.joinIntoString (", ");
    EXPECT_LT (at ("end plug-in scanner construction"), at ("begin WebView creation"));
    EXPECT_LT (at ("begin WebView creation"), at ("page"));
    EXPECT_LT (at ("page"), at ("end WebView creation"));
    // The page step has to close the log, so a step reported after the page was finished would
    // fail here.
    EXPECT_EQ (constructionLog[constructionLog.size() - 1], "end WebView creation") << constructionLog.joinIntoString (", ");

    // The engine step isn't reported in each build of the window, so its place before the scanner
    // is checked only when it is in the log.
    if (at ("begin te::Engine construction") >= 0)
    {
        EXPECT_LT (at ("begin te::Engine construction"), at ("begin plug-in scanner construction"));
    }

    // Built in the session-picker state, without a display: nothing to cloak, no heartbeat.
    EXPECT_EQ (MainWindow::TestAccess::viewMode (*window), MainWindow::ViewMode::picker);
    EXPECT_FALSE (window->isCloakedForBoot());
    EXPECT_FALSE (window->getWorkstation().frontendReady.load());

    // The window goes while JUCE is still initialised, and the short pump then delivers messages
    // its destructor may have left in the queue.
    window.reset();
    pump (5);
}

TEST (MainWindowConstruction, EachSingleThreadPoolRunsItsJobsInOrderOnItsNamedThread)
{
    juce::ScopedJuceInitialiser_GUI gui;
    FakeWebViewFactory views;
    MainWindow window ("Ostrevane Pro", true, &views);

    const std::pair<SerialWorker*, const char*> pools[] = {
        { &window.getWorkstation().getHydrateReadPool(), "OV Hydrate Read" },
        { &window.getWorkstation().getAnalysisPool(), "OV Analysis" },
        { &window.getWorkstation().getTempoPool(), "Ostrevane Tempo" },
    };

    for (auto [pool, name] : pools)
    {
        EXPECT_EQ (pool->getName(), name);

        // The jobs hold these by reference, so the loop body may not end before the pool is idle,
        // and the checks below depend on the same wait. The lock keeps the containers intact
        // should two jobs ever overlap, so that such a failure shows as a wrong order and not as a
        // crash.
        std::mutex lock;
        std::vector<int> order;
        juce::StringArray threads;
        for (int i = 0; i < 20; ++i)
            pool->addJob ([&, i]
            {
                juce::Thread::sleep (i == 0 ? 20 : 0);   // a slow first job must not be overtaken
                const std::lock_guard guard (lock);
                order.push_back (i);
                // Names are kept once each, so a size of 1 means that all 20 jobs ran under one
                // thread name. A job running on a thread that JUCE didn't create, the test's own
                // included, would appear as "?".
                threads.addIfNotAlreadyThere (juce::Thread::getCurrentThread() != nullptr
                                                  ? juce::Thread::getCurrentThread()->getThreadName() : juce::String ("?"));
            });

        ASSERT_TRUE (pumpUntil ([&] { return pool->isIdle(); })) << name;
        std::vector<int> expected (20);
        std::iota (expected.begin(), expected.end(), 0);
        EXPECT_EQ (order, expected) << name;
        EXPECT_EQ (threads.size(), 1) << name;
    }
}

//==============================================================================
TEST (StartupSweeps, NamesThatAreSweptAndNamesThatStay)
{
    // A request name needs the exact prefix, 32 hex digits in either case and the .json ending.
    // The first row mixes both cases; each later row breaks one of these conditions.
    const std::pair<const char*, bool> requests[] = {
        { "request-0123456789abcdef0123456789ABCDEF.json", true },
        { "request-0123456789abcdef0123456789abcde.json", false },    // 31 digits
        { "request-0123456789abcdef0123456789abcdef0.json", false },  // 33 digits
        { "request-0123456789abcdef0123456789abcdeg.json", false },   // not hex
        { "request-0123456789abcdef0123456789abcdef.txt", false },
        { "hydrate-0123456789abcdef0123456789abcdef.json", false },
    };
    for (auto [name, swept] : requests)
        EXPECT_EQ (isBridgeRequestFileName (name), swept) << name;

    // One or more digits, and nothing else, must stand between the prefix and a lower-case .wav.
    // An empty run and a letter among the digits are both refused.
    const std::pair<const char*, bool> bounces[] = {
        { "ostrevane_bounce_123.wav", true },
        { "ostrevane_bounce_.wav", false },
        { "ostrevane_bounce_12a3.wav", false },
        { "ostrevane_bounce_123.WAV", false },
        { "ostrevane_bounce_mix_123.wav", false },   // a render: the renders folder's test takes it
    };
    for (auto [name, swept] : bounces)
        EXPECT_EQ (isTemporaryBounceFileName (name), swept) << name;

    // A render is "mix" with one run of digits, or "region" with exactly two parts. The refused
    // region rows have one part (4), three parts (4_17_2) or an empty one (4__17 and 4_17_). The
    // prefix is compared with its case, and .wav must end the name.
    const std::pair<const char*, bool> renders[] = {
        { "ostrevane_bounce_mix_1700000000000.wav", true },
        { "ostrevane_bounce_mix_.wav", false },
        { "ostrevane_bounce_mix_12_3.wav", false },
        { "ostrevane_bounce_region_4_1700000000000.wav", true },
        { "ostrevane_bounce_region_4__17.wav", false },
        { "ostrevane_bounce_region_4_17_.wav", false },
        { "ostrevane_bounce_region_4_17_2.wav", false },
        { "ostrevane_bounce_region_4.wav", false },
        { "Ostrevane_bounce_mix_1.wav", false },
        { "ostrevane_bounce_mix_1.wav.txt", false },
    };
    for (auto [name, render] : renders)
        EXPECT_EQ (temprender::isRenderFileName (name), render) << name;
}

TEST (StartupSweeps, OnlyOldFilesOfTheRightNamesAreDeleted)
{
    ScratchFolder scratch;
    // One reading of the clock serves as the reference for all file ages and both sweeps, so the
    // time the test itself takes can't move a file across a limit.
    const auto now = juce::Time::getCurrentTime();
    // The two ages lie on either side of the one-hour limit used for renders: 61 minutes is
    // 3,660,000 ms and should go, 1 minute is 60,000 ms and should stay.
    const auto hourAndMinuteAgo = now - juce::RelativeTime::minutes (61);
    const auto minuteAgo = now - juce::RelativeTime::minutes (1);

    const auto requests = scratch.file ("BridgeRequests");
    // Requests have no hour of grace: anything with the right name last written before the cutoff
    // goes, even at one minute old. The next two files have the same age and stay because of their
    // names alone.
    const auto oldRequest = touch (requests.getChildFile ("request-0123456789abcdef0123456789abcdef.json"), minuteAgo);
    const auto shortName = touch (requests.getChildFile ("request-0123456789abcdef0123456789abcde.json"), minuteAgo);
    const auto otherExtension = touch (requests.getChildFile ("request-0123456789abcdef0123456789abcdef.txt"), minuteAgo);
    const auto writtenLater = touch (requests.getChildFile ("request-ffffffffffffffffffffffffffffffff.json"), now + juce::RelativeTime::seconds (5));
    const auto justAfter = requests.getChildFile ("request-eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee.json");
    // Puts the write clearly past the cutoff, yet usually within the same second. A sweep
    // comparing whole seconds could take the two times as equal and delete a request that is still
    // wanted.
    juce::Thread::sleep (20);
    justAfter.replaceWithText ("x");   // written in the same second as the cutoff, but after it

    sweepBridgeRequestFiles (requests, now);
    EXPECT_FALSE (oldRequest.exists());
    EXPECT_TRUE (shortName.exists());
    EXPECT_TRUE (otherExtension.exists());
    EXPECT_TRUE (writtenLater.exists());
    EXPECT_TRUE (justAfter.exists());

    const auto renders = scratch.file ("tmp/Ostrevane Pro/Renders");
    const auto temp = scratch.file ("tmp");
    const auto oldMix = touch (renders.getChildFile ("ostrevane_bounce_mix_1.wav"), hourAndMinuteAgo);
    const auto recentMix = touch (renders.getChildFile ("ostrevane_bounce_mix_2.wav"), minuteAgo);
    const auto oldStranger = touch (renders.getChildFile ("notes.wav"), hourAndMinuteAgo);
    const auto oldBounce = touch (temp.getChildFile ("ostrevane_bounce_123.wav"), hourAndMinuteAgo);
    const auto recentBounce = touch (temp.getChildFile ("ostrevane_bounce_124.wav"), minuteAgo);
    const auto emptyDigits = touch (temp.getChildFile ("ostrevane_bounce_.wav"), hourAndMinuteAgo);
    const auto letter = touch (temp.getChildFile ("ostrevane_bounce_1a2.wav"), hourAndMinuteAgo);
    // Old enough to go and a valid render name, but in the wrong folder: the temp folder is swept
    // by the bounce rule, which wants digits straight after the prefix.
    const auto mixInTemp = touch (temp.getChildFile ("ostrevane_bounce_mix_9.wav"), hourAndMinuteAgo);

    // The limit is an absolute time in milliseconds, here one hour (3,600,000 ms) before now. Each
    // folder is matched against its own name rule, so a file must have the right name for the
    // place it is in as well as the age.
    sweepOldRenders (renders, temp, now.toMilliseconds() - 3600000);
    EXPECT_FALSE (oldMix.exists());
    EXPECT_TRUE (recentMix.exists());
    EXPECT_TRUE (oldStranger.exists());
    EXPECT_FALSE (oldBounce.exists());
    EXPECT_TRUE (recentBounce.exists());
    EXPECT_TRUE (emptyDigits.exists());
    EXPECT_TRUE (letter.exists());
    EXPECT_TRUE (mixInTemp.exists());

    // Missing folders are not an error.
    sweepBridgeRequestFiles (scratch.file ("nowhere"), now);
    sweepOldRenders (scratch.file ("nowhere"), scratch.file ("nowhere either"), now.toMilliseconds());
}

TEST (StartupSweeps, TheWindowSweepsLeftoverRequestFilesOnItsIoLane)
{
    // Has to be in place before the window is built, because the constructor starts the sweep and
    // would otherwise look in the real configuration folder.
    ScopedScratchHome home;
    juce::ScopedJuceInitialiser_GUI gui;
    const auto requests = home.config.getChildFile ("Ostrevane Pro/BridgeRequests");
    const auto leftover = touch (requests.getChildFile ("request-00000000000000000000000000000000.json"),
                                 juce::Time::getCurrentTime() - juce::RelativeTime::minutes (5));
    // Same age as the leftover but one digit short, so only its name can save it.
    const auto keeper = touch (requests.getChildFile ("request-0000000000000000000000000000000.json"),
                               juce::Time::getCurrentTime() - juce::RelativeTime::minutes (5));

    FakeWebViewFactory views;
    MainWindow window ("Ostrevane Pro", true, &views);

    // This run's own request, written as soon as the window exists, is not a leftover.
    const auto ours = requests.getChildFile ("request-11111111111111111111111111111111.json");
    // The sweep may still be queued at this point and the name is a valid request name, so in that
    // case the file is spared by its write time alone. The cutoff therefore has to be a time from
    // before the window was finished, not the time at which the sweep runs.
    ours.replaceWithText ("{}");
    // The sweep runs on a lane and not in the constructor; without this wait the leftover might
    // still be there when it is checked.
    ASSERT_TRUE (pumpUntil ([&] { return window.getWorkstation().getBridgeLanes().isIdle(); }));

    EXPECT_FALSE (leftover.exists());
    EXPECT_TRUE (keeper.exists());
    EXPECT_TRUE (ours.exists());
}

//==============================================================================
TEST (MainWindowReveal, UncloakActsOnceAndNeverAfterTheQuitIsConfirmed)
{
    juce::ScopedJuceInitialiser_GUI gui;
    FakeWebViewFactory views;
    MainWindow window ("Ostrevane Pro", true, &views);

    // Uncloaking acts only when the window is cloaked and neither flag is set. The first row is
    // the one that acts, and each of the others changes a single condition.
    struct Case { bool cloaked, quitConfirmed, finalized, acts; };
    const Case cases[] = {
        { true, false, false, true },
        { false, false, false, false },
        { true, true, false, false },
        { true, false, true, false },
    };

    for (auto c : cases)
    {
        MainWindow::TestAccess::setCloakedForBoot (window, c.cloaked);
        window.getQuitFlow().setConfirmedForTest (c.quitConfirmed);
        window.getWorkstation().getTeardown().setWindowFinalizedForTest (c.finalized);
        EXPECT_EQ (window.uncloakMainWindow ("frontend ready"), c.acts);
        // A refused call must leave the cloak as it was. Row three starts cloaked and doesn't act,
        // so it stays cloaked (true && !false); row one acts and ends uncloaked (true && !true).
        EXPECT_EQ (window.isCloakedForBoot(), c.cloaked && ! c.acts);
    }

    // The last row leaves the finalized flag set, which would block the calls below. With both
    // flags down, the first call succeeds and clears the cloak, and that alone makes the second
    // one return false.
    window.getQuitFlow().setConfirmedForTest (false);
    window.getWorkstation().getTeardown().setWindowFinalizedForTest (false);
    MainWindow::TestAccess::setCloakedForBoot (window, true);
    EXPECT_TRUE (window.uncloakMainWindow ("open project request"));
    EXPECT_FALSE (window.uncloakMainWindow ("open project request"));
}

//==============================================================================
namespace
{
    // The window is held by pointer so that a test can choose the feed first, destroy the window
    // early or build another. It is declared last because it uses the members above it.
    struct UpdateStart : ::testing::Test
    {
        ScopedScratchHome home;
        juce::ScopedJuceInitialiser_GUI gui;
        FakeWebViewFactory views;
        FakeUpdateLibrary library;
        FakeUpdateFeed feed;
        std::unique_ptr<MainWindow> window;

        // Hands over the fakes by address, so they must live longer than the window. A second call
        // would create the new window before the old one is released; a test that wants them one
        // after the other resets the pointer first.
        void build (const juce::String& feedAddress, const juce::String& key = "MCowBQYDK2VwAyEAAAAAAAAAAAAAAAAAAAAAAAAAAAA=")
        {
            MainWindow::UpdatePlatform platform;
            platform.library = &library;
            platform.feed = &feed;
            platform.feedAddress = feedAddress;
            platform.publicKey = key;
            window = std::make_unique<MainWindow> ("Ostrevane Pro", true, &views, platform);
        }

        ~UpdateStart() override
        {
            // Destroys the window while the fakes and the message manager still exist; the pump
            // then lets messages that were already posted arrive with the window gone.
            window.reset();
            pump (20);
        }
    };

    // Only the first item counts, even when a later one is newer.
    const char* const feedWithNewerVersion = R"(<?xml version="1.0"?>
<rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle">
  <channel>
    <item><title>Ostrevane Pro 1.1.10</title><enclosure url="https://x/1.1.10" sparkle:version="110" sparkle:shortVersionString="1.1.10"/></item>
    <item><title>Ostrevane Pro 1.2.0</title><enclosure url="https://x/1.2.0" sparkle:version="1.2.0"/></item>
  </channel>
</rss>)";
}

TEST_F (UpdateStart, StartsOnceAboutOneAndAHalfSecondsAfterTheFirstLoadInTheLibrarysOrder)
{
    build ("https://updates.example/appcast.xml");
    // Set before the page loads, because the feed is read later, during the delayed start. Left
    // unset, the fake acts as an unreachable feed.
    feed.answer = juce::String (feedWithNewerVersion);
    // The window's constructor creates the view and owns it from then on, so this reference is
    // good only until the window is reset further down.
    auto& page = *views.last;

    const auto start = juce::Time::getMillisecondCounterHiRes();
    window->loadFrontend();
    window->loadFrontend();   // a reload neither re-arms nor repeats the start
    EXPECT_EQ (page.loads.size(), 2);

    // Stops 200 ms short of the delay, so any call seen here means the library was started too
    // early.
    pump (1300);
    EXPECT_TRUE (library.calls.isEmpty());

    ASSERT_TRUE (pumpUntil ([&] { return library.calls.contains ("init"); }));
    // Counted from before the first load. The bound sits 10 ms under the nominal 1.5 seconds, so a
    // timer that fires slightly early still passes.
    EXPECT_GE (juce::Time::getMillisecondCounterHiRes() - start, 1490.0);

    // Checked by position because the order matters: details, address, key and callbacks must all
    // be given before init.
    ASSERT_EQ (library.calls.size(), 6) << library.calls.joinIntoString ("\n");
    EXPECT_EQ (library.calls[0], "details Ostrevane|Ostrevane Pro|1.1.3");
    // The file holds 36 characters of id and a CR LF, 38 in all. The address must carry the id
    // without the line end, hence the trimEnd.
    const auto installId = home.config.getChildFile ("Ostrevane Pro/.install-id").loadFileAsString();
    EXPECT_TRUE (installId.endsWith ("\r\n"));
    EXPECT_EQ (library.calls[1], "appcast https://updates.example/appcast.xml?v=1.1.3&os=linux&arch=x64&iid=" + installId.trimEnd());
    EXPECT_EQ (installId.trimEnd().length(), 36);
    EXPECT_EQ (library.calls[2], "key MCowBQYDK2VwAyEAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
    EXPECT_EQ (library.calls[3], "automatic off");
    EXPECT_EQ (library.calls[4], "callbacks");
    EXPECT_EQ (library.calls[5], "init");

    // The program's own check reads the same address and reports the newest version.
    ASSERT_TRUE (pumpUntil ([&] { return window->getWorkstation().getUpdateManager().getStatus() == "available"; }));
    // Comparing with a list of one entry proves two things: the feed was asked once, and at the
    // full address given to the library, install id included.
    EXPECT_EQ (feed.askedFor(), juce::StringArray (library.calls[1].fromFirstOccurrenceOf ("appcast ", false, false)));

    const auto states = pushedEvents (page, "updateState");
    ASSERT_FALSE (states.empty());
    EXPECT_EQ (states.back()["status"].toString(), "available");
    EXPECT_EQ (states.back()["availableVersion"].toString(), "1.1.10");
    for (const auto& state : states)
        EXPECT_NE (state["status"].toString(), "checking") << "the first check of the run says nothing first";

    // The install id is kept: a second window asks with the same one.
    const auto firstAddress = library.calls[1];
    // The old window goes before the new one is built, and the recorded calls are cleared because
    // the "init" already in the list would end the next wait at once.
    window.reset();
    library.calls.clear();
    build ("https://updates.example/appcast.xml");
    window->loadFrontend();
    ASSERT_TRUE (pumpUntil ([&] { return library.calls.contains ("init"); }));
    EXPECT_EQ (library.calls[1], firstAddress);
}

TEST_F (UpdateStart, QuittingBeforeTheDelayLeavesTheLibraryUntouched)
{
    build ("https://updates.example/appcast.xml");
    window->loadFrontend();
    // Raises the flag but keeps the window, so the pending start isn't cancelled by destruction
    // and has to notice the flag itself. The pump runs 300 ms past the delay to give it every
    // chance to fire.
    window->getWorkstation().teardownStarted = true;

    pump (1800);
    EXPECT_TRUE (library.calls.isEmpty());
    EXPECT_TRUE (feed.askedFor().isEmpty());
}

TEST_F (UpdateStart, WithoutAFeedTheLibraryStartsButNothingIsAskedAndNoIdIsMade)
{
    build ({}, {});
    window->loadFrontend();
    ASSERT_TRUE (pumpUntil ([&] { return library.calls.contains ("init"); }));
    // The address is still passed on, as empty text, which leaves just the prefix and its space in
    // the fake's record.
    EXPECT_EQ (library.calls[1], "appcast ");

    // Gives a check started by mistake time to show up before its absence is asserted.
    pump (50);
    EXPECT_TRUE (feed.askedFor().isEmpty());
    EXPECT_EQ (window->getWorkstation().getUpdateManager().getStatus(), "idle");
    EXPECT_FALSE (home.config.getChildFile ("Ostrevane Pro/.install-id").exists());
}

TEST_F (UpdateStart, LibraryCallbacksWorkOnTheRegisteredBackendOnTheMessageThread)
{
    // An unreachable feed: the start's own check ends in the error state first.
    build ("https://updates.example/appcast.xml");
    window->loadFrontend();
    ASSERT_TRUE (pumpUntil ([&] { return library.calls.contains ("init"); }));
    auto& updates = window->getWorkstation().getUpdateManager();
    auto& callbacks = library.callbacks;
    // The failed check has to be over before the callbacks are tried, or its late result could
    // overwrite the states they set.
    ASSERT_TRUE (pumpUntil ([&] { return updates.getStatus() == "error"; }));
    EXPECT_EQ (updates.getState()["error"].toString(), "The update feed is unavailable.");
    EXPECT_TRUE (updates.getDebugData().contains ("\n--- backend ---\nbackend=linux-appcast\nfeedUrl=https://updates.example/appcast.xml?v=1.1.3"));
    EXPECT_TRUE (updates.getDebugData().endsWith ("\nhttpStatus=0\nstreamError=1\nresponseBytes=0\nxmlParsed=0")) << updates.getDebugData();

    // The join makes sure that the callback has returned before the status is read. This thread
    // hasn't pumped since, so the change can't have been made yet; it arrives during the wait that
    // follows.
    std::thread ([&] { callbacks.didFindUpdate(); }).join();
    EXPECT_EQ (updates.getStatus(), "error");   // nothing happens off the message thread
    ASSERT_TRUE (pumpUntil ([&] { return updates.getStatus() == "available"; }));
    // The callback carries no version number, so the state shows this fixed text.
    EXPECT_EQ (updates.getState()["availableVersion"].toString(), "New version");

    // Installing is never done here: the library's answer is the error state.
    updates.updateNow();
    // Both effects are there without a pump: updateNow changes the state and calls the library
    // before it returns.
    EXPECT_EQ (updates.getStatus(), "downloading");
    EXPECT_EQ (library.calls[library.calls.size() - 1], "install");
    callbacks.error();
    ASSERT_TRUE (pumpUntil ([&] { return updates.getStatus() == "error"; }));
    EXPECT_EQ (updates.getState()["error"].toString(), "Updates cannot be installed from within the application on this platform.");
    EXPECT_TRUE (updates.getDebugData().endsWith ("--- backend ---\nbackend=linux-noinstall\nphase=install"));

    // Set by hand so that its clearing can be seen: a find followed by a cancel has to end in idle
    // with the flag down again.
    updates.backend.installing = true;
    callbacks.didFindUpdate();
    callbacks.updateCancelledOrDismissed();
    ASSERT_TRUE (pumpUntil ([&] { return updates.getStatus() == "idle"; }));
    EXPECT_FALSE (updates.backend.installing.load());

    // The permission is used up by asking: the first call answers 1, and the same question
    // straight afterwards answers 0.
    EXPECT_EQ (callbacks.canShutdown(), 1);
    EXPECT_EQ (callbacks.canShutdown(), 0);

    // Once the window has gone, the callbacks find no backend and the library was cleaned up.
    window.reset();
    EXPECT_EQ (library.calls[library.calls.size() - 1], "cleanup");
    EXPECT_EQ (callbacks.canShutdown(), 0);
    // The callbacks belong to the fake and survive the window, much as a real library might call
    // late. The pump runs whatever this one posted, which must cope with the missing backend.
    callbacks.didFindUpdate();
    pump (20);
}

TEST (UpdateFeed, TheFirstItemsVersionIsComparedByItsNumbers)
{
    struct FeedCase { const char* text; const char* version; bool parsed; };
    // The short version is preferred: the first feed gives 1.1.10 and not 110, and the second
    // gives 1.9 although an earlier enclosure says 2.0. An empty version with parsed true means
    // readable XML that names none; parsed false means the text was no XML at all.
    const FeedCase feeds[] = {
        { feedWithNewerVersion, "1.1.10", true },
        { R"(<rss><channel><item><enclosure sparkle:version="2.0"/><enclosure sparkle:shortVersionString="1.9"/></item></channel></rss>)", "1.9", true },
        { R"(<rss><channel><item><title>no enclosure</title></item></channel></rss>)", "", true },
        { "<rss><channel></channel></rss>", "", true },
        { "not xml at all", "", false },
        { "", "", false },
    };

    for (const auto& f : feeds)
    {
        // An output parameter, fresh for each row so that a value from the row before can't pass
        // for an answer.
        bool parsed = false;
        EXPECT_EQ (appcastVersion (f.text, parsed), juce::String (f.version)) << f.text;
        EXPECT_EQ (parsed, f.parsed) << f.text;
    }

    const std::tuple<const char*, bool> versions[] = {
        { "1.1.10", true }, { "1.2", true }, { "1.1.3.0", false }, { "1.0.99", false }, { "1.1.3-beta2", true }, { "1.1.3", false }, { "", false },
    };
    for (auto [found, newer] : versions)
        EXPECT_EQ (isNewerVersion (found, "1.1.3"), newer) << found;

    // Within a part the digits are joined and the rest is dropped, so "3-beta2" becomes 32, which
    // is why the table above ranks it over 3. Text without digits gives no parts at all.
    EXPECT_EQ (parseVersionParts ("1.1.3-beta2"), (juce::Array<juce::int64> { 1, 1, 32 }));
    EXPECT_TRUE (parseVersionParts ("beta").isEmpty());

    // An error page can be well-formed XML: these 16 bytes parse, but hold no version. The details
    // therefore report status 404 beside xmlParsed=1, whereas an unreachable feed shows status 0
    // and streamError=1.
    const platform::UpdateFeed::Reply notFound { "<html>404</html>", 404, false };
    const auto check = checkAppcast ("https://u.example/feed", notFound);
    EXPECT_TRUE (check.version.isEmpty());
    EXPECT_EQ (check.details, "backend=linux-appcast\nfeedUrl=https://u.example/feed\nhttpStatus=404\nstreamError=0\nresponseBytes=16\nxmlParsed=1");

    // A feed address that already has a query is continued with & instead of ?, and the space in
    // the id is escaped to %20. An empty id drops the iid parameter, and an empty feed address
    // gives an empty result, whatever the other arguments.
    EXPECT_EQ (buildAppcastUrl ("https://u.example/feed?channel=beta", "1.1.3", "id 1"),
               "https://u.example/feed?channel=beta&v=1.1.3&os=linux&arch=x64&iid=id%201");
    EXPECT_EQ (buildAppcastUrl ("https://u.example/feed", "1.1.3", ""), "https://u.example/feed?v=1.1.3&os=linux&arch=x64");
    EXPECT_EQ (buildAppcastUrl ({}, "1.1.3", "x"), "");

    EXPECT_TRUE (platform::isEdDsaPublicKeyText ("MCowBQYDK2VwAyEAAAAAAAAAAAAAAAAAAAAAAAAAAAA="));
    // The beginning of the accepted text by itself, so a correct start isn't enough.
    EXPECT_FALSE (platform::isEdDsaPublicKeyText ("MCowBQYDK2VwAyEA"));
}

TEST (UpdateFeed, TheInstallIdIsKeptOnlyWhenValid)
{
    ScratchFolder scratch;
    const auto file = scratch.root.getChildFile (".install-id");

    // The first call finds no file, so it makes an id and stores it; the second must read that one
    // back instead of making another.
    const auto made = loadOrCreateInstallId (scratch.root);
    EXPECT_EQ (file.loadFileAsString(), made + "\r\n");
    EXPECT_EQ (loadOrCreateInstallId (scratch.root), made) << "a trailing line end is accepted";

    // An id in upper case counts as invalid, so it isn't returned as it stands; the caller gets a
    // lower-case one of the usual 36 characters.
    file.replaceWithText (made.toUpperCase());
    const auto replaced = loadOrCreateInstallId (scratch.root);
    EXPECT_NE (replaced, made.toUpperCase());
    EXPECT_EQ (replaced, replaced.toLowerCase());
    EXPECT_EQ (replaced.length(), 36);
}

//==============================================================================
TEST (MainWindowWiring, AFinishedLiveStreamSendsItsBodyAsASnapshotAndOtherEventsUnchanged)
{
    juce::ScopedJuceInitialiser_GUI gui;
    FakeWebViewFactory views;
    MainWindow window ("Ostrevane Pro", true, &views);
    auto& page = *views.last;

    // Follows a reference as the page would, by asking the window for the resource path. An
    // unknown path gives a void var, so the checks on the content fail without reading an empty
    // optional.
    const auto snapshotText = [&] (const juce::var& reference)
    {
        auto resource = window.getResource ("/" + reference["resourcePath"].toString());
        return resource.has_value() ? juce::JSON::parse (resource->data.toString()) : juce::var();
    };

    // With a body: the page gets the reference, never the body; the reporter keeps its object.
    auto* body = new juce::DynamicObject();
    body->setProperty ("samples", juce::Array<juce::var> { 1, 2, 3 });
    auto* done = new juce::DynamicObject();
    done->setProperty ("streamId", "ls-1");
    done->setProperty ("body", juce::var (body));
    // The var shares ownership of the object through its reference count. It keeps "done" alive
    // for the whole test, which is why the raw pointer can be used again near the end.
    const juce::var reported (done);

    window.getWorkstation().forwardLiveStreamEvent ("liveStreamDone", reported);
    auto sent = pushedEvents (page, "liveStreamDone");
    ASSERT_EQ (sent.size(), 1u);
    EXPECT_EQ (sent[0]["streamId"].toString(), "ls-1");
    EXPECT_FALSE (sent[0].hasProperty ("body"));
    ASSERT_TRUE (sent[0]["bodyResource"].hasProperty ("resourcePath"));
    EXPECT_TRUE (sent[0]["bodyResource"].hasProperty ("byteSize"));
    EXPECT_TRUE (sent[0]["bodyResource"].hasProperty ("sequence"));
    // The snapshot wraps the body in an object of its own, so the samples are found under "body"
    // and not at the top level.
    EXPECT_EQ (juce::JSON::toString (snapshotText (sent[0]["bodyResource"])["body"]["samples"], true), "[1, 2, 3]");
    // The body was taken out of a copy; changing the reported object itself would take it away
    // from whoever still holds it.
    EXPECT_TRUE (reported.hasProperty ("body"));

    // Without one the snapshot still holds {"body": null}.
    auto* bare = new juce::DynamicObject();
    bare->setProperty ("streamId", "ls-2");
    window.getWorkstation().forwardLiveStreamEvent ("liveStreamDone", juce::var (bare));
    // Reads all the pushes again, the first event included, so the new one is at index 1.
    sent = pushedEvents (page, "liveStreamDone");
    ASSERT_EQ (sent.size(), 2u);
    const auto held = snapshotText (sent[1]["bodyResource"]);
    // A lookup that fails also gives a void var, so the isVoid check below would pass on a missing
    // snapshot. These two checks rule that out first.
    ASSERT_TRUE (held.isObject());
    EXPECT_TRUE (held.hasProperty ("body"));
    EXPECT_TRUE (held["body"].isVoid());

    // Anything else goes out as it came.
    window.getWorkstation().forwardLiveStreamEvent ("liveStreamDone", "ls-3");
    // The same object as in the first step, still with its body. Under another event name the body
    // goes out inline, so the swap depends on the name as well as on the payload being an object.
    window.getWorkstation().forwardLiveStreamEvent ("liveStreamProgress", juce::var (done));
    EXPECT_EQ (pushedEvents (page, "liveStreamDone").back().toString(), "ls-3");
    EXPECT_TRUE (pushedEvents (page, "liveStreamProgress").back().hasProperty ("body"));
}

TEST (MainWindowWiring, UpdateStateChangesReachThePage)
{
    juce::ScopedJuceInitialiser_GUI gui;
    FakeWebViewFactory views;
    MainWindow window ("Ostrevane Pro", true, &views);
    auto& page = *views.last;
    auto& updates = window.getWorkstation().getUpdateManager();

    EXPECT_EQ (updates.getStatus(), "idle");
    EXPECT_TRUE (pushedEvents (page, "updateState").empty()) << "the first state comes before the page exists";

    // Each change is pushed before the call returns, so the two states can be read without a pump
    // and in the order of the calls.
    updates.setAvailable ("1.2.0", {});
    updates.dismiss();
    const auto states = pushedEvents (page, "updateState");
    ASSERT_EQ (states.size(), 2u);
    EXPECT_EQ (states[0]["status"].toString(), "available");
    EXPECT_EQ (states[0]["availableVersion"].toString(), "1.2.0");
    EXPECT_EQ (states[1]["status"].toString(), "idle");

    // Nothing reaches the page once the teardown has begun.
    window.getWorkstation().teardownStarted = true;
    updates.setAvailable ("1.3.0", {});
    EXPECT_EQ (pushedEvents (page, "updateState").size(), 2u);
}
