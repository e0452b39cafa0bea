/*
 * Drives a Heartbeat by hand, one tick() at a time, and checks what it calls, how often and under
 * which conditions. Beat wires the heartbeat's owner callbacks to plain flags and counters and its
 * two clocks to plain numbers, so a test sets the state, ticks, then reads the counts. No real
 * time passes: the clocks move when ticks() advances them or a test adds to them. The page-ready
 * test builds its own smaller set of owners, and two static helpers, for plug-in ids and bounce
 * events, are checked mainly by direct calls.
 */
#include "app/Heartbeat.h"

#include <gtest/gtest.h>

using namespace ostrevane;

namespace
{
    /** A heartbeat over doubles: every owner is a flag or a counter the test reads. */
    struct Beat
    {
        // The two clocks are separate because different limits read them: the age of an open bulk
        // edit is set up against wallMs, while the scan handoff and the session notice are stepped
        // through monoMs.
        juce::int64 wallMs = 1'000'000;
        double monoMs = 5000;

        bool tearingDown = false, playing = false, countIn = false, recording = false, hydrating = false;
        bool bulkOpen = false;
        juce::int64 bulkStartMs = 0;
        int teardownSteps = 0, bulkEnds = 0, transportPushes = 0, livePushes = 0, chromePushes = 0, selectionChecks = 0;

        bool scanBegun = true, finalizedCurrent = true;
        int listings = 0;
        std::vector<Heartbeat::UnavailableInsert> unavailable;
        Heartbeat::KnownPlugins known;
        std::vector<juce::StringArray> activated;

        std::optional<Heartbeat::BounceProgress> bounce;

        juce::int64 editStamp = 1;
        bool watched = true;
        int evaluations = 0;

        std::vector<std::pair<juce::String, juce::var>> events;

        // Declared last, so the state above is initialised before make() runs. The callbacks
        // capture this Beat's address, so a Beat must stay where it was built and not be moved.
        std::unique_ptr<Heartbeat> heartbeat = make();

        // isPageReady is left unset, and the pushes the tests count show that the heartbeat then
        // treats the page as ready.
        std::unique_ptr<Heartbeat> make()
        {
            Heartbeat::Owners o;
            o.isTearingDown = [this] { return tearingDown; };
            o.advanceTeardown = [this] { ++teardownSteps; };
            o.hasEdit = [] { return true; };
            // Recording alone counts as a running transport, so a test can set recording without
            // playing.
            o.isTransportRunning = [this] { return playing || recording; };
            o.isBulkEditOpen = [this] { return bulkOpen; };
            o.bulkEditStartMs = [this] { return bulkStartMs; };
            o.endBulkEdit = [this] { ++bulkEnds; bulkOpen = false; };
            o.isHydrating = [this] { return hydrating; };
            o.scanStartupBegun = [this] { return scanBegun; };
            o.isActivationRunning = [] { return false; };
            o.isFinalizedEditCurrent = [this] { return finalizedCurrent; };
            o.isRecording = [this] { return recording; };
            o.isHydrationRunRegistered = [] { return false; };
            o.listUnavailableInserts = [this] { ++listings; return unavailable; };
            o.knownPlugins = [this] { return known; };
            o.activateUnavailableInserts = [this] (const juce::StringArray& ids) { activated.push_back (ids); };
            o.bounceProgress = [this] { return bounce; };
            o.pushWindowChromeState = [this] { ++chromePushes; };
            o.pushRegionListLive = [this] { ++livePushes; };
            o.editChangeStamp = [this] { return std::optional<juce::int64> (editStamp); };
            o.isInEditorCall = [] { return false; };
            o.hasWatchedInserts = [this] { return watched; };
            // Returns true each time, which lets the session test expect one
            // nativeSessionStateChanged event per evaluation.
            o.evaluateWatchedInserts = [this] (double) { ++evaluations; return true; };
            o.checkSelectionEnd = [this] { ++selectionChecks; };
            o.isCountInRunning = [this] { return countIn; };
            o.pushTransportState = [this] { ++transportPushes; };
            o.publishMeterFrame = [] { return std::optional<juce::var> (juce::var ("frame")); };
            o.emit = [this] (const juce::String& e, const juce::var& d) { events.emplace_back (e, d); };

            return std::make_unique<Heartbeat> (std::move (o), Heartbeat::Clocks {
                [this] { return wallMs; }, [this] { return monoMs; } });
        }

        // The clocks move after each tick, so the first tick sees the starting times and the
        // clocks end n periods ahead. Calling heartbeat->tick() directly leaves them still, which
        // tests use when they need exact times.
        void ticks (int n)
        {
            for (int i = 0; i < n; ++i)
            {
                heartbeat->tick();
                wallMs += Heartbeat::periodMs;
                monoMs += Heartbeat::periodMs;
            }
        }

        int count (const juce::String& event) const
        {
            return (int) std::count_if (events.begin(), events.end(), [&] (auto& e) { return e.first == event; });
        }
    };
} // namespace

TEST (Heartbeat, PeriodicPushesFollowTheirTickCounts)
{
    // Over 24 ticks the expected counts give the rates: 2 transport pushes are every 12th tick, 24
    // during a count-in every tick, 6 live region pushes every 4th tick while recording, and 12
    // meter frames every 2nd tick. Hydrating stops the meter frames but not the transport pushes.
    struct Case { const char* name; bool playing, countIn, recording, hydrating; int ticks, transport, live, meters; };
    const Case cases[] = {
        { "stopped",   false, false, false, false, 24, 2, 0, 12 },
        { "playing",   true,  false, false, false, 24, 2, 0, 12 },
        { "count-in",  true,  true,  false, false, 24, 24, 0, 12 },
        { "recording", false, false, true,  false, 24, 2, 6, 12 },
        { "hydrating", false, false, false, true,  24, 2, 0, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A new Beat per row starts the heartbeat's tick counting and the counters from zero.
        Beat b;
        b.playing = c.playing; b.countIn = c.countIn; b.recording = c.recording; b.hydrating = c.hydrating;
        b.ticks (c.ticks);

        EXPECT_EQ (b.transportPushes, c.transport);
        EXPECT_EQ (b.livePushes, c.live);
        EXPECT_EQ (b.count ("meterFrame"), c.meters);
        EXPECT_EQ (b.chromePushes, c.ticks);
        EXPECT_EQ (b.selectionChecks, c.ticks);
    }
}

TEST (Heartbeat, NothingIsPushedBeforeThePageIsReadyButStaleHoldsStillEnd)
{
    bool ready = false;
    Heartbeat::Owners o;
    int pushes = 0, ends = 0;
    o.isPageReady = [&ready] { return ready; };
    o.hasEdit = [] { return true; };
    // An open bulk edit with a running transport is due to end at once, and this callback stays
    // true after endBulkEdit, so each of the 24 ticks ends it again.
    o.isBulkEditOpen = [] { return true; };
    o.isTransportRunning = [] { return true; };
    o.endBulkEdit = [&ends] { ++ends; };
    o.pushTransportState = [&pushes] { ++pushes; };
    o.pushWindowChromeState = [&pushes] { ++pushes; };
    o.publishMeterFrame = [&pushes] { ++pushes; return std::optional<juce::var>(); };
    Heartbeat heartbeat (std::move (o), {});

    for (int i = 0; i < 24; ++i)
        heartbeat.tick();
    EXPECT_EQ (pushes, 0);
    EXPECT_EQ (ends, 24);

    ready = true;
    for (int i = 0; i < 24; ++i)
        heartbeat.tick();
    // 24 chrome pushes, 2 transport pushes and 12 meter calls. As 24 is a multiple of both 12 and
    // 2, the sum is the same whether or not ticks were counted before the page was ready.
    EXPECT_EQ (pushes, 24 + 2 + 12);
}

TEST (Heartbeat, OnceTheTeardownBeganEachTickRunsOneStepAndNothingElse)
{
    Beat b;
    // With the transport playing, 30 ordinary ticks would push chrome and transport state, so the
    // zeros below show that teardown comes first.
    b.playing = true;
    b.tearingDown = true;
    b.ticks (30);

    EXPECT_EQ (b.teardownSteps, 30);
    EXPECT_EQ (b.transportPushes, 0);
    EXPECT_EQ (b.chromePushes, 0);
    EXPECT_TRUE (b.events.empty());
}

TEST (Heartbeat, BulkEditLeftOpenEndsAfterTenSecondsOrWhenTheTransportRuns)
{
    // The limit is strict: 10000 ms is still allowed and 10001 ms is not. Hydrating suspends the
    // time limit, even at 60000 ms, but a running transport ends the edit regardless.
    struct Case { const char* name; juce::int64 openForMs; bool playing, hydrating; int ends; };
    const Case cases[] = {
        { "10001 ms while stopped", 10001, false, false, 1 },
        { "10000 ms while stopped", 10000, false, false, 0 },
        { "just opened, playing",   0,     true,  false, 1 },
        { "long, while hydrating",  60000, false, true,  0 },
        { "hydrating but playing",  0,     true,  true,  1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Beat b;
        b.bulkOpen = true;
        b.bulkStartMs = b.wallMs - c.openForMs;
        b.playing = c.playing;
        b.hydrating = c.hydrating;
        b.heartbeat->tick();
        EXPECT_EQ (b.bulkEnds, c.ends);
    }
}

TEST (Heartbeat, ScanHandoffRunsAtMostOnceASecondAndPicksKnownPlugins)
{
    Beat b;
    // The first three match a known plug-in by either path or by id, with ABC12 matching abc12
    // despite its case. ins-none matches nothing, and ins-other is passed over for its reason
    // although its file is known.
    b.unavailable = {
        { "ins-bad",   "not_scanned_yet", "", "/p/bad.vst3", "" },
        { "ins-type",  "not_scanned_yet", "/p/type.vst3", "", "" },
        { "ins-id",    "not_scanned_yet", "", "", "ABC12" },
        { "ins-none",  "not_scanned_yet", "x", "/p/unknown.vst3", "ffff" },
        { "ins-other", "crashed",         "", "/p/bad.vst3", "" },
    };
    b.known.files = { "/p/bad.vst3", "/p/type.vst3" };
    b.known.ids = { "abc12" };

    b.heartbeat->tick();
    ASSERT_EQ (b.activated.size(), 1u);
    EXPECT_EQ (b.activated[0], (juce::StringArray { "ins-bad", "ins-type", "ins-id" }));

    // 999 ms later: nothing.
    b.monoMs += 999;
    b.heartbeat->tick();
    EXPECT_EQ (b.listings, 1);

    // The time of a check counts even when a later condition stops it.
    b.monoMs += 1;
    b.finalizedCurrent = false;
    b.heartbeat->tick();
    EXPECT_EQ (b.listings, 1);
    // The direct tick left monoMs alone, so it still equals the time the heartbeat stored.
    EXPECT_DOUBLE_EQ (b.heartbeat->getLastHandoffCheckMs(), b.monoMs);

    b.finalizedCurrent = true;
    b.monoMs += 500;
    // At 6500 ms this is 1500 ms after the first check but 500 ms after the stopped one, so a
    // listing here would mean the stopped check had not counted.
    b.heartbeat->tick();
    EXPECT_EQ (b.listings, 1);
    b.monoMs += 500;
    b.heartbeat->tick();
    EXPECT_EQ (b.listings, 2);
}

TEST (Heartbeat, KnownPluginIdsAreLowerCaseHexOfTheUniqueOrElseDeprecatedId)
{
    const struct { int uniqueId, deprecatedUid; const char* expected; } cases[] = {
        { 0xABC12, 0,      "abc12" },
        { 0,       0x1F,   "1f" },        // the deprecated id stands in for a missing one
        { 0x0F00,  0x1234, "f00" },       // no leading zeros; the unique id wins
        { 0,       0,      "" },          // neither: no id at all
        { -1,      0,      "ffffffff" },  // ids are 32-bit patterns, not signed numbers
    };

    for (auto& c : cases)
        EXPECT_EQ (Heartbeat::knownPluginIdText (c.uniqueId, c.deprecatedUid), juce::String (c.expected))
            << c.uniqueId << " / " << c.deprecatedUid;
}

TEST (Heartbeat, BounceProgressIsClampedAndCountsAtLeastOneTrack)
{
    // Track index 3 plus progress 0.7 lies far beyond the single track that a total of 0 is raised
    // to, so the overall progress is held at 0.99.
    Heartbeat::BounceProgress tracks;
    tracks.totalTracks = 0;
    tracks.currentTrackIndex = 3;
    tracks.progress = 0.7;
    tracks.currentTrackName = "Bass";

    auto [event, data] = Heartbeat::bounceProgressEvent (tracks);
    EXPECT_EQ (event, "bounceProgress");
    EXPECT_EQ ((int) data["totalTracks"], 1);
    EXPECT_DOUBLE_EQ ((double) data["overallProgress"], 0.99);

    Heartbeat::BounceProgress mix;
    mix.mix = true;
    mix.totalSeconds = 10;
    // Progress 1.5 is held at 0.99, and 0.99 of 10 seconds gives 9.9.
    mix.progress = 1.5;
    std::tie (event, data) = Heartbeat::bounceProgressEvent (mix);
    EXPECT_EQ (event, "bounceMixProgress");
    EXPECT_DOUBLE_EQ ((double) data["currentSeconds"], 9.9);

    // A mix without a length yields an empty event name.
    mix.totalSeconds = 0;
    EXPECT_TRUE (Heartbeat::bounceProgressEvent (mix).first.isEmpty());

    // Through the tick: every 6th.
    Beat b;
    b.bounce = tracks;
    b.ticks (12);
    EXPECT_EQ (b.count ("bounceProgress"), 2);
}

TEST (Heartbeat, SessionChangeNoticeAtMostEvery250ms)
{
    Beat b;
    b.heartbeat->tick();   // the first reading only stores the stamp
    EXPECT_EQ (b.evaluations, 0);

    // A change every tick for one second.
    for (int i = 0; i < 63; ++i)
    {
        // 250 ms needs 16 ticks of 16 ms (256 ms), so 63 ticks hold three or four evaluations,
        // depending on whether the first change has to wait.
        ++b.editStamp;
        b.ticks (1);
    }

    // Evaluated at most once per 250 ms: 16 ms ticks give one evaluation per 16 ticks.
    EXPECT_GE (b.evaluations, 3);
    EXPECT_LE (b.evaluations, 4);
    EXPECT_EQ (b.count ("nativeSessionStateChanged"), b.evaluations);
    const auto withinTheSecond = b.evaluations;

    // A change still waiting for its 250 ms is evaluated once they have passed.
    b.monoMs += 1000;
    b.heartbeat->tick();
    EXPECT_EQ (b.evaluations, withinTheSecond + 1);

    // Without watched inserts a change marks nothing.
    b.watched = false;
    const auto before = b.evaluations;
    ++b.editStamp;
    b.monoMs += 1000;
    b.heartbeat->tick();
    EXPECT_EQ (b.evaluations, before);
}
