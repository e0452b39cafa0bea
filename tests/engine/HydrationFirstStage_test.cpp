/*
 * Restores saved session documents, given as JSON, into a real engine and checks what comes out:
 * tracks, faders, tempo, loop range and automation lanes, or the calls made through the stage's
 * hooks. The fixture gives each test an edit without tracks and collects progress, phases and
 * failures as the stage reports them. One test drives the stage in budgeted steps and demands the
 * same outcome as a single call. The last tests need no engine; they check the helpers that turn
 * insert entries, paths and progress into requests and events.
 */
#include "engine/EngineManager.h"
#include "engine/Tracks.h"
#include "engine/Transport.h"
#include "engine/OstrevanePropertyStorage.h"
#include "engine/SessionHydration.h"
#include "support/ScratchFolder.h"
#include "te/AudioTrack.h"
#include "te/plugins/Plugin.h"

#include <cstring>

#include <gtest/gtest.h>

using namespace ostrevane;
using ostrevane::engine::EngineManager;
using namespace ostrevane::hydration;

namespace
{
    // Text that does not parse gives a void var, not an error, so a slip in a literal acts like a
    // document with no properties.
    juce::var json (const juce::String& text)   { return juce::JSON::parse (text); }
    // Two object vars compare equal only when they are the same object, so contents are compared
    // as text. Properties are written in the order they were added, so an expected literal must
    // list its keys in that order too.
    juce::String text (const juce::var& v)      { return juce::JSON::toString (v, true); }

    // The lists and the failure log grow over every run in a test. A test that restores twice must
    // clear what it means to compare, or account for both runs.
    struct HydrationFirstStage : ::testing::Test
    {
        // Members are destroyed in reverse order, so the engine goes before the scratch home and
        // JUCE, which it must not outlive.
        juce::ScopedJuceInitialiser_GUI juceInit;
        test::ScopedScratchHome home;
        std::unique_ptr<EngineManager> engine;
        juce::StringArray progress, phases, busCalls, laneCalls;
        FailureLog failures;
        FirstStageHooks hooks;

        HydrationFirstStage()
        {
            engine = std::make_unique<EngineManager> (std::make_unique<settings::OstrevanePropertyStorage> (false));
            engine->replaceWithEmptyEdit();
            // Leaves no track behind, so the ids and the order a test reads back come from its
            // document alone.
            deleteEditTracks (*engine);

            hooks.progress = [this] (const Progress& p)
            {
                progress.add (p.phase + " " + juce::String (p.current) + "/" + juce::String (p.total));
            };
            // Durations differ from run to run, so only their sign is checked; the names are kept
            // for an exact comparison.
            hooks.recordPhase = [this] (const juce::String& name, double ms)
            {
                EXPECT_GE (ms, 0.0);
                phases.add (name);
            };
        }

        // The engine lists the master among its tracks; it is left out here because documents may
        // place it anywhere and its position says nothing about track order.
        juce::StringArray trackIdsInOrder()
        {
            juce::StringArray ids;
            const auto tracks = engine->getTracksVar();
            for (const auto& t : *tracks.getArray())
                if (t["type"].toString() != "master")
                    ids.add (t["id"].toString());
            return ids;
        }

        // Runs the whole stage in one call. It may be called again in a test, and then works on
        // the engine as the previous run left it.
        void run (const juce::String& document)   { restoreFirstStage (*engine, json (document), hooks, failures); }
    };
}

TEST_F (HydrationFirstStage, TracksKeepDocumentOrderAndProgressCountsEveryEntry)
{
    // The ids are out of numerical order and the master stands second, so neither sorting by id
    // nor taking the master for an ordinary track would pass.
    run (R"({"tempo": 90, "tracks": [
              {"id": "3", "name": "Drums", "gainDb": -6, "muted": true},
              {"type": "master", "gainDb": -1.5},
              {"id": "1", "name": "Bass", "type": "midi"},
              {"id": "2", "name": "Keys", "channelPans": [-0.5, 0.25]}],
             "buses": []})");

    EXPECT_EQ (trackIdsInOrder(), juce::StringArray ({ "3", "1", "2" }));
    EXPECT_EQ (failures.count, 0);

    const juce::StringArray expected { "Restoring tracks 0/4", "Restoring tracks 1/4", "Restoring tracks 2/4",
                                       "Restoring tracks 3/4", "Restoring tracks 4/4", "Restoring buses 0/0",
                                       "Restoring transport 0/1", "Restoring transport 1/1" };
    EXPECT_EQ (progress, expected);
    // Routing is timed as a phase of its own although it sends no progress line.
    EXPECT_EQ (phases, juce::StringArray ({ "tracks and track properties", "buses", "routing", "transport" }));

    const auto drums = engine->getTracks().getTrackById ("3");
    EXPECT_EQ (drums["name"].toString(), "Drums");
    EXPECT_TRUE ((bool) drums["isMuted"]);
    EXPECT_NEAR ((double) drums["faderGain"], -6.0, 0.01);
    EXPECT_NEAR ((double) engine->masterTrackToVar()["faderGain"], -1.5, 0.01);
    EXPECT_NEAR ((double) engine->getTransportState()["tempoBpm"], 90.0, 1e-6);
}

TEST_F (HydrationFirstStage, DuplicateAndRefusedEntriesAreCountedButTheRestGoesOn)
{
    // Two entries fail for different reasons: the second "5" reuses an id, and "Master" with a
    // capital is not taken for the master entry but refused as a track. Track 7 shows that the
    // stage carries on after both.
    run (R"({"tracks": [
              {"id": "5", "name": "First"},
              {"id": "5", "name": "Second", "muted": true},
              {"id": "6", "type": "Master"},
              {"id": "7", "name": "After"}]})");

    EXPECT_EQ (failures.count, 2);
    EXPECT_EQ (failures.details, juce::StringArray ({ "track 5", "track 6" }));
    EXPECT_EQ (trackIdsInOrder(), juce::StringArray ({ "5", "7" }));

    // The duplicate's settings still land on the track that holds the id.
    EXPECT_TRUE ((bool) engine->getTracks().getTrackById ("5")["isMuted"]);

    // The generation is passed through as given, and the details are joined with "; " into one
    // string.
    const auto result = makeHydrationResult (4, failures);
    EXPECT_EQ (text (result), text (json (R"({"success": false, "hydrationGeneration": 4, "failures": 2,
                                            "failureDetails": "track 5; track 6"})")));
}

TEST_F (HydrationFirstStage, BusesRoutingsArmingAndLanesGoThroughTheirServices)
{
    juce::var routed, armed;
    // Answers as the bus service would: an object with an id for success, one with an error for
    // bus 999, which the stage must then count as a failure.
    hooks.createBus = [this] (const juce::String& name, const juce::String& id, int channels)
    {
        busCalls.add (name + "/" + id + "/" + juce::String (channels));
        return id == "999" ? json (R"({"error": {"code": "VALIDATION"}})") : json ("{\"id\": \"" + id + "\"}");
    };
    hooks.setAutomationLane = [this] (const juce::String& trackId, const juce::var& lane)
    {
        laneCalls.add (trackId + ":" + lane["id"].toString());
        return juce::var();
    };
    // The hooks live in the fixture but capture these locals by reference, so they may only be
    // called while this test body runs.
    hooks.applyDocumentRoutings = [&] (const juce::var& tracks) { routed = tracks; return juce::StringArray(); };
    hooks.applyDocumentArming = [&] (const juce::var& tracks) { armed = tracks; };

    run (R"({"tracks": [{"id": "1", "automationLanes": [{"id": "L1"}, {"id": "L2"}]},
                        {"type": "master", "automationLanes": [{"id": "M1"}]}],
             "buses": [{"id": "100", "name": "Verb"}, {"id": "999", "name": "Bad", "channelCount": 1}]})");

    // Verb names no channel count and is created with 2 channels; Bad asks for 1 and gets 1.
    EXPECT_EQ (busCalls, juce::StringArray ({ "Verb/100/2", "Bad/999/1" }));
    // The master's entry has no id in the document; its lane is still sent, under the id "999".
    EXPECT_EQ (laneCalls, juce::StringArray ({ "1:L1", "1:L2", "999:M1" }));
    EXPECT_EQ (failures.details, juce::StringArray ({ "bus 999" }));
    // Both hooks receive the document's whole tracks array, the master's entry included, hence 2
    // and not 1.
    EXPECT_EQ (routed.size(), 2);
    EXPECT_EQ (armed.size(), 2);
    // A refused bus still counts as handled, so the progress reaches its total.
    EXPECT_TRUE (progress.contains ("Restoring buses 2/2"));
}

TEST_F (HydrationFirstStage, WithoutATracksArrayOnlyTempoAndTransportAreRestored)
{
    // Set only to show that it is not called: without a tracks array the bus in the document is
    // skipped as well.
    hooks.createBus = [this] (const juce::String& name, const juce::String&, int) { busCalls.add (name); return juce::var(); };

    run (R"({"buses": [{"id": "100"}], "loopRange": {"startTicks": 0, "startMillis": 500, "endTicks": 3840},
             "loopEnabled": true, "playheadTicks": 1920, "timeSignature": {"numerator": 3, "denominator": 4}})");

    EXPECT_TRUE (busCalls.isEmpty());
    EXPECT_EQ (progress, juce::StringArray ({ "Restoring transport 0/1", "Restoring transport 1/1" }));
    EXPECT_EQ (phases, juce::StringArray ({ "transport" }));

    const auto state = engine->getTransportState();
    EXPECT_TRUE (state["loop"].isObject()) << text (state);
    // 500 ms at 120 bpm is one beat: the millis value stands in for a ticks value of 0.
    EXPECT_NEAR (engine->getTransport().getRememberedStartTicks(), 960.0, 0.5);
    // An end given in ticks alone is taken as it stands.
    EXPECT_NEAR (engine->getTransport().getRememberedEndTicks(), 3840.0, 0.5);
}

TEST_F (HydrationFirstStage, AnUnloopedRangeIsRememberedAndNoRangeClearsIt)
{
    // With looping off, the transport shows no loop but the range is kept, so the two checks below
    // must differ.
    run (R"({"loopRange": {"startTicks": 960, "endTicks": 1920}, "loopEnabled": false})");
    EXPECT_TRUE (engine->getTransport().hasRememberedRange());
    EXPECT_TRUE (engine->getTransportState()["loop"].isVoid());

    // The second run uses the same engine. A document without a range has to clear the one
    // remembered from the first, or it would leak from one session into the next.
    run (R"({})");
    EXPECT_FALSE (engine->getTransport().hasRememberedRange());
}

namespace
{
    /** `tracks` stereo tracks with a volume and a pan lane each, of `points` points in
        time order (values wander), and one track whose volume lane has `bigLane` points. */
    juce::String manyLanesDocument (int tracks, int points, int bigLane)
    {
        // Points lie 480 ticks apart. Pan values run from -0.4 to 0.49 and start again every 90
        // points, volumes from 0 to -9.75 every 40, so a swapped or lost point shows. The ids are
        // C strings, hence strcmp and not ==.
        const auto lane = [] (const juce::String& trackId, const char* parameterId, int count)
        {
            juce::StringArray list;
            for (int p = 0; p < count; ++p)
                list.add ("{\"position\": {\"ticks\": " + juce::String (p * 480) + "}, \"value\": "
                          + juce::String (std::strcmp (parameterId, "pan") == 0 ? 0.01 * (p % 90) - 0.4 : -0.25 * (p % 40), 4) + "}");

            return "{\"id\": \"" + trackId + "-" + parameterId + "\", \"trackId\": \"" + trackId
                   + "\", \"target\": {\"type\": \"TRACK\", \"parameterId\": \"" + parameterId + "\"}, \"points\": ["
                   + list.joinIntoString (", ") + "]}";
        };

        juce::StringArray entries;
        for (int t = 0; t < tracks; ++t)
        {
            const auto id = juce::String (100 + t);
            entries.add ("{\"id\": \"" + id + "\", \"channelCount\": 2, \"automationLanes\": [" + lane (id, "volume", points)
                         + ", " + lane (id, "pan", points) + "]}");
        }

        // The large lane comes last, after all the small ones, and its track has no pan lane.
        entries.add ("{\"id\": \"big\", \"automationLanes\": [" + lane ("big", "volume", bigLane) + "]}");
        return "{\"tracks\": [" + entries.joinIntoString (", ") + "], \"buses\": []}";
    }

    /** Every stored lane, and every track's volume and pan curve as "beat value curve" lines. */
    juce::String restoredLanesAndCurves (EngineManager& engine)
    {
        // The lanes are written as one line of JSON, which lets a caller work out the number of
        // lines: 1 plus one for each curve point.
        juce::StringArray lines { juce::JSON::toString (engine.getAutomationLanes ({}), true) };

        // Walks every parameter of every plug-in and not just volume and pan, so a point written
        // to the wrong curve would show up as a changed line.
        for (auto* track : te::getAudioTracks (*engine.getEdit()))
            for (auto* plugin : track->getAllPlugins())
                for (auto* parameter : plugin->getAutomatableParameters())
                {
                    auto& curve = parameter->getCurve();
                    for (int i = 0; i < curve.getNumPoints(); ++i)
                        lines.add (engine.getAppTrackId (*track) + " " + parameter->paramID + " "
                                   + juce::String (curve.getPointBeat (i).inBeats(), 9) + " "
                                   + juce::String (curve.getPointValue (i), 9) + " " + juce::String (curve.getPointCurve (i)));
                }

        return lines.joinIntoString ("\n");
    }
}

TEST_F (HydrationFirstStage, ManyLanesRestoreInBoundedStepsExactlyAsInOneCall)
{
    // The fixture fills in only the progress and phase hooks. The lanes have to reach the engine
    // here, because the checks read them back from it.
    connectEngineHooks (hooks, *engine);
    // Larger than a whole step's budget, so this lane cannot be restored without one step going
    // over it.
    constexpr int bigLane = FirstStage::turnWork + 904;
    const auto document = json (manyLanesDocument (40, 100, bigLane));

    restoreFirstStage (*engine, document, hooks, failures);
    const auto inOneCall = restoredLanesAndCurves (*engine);
    const auto progressInOneCall = progress;

    // Every lane is stored as the document gave it, points and values alike, and
    // written into its curve.
    juce::StringArray documentLanes, storedLanes;
    for (const auto& entry : *document["tracks"].getArray())
        for (const auto& lane : *entry["automationLanes"].getArray())
            documentLanes.add (text (lane));
    const auto stored = engine->getAutomationLanes ({});
    for (const auto& lane : *stored.getArray())
        storedLanes.add (text (lane));
    // Both lists are sorted, so the check covers the lanes' contents and not the order in which
    // the engine keeps them.
    documentLanes.sort (false);
    storedLanes.sort (false);
    EXPECT_EQ (storedLanes, documentLanes);
    EXPECT_EQ (storedLanes.size(), 81);
    // 40 tracks with 2 lanes of 100 points give 8000 lines, the big lane adds its own, and the
    // JSON is the first line. A stray point in any other curve would break the sum.
    EXPECT_EQ (juce::StringArray::fromLines (inOneCall).size(), 1 + 80 * 100 + bigLane);

    // Starts over from an edit without tracks, so that the second restore cannot pass on what the
    // first left behind.
    engine->replaceWithEmptyEdit();
    deleteEditTracks (*engine);
    progress.clear();

    FirstStage stage (*engine, document, hooks, failures);
    int steps = 0, stepsOfTheBigLane = 0;

    // step() answers true once everything is done. The call that finishes is therefore not counted
    // in steps, and its work is checked after the loop.
    while (! stage.step (FirstStage::turnWork))
    {
        ++steps;
        // Ends the test if the stage stops advancing, where the loop would otherwise never return.
        ASSERT_LT (steps, 1000);

        // No step does more than its budget, except one that holds a single larger item.
        if (stage.getLastStepWork() > FirstStage::turnWork)
        {
            // A lane costs its points plus one for itself.
            EXPECT_EQ (stage.getLastStepWork(), bigLane + 1);
            ++stepsOfTheBigLane;
        }
    }

    EXPECT_LE (stage.getLastStepWork(), FirstStage::turnWork);
    EXPECT_EQ (stepsOfTheBigLane, 1);
    // The 80 small lanes cost 101 each, 8080 together, and the big one is added. The limit is at
    // least 1, since the big lane alone exceeds the budget, so a stage that did everything in its
    // first call, leaving steps at 0, would fail.
    EXPECT_GE (steps, (40 * 2 * 101 + bigLane) / FirstStage::turnWork);
    // A finished stage can be stepped again: it answers true and does no work.
    EXPECT_TRUE (stage.step (FirstStage::turnWork));
    EXPECT_EQ (stage.getLastStepWork(), 0);

    EXPECT_EQ (failures.count, 0);
    EXPECT_EQ (progress, progressInOneCall);
    EXPECT_EQ (restoredLanesAndCurves (*engine), inOneCall);
}

TEST_F (HydrationFirstStage, ARestoredLaneSharesNothingTheStoreChangesWithItsDocument)
{
    connectEngineHooks (hooks, *engine);
    const auto document = json (manyLanesDocument (1, 3, 2));
    // Taken as text before the restore. Vars share their objects by reference, so a second var
    // would change along with the document and prove nothing.
    const auto before = text (document);

    restoreFirstStage (*engine, document, hooks, failures);
    // Writes a property into the stored lane. If the store held the document's own object,
    // "bypassed" would appear in the document too.
    engine->setAutomationBypass ("100-volume", true);
    EXPECT_TRUE ((bool) engine->getAutomationLanes ("100")[0]["bypassed"]);
    EXPECT_EQ (text (document), before);

    // The same document again restores the lane as it gave it.
    engine->replaceWithEmptyEdit();
    deleteEditTracks (*engine);
    restoreFirstStage (*engine, document, hooks, failures);
    EXPECT_FALSE (engine->getAutomationLanes ("100")[0].hasProperty ("bypassed"));
    EXPECT_EQ (failures.count, 0);
}

//==============================================================================
TEST (HydrationEntries, PluginRequestAndSavedDescription)
{
    struct Case { const char* entry; const char* request; const char* saved; };
    // In turn: unknown keys are dropped and no description is saved; parameters join the
    // description while a list that is no array is left out; an empty description still counts,
    // with null for absent parameters; an entry that is no object gives null for both.
    const Case cases[] = {
        { R"({"pluginPath": "/p/a.vst3", "preferInstrument": false, "other": 1})",
          R"({"pluginPath": "/p/a.vst3", "preferInstrument": false})", "null" },
        { R"({"pluginUniqueId": "123", "keepWhenUnavailable": {"name": "Pad", "format": "VST3"},
              "parameters": {"gain": 0.5}, "automationEnabledParams": "notAnArray"})",
          R"({"pluginUniqueId": "123"})",
          R"({"name": "Pad", "format": "VST3", "parameters": {"gain": 0.5}})" },
        { R"({"keepWhenUnavailable": {}, "automationEnabledParams": ["a"]})",
          R"({})", R"({"parameters": null, "automationEnabledParams": ["a"]})" },
        { R"("not an object")", "null", "null" },
    };

    for (const auto& c : cases)
    {
        const auto entry = json (c.entry);
        EXPECT_EQ (text (pluginRequestFromInsertEntry (entry)), text (json (c.request))) << c.entry;
        EXPECT_EQ (text (savedInsertFromEntry (entry)), text (json (c.saved))) << c.entry;
    }
}

TEST (HydrationEntries, ProjectFolderOfAPath)
{
    // Both kinds of separator are recognised on every platform. A file directly under the root
    // keeps the separator as its folder, and a path without any separator comes back unchanged.
    const std::pair<const char*, const char*> cases[] = {
        { "", "" },
        { "/home/u/Songs/a.ovs", "/home/u/Songs" },
        { "/a.ovs", "/" },
        { "C:\\Songs\\a.ovs", "C:\\Songs" },
        { "\\a.ovs", "\\" },
        { "a.ovs", "a.ovs" },
    };

    for (const auto& [path, folder] : cases)
        EXPECT_EQ (projectFolderOf (path), juce::String (folder)) << path;
}

TEST (HydrationEntries, ProgressEventKeysAppearOnlyWhenTheyMean)
{
    // With an empty plug-in name and a token of 0, those keys are left out, and so is namesPlugin
    // although the flag is set.
    EXPECT_EQ (text (makeProgressEvent ({ "Restoring tracks", 1, 3, {}, 0, true }, 2)),
               text (json (R"({"phase": "Restoring tracks", "current": 1, "total": 3, "hydrationGeneration": 2})")));
    EXPECT_EQ (text (makeProgressEvent ({ "Restoring plug-ins", 0, 2, "Pad", 7, true }, 1)),
               text (json (R"({"phase": "Restoring plug-ins", "current": 0, "total": 2, "pluginName": "Pad",
                               "paintToken": 7, "namesPlugin": true, "hydrationGeneration": 1})")));
    // An empty failure log means success, and the count and details are then left out, not sent as
    // 0 and an empty string.
    EXPECT_EQ (text (makeHydrationResult (3, {})), text (json (R"({"success": true, "hydrationGeneration": 3})")));
}
