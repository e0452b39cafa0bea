/*
 * Checks how the routing table accepts, refuses, delays and forgets routes between four tracks.
 * The fixture is also the table's host: the table calls back into it to find tracks, to disarm
 * them and to sync inputs, and the fixture counts or stores what it is asked. A setter answers
 * with the track when it accepts a route and with an error object when it refuses, and the tests
 * mostly tell the two apart through refusalOf.
 */
#include "BareEditTracks.h"
#include "engine/RoutingTable.h"
#include "te/playback/PlaybackTestSupport.h"

#include <gtest/gtest.h>

using namespace ostrevane;
using ostrevane::engine::EngineManager, ostrevane::engine::RoutingTable;

namespace
{
    /** Tracks "1".."4" (A to D) of a bare Edit, with what the table asks of its host
        counted. */
    struct RoutingTableTest : test::PlaybackFixture, RoutingTable::Host, ::testing::Test
    {
        // The tracks are made in the Edit that comes from the first base, and the table receives
        // the fixture as its host, so both rely on the bases being constructed first.
        test::BareEditTracks tracks { *edit, 4 };
        RoutingTable table { *this };
        // Indexed by the engine's track key, not by the ids "1" to "4".
        std::map<std::string, bool> armed;
        int inputSyncs = 0, stateChanges = 0;

        // The id must be that of an existing track, as the result is dereferenced unchecked.
        te::AudioTrack& t (int id)      { return *findTrackById (juce::String (id)); }

        // Gives, for example, {"type":"track","targetId":"2"}. Outputs name the other track as
        // targetId, inputs as sourceId, and the id is a string in both.
        static juce::var route (const char* type, int id, const char* idName)
        {
            return juce::JSON::parse (juce::String ("{\"type\":\"") + type + "\",\"" + idName + "\":\"" + juce::String (id) + "\"}");
        }

        static juce::var output (int to)    { return route ("track", to, "targetId"); }
        static juce::var input (int from)   { return route ("track", from, "sourceId"); }

        // Host
        te::Edit* getEdit() const noexcept override                 { return edit.get(); }
        juce::String getAppTrackId (te::AudioTrack& track) override { return tracks.idOf (track); }

        te::AudioTrack* findTrackById (const juce::String& id) override             { return tracks.byId (id); }
        te::AudioTrack* findTrackByItemId (const std::string& key) const override   { return tracks.byKey (key); }

        // The same answer for every track, so refusals in these tests come from the routes
        // themselves and not from the kind of track.
        bool isBusTrack (const te::AudioTrack&) const override          { return false; }
        bool canTakeAudioInput (const te::AudioTrack&) const override   { return true; }
        bool isInputMonitoring (const std::string&) const override      { return false; }

        bool isTrackArmed (const std::string& key) const override
        {
            // A track without an entry counts as not armed, and looking it up adds none.
            const auto found = armed.find (key);
            return found != armed.end() && found->second;
        }

        void disarmStoredTrack (const std::string& key) override
        {
            if (const auto found = armed.find (key); found != armed.end())
                found->second = false;
        }

        void syncInputs (bool) override                 { ++inputSyncs; }
        void noteStateChanged() noexcept override       { ++stateChanges; }
        // Answers a plain id string, which refusalOf can tell from an error object.
        juce::var trackToVar (te::AudioTrack& track) override { return tracks.idOf (track); }
    };

    // An empty string means no refusal, whether the answer is a track id or void.
    juce::String refusalOf (const juce::var& answer)
    {
        return answer.isObject() ? answer["error"]["code"].toString() : juce::String();
    }
}

// Each step is one setter call on the routes the earlier steps made; a refusal changes
// nothing, so the later steps see only the accepted routes.
TEST_F (RoutingTableTest, RoutesThatWouldFeedBackAreRefusedBeforeAnythingChanges)
{
    struct Step { const char* what; bool isOutput; int track, other; const char* refusal; };
    // The accepted steps build the chain A to B to C to D, since taking a track as input counts as
    // a link from it. Steps refused with VALIDATION would close a loop: C to C alone, B back to A,
    // C back to B, C back to A through B, and finally D back to A through the whole chain. Naming
    // the same link from its other end, as in "C into D", is accepted.
    const Step steps[] {
        { "A plays into B",                         true,  1, 2, "" },
        { "B into A closes a loop of outputs",      true,  2, 1, "VALIDATION" },
        { "a track into itself",                    true,  3, 3, "VALIDATION" },
        { "C takes B as input",                     false, 3, 2, "" },
        { "B taking C would hear itself",           false, 2, 3, "VALIDATION" },
        { "B taking A hears A's output twice",      false, 2, 1, "" },
        { "A taking C: C hears A through B",        false, 1, 3, "VALIDATION" },
        { "D may take C",                           false, 4, 3, "" },
        { "C into D: D already takes C",            true,  3, 4, "" },
        { "D into A: A feeds D through B and C",    true,  4, 1, "VALIDATION" },
        { "an unknown track",                       true,  1, 9, "NOT_FOUND" },
    };

    for (const auto& step : steps)
    {
        const auto id = juce::String (step.track);
        // Covers inputs only; that a refused output changed nothing is checked after the loop.
        const auto before = table.getInputRoutings().size();
        const auto answer = step.isOutput ? table.setOutputRouting (id, output (step.other))
                                          : table.setInputRouting (id, input (step.other));

        EXPECT_EQ (refusalOf (answer), juce::String (step.refusal)) << step.what;

        if (juce::String (step.refusal).isNotEmpty())
            EXPECT_EQ (table.getInputRoutings().size(), before) << step.what;
        else
            EXPECT_EQ (answer.toString(), id) << step.what << ": answers the track";
    }

    // Still B, although the last step asked for track 9: an unknown target leaves the earlier
    // route in place.
    EXPECT_EQ (t (1).getOutput().getDestinationTrack(), &t (2));
    EXPECT_EQ (t (4).getOutput().getDestinationTrack(), nullptr) << "D's refused output changed nothing";

    // A reaches D by way of B and C. The way back does not exist, because D's output into A was
    // refused.
    EXPECT_TRUE (table.routeReaches (t (1), t (4), false));
    EXPECT_FALSE (table.routeReaches (t (4), t (1), true));
    EXPECT_EQ (table.getInputConsumers (t (3)), juce::Array<te::AudioTrack*> { &t (4) });
}

TEST_F (RoutingTableTest, OnlyTheOutermostBatchDoesTheDeferredWork)
{
    table.beginBatch();
    table.beginBatch();

    // Requests are checked and answered at once even inside a batch; it is the syncing and the
    // tracks' outputs that wait.
    ASSERT_EQ (refusalOf (table.setInputRouting ("2", input (1))), "");
    ASSERT_EQ (refusalOf (table.setInputRouting ("3", input (2))), "");
    EXPECT_EQ (inputSyncs, 0);
    EXPECT_EQ (t (1).getOutput().getDestinationTrack(), nullptr) << "outputs wait for the batch";

    table.endBatch();
    EXPECT_EQ (inputSyncs, 0) << "an inner end does nothing";

    table.endBatch();
    EXPECT_EQ (inputSyncs, 1) << "the outer end syncs once";
    EXPECT_EQ (t (1).getOutput().getDestinationTrack(), &t (2)) << "a track taken as input plays into its consumer";
    EXPECT_EQ (t (2).getOutput().getDestinationTrack(), &t (3));

    // One end more than there were begins must not upset the nesting or sync again.
    table.endBatch();
    EXPECT_EQ (inputSyncs, 1) << "an end without a batch does nothing";
    // State changes are not gathered into one as the input sync is: the count matches the two
    // routes set.
    EXPECT_EQ (stateChanges, 2);
}

TEST_F (RoutingTableTest, AnOutputToNowhereDisarmsTheTrack)
{
    const auto key = EngineManager::keyFor (t (1));
    // Armed beforehand, so the disarming has something to change.
    armed[key] = true;

    ASSERT_EQ (refusalOf (table.setOutputRouting ("1", juce::JSON::parse (R"({"type":"none"})"))), "");
    EXPECT_FALSE (isTrackArmed (key));
    EXPECT_TRUE (t (1).getOutput().isDisconnected());
    // "none" is a routing of its own and is stored; forget is what removes the entry.
    ASSERT_NE (table.findOutputRouting (key), nullptr);

    table.forget (key);
    EXPECT_EQ (table.findOutputRouting (key), nullptr);
}

TEST_F (RoutingTableTest, ARestoreIsAnsweredOnlyWithItsRefusals)
{
    using Answer = RoutingTable::Answer;

    // With Answer::none an accepted route gives void instead of the track, so a caller has only
    // errors to look at.
    EXPECT_TRUE (table.setOutputRouting ("1", output (2), Answer::none).isVoid());
    EXPECT_EQ (t (1).getOutput().getDestinationTrack(), &t (2)) << "the route is made all the same";

    // A already plays into B, so this would close a loop, and the error comes back despite
    // Answer::none.
    EXPECT_EQ (refusalOf (table.setOutputRouting ("2", output (1), Answer::none)), "VALIDATION");
    EXPECT_TRUE (table.setInputRouting ("3", input (2), Answer::none).isVoid());
    // A void route removes the stored entry, unlike a route of type "none", which is stored.
    EXPECT_TRUE (table.setOutputRouting ("1", juce::var(), Answer::none).isVoid());
    EXPECT_EQ (table.findOutputRouting (EngineManager::keyFor (t (1))), nullptr);
}
