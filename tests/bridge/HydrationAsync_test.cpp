/*
 * Drives the restoring of a saved session document into a live edit and checks its progress
 * events, replies and end states. A hydration takes a generation number, builds tracks, buses,
 * routing and transport in slices, then restores inserts, and answers once. After that answer the
 * session still counts as hydrating until session.hydrateFinalize, a cancel, a reset or the
 * watchdog ends it. Because the work is spread over turns of the message loop, a test that wants
 * to act in the middle starts with begin and uses command, neither of which turns the loop. A
 * newer hydration, a cancel or a reset makes the older run answer HYDRATION_CANCELLED.
 */
#include "base/JsonReader.h"
#include "base/JsonWriter.h"
#include "base/KnownFolders.h"
#include "base/PackedPoints.h"
#include "engine/SessionHydration.h"
#include "processors/BuiltInProcessors.h"
#include "inserts/InsertManager.h"
#include "inserts/InsertEditorWindows.h"
#include "support/SessionBridge.h"
#include "te/AudioTrack.h"
#include "te/TrackOutput.h"
#include "te/plugins/VolumeAndPanPlugin.h"
#include "engine/Tracks.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace ostrevane;
using ostrevane::processors::UnavailableInsertPlugin;
using ostrevane::engine::EngineManager;

namespace
{
    struct Hydration : test::SessionBridge
    {
        MainWindow& window()   { return bridge.window(); }
        SessionHydrationController& hydration()   { return window().getWorkstation().getSessionHydration(); }

        /** A synchronous command run at once, without turning the message loop (a
            restoring hydration would go on meanwhile). */
        juce::var command (const juce::String& method, const juce::String& params = "{}")
        {
            return window().dispatchCommand (method, json (params), {});
        }

        /** The "hydrationProgress" events since the last clearLines(), as "phase current/total". */
        juce::StringArray progress()
        {
            juce::StringArray steps;
            for (const auto& line : bridge.lines)
                if (line.hasProperty ("event"))
                {
                    const auto envelope = juce::JSON::parse (line["event"].toString());
                    if (envelope["event"].toString() == "hydrationProgress")
                    {
                        const auto& d = envelope["data"];
                        // A plug-in step is reported with its name when it starts and without it
                        // when it is done: "Restoring plug-ins 0/4 Equaliser", then "Restoring
                        // plug-ins 1/4".
                        steps.add (d["phase"].toString() + " " + d["current"].toString() + "/" + d["total"].toString()
                                   + (d.hasProperty ("pluginName") ? " " + d["pluginName"].toString() : juce::String()));
                    }
                }
            return steps;
        }

        /** Starts a hydration straight on the window and collects its one reply. */
        std::shared_ptr<juce::var> begin (const juce::String& document)
        {
            // The reply can come long after this function has returned, so the callback shares
            // ownership of the result and of the call counter. The result stays void until then,
            // which is what answered looks at.
            auto reply = std::make_shared<juce::var>();
            auto calls = std::make_shared<int> (0);
            window().beginSessionHydrate (json (document), [reply, calls] (const juce::var& r)
            {
                EXPECT_EQ (++*calls, 1) << "answered twice";
                *reply = r;
            });
            return reply;
        }

        static bool answered (const std::shared_ptr<juce::var>& reply)   { return ! reply->isVoid(); }

        juce::String text (const juce::var& v)   { return juce::JSON::toString (v, true); }
    };

    // Each insert covers a case of its own: i1 has a name to show in the progress, i2 falls back
    // to its type and carries a parameter and a bypass, i3 sits on track 999, which is the
    // master's number, and i4 has no track. Track 1 is routed to a bus that is listed after it.
    const char* const fullDocument = R"({
        "tempo": 100,
        "tracks": [
            {"id": "1", "name": "Vox", "gainDb": -3, "outputRouting": {"type": "bus", "targetId": "100"},
             "automationLanes": []},
            {"id": "2", "name": "Gtr", "armed": false},
            {"type": "master", "gainDb": -2}
        ],
        "buses": [{"id": "100", "name": "Verb Bus"}],
        "inserts": [
            {"id": "i1", "trackId": "1", "pluginType": "EQ", "pluginName": "Equaliser"},
            {"id": "i2", "trackId": "1", "pluginType": "UTILITY", "parameters": {"gain": -2.5}, "bypassed": true},
            {"id": "i3", "trackId": "999", "pluginType": "LIMITER"},
            {"id": "i4", "trackId": "", "pluginType": "EQ"}
        ]})";
}

TEST_F (Hydration, ADocumentBecomesAnEditWithItsProgressAndResult)
{
    const auto result = call ("session.hydrate", json (fullDocument));
    EXPECT_EQ (text (result), text (json (R"({"success": true, "hydrationGeneration": 1})")));

    // The master entry counts among the three tracks. i4 counts in the total of 4 but has no step
    // with a name, as there is no track to put it on, so the last line jumps straight to 4/4.
    const juce::StringArray expected {
        "Preparing audio engine 0/1", "Preparing audio engine 1/1",
        "Restoring tracks 0/3", "Restoring tracks 1/3", "Restoring tracks 2/3", "Restoring tracks 3/3",
        "Restoring buses 0/1", "Restoring buses 1/1",
        "Restoring transport 0/1", "Restoring transport 1/1",
        "Restoring plug-ins 0/4",
        "Restoring plug-ins 0/4 Equaliser", "Restoring plug-ins 1/4",
        "Restoring plug-ins 1/4 UTILITY", "Restoring plug-ins 2/4",
        "Restoring plug-ins 2/4 LIMITER", "Restoring plug-ins 3/4",
        "Restoring plug-ins 4/4" };
    EXPECT_EQ (progress(), expected);

    auto& engine = window().getWorkstation().getEngineManager();
    EXPECT_EQ (engine.getTracks().getTrackById ("1")["name"].toString(), "Vox");
    EXPECT_TRUE (engine.isBusTrack (juce::String ("100")));
    // The progress shows tracks restored before buses, so this route can be set only once bus 100
    // exists.
    EXPECT_EQ (engine.getTracks().getTrackById ("1")["outputDestinationTrackId"].toString(), "100");

    auto& inserts = window().getWorkstation().getInsertManager();
    ASSERT_NE (inserts.findInsert ("i2"), nullptr);
    EXPECT_FALSE (inserts.findInsert ("i2")->isEnabled());
    EXPECT_NEAR (inserts.findInsert ("i2")->getAutomatableParameterByID ("gain")->getCurrentValue(), -2.5f, 1e-6f);
    EXPECT_NE (inserts.findInsert ("i3"), nullptr);
    // i4 is passed over without being counted as a failure: the result above is still a success,
    // with three inserts made from four entries.
    EXPECT_EQ (inserts.getAllInserts().size(), 3);

    // The native batch is done, the session is not finalized yet.
    EXPECT_TRUE (window().getWorkstation().isSessionHydrating());
    EXPECT_FALSE (hydration().hasCurrentHydrationRun());

    // Generation 0 is not the current one, so the call is answered as stale and must leave the
    // session hydrating for the right call that follows.
    EXPECT_EQ (text (call ("session.hydrateFinalize", json (R"({"generation": 0})"))),
               text (json (R"({"success": true, "stale": true})")));
    EXPECT_EQ (text (call ("session.hydrateFinalize", json (R"({"generation": 1})"))),
               text (json (R"({"success": true, "pending": false, "pluginsComplete": 4, "pluginsTotal": 4})")));
    EXPECT_FALSE (window().getWorkstation().isSessionHydrating());
    EXPECT_FALSE (hydration().isHydrationWatchdogArmed());
    // The finalized session is remembered by its edit generation. While the edit is unchanged, a
    // second finalize is answered with alreadyFinalized and does no work.
    EXPECT_EQ (hydration().getFinalizedEditGeneration(), engine.getEditGeneration());
    EXPECT_EQ (text (call ("session.hydrateFinalize")),
               text (json (R"({"success": true, "pending": false, "alreadyFinalized": true})")));
}

TEST_F (Hydration, FailuresAreCountedAndDescribedInOrder)
{
    // Five entries fail and the rest are still restored: the second track with id 4, track 5, bus
    // 999 with the master's number, x1 on a track that does not exist, and x2 of an unknown type.
    // x3 cannot be loaded either but asks to be kept, so it is not a failure.
    const auto result = call ("session.hydrate", json (R"({
        "tracks": [{"id": "4", "name": "A"}, {"id": "4", "name": "B"}, {"id": "5", "type": "Master"}],
        "buses": [{"id": "999", "name": "Bad"}],
        "inserts": [{"id": "x1", "trackId": "77", "pluginType": "EQ"},
                    {"id": "x2", "trackId": "4", "pluginType": "NotAType"},
                    {"id": "x3", "trackId": "4", "pluginType": "vst", "bypassed": true,
                     "keepWhenUnavailable": {"isExternal": true, "pluginName": "Missing Synth"}, "parameters": {"a": 1}}]})"));

    EXPECT_FALSE ((bool) result["success"]);
    EXPECT_EQ ((int) result["failures"], 5);
    // The details follow the order of restoring, tracks before buses before inserts, and an insert
    // adds its type in brackets.
    EXPECT_EQ (result["failureDetails"].toString(), "track 4; track 5; bus 999; insert x1 (EQ); insert x2 (NotAType)");

    // The kept entry is an inactive placeholder, bypassed, holding its parameters.
    auto* placeholder = dynamic_cast<UnavailableInsertPlugin*> (window().getWorkstation().getInsertManager().findInsert ("x3"));
    ASSERT_NE (placeholder, nullptr);
    EXPECT_FALSE (placeholder->isEnabled());
    // The saved entry stays with the placeholder, so the settings of a plug-in that is unavailable
    // on this machine are not lost.
    EXPECT_EQ (placeholder->getSavedInsert()["parameters"]["a"].toString(), "1");
}

TEST_F (Hydration, ADocumentWithoutInsertsRepliesAfterTheTransport)
{
    const auto result = call ("session.hydrate", json (R"({"tracks": []})"));
    EXPECT_EQ (text (result), text (json (R"({"success": true, "hydrationGeneration": 1})")));
    // An empty track list still reports 0/0, while the absent buses and inserts report no step at
    // all.
    EXPECT_EQ (progress().joinIntoString ("|"),
               "Preparing audio engine 0/1|Preparing audio engine 1/1|Restoring tracks 0/0"
               "|Restoring transport 0/1|Restoring transport 1/1");
}

TEST_F (Hydration, ASecondHydrationCancelsTheFirstWithoutEndingItself)
{
    const auto first = begin (fullDocument);
    EXPECT_TRUE (hydration().hasCurrentHydrationRun());
    // The message loop has not turned since the first begin, so the first run is certain to be
    // unfinished when the second replaces it.
    const auto second = begin (R"({"tracks": [{"id": "9"}], "inserts": [{"trackId": "9", "pluginType": "EQ"}]})");

    ASSERT_TRUE (test::BridgeHarness::pumpUntil ([&] { return answered (first) && answered (second); }, 5000));
    EXPECT_EQ (errorCode (*first), "HYDRATION_CANCELLED");
    EXPECT_EQ (errorMessage (*first), "Session loading stopped because the session was closed or replaced.");
    EXPECT_EQ (text (*second), text (json (R"({"success": true, "hydrationGeneration": 2})")));
    // The cancelled run must not clear the hydrating state on its way out, because that state now
    // belongs to generation 2.
    EXPECT_TRUE (window().getWorkstation().isSessionHydrating());

    // Only the second document's insert exists.
    EXPECT_EQ (window().getWorkstation().getInsertManager().getAllInserts().size(), 1);
}

TEST_F (Hydration, CancelMatchesOnlyTheCurrentGeneration)
{
    // No hydration: nothing is cancelled, but the finalized session is forgotten.
    call ("session.hydrate", json ("{}"));
    call ("session.hydrateFinalize");
    // Makes sure that a finalized generation was recorded, since otherwise the -1 below would
    // prove nothing.
    ASSERT_GE (hydration().getFinalizedEditGeneration(), 0);
    EXPECT_EQ (text (call ("session.cancelHydrate")), text (json (R"({"cancelled": false})")));
    // Even a cancel that finds nothing to stop sets this back to -1, the value for no finalized
    // session.
    EXPECT_EQ (hydration().getFinalizedEditGeneration(), -1);

    const auto reply = begin (fullDocument);   // generation 2, restoring inserts
    // Generation 1 was finalized earlier, so a late cancel meant for it must not hit the run of
    // generation 2. These go through command because call would let the restore carry on before
    // the cancel arrived.
    EXPECT_EQ (text (command ("session.cancelHydrate", R"({"generation": 1})")), text (json (R"({"cancelled": false})")));
    EXPECT_TRUE (hydration().hasCurrentHydrationRun());
    // -1 matches whichever generation is running, so a caller that does not know the number can
    // still cancel.
    EXPECT_EQ (text (command ("session.cancelHydrate", R"({"generation": -1})")), text (json (R"({"cancelled": true})")));

    ASSERT_TRUE (test::BridgeHarness::pumpUntil ([&] { return answered (reply); }, 5000));
    EXPECT_EQ (errorCode (*reply), "HYDRATION_CANCELLED");
    EXPECT_FALSE (window().getWorkstation().isSessionHydrating());   // its own hydration ends with it
}

// The interval is two minutes, so the test calls the check directly instead of waiting for the
// timer. The same check has three outcomes, depending on whether inserts are still restoring, the
// batch is done but not finalized, or nothing is hydrating.
TEST_F (Hydration, TheWatchdogReArmsWhileInsertsRestoreAndEndsAStuckSession)
{
    const auto reply = begin (fullDocument);
    EXPECT_TRUE (hydration().isHydrationWatchdogArmed());
    EXPECT_EQ (hydration().getHydrationWatchdogIntervalMs(), 120000);

    hydration().runHydrationWatchdogCheck();   // inserts still restoring: only re-armed
    EXPECT_TRUE (window().getWorkstation().isSessionHydrating());
    EXPECT_TRUE (hydration().isHydrationWatchdogArmed());

    ASSERT_TRUE (test::BridgeHarness::pumpUntil ([&] { return answered (reply); }, 5000));
    EXPECT_TRUE ((bool) (*reply)["success"]);

    hydration().runHydrationWatchdogCheck();   // batch done, never finalized
    EXPECT_FALSE (window().getWorkstation().isSessionHydrating());
    EXPECT_FALSE (hydration().isHydrationWatchdogArmed());

    hydration().runHydrationWatchdogCheck();   // nothing hydrating: nothing happens
    EXPECT_FALSE (window().getWorkstation().isSessionHydrating());
}

TEST_F (Hydration, ARequestWhileAnEditorCallRunsIsRetriedAfterIt)
{
    auto& inserts = window().getWorkstation().getInsertManager();
    // While a call into a plug-in's editor is open, the hydration must not start: the request is
    // held back without taking a generation number.
    inserts.editorWindows().beginExternalEditorCall();
    const auto reply = begin (R"({"tracks": [{"id": "3"}]})");
    EXPECT_EQ (hydration().getHydrationGeneration(), 0);

    inserts.endExternalEditorCall();
    ASSERT_TRUE (test::BridgeHarness::pumpUntil ([&] { return hydration().getHydrationGeneration() == 1; }, 60000));
    // With one track and no inserts there is no later stage to wait for, so the answer is expected
    // as soon as the generation has become 1.
    EXPECT_TRUE ((bool) (*reply)["success"]);
}

TEST_F (Hydration, RefusalsOfTheSynchronousPathAndTheResourceFile)
{
    // The direct path has to return its result at once, which a restore spread over several turns
    // cannot do, so the command is refused there.
    const auto sync = window().dispatchCommand ("session.hydrate", json ("{}"), {});
    EXPECT_EQ (errorCode (sync), "INVALID_STATE");
    EXPECT_EQ (errorMessage (sync), "session.hydrate is only dispatched asynchronously.");

    const auto hydrationFolder = KnownFolders::fromProcessEnvironment().appDataFolder().getChildFile ("Hydration");
    ASSERT_TRUE (hydrationFolder.createDirectory());
    const auto name = "hydrate-" + juce::Uuid().toDashedString() + ".json";
    const auto outside = hydrationFolder.getParentDirectory().getChildFile (name);
    // The name has the accepted form and the file exists, so its folder is the one thing wrong
    // with it.
    ASSERT_TRUE (outside.replaceWithText ("{}"));

    // The path is judged before the disk is looked at: a wrong folder, an empty path or a name
    // without the full identifier is a VALIDATION error. An acceptable path with no file behind it
    // gets IO.
    struct Case { juce::String path; const char* code; const char* message; };
    const Case cases[] = {
        { outside.getFullPathName(), "VALIDATION", "Invalid hydration resource path." },
        { {}, "VALIDATION", "Invalid hydration resource path." },
        { hydrationFolder.getChildFile ("hydrate-short.json").getFullPathName(), "VALIDATION", "Invalid hydration resource path." },
        { hydrationFolder.getChildFile (name).getFullPathName(), "IO", "Hydration resource not found." },
    };

    for (const auto& c : cases)
    {
        auto* params = new juce::DynamicObject();
        params->setProperty ("resourceFile", c.path);
        const auto answer = call ("session.hydrate", juce::var (params));
        EXPECT_EQ (errorCode (answer), c.code) << c.path;
        EXPECT_EQ (errorMessage (answer), c.message) << c.path;
    }

    EXPECT_TRUE (outside.existsAsFile());   // refused by its path: left alone
    // Refused requests use up no generation number.
    EXPECT_EQ (hydration().getHydrationGeneration(), 0);

    // A file in the folder is read, deleted and hydrated; one that is not an object is refused.
    const auto inside = hydrationFolder.getChildFile (name);
    for (const auto& [content, expectSuccess] : { std::pair { juce::String ("{\"tempo\": 96}"), true },
                                                  std::pair { juce::String ("[1, 2]"), false },
                                                  std::pair { juce::String(), false } })
    {
        // Written anew for each content, because every hydration from the file deletes it,
        // including those refused for an array or an empty text.
        ASSERT_TRUE (inside.replaceWithText (content));
        auto* params = new juce::DynamicObject();
        params->setProperty ("resourceFile", inside.getFullPathName());
        const auto answer = call ("session.hydrate", juce::var (params));

        if (expectSuccess)
            EXPECT_TRUE ((bool) answer["success"]) << text (answer);
        else
            EXPECT_EQ (errorCode (answer), "VALIDATION") << content;

        EXPECT_FALSE (inside.exists()) << content;
    }
}

TEST_F (Hydration, PaintAnswersAndResetDuringAHydration)
{
    // No restore is waiting for the page to paint, so there is nothing to release, whatever the
    // token.
    EXPECT_EQ (text (call ("session.hydrateProgressPainted", json (R"({"token": 0})"))), text (json (R"({"released": false})")));
    EXPECT_EQ (text (call ("session.hydrateProgressPainted", json (R"({"token": 3})"))), text (json (R"({"released": false})")));

    const auto reply = begin (fullDocument);
    // The reset runs between begin and the first turn of the loop, so it meets a hydration that
    // still has inserts to restore.
    EXPECT_TRUE ((bool) command ("session.reset")["success"]);
    EXPECT_FALSE (window().getWorkstation().isSessionHydrating());
    EXPECT_FALSE (hydration().hasCurrentHydrationRun());
    EXPECT_FALSE (hydration().isHydrationWatchdogArmed());

    ASSERT_TRUE (test::BridgeHarness::pumpUntil ([&] { return answered (reply); }, 5000));
    EXPECT_EQ (errorCode (*reply), "HYDRATION_CANCELLED");
    EXPECT_FALSE (window().getWorkstation().isSessionHydrating());   // the reset already ended it; the cancelled run leaves it so
    // No insert may turn up after the reset, although the cancelled run answers later than the
    // reset does.
    EXPECT_EQ (window().getWorkstation().getInsertManager().getAllInserts().size(), 0);
}

TEST_F (Hydration, TracksAndBusesKeepIdsOfAnyFormButTheMastersNumber)
{
    // Ids are texts and need not be numbers, so t1, b1 and ins-a come back unchanged. 999a begins
    // with the master's number 999 and is refused, and it is the one failure here.
    const auto result = call ("session.hydrate", json (R"({
        "tracks": [{"id": "t1", "name": "One", "outputRouting": {"type": "bus", "targetId": "b1"}},
                   {"id": "t3", "name": "Three"}, {"id": "999a", "name": "Master's number"}],
        "buses": [{"id": "b1", "name": "Bus B"}],
        "inserts": [{"id": "ins-a", "trackId": "t3", "pluginType": "EQ"}]})"));

    EXPECT_EQ ((int) result["failures"], 1) << text (result);
    EXPECT_EQ (result["failureDetails"].toString(), "track 999a");

    auto& engine = window().getWorkstation().getEngineManager();
    EXPECT_EQ (engine.getTracks().getTrackById ("t1")["name"].toString(), "One");
    EXPECT_EQ (engine.getTracks().getTrackById ("t3")["name"].toString(), "Three");
    EXPECT_TRUE (engine.isBusTrack (juce::String ("b1")));
    ASSERT_NE (engine.findTrackById ("t1"), nullptr);
    // Routing has to resolve text ids too: t1 must end at the very track that b1 names.
    EXPECT_EQ (engine.findTrackById ("t1")->getOutput().getDestinationTrack(), engine.findTrackById ("b1"));
    EXPECT_NE (window().getWorkstation().getInsertManager().findInsert ("ins-a"), nullptr);
}

TEST_F (Hydration, ARoutingThatWouldFeedBackIsCountedAsAFailure)
{
    // Routing 1 to 2 is fine by itself; 2 to 1 would then close the loop, so just the second route
    // fails. Both tracks exist, and the failure is reported under id 2 with the reason.
    const auto result = call ("session.hydrate", json (R"({
        "tracks": [{"id": "1", "name": "A", "outputRouting": {"type": "track", "targetId": "2"}},
                   {"id": "2", "name": "B", "outputRouting": {"type": "track", "targetId": "1"}}]})"));

    EXPECT_FALSE ((bool) result["success"]) << text (result);
    EXPECT_EQ ((int) result["failures"], 1);
    EXPECT_TRUE (result["failureDetails"].toString().startsWith ("output routing 2 (B's output can't go to A")) << text (result);
}

namespace
{
    /** `lanes` tracks with one volume lane of 100 points each: a document the first
        stage restores over several turns of the message loop. */
    juce::String lanesDocument (int lanes, const juce::String& idPrefix)
    {
        juce::StringArray points, tracks;
        // The same 100 points serve every lane, rising in time by 960 ticks and falling in value
        // from 0 to -49.5.
        for (int p = 0; p < 100; ++p)
            points.add ("{\"position\": {\"ticks\": " + juce::String (p * 960) + "}, \"value\": " + juce::String (-0.5 * p) + "}");

        for (int t = 0; t < lanes; ++t)
        {
            const auto id = idPrefix + juce::String (t);
            tracks.add ("{\"id\": \"" + id + "\", \"automationLanes\": [{\"id\": \"lane-" + id + "\", \"trackId\": \"" + id
                        + "\", \"target\": {\"type\": \"TRACK\", \"parameterId\": \"volume\"}, \"points\": ["
                        + points.joinIntoString (",") + "]}]}");
        }

        return "{\"tracks\": [" + tracks.joinIntoString (",") + "]}";
    }

    // Counts the lanes the store holds at this moment, over all its keys, which shows how far a
    // restore has come.
    int storedLaneCount (EngineManager& engine)
    {
        int count = 0;
        for (const auto& [key, lanes] : engine.getLaneStore().getStoredLanes())
            count += lanes.size();
        return count;
    }
}

TEST_F (Hydration, ALargeFirstStageGivesTheMessageLoopBackBetweenSlicesAndStopsWhenReplaced)
{
    auto& engine = window().getWorkstation().getEngineManager();
    constexpr int lanes = 200;   // about five turns' work

    // The first slice runs at once, the rest on later turns: another message gets its
    // turn while the session is still being built.
    const auto reply = begin (lanesDocument (lanes, "t"));
    EXPECT_FALSE (answered (reply));
    const auto afterFirstSlice = storedLaneCount (engine);
    EXPECT_GT (afterFirstSlice, 0);
    // A lane counts as 101 units of work, its 100 points and itself, so the whole document is
    // 20200 units. The first slice must stay within the limit for one turn.
    EXPECT_LE (afterFirstSlice * 101, hydration::FirstStage::turnWork);

    auto seenMidway = std::make_shared<int> (-1);
    // Posted after begin, so this message stands in the queue among the remaining slices. It has
    // to see more lanes than the first slice left and fewer than 200; if it ran only after the
    // restore, or before any further slice, one of the two checks below would fail. The initial -1
    // means it never ran.
    juce::MessageManager::callAsync ([&engine, seenMidway] { *seenMidway = storedLaneCount (engine); });

    ASSERT_TRUE (test::BridgeHarness::pumpUntil ([&] { return answered (reply); }, 60000));
    EXPECT_EQ (text (*reply), text (json (R"({"success": true, "hydrationGeneration": 1})")));
    EXPECT_GT (*seenMidway, afterFirstSlice);
    EXPECT_LT (*seenMidway, lanes);
    EXPECT_EQ (storedLaneCount (engine), lanes);
    EXPECT_EQ (progress()[progress().size() - 1], "Restoring transport 1/1");
    EXPECT_TRUE (progress().contains ("Restoring tracks 200/200"));

    // A newer hydration between slices: the older answers cancelled and builds no more.
    const auto older = begin (lanesDocument (lanes, "old"));
    // Begun before the loop turns, so the older run has finished just its first slice by now. The
    // two take generations 2 and 3.
    const auto newer = begin (lanesDocument (3, "new"));
    ASSERT_TRUE (test::BridgeHarness::pumpUntil ([&] { return answered (older) && answered (newer); }, 60000));
    EXPECT_EQ (errorCode (*older), "HYDRATION_CANCELLED");
    EXPECT_EQ (text (*newer), text (json (R"({"success": true, "hydrationGeneration": 3})")));
    EXPECT_TRUE (window().getWorkstation().isSessionHydrating());
    // Three lanes in total means that those already built by the older run are gone as well.
    EXPECT_EQ (storedLaneCount (engine), 3);
    // The last track of the older document is looked for because a run that went on to its end
    // would have made it.
    EXPECT_EQ (engine.findTrackById ("old" + juce::String (lanes - 1)), nullptr);

    // A reset between slices, and a cancel: each stops the restore and ends its hydration.
    for (const auto* stop : { "session.reset", "session.cancelHydrate" })
    {
        const auto stopped = begin (lanesDocument (lanes, "s"));
        // The two commands report their success under different names, so the member to check
        // depends on the command.
        EXPECT_TRUE ((bool) command (stop)[juce::String (stop) == "session.reset" ? "success" : "cancelled"]) << stop;
        const auto storedAtStop = storedLaneCount (engine);

        ASSERT_TRUE (test::BridgeHarness::pumpUntil ([&] { return answered (stopped); }, 60000)) << stop;
        EXPECT_EQ (errorCode (*stopped), "HYDRATION_CANCELLED") << stop;
        EXPECT_FALSE (window().getWorkstation().isSessionHydrating()) << stop;
        // The count is taken right after the stop and again after the cancelled reply; a slice
        // still queued at the stop must add nothing in between.
        EXPECT_EQ (storedLaneCount (engine), storedAtStop) << stop;
        EXPECT_LT (storedAtStop, lanes) << stop;
    }
}

namespace
{
    /** tracks x (a volume and a pan lane) of pointsPerLane points in the forms the page
        writes: ticks, milliseconds, either member first, out of time order, with steps. */
    std::string automationHeavyDocument (int tracks, int pointsPerLane)
    {
        std::string text = R"({"tempo": 97, "tracks": [)";

        for (int t = 0; t < tracks; ++t)
        {
            const auto id = std::to_string (100 + t);
            text += (t > 0 ? ", " : "") + std::string (R"({"id": ")") + id + R"(", "automationLanes": [)";

            for (const auto* parameter : { "volume", "pan" })
            {
                // The first letter tells the two lanes apart: pan comes second and needs the comma
                // before it. The name member is there to show that fields beyond the points
                // survive.
                text += std::string (parameter[0] == 'p' ? ", " : "") + R"({"id": "lane-)" + id + "-" + parameter
                      + R"(", "trackId": ")" + id + R"(", "name": "kept", "target": {"type": "TRACK", "parameterId": ")"
                      + parameter + R"("}, "points": [)";

                for (int p = 0; p < pointsPerLane; ++p)
                {
                    // Blocks of ten in reverse, and every seventh point at its neighbour's time.
                    const auto slot = (p / 10) * 10 + 9 - p % 10;
                    // The slots of a block run backwards, so p 0 to 9 give slots 9 to 0. A slot
                    // divisible by seven moves back by one: p 2 has slot 7 and takes 6 * 240 =
                    // 1440 ticks, the same as slot 6 of p 3. Two points at one time make a step,
                    // and their written order matters.
                    const auto ticks = std::to_string ((slot - (slot % 7 == 0 ? 1 : 0)) * 240);
                    // Volumes stay between -60 and 5.99, pans between -1 and 1. For p 10 the pan
                    // is (130 % 201 - 100) / 100 = 0.3.
                    const auto value = parameter[0] == 'v' ? std::to_string (-60.0 + (p * 37 % 6600) / 100.0)
                                                           : std::to_string (((p * 13) % 201 - 100) / 100.0);
                    // The test for five comes first, so p 15 is in milliseconds alone although it
                    // is divisible by three too. For p 0 with slot 9 that gives 1125.5, a fraction
                    // that must not be rounded away.
                    const auto position = p % 5 == 0 ? R"({"millis": )" + std::to_string (slot * 125) + ".5}"
                                        : p % 3 == 0 ? R"({"ticks": )" + ticks + R"(, "millis": )" + std::to_string (slot * 125) + "}"
                                                     : R"({"ticks": )" + ticks + "}";

                    text += p > 0 ? ", " : "";
                    text += p % 2 == 0 ? R"({"position": )" + position + R"(, "value": )" + value + "}"
                                       : R"({"value": )" + value + R"(, "position": )" + position + "}";
                }

                text += "]}";
            }

            text += "]}";
        }

        return text + "]}";
    }
}

TEST_F (Hydration, AnAutomationHeavyResourceHydratesWithEveryPointAsWritten)
{
    constexpr int tracks = 40, pointsPerLane = 1500;
    const auto document = automationHeavyDocument (tracks, pointsPerLane);
    // An ordinary parse of the same text serves as the reference for the lanes below.
    const auto asRead = ostrevane::json::parse (document.data(), document.size()).value;

    // Every curve point (beat and value) and every stored lane, by lane id.
    const auto capture = [this]
    {
        std::vector<std::pair<double, float>> curvePoints;
        std::map<juce::String, std::string> lanes;

        // Walks the live curves, which is what playback uses, while the stored lanes below are
        // what the page gets back. Both are needed, since either could be right with the other
        // wrong.
        for (auto* track : te::getAudioTracks (*window().getWorkstation().getEngineManager().getEdit()))
            for (const auto& parameter : { track->getVolumePlugin()->volParam, track->getVolumePlugin()->panParam })
                for (int i = 0; i < parameter->getCurve().getNumPoints(); ++i)
                    curvePoints.emplace_back (parameter->getCurve().getPointBeat (i).inBeats(), parameter->getCurve().getPointValue (i));

        // An empty trackId asks for the lanes of all tracks.
        const auto stored = command ("automation.getLanes", R"({"trackId": ""})");
        for (const auto& lane : *stored.getArray())
            lanes[lane["id"].toString()] = ostrevane::json::toStdString (lane, ostrevane::json::Layout::compact);

        return std::pair { curvePoints, lanes };
    };

    // The document as the objects of a plain read: what the points must come out as.
    const auto objectsReply = begin (ostrevane::json::toString (asRead, ostrevane::json::Layout::compact));
    ASSERT_TRUE (test::BridgeHarness::pumpUntil ([&] { return answered (objectsReply); }, 60000));
    ASSERT_TRUE ((bool) (*objectsReply)["success"]) << text (*objectsReply);
    const auto [objectCurves, objectLanes] = capture();

    // 40 tracks with two lanes of 1500 points make 120000, so points that share a time must not be
    // merged.
    ASSERT_EQ (objectCurves.size(), (size_t) (tracks * 2 * pointsPerLane));
    ASSERT_EQ (objectLanes.size(), (size_t) (tracks * 2));

    // Comparing the compact texts also checks the order of points and of members, and that a
    // position in ticks or milliseconds is still given in the unit it was written in.
    for (const auto& track : *asRead["tracks"].getArray())
        for (const auto& lane : *track["automationLanes"].getArray())
            EXPECT_EQ (objectLanes.at (lane["id"].toString()), ostrevane::json::toStdString (lane, ostrevane::json::Layout::compact));

    // The same document from a resource file, as a large session arrives.
    const auto file = KnownFolders::fromProcessEnvironment().appDataFolder().getChildFile ("Hydration")
                          .getChildFile ("hydrate-" + juce::Uuid().toDashedString() + ".json");
    ASSERT_TRUE (file.getParentDirectory().createDirectory());
    // Writes the generated bytes themselves, not the reserialised form used above, so the file
    // reader meets the original spacing and number texts.
    ASSERT_TRUE (file.replaceWithData (document.data(), document.size()));

    auto* params = new juce::DynamicObject();
    params->setProperty ("resourceFile", file.getFullPathName());
    const auto answer = call ("session.hydrate", juce::var (params));
    ASSERT_TRUE ((bool) answer["success"]) << text (answer);

    const auto [resourceCurves, resourceLanes] = capture();
    // Exact equality, without a tolerance: reading from the file must give the same beats and
    // values, in the same order, as reading from objects.
    EXPECT_TRUE (resourceCurves == objectCurves);
    EXPECT_TRUE (resourceLanes == objectLanes);

    // Held as numbers, not as an object per point.
    const auto stored = command ("automation.getLanes", R"({"trackId": "100"})");
    // Track 100 is the first one generated, with its volume and its pan lane.
    ASSERT_EQ (stored.size(), 2);
    EXPECT_NE (ostrevane::json::PackedPoints::of (stored[0]["points"]), nullptr);
}
