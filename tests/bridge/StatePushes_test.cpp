/*
 * Tests what is pushed to the page and to secondary windows when the session changes, and when
 * nothing is sent because nothing changed. The throttle is first driven on its own with made-up
 * times and states. The fixtures then join a real engine to a StatePushes object whose outlets are
 * lambdas, so that the test itself receives the events and stored texts. Track lists written from
 * kept entries are compared byte for byte with a list built afresh from the engine, after a chain
 * of edits in which each works on what the earlier ones left.
 */
#include "base/JsonWriter.h"
#include "bridge/StatePushes.h"
#include "engine/OstrevanePropertyStorage.h"
#include "support/ScratchFolder.h"
#include "engine/Tracks.h"

#include <gtest/gtest.h>

using namespace ostrevane;
using ostrevane::engine::EngineManager, ostrevane::engine::MarkerList;
using bridge::SecondaryTransportThrottle;

namespace
{
    /** One call of the transport push: when, and what the full state says then. */
    struct Call
    {
        double atMs, millis;
        bool playing = true;
        double tempo = 120.0;
        bool countingIn = false;
    };

    juce::var fullState (const Call& c)
    {
        auto* position = new juce::DynamicObject();
        // 1.92 ticks per millisecond is 960 ticks over the 500 ms of a beat at 120 bpm. The factor
        // stays fixed when a call gives another tempo, so a tempo change does not also move the
        // position.
        position->setProperty ("ticks", c.millis * 1.92);
        position->setProperty ("millis", c.millis);

        auto* state = new juce::DynamicObject();
        state->setProperty ("isPlaying", c.playing);
        state->setProperty ("isRecording", false);
        state->setProperty ("isCountingIn", c.countingIn);
        state->setProperty ("position", juce::var (position));
        state->setProperty ("tempoBpm", c.tempo);
        state->setProperty ("ticksPerBeat", 960);
        return juce::var (state);
    }

    /** The times of the calls that were sent on. */
    std::vector<double> sentTimes (const std::vector<Call>& calls)
    {
        // One throttle sees the whole list, because each decision depends on what was sent before;
        // the calls must therefore be in order of time.
        SecondaryTransportThrottle throttle;
        std::vector<double> sent;
        for (const auto& c : calls)
            if (throttle.shouldSend (fullState (c), c.atMs))
                sent.push_back (c.atMs);
        return sent;
    }

    /** Calls every `stepMs` from `fromMs` up to (not including) `toMs`, the playhead
        running with the clock from `startMillis`. */
    void addRun (std::vector<Call>& calls, double fromMs, double toMs, double stepMs, double startMillis, bool playing)
    {
        // A run that plays starts at startMillis and gains as much as the clock: begun at 1040 ms
        // with a start of 0, it shows 16 at 1056 ms. A run that does not play repeats startMillis.
        for (auto t = fromMs; t < toMs; t += stepMs)
            calls.push_back ({ t, playing ? startMillis + (t - fromMs) : startMillis, playing });
    }
}

// Three rules meet here: a push about once a second during smooth playback, a wait until 100 ms
// after the last push before a jump in position goes out, and no wait for a change in another
// field. Each scenario lists the times at which a push is expected.
TEST (SecondaryTransportThrottle, SendsAboutOnceASecondWhileSmoothAndSoonAfterAnythingElse)
{
    struct Scenario
    {
        const char* name;
        std::vector<Call> calls;
        std::vector<double> expected;
    };

    std::vector<Scenario> scenarios;

    {
        // The heartbeat's 192 ms: the sixth call after a send is the first a second later.
        Scenario s { "smooth playback", {}, { 0, 1152, 2304, 3456, 4608 } };
        // Five steps make 960 ms, still under a second, and six make 1152. The run ends before
        // 5760, when the next push would be due.
        addRun (s.calls, 0, 5000, 192, 0, true);
        scenarios.push_back (s);
    }
    {
        // The loop jumps back to 0 at 1040 ms, 32 ms after the once-a-second push; with
        // calls every 16 ms the windows hear of it 100 ms after that push.
        Scenario s { "loop wrap", {}, { 0, 1008, 1120 } };
        // 1008 is the first multiple of 16 past a second. After the jump at 1040, the call at 1104
        // is only 96 ms after that push and is held back; the one at 1120 is the first past 100
        // ms.
        addRun (s.calls, 0, 1040, 16, 3000, true);
        addRun (s.calls, 1040, 1400, 16, 0, true);
        scenarios.push_back (s);
    }
    {
        Scenario s { "stopped, nothing moves", {}, { 0 } };
        addRun (s.calls, 0, 3000, 192, 500, false);
        scenarios.push_back (s);
    }
    {
        // Seeks while stopped: the first waits until 100 ms after the last push, the
        // second lands once; a move within half a millisecond is no move.
        Scenario s { "seeks while stopped", {}, { 0, 112, 2000 } };
        addRun (s.calls, 0, 48, 16, 500, false);
        // The position moves to 1500 at 48 ms; the call at 96 is too soon after the push at 0, so
        // 112 carries it. By 2000 the last push is long past, and the next seek goes out on its
        // own call.
        addRun (s.calls, 48, 1000, 16, 1500, false);
        s.calls.push_back ({ 1500, 1500.4, false });
        addRun (s.calls, 2000, 2500, 16, 700, false);
        scenarios.push_back (s);
    }
    {
        // Any other field at once: a stop 50 ms after a send, a tempo change 10 ms later.
        Scenario s { "stop and tempo", {}, { 0, 50, 60 } };
        s.calls = { { 0, 0, true }, { 50, 50, false }, { 60, 50, false, 90.0 }, { 200, 50, false, 90.0 } };
        scenarios.push_back (s);
    }
    {
        // A count-in shows a fixed position: treated as standing still.
        Scenario s { "counting in", {}, { 0 } };
        // isPlaying is true while the position stays at 4000. Measured against a running clock,
        // each call would look 192 ms further behind, yet only the first is sent.
        for (double t = 0; t < 2000; t += 192)
            s.calls.push_back ({ t, 4000, true, 120.0, true });
        scenarios.push_back (s);
    }

    for (const auto& s : scenarios)
        EXPECT_EQ (sentTimes (s.calls), s.expected) << s.name;
}

TEST (SecondaryTransportThrottle, ANullStateIsSentOnceLikeAnyOther)
{
    SecondaryTransportThrottle throttle;
    // A null state on the first call still counts as new, so having sent nothing and having sent
    // null are kept apart. Five seconds later the same null is not repeated; after reset() it goes
    // out just 1 ms on.
    EXPECT_TRUE (throttle.shouldSend ({}, 0));
    EXPECT_FALSE (throttle.shouldSend ({}, 5000));

    throttle.reset();
    EXPECT_TRUE (throttle.shouldSend ({}, 5001));
}

//==============================================================================
namespace
{
    struct Sent
    {
        juce::String event;
        juce::var data;
    };

    struct StatePushesFixture : ::testing::Test
    {
        // Members are built from top to bottom and destroyed in reverse. pushes comes last because
        // it is given the engine and the markers, and its lambdas use now and page, which must
        // outlive it.
        juce::ScopedJuceInitialiser_GUI juceInit;
        test::ScopedScratchHome home;
        EngineManager engine { std::make_unique<settings::OstrevanePropertyStorage> (false) };
        MarkerList markers { engine };
        double now = 1000.0;
        std::vector<Sent> page;
        // The second outlet takes a list's text and returns its length as the reference, so lists
        // of equal length have equal references. The last one hands out now, so time passes only
        // when a test moves it.
        bridge::StatePushes pushes { engine, markers, bridge::StatePushes::Outlets {
            [this] (const juce::String& e, const juce::var& d) { page.push_back ({ e, d }); },
            [] (std::string text) { return juce::var (juce::String (text.size())); },
            nullptr, nullptr,
            [this] { return now; } } };

        StatePushesFixture()  { engine.replaceWithEmptyEdit(); }

        static juce::StringArray names (const std::vector<Sent>& sent)
        {
            juce::StringArray list;
            for (const auto& s : sent)
                list.add (s.event);
            return list;
        }
    };
}

TEST_F (StatePushesFixture, SecondaryWindowsGetTheTrackListAndAThrottledShortTransportState)
{
    std::vector<Sent> first, second;
    auto& windows = pushes.getSecondaryWindows();
    const auto firstId = windows.addTarget ([&] (const juce::String& e, const juce::var& d) { first.push_back ({ e, d }); });
    windows.addTarget ([&] (const juce::String& e, const juce::var& d) { second.push_back ({ e, d }); });

    engine.createTrack ("audio", "One", -1, "11", {}, {}, 1);
    pushes.pushTrackList();
    ASSERT_EQ (names (first).joinIntoString (","), "trackList");
    EXPECT_EQ (first[0].data, page.back().data) << "the same snapshot reference as the page";

    pushes.pushTransportState();
    ASSERT_EQ (names (second).joinIntoString (","), "trackList,transportState");
    const auto shortState = second.back().data;
    EXPECT_TRUE (shortState.hasProperty ("position"));
    EXPECT_FALSE (shortState.hasProperty ("loop")) << "the short form";
    EXPECT_EQ (names (page).joinIntoString (","), "trackList,transportState");
    EXPECT_TRUE (page.back().data.hasProperty ("loop")) << "the page gets the full form";

    // A seek while stopped reaches the page at once and the windows 100 ms after the
    // last push to them.
    engine.seek (1920);
    now += 40;
    pushes.pushTransportState();
    EXPECT_EQ (page.size(), 3u);
    EXPECT_EQ (second.size(), 2u);

    // The windows' last push was at 1000 and the clock now says 1100, so exactly 100 ms is enough.
    // The page has nothing new to hear, but the push must still go on to the windows, or they
    // would keep the old position.
    now += 60;
    pushes.pushTransportState();
    EXPECT_EQ (page.size(), 3u) << "unchanged for the page";
    ASSERT_EQ (second.size(), 3u);
    EXPECT_DOUBLE_EQ (static_cast<double> (second.back().data["position"]["ticks"]), 1920.0);

    // A closed window hears nothing more.
    windows.removeTarget (firstId);
    engine.createTrack ("audio", "Two", -1, "12", {}, {}, 1);
    pushes.pushTrackList();
    EXPECT_EQ (first.size(), 3u);
    EXPECT_EQ (second.size(), 4u);
}

TEST_F (StatePushesFixture, AWindowThatClosesDuringAPushDoesNotStopTheOthers)
{
    auto& windows = pushes.getSecondaryWindows();
    int heardByLast = 0;
    int selfId = 0;
    // selfId is captured by reference because the id is known only once addTarget has returned;
    // the lambda reads it later, during the push.
    selfId = windows.addTarget ([&] (const juce::String&, const juce::var&) { windows.removeTarget (selfId); });
    windows.addTarget ([&] (const juce::String&, const juce::var&) { ++heardByLast; });

    engine.createTrack ("audio", "One", -1, "11", {}, {}, 1);
    pushes.pushTrackList();
    // The target after the one that removes itself is the one that would be skipped if the list
    // shrank under the walk.
    EXPECT_EQ (heardByLast, 1);

    engine.createTrack ("audio", "Two", -1, "12", {}, {}, 1);
    pushes.pushTrackList();
    EXPECT_EQ (heardByLast, 2);
}

//==============================================================================
namespace
{
    juce::var parsed (const char* text)     { return juce::JSON::parse (text); }

    // Builds a lane with points at ticks 0 and 1920. extra is pasted straight behind the second
    // point, so it has to begin with a comma; the ids go in unescaped.
    juce::var lane (const char* id, const char* trackId, const char* parameterId, const char* extra = "")
    {
        return parsed ((juce::String (R"({"id":")") + id + R"(","trackId":")" + trackId
                        + R"(","target":{"type":"TRACK","parameterId":")" + parameterId + R"("},"points":[)"
                        + R"({"position":{"ticks":0},"value":-6},{"position":{"ticks":1920},"value":-12})" + extra + "]}")
                           .toRawUTF8());
    }

    /** A session whose track list is pushed after every change, with the text of every
        push kept. */
    struct KeptTrackListFixture : ::testing::Test
    {
        juce::ScopedJuceInitialiser_GUI juceInit;
        test::ScopedScratchHome home;
        EngineManager engine { std::make_unique<settings::OstrevanePropertyStorage> (false) };
        MarkerList markers { engine };
        std::vector<std::string> pushed;
        // Each text handed over is kept, and the reference is the same "ref" every time, so pushes
        // are counted by texts and not by references.
        bridge::StatePushes pushes { engine, markers, bridge::StatePushes::Outlets {
            [] (const juce::String&, const juce::var&) {},
            [this] (std::string text) { pushed.push_back (std::move (text)); return juce::var ("ref"); },
            nullptr, nullptr, nullptr } };

        KeptTrackListFixture()
        {
            engine.replaceWithEmptyEdit();
            // The ids 1 to 4 given here are the ones the tests below work on; 999 is the master,
            // which exists without being created here.
            engine.createTrack ("audio", "Mono", -1, "1", "#336699", {}, 1);
            engine.createTrack ("audio", "Stereo", -1, "2", {}, {}, 2);
            engine.createTrack ("midi", "Keys", -1, "3", {}, {}, 2);
            engine.createBus ("Drums", "4", 2);
        }

        std::string freshList()     { return json::toStdString (engine.getTracksVar(), json::Layout::multiLine); }
    };
}

TEST_F (KeptTrackListFixture, TheListWrittenFromKeptEntriesIsTheListBuiltAfresh)
{
    struct Change
    {
        const char* name;
        std::function<void (EngineManager&)> apply;
    };

    // The rows run in this order on one session and build on each other: lane v1 is set on track
    // 1, moved to 3 and then deleted; track 5 is created, reordered and later swapped for 9.
    // Moving or removing a row can leave a later one without its track. The first row changes
    // nothing and so must push nothing.
    const Change changes[] {
        { "nothing", [] (EngineManager&) {} },
        { "gain", [] (EngineManager& e) { e.setTrackGain ("2", -7.5); } },
        { "master gain", [] (EngineManager& e) { e.setTrackGain ("999", -3.0); } },
        { "mono pan", [] (EngineManager& e) { e.setTrackPan ("1", 0.25, -1); } },
        { "stereo channel pan", [] (EngineManager& e) { e.setTrackPan ("2", -0.5, 1); } },
        { "name", [] (EngineManager& e) { e.setTrackName ("3", "Piano"); } },
        { "a name that reads as the master's", [] (EngineManager& e) { e.setTrackName ("1", "Master copy"); } },
        { "colour", [] (EngineManager& e) { e.getTracks().setTrackColour ("2", "#ff0000"); } },
        { "mute", [] (EngineManager& e) { e.setTrackMute ("1", true); } },
        { "solo", [] (EngineManager& e) { e.setTrackSolo ("2", true); } },
        { "solo safe", [] (EngineManager& e) { e.setTrackSoloSafe ("3", true); } },
        { "pan link", [] (EngineManager& e) { e.setTrackPanLink ("2", true, true); } },
        { "arm", [] (EngineManager& e) { e.setTrackArm ("1", true); } },
        { "input monitor", [] (EngineManager& e) { e.setTrackInputMonitor ("2", true); } },
        { "automation mode", [] (EngineManager& e) { e.setTrackAutomationMode ("1", "latch"); } },
        { "automation trim", [] (EngineManager& e) { e.setTrackAutomationTrim ("2", true); } },
        { "master automation mode", [] (EngineManager& e) { e.setTrackAutomationMode ("999", "touch"); } },
        { "master automation trim", [] (EngineManager& e) { e.setTrackAutomationTrim ("999", true); } },
        { "real-time properties", [] (EngineManager& e) { e.getTracks().setTrackRealTimeProperties ("3", parsed (R"({"x":1})")); } },
        { "output to a bus", [] (EngineManager& e) { e.setTrackOutputRouting ("1", parsed (R"({"type":"bus","targetId":"4"})")); } },
        { "input from a track", [] (EngineManager& e) { e.setTrackInputRouting ("2", parsed (R"({"type":"track","sourceId":"3"})")); } },
        { "stored input routing", [] (EngineManager& e) { e.setStoredInputRouting (EngineManager::keyFor (*e.findTrackById ("3")), parsed (R"({"type":"none"})")); } },
        { "volume lane", [] (EngineManager& e) { e.setAutomationLane (lane ("v1", "1", "volume")); } },
        { "pan lane", [] (EngineManager& e) { e.setAutomationLane (lane ("p2", "2", "pan")); } },
        { "master lane", [] (EngineManager& e) { e.setAutomationLane (lane ("m", "999", "volume")); } },
        { "a lane id moved to another track", [] (EngineManager& e) { e.setAutomationLane (lane ("v1", "3", "volume")); } },
        { "lane bypass", [] (EngineManager& e) { e.setAutomationBypass ("p2", true); } },
        { "lane written while recording", [] (EngineManager& e) { e.setAutomationLaneDuringWrite (lane ("p2", "2", "pan"), 0.5); } },
        { "lanes stored directly", [] (EngineManager& e) { e.getLaneStore().setStoredLanes (EngineManager::keyFor (*e.findTrackById ("4")), { lane ("b", "4", "volume") }); } },
        { "lane deleted", [] (EngineManager& e) { e.deleteAutomationLane ("v1"); } },
        { "automation suspended", [] (EngineManager& e) { e.setAutomationSuspended (true); } },
        { "automation resumed", [] (EngineManager& e) { e.setAutomationSuspended (false); } },
        { "playhead moved under a lane", [] (EngineManager& e) { e.seek (960); } },
        { "tempo under lanes in milliseconds", [] (EngineManager& e)
          {
              // The extra point carries millis besides its ticks, and it must be in the lane
              // before setTempo, since the row is about a tempo change under such a point.
              e.setAutomationLane (lane ("ms", "3", "volume", R"(,{"position":{"ticks":0,"millis":500},"value":-3})"));
              e.setTempo (90);
          } },
        { "new track", [] (EngineManager& e) { e.createTrack ("audio", {}, 1, "5", {}, {}, 1); } },
        { "new bus", [] (EngineManager& e) { e.createBus ({}, "6", 2); } },
        { "reorder", [] (EngineManager& e) { e.reorderTrack ("5", 0); } },
        { "the bus a track plays into is deleted", [] (EngineManager& e) { e.deleteTrack ("4"); } },
        { "track deleted", [] (EngineManager& e) { e.deleteTrack ("2"); } },
        { "state noted as changed", [] (EngineManager& e) { e.noteStateChanged(); } },
        { "new track at the top", [] (EngineManager& e) { e.createTrack ("audio", "Top", 0, "7", {}, {}, 1); } },
        { "new track at the end", [] (EngineManager& e) { e.createTrack ("audio", "End", 100, "8", {}, {}, 2); } },
        { "gain of the track now first", [] (EngineManager& e) { e.setTrackGain ("7", -2.0); } },
        { "last track moved first", [] (EngineManager& e) { e.reorderTrack ("8", 0); } },
        { "first track moved last", [] (EngineManager& e) { e.reorderTrack ("8", 10); } },
        { "one track gone and another new in one step", [] (EngineManager& e)
          {
              // One track goes and one comes, so the number of tracks is the same as before and
              // cannot be what tells the lists apart.
              e.deleteTrack ("5");
              e.createTrack ("audio", "Swap", 1, "9", {}, {}, 1);
          } },
        { "name of the track after the new one", [] (EngineManager& e) { e.setTrackName ("7", "Top again"); } },
        { "two new tracks together in the middle", [] (EngineManager& e)
          {
              e.createTrack ("audio", "Middle", 2, "10", {}, {}, 1);
              e.createTrack ("audio", "Middle too", 3, "11", {}, {}, 2);
          } },
        { "a new track and a change before it", [] (EngineManager& e)
          {
              // The new track goes in at index 3 while track 7, nearer the top, changes too, so a
              // pass that looked only from the insertion onwards would miss the mute.
              e.createTrack ("audio", {}, 3, "12", {}, {}, 1);
              e.setTrackMute ("7", true);
          } },
        { "edit replaced", [] (EngineManager& e) { e.replaceWithEmptyEdit(); e.createTrack ("audio", "Again", -1, "1", {}, {}, 1); } },
    };

    pushes.pushTrackList();
    ASSERT_EQ (pushed.size(), 1u);
    auto previous = freshList();
    ASSERT_EQ (pushed.back(), previous);

    for (const auto& change : changes)
    {
        const auto before = pushed.size();
        change.apply (engine);
        pushes.pushTrackList();

        const auto fresh = freshList();
        EXPECT_EQ (pushed.back(), fresh) << change.name;
        // One push if the text differs from the list before, none if it is the same. The count is
        // worked out from the lists, so a row need not say whether it changes anything.
        EXPECT_EQ (pushed.size() - before, fresh != previous ? 1u : 0u) << change.name;
        previous = fresh;
    }

    // After everything is forgotten the whole list is sent again, still the same text.
    pushes.forgetSentState();
    pushes.pushTrackList();
    EXPECT_EQ (pushed.back(), freshList());
}

TEST_F (KeptTrackListFixture, AnEmptyEditAndNoEditGiveTheListsTheyAlwaysGave)
{
    for (auto id : { "1", "2", "3", "4" })
        engine.deleteTrack (id);

    pushes.pushTrackList();
    ASSERT_FALSE (pushed.empty());
    EXPECT_EQ (pushed.back(), freshList()) << "the master alone";

    // replaceWithEmptyEdit is not called on this engine, so it has no edit; the list is then []
    // and is still pushed once, as nothing was sent before.
    EngineManager noEdit { std::make_unique<settings::OstrevanePropertyStorage> (false) };
    std::vector<std::string> texts;
    bridge::StatePushes other { noEdit, markers, bridge::StatePushes::Outlets {
        [] (const juce::String&, const juce::var&) {},
        [&texts] (std::string text) { texts.push_back (std::move (text)); return juce::var ("ref"); },
        nullptr, nullptr, nullptr } };

    other.pushTrackList();
    ASSERT_EQ (texts.size(), 1u);
    EXPECT_EQ (texts[0], "[]");
}

TEST_F (KeptTrackListFixture, AListStoredAsItsPiecesIsFetchedAsTheListBuiltAfresh)
{
    bridge::BridgeSnapshotStore store;
    std::vector<juce::var> references;
    int joinedHere = 0;
    // With the last outlet set, the list is handed over as a JoinedText and goes to the store
    // above. joinedHere counts uses of the whole-text outlet and has to stay 0.
    bridge::StatePushes kept { engine, markers, bridge::StatePushes::Outlets {
        [] (const juce::String&, const juce::var&) {},
        [&joinedHere] (std::string) { ++joinedHere; return juce::var ("ref"); },
        nullptr, nullptr, nullptr,
        [&] (bridge::JoinedText text) { references.push_back (store.store (std::move (text))); return references.back(); } } };

    // Each step after the first must change the list, because one new reference per step is
    // expected; the first only brings about the first push. Track 1 is gone after the fourth step,
    // so the sixth deletes just the others.
    const std::function<void()> steps[] {
        [] {},
        [this] { engine.setTrackGain ("2", -7.5); },
        [this] { engine.createTrack ("audio", "Top", 0, "5", {}, {}, 1); },
        [this] { engine.deleteTrack ("1"); },
        [this] { engine.setTrackName ("5", "\xc3\xa9t\xc3\xa9"); },
        [this] { for (auto id : { "2", "3", "4", "5" }) engine.deleteTrack (id); },
        [this] { engine.replaceWithEmptyEdit(); engine.createTrack ("audio", "Again", -1, "1", {}, {}, 2); },
    };

    for (size_t i = 0; i < std::size (steps); ++i)
    {
        SCOPED_TRACE ("step " + std::to_string (i));
        steps[i]();
        kept.pushTrackList();

        ASSERT_EQ (references.size(), i + 1);
        const auto fresh = freshList();
        EXPECT_EQ (store.read (references.back()["resourcePath"].toString()), fresh);
        // byteSize counts bytes, not characters; the track name with letters beyond ASCII makes
        // the two differ.
        EXPECT_EQ ((juce::int64) references.back()["byteSize"], (juce::int64) fresh.size());
    }

    // Every earlier list still reads as it was when pushed, though later pushes share its pieces.
    engine.setTrackGain ("999", -3.0);
    // Read before the next push, so that the text can be compared once that push has gone through.
    // After it, this list is the last but one reference.
    const auto before = store.read (references.back()["resourcePath"].toString());
    kept.pushTrackList();
    EXPECT_EQ (store.read (references[references.size() - 2]["resourcePath"].toString()), before);
    EXPECT_EQ (joinedHere, 0);
}

TEST_F (StatePushesFixture, SendAndInsertListsArePushedOnlyWhenTheirTextChanged)
{
    std::vector<Sent> window;
    pushes.getSecondaryWindows().addTarget ([&] (const juce::String& e, const juce::var& d) { window.push_back ({ e, d }); });

    // Each call builds new objects, so a repeated list is equal in its text only, and that has to
    // be enough to hold it back.
    const auto listOf = [] (juce::StringArray ids)
    {
        juce::Array<juce::var> list;
        for (auto& id : ids)
        {
            auto* o = new juce::DynamicObject();
            o->setProperty ("id", id);
            list.add (juce::var (o));
        }
        return juce::var (list);
    };

    pushes.pushSendList (listOf ({ "send-1" }));
    pushes.pushSendList (listOf ({ "send-1" }));
    pushes.pushInsertList (listOf ({ "ins-1" }));
    pushes.pushInsertList (listOf ({ "ins-1" }));
    EXPECT_EQ (names (page).joinIntoString (","), "sendList,insertList");
    EXPECT_TRUE (page[0].data.isArray()) << "the send list goes as its array";
    EXPECT_EQ (page[1].data, window.back().data) << "the insert list's snapshot goes to the windows too";
    EXPECT_EQ (names (window).joinIntoString (","), "insertList");

    pushes.pushSendList (listOf ({ "send-1", "send-2" }));
    pushes.pushInsertList (listOf ({}));
    EXPECT_EQ (names (page).joinIntoString (","), "sendList,insertList,sendList,insertList");

    // After the sent state is forgotten, the same lists go out again.
    pushes.forgetSentState();
    // Both lists are the ones sent last, so without forgetSentState() the count would stay at 4.
    pushes.pushSendList (listOf ({ "send-1", "send-2" }));
    pushes.pushInsertList (listOf ({}));
    EXPECT_EQ (page.size(), 6u);
}
