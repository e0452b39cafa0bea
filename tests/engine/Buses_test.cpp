/*
 * Drives buses, track order and pan depth through the bridge's string-named calls, the way a page
 * would, and checks the answers against the engine behind them. Each test sends JSON parameters
 * with call() and then looks either at the returned object or at the audio tracks of the current
 * Edit. The fixture's order() turns the Edit's track order into one comparable string, which the
 * refusal and reorder tests rely on. Errors come back as values with a code and a message, so a
 * refused call is checked like any other answer.
 */
#include "engine/Buses.h"
#include "engine/EngineManager.h"
#include "support/SessionBridge.h"
#include "te/plugins/LevelMeterPlugin.h"

using ostrevane::test::SessionBridge;

namespace
{
    struct Buses : SessionBridge
    {
        // Fetched anew on each call, so no reference to the engine manager is kept between steps.
        ostrevane::engine::EngineManager& engine() { return bridge.window().getWorkstation().getEngineManager(); }

        juce::var createBus (const juce::String& paramsText)   { return call ("buses.create", json (paramsText)); }

        // Makes ordinary tracks with the ids "1" to "n". The index 999 lies far past the end, so
        // each track lands after the one before and the reorder tests start from 1,2,3,4.
        void createTracks (int n)
        {
            for (int i = 1; i <= n; ++i)
                call ("tracks.create", json (R"({"index":999,"id":")" + juce::String (i) + R"(","name":"T)" + juce::String (i) + "\"}"));
        }

        // Joins the page ids of the Edit's audio tracks in their Edit order, for example
        // "3,1,2,4". Buses are audio tracks too, so a bus created by mistake would change the
        // string; the master is not among them.
        juce::String order()
        {
            juce::StringArray ids;
            for (auto* track : te::getAudioTracks (*engine().getEdit()))
                ids.add (engine().getAppTrackId (*track));
            return ids.joinIntoString (",");
        }
    };
}

TEST_F (Buses, CreatedWithDefaults)
{
    // No parameters at all: name, channel count, time base and id must all come from defaults.
    const auto bus = call ("buses.create");
    ASSERT_TRUE (bus.isObject()) << juce::JSON::toString (bus);
    EXPECT_EQ (bus["name"].toString(), "Bus 1");
    EXPECT_EQ (bus["type"].toString(), "bus");
    EXPECT_TRUE (static_cast<bool> (bus["isBus"]));
    EXPECT_EQ (bus["channelCount"], juce::var (2));
    EXPECT_EQ (bus["timeBase"].toString(), "linear");
    EXPECT_EQ (bus["id"].toString().length(), 13) << "epoch milliseconds";

    auto* track = engine().findTrackById (bus["id"].toString());
    // The checks below dereference the track, so a missing one has to end the test here.
    ASSERT_NE (track, nullptr);
    EXPECT_TRUE (track->isSoloIsolate (false)) << "solo-safe";
    EXPECT_NE (dynamic_cast<te::LevelMeterPlugin*> (track->getAllPlugins().getLast()), nullptr) << "a meter at the end";
    EXPECT_TRUE (engine().isBusTrack (bus["id"].toString()));
    EXPECT_FALSE (engine().isBusTrack ("123"));
}

TEST_F (Buses, ChannelCounts)
{
    struct Case { int requested, expected; };
    // Whatever is asked for ends up as mono or stereo: -3 and 0 rise to 1, 3 and 8 fall to 2. The
    // helper and the created bus are both checked, so the two cannot drift apart.
    for (const auto& c : { Case { -3, 1 }, { 0, 1 }, { 1, 1 }, { 2, 2 }, { 3, 2 }, { 8, 2 } })
    {
        EXPECT_EQ (ostrevane::engine::busChannelCount (c.requested), c.expected) << c.requested;
        const auto bus = createBus (R"({"channelCount":)" + juce::String (c.requested) + "}");
        EXPECT_EQ (bus["channelCount"], juce::var (c.expected)) << c.requested;
    }
}

TEST_F (Buses, RefusedIdsCreateNothing)
{
    // One ordinary track and one bus take the ids 1 and 50, so the duplicate cases cover both
    // kinds of track.
    createTracks (1);
    createBus (R"({"busId":"50"})");

    struct Case { const char* busId; const char* message; };
    const Case cases[] {
        { "999",  "Invalid bus ID" },
        // Read as a number, these name the master wherever a routing reads them.
        { "0999", "Invalid bus ID" },
        { "999a", "Invalid bus ID" },
        { "1",    "Duplicate bus ID: 1" },     // an ordinary track's id
        { "50",   "Duplicate bus ID: 50" },
    };

    for (const auto& c : cases)
    {
        // Taken anew for each case, so a refusal that still left a track behind shows up under its
        // own id.
        const auto before = order();
        const auto result = createBus (R"({"busId":")" + juce::String (c.busId) + "\"}");
        EXPECT_EQ (errorCode (result), "VALIDATION") << c.busId;
        EXPECT_EQ (errorMessage (result), c.message) << c.busId;
        EXPECT_EQ (order(), before) << c.busId;
    }
}

TEST_F (Buses, AnIdThatIsNotADecimalNumberIsStoredAsGiven)
{
    // The given id replaces the generated one, but the other defaults still apply: the name is
    // numbered from 1 and the channel count of 0 is raised to 1.
    const auto bus = createBus (R"({"channelCount": 0, "busId": "b2"})");
    ASSERT_FALSE (bus.hasProperty ("error")) << juce::JSON::toString (bus);
    EXPECT_EQ (bus["name"].toString(), "Bus 1");
    EXPECT_EQ (bus["channelCount"], juce::var (1));
    EXPECT_TRUE (bridge.window().getWorkstation().getEngineManager().isBusTrack (juce::String ("b2")));
    // Ids that are not numbers are held to the same uniqueness rule as the numeric ones.
    EXPECT_EQ (errorMessage (createBus (R"({"busId": "b2"})")), "Duplicate bus ID: b2");
}

TEST_F (Buses, ListedRenamedAndDeleted)
{
    createTracks (2);
    // This bus is made through the tracks call and has a name of its own, yet it takes up a
    // number, so the next unnamed bus becomes "Bus 2".
    call ("tracks.create", json (R"({"id":"20","type":"bus","name":"Drums bus"})"));
    const auto second = createBus (R"({"busId":"21"})");
    EXPECT_EQ (second["name"].toString(), "Bus 2") << "a bus made as a track counts";
    createBus (R"({"busId":"22","name":"FX","channelCount":1})");

    const auto all = call ("buses.getAll");
    // Five tracks exist by now; the ordinary ones, 1 and 2, are left out of the list.
    ASSERT_EQ (all.size(), 3);
    EXPECT_EQ (all[0]["id"], juce::var (20));
    EXPECT_EQ (all[1]["id"], juce::var (21));
    EXPECT_EQ (all[2]["name"].toString(), "FX");

    EXPECT_EQ (call ("buses.rename", json (R"({"trackId":"21","name":"Verb"})"))["name"].toString(), "Verb");
    const auto missing = call ("buses.rename", json (R"({"trackId":"77","name":"x"})"));
    EXPECT_EQ (errorCode (missing), "NOT_FOUND");
    // A failed rename does not name the id, while a failed delete further down does.
    EXPECT_EQ (errorMessage (missing), "Bus not found");

    // Deletion takes any track with the id.
    const auto deleted = call ("buses.delete", json (R"({"trackId":"1"})"));
    EXPECT_EQ (juce::JSON::toString (deleted, true), R"({"success": true, "trackId": "1"})");
    EXPECT_EQ (engine().findTrackById ("1"), nullptr);

    const auto unknown = call ("buses.delete", json (R"({"trackId":"77"})"));
    EXPECT_EQ (errorCode (unknown), "NOT_FOUND");
    EXPECT_EQ (errorMessage (unknown), "Bus not found: 77");

    EXPECT_EQ (call ("buses.frobnicate").toString(), "error: unknown buses method: buses.frobnicate");
}

TEST_F (Buses, TracksReorderOneAtATime)
{
    createTracks (4);

    struct Case { const char* id; int newIndex; const char* expected; };
    // The cases run on one Edit, so each starts from the order the one before left. newIndex
    // counts places with the moved track taken out: in the last case 1,2,4,3 without track 1 is
    // 2,4,3, and putting it back at place 2 gives 2,4,1,3.
    const Case cases[] {
        { "3", -5, "3,1,2,4" },     // clamped to the front
        { "3", 99, "1,2,4,3" },     // clamped to the end
        { "2", 1,  "1,2,4,3" },     // its own place: nothing moves
        { "1", 2,  "2,4,1,3" },
    };

    for (const auto& c : cases)
    {
        const auto result = call ("tracks.reorder", json (R"({"trackId":")" + juce::String (c.id) + R"(","newIndex":)" + juce::String (c.newIndex) + "}"));
        EXPECT_EQ (result["id"].toString(), c.id);
        EXPECT_EQ (order(), c.expected) << c.id << " to " << c.newIndex;
    }

    // An unknown track is answered with nothing instead of an error object.
    EXPECT_TRUE (call ("tracks.reorder", json (R"({"trackId":"77","newIndex":0})")).isVoid());
}

TEST_F (Buses, TracksReorderInBatches)
{
    createTracks (4);

    // The listed tracks go to the end in the order given: 1,2,3,4 keeps 2,4 and then gains 3,1.
    // The master, the empty id and the unknown 77 are skipped without failing the call.
    const auto list = call ("tracks.reorderBatch", json (R"({"trackIds":["3","999","","77","1"]})"));
    EXPECT_EQ (order(), "2,4,3,1");
    ASSERT_EQ (list.size(), 5) << "every track and the master";
    EXPECT_EQ (list[2]["id"], juce::var (3));
    EXPECT_EQ (list[4]["id"], juce::var (999));

    // The answer is the full list of five even when nothing was moved.
    EXPECT_EQ (call ("tracks.reorderBatch", json (R"({"trackIds":"2"})")).size(), 5);
    EXPECT_EQ (order(), "2,4,3,1") << "only an array moves tracks";
}

TEST_F (Buses, PanDepth)
{
    // A call without a depth answers with -3 dB.
    EXPECT_EQ (static_cast<double> (call ("mix.setPanDepth")["depthDb"]), -3.0);

    struct Case { const char* depth; const char* message; };
    // The depth is printed with at most six decimals, so -0.1234567 is rounded to -0.123457 in the
    // message.
    for (const auto& c : { Case { "-5", "Unknown pan depth: -5 dB" }, Case { "-4.51", "Unknown pan depth: -4.51 dB" },
                           Case { "-0.1234567", "Unknown pan depth: -0.123457 dB" } })
    {
        const auto refused = call ("mix.setPanDepth", json (R"({"depthDb":)" + juce::String (c.depth) + "}"));
        EXPECT_EQ (errorCode (refused), "VALIDATION");
        EXPECT_EQ (errorMessage (refused), c.message);
    }

    // A depth 0.0000001 away from -4.5 still matches it, whereas -4.51 above was refused.
    const auto nearly = call ("mix.setPanDepth", json (R"({"depthDb":-4.5000001})"));
    EXPECT_EQ (static_cast<double> (nearly["depthDb"]), -4.5000001) << "accepted and kept as given";
}
