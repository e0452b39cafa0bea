/*
 * Drives an automation lane store through sets, moves, deletes, bypasses and direct writes, and
 * reads its lookups back after them. The test fixture is itself the store's host: it finds tracks
 * in a small bare edit, answers with plain track ids, and writes gain, pan and mute calls into a
 * list of strings. Two tests are tables of steps run in order on one store, so a row's expected
 * text depends on the rows above it and they can't be reordered freely. The remaining test edits
 * an answer and checks that the stored lane is untouched.
 */
#include "BareEditTracks.h"
#include "engine/AutomationLaneStore.h"
#include "te/playback/PlaybackTestSupport.h"

#include <gtest/gtest.h>

using namespace ostrevane;
using ostrevane::engine::AutomationLaneStore, ostrevane::engine::EngineManager;

namespace
{
    /** Tracks "1".."3" of a bare Edit, with the handbacks the store sends to the tracks'
        own controls recorded. */
    struct LaneStoreTest : test::PlaybackFixture, AutomationLaneStore::Host, ::testing::Test
    {
        // The base fixture's edit can be used here because base classes are constructed before
        // members. The store is declared after the tracks, so it is destroyed before them.
        test::BareEditTracks tracks { *edit, 3 };
        AutomationLaneStore store { *this };
        juce::StringArray handbacks;

        /** A volume lane with one point of `db`, or (pan) a pan lane, on a track. */
        static juce::var lane (const juce::String& id, const juce::String& trackId, const char* parameter = "volume", double value = -6.0)
        {
            // The ids and the parameter are pasted into the JSON unescaped, so they must not hold
            // quotes or backslashes. The function is static so that the captureless lambdas in the
            // first table can call it.
            return juce::JSON::parse (R"({"id":")" + id + R"(","trackId":")" + trackId + R"(","target":{"type":"TRACK","parameterId":")"
                                      + parameter + R"("},"points":[{"position":{"ticks":0},"value":)" + juce::String (value) + "}]}");
        }

        // Gives "v@1 p@1" for two lanes, in array order, so a comparison checks the order of an
        // answer as well as its contents. The argument has to be an array: getArray() returns null
        // for anything else.
        juce::String idsOf (const juce::var& lanes) const
        {
            juce::StringArray ids;
            for (const auto& l : *lanes.getArray())
                ids.add (l["id"].toString() + "@" + l["trackId"].toString());
            return ids.joinIntoString (" ");
        }

        // Host
        te::Edit* getEdit() const noexcept override                     { return edit.get(); }
        juce::String getMasterAutomationMode() const override           { return "read"; }
        bool isAutomationSuspended() const noexcept override            { return false; }
        double getPanDepth() const noexcept override                    { return -3.0; }
        void noteEntryChanged (const std::string&) override             {}
        // Answering with the bare id lets a step show which track the store replied with, such as
        // "2" once v is written on track 2.
        juce::var trackToVar (te::AudioTrack& track) override           { return tracks.idOf (track); }
        juce::var masterTrackToVar() override                           { return "master"; }
        // Runs the change before returning, so its effects are complete when the test goes on to
        // read the store and the handbacks.
        void runParameterChange (std::function<void()> change) override { change(); }

        te::AudioTrack* findTrackById (const juce::String& id) override             { return tracks.byId (id); }
        te::AudioTrack* findTrackByItemId (const std::string& key) const override   { return tracks.byKey (key); }

        juce::var setTrackGain (const juce::String& id, double db) override
        {
            // Rounding to whole decibels keeps a small float error out of the text: -5.9999998 on
            // track 1 is still recorded as "gain 1 -6".
            handbacks.add ("gain " + id + " " + juce::String (juce::roundToInt (db)));
            return {};
        }

        juce::var setTrackPan (const juce::String& id, double pan, int) override
        {
            handbacks.add ("pan " + id + " " + juce::String (pan));
            return {};
        }

        juce::var setTrackMute (const juce::String& id, bool muted) override
        {
            handbacks.add ("mute " + id + " " + juce::String (muted ? 1 : 0));
            return {};
        }
    };
}

// Each step changes the store, then every lookup is read again. A lane id names one
// lane: writing it under another track moves it, and the control it stops driving
// keeps the lane's value.
TEST_F (LaneStoreTest, LookupsFollowEachChangeAndHandBackWhatStopsBeingDriven)
{
    struct Step
    {
        const char* what;
        std::function<juce::var (AutomationLaneStore&)> change;
        const char *answer, *onTrack1, *onTrack2, *all, *handbacks;
    };

    // Moving v hands -6 dB back to track 1, the track it leaves; deleting it later hands the same
    // value to track 2. The unknown track 7 and the refused master pan change no lookup. A second
    // delete answers "0" and hands nothing back. A bypassed lane stays listed on its track, yet
    // its 0.5 goes back to the pan control.
    const Step steps[] {
        { "a lane on track 1",          [] (auto& s) { return s.setAutomationLane (lane ("v", "1")); },
          "1", "v@1", "", "v@1", "" },
        { "another on track 1",         [] (auto& s) { return s.setAutomationLane (lane ("p", "1", "pan", 0.5)); },
          "1", "v@1 p@1", "", "v@1 p@1", "" },
        { "v moves to track 2",         [] (auto& s) { return s.setAutomationLane (lane ("v", "2")); },
          "2", "p@1", "v@2", "p@1 v@2", "gain 1 -6" },
        { "a track that is not there",  [] (auto& s) { return s.setAutomationLane (lane ("x", "7")); },
          "", "p@1", "v@2", "p@1 v@2", "" },
        { "master pan is refused",      [] (auto& s) { return s.setAutomationLane (lane ("m", "999", "pan")); },
          "VALIDATION", "p@1", "v@2", "p@1 v@2", "" },
        { "deleting v",                 [] (auto& s) { return juce::var (s.deleteAutomationLane ("v")); },
          "1", "p@1", "", "p@1", "gain 2 -6" },
        { "deleting v again",           [] (auto& s) { return juce::var (s.deleteAutomationLane ("v")); },
          "0", "p@1", "", "p@1", "" },
        { "bypassing p",                [] (auto& s) { return s.setAutomationBypass ("p", true); },
          "1", "p@1", "", "p@1", "pan 1 0.5" },
    };

    for (const auto& step : steps)
    {
        // Without this, "gain 1 -6" from the move would show up again in the row after it.
        handbacks.clear();
        const auto answer = step.change (store);
        // A refusal is an object, compared by its error code; other answers are plain values,
        // compared by their text. A void answer reads as "", the text expected for track 7.
        const auto answerText = answer.isObject() ? answer["error"]["code"].toString() : answer.toString();

        EXPECT_EQ (answerText, juce::String (step.answer)) << step.what;
        EXPECT_EQ (idsOf (store.getAutomationLanes ("1")), step.onTrack1) << step.what;
        EXPECT_EQ (idsOf (store.getAutomationLanes ("2")), step.onTrack2) << step.what;
        EXPECT_EQ (idsOf (store.getAutomationLanes ("")), step.all) << step.what;
        EXPECT_EQ (handbacks.joinIntoString (", "), juce::String (step.handbacks)) << step.what;
    }

    // Track 3 was never written and the master lane was refused, so both must still be empty after
    // the whole run.
    EXPECT_EQ (idsOf (store.getAutomationLanes ("3")), "");
    EXPECT_EQ (idsOf (store.getAutomationLanes ("999")), "");
}

TEST_F (LaneStoreTest, AnswersAreCopiesThatShareNothingWithTheStore)
{
    store.setAutomationLane (lane ("v", "1"));

    auto answer = store.getAutomationLanes ("1");
    // Copying a juce::var shares the object behind it, so an answer that passed on the stored
    // lanes would carry these edits into the store. One edit is on the lane and one inside its
    // point, which also catches a copy made only at the top level.
    answer[0].getDynamicObject()->setProperty ("id", "changed");
    answer[0]["points"][0].getDynamicObject()->setProperty ("value", 3);

    const auto& stored = store.getStoredLanes().at (EngineManager::keyFor (*findTrackById ("1")))[0];
    EXPECT_EQ (stored["id"].toString(), "v");
    EXPECT_EQ (static_cast<double> (stored["points"][0]["value"]), -6.0);
}

// However a lane came to be stored (or stopped being stored), writing its id under
// another track leaves one lane with that id.
TEST_F (LaneStoreTest, ALaneIdStaysOnOneTrackWhicheverWayItWasStored)
{
    // setStoredLanes() and forget() take a track's key, while the lanes name their track by id.
    const auto keyOf = [this] (const char* id) { return EngineManager::keyFor (*findTrackById (id)); };

    struct Step
    {
        const char* what;
        std::function<void (AutomationLaneStore&)> change;
        const char *onTrack1, *onTrack2, *all;
    };

    // In the third row track 1's list changes from v to w without a delete, so writing v on track
    // 2 must leave w@1 alone. In the fourth, the first write moves w to track 2 and the second
    // replaces it there, giving "v@2 w@2" and no second w.
    const Step steps[] {
        { "stored directly, then written on 2", [&] (auto& s) { s.setStoredLanes (keyOf ("1"), { lane ("v", "1") });
                                                                s.setAutomationLane (lane ("v", "2")); },
          "", "v@2", "v@2" },
        { "track 2 forgotten, then v on 1",     [&] (auto& s) { s.forget (keyOf ("2"));
                                                                s.setAutomationLane (lane ("v", "1")); },
          "v@1", "", "v@1" },
        { "replaced directly, then v on 2",     [&] (auto& s) { s.setStoredLanes (keyOf ("1"), { lane ("w", "1") });
                                                                s.setAutomationLane (lane ("v", "2")); },
          "w@1", "v@2", "w@1 v@2" },
        { "w written on 2 twice",               [&] (auto& s) { s.setAutomationLane (lane ("w", "2"));
                                                                s.setAutomationLane (lane ("w", "2")); },
          "", "v@2 w@2", "v@2 w@2" },
        { "cleared, then w on 1",               [&] (auto& s) { s.clear();
                                                                s.setAutomationLane (lane ("w", "1")); },
          "w@1", "", "w@1" },
        { "deleted, then w on 2 and 1",         [&] (auto& s) { s.deleteAutomationLane ("w");
                                                                s.setAutomationLane (lane ("w", "2"));
                                                                s.setAutomationLane (lane ("w", "1")); },
          "w@1", "", "w@1" },
    };

    for (const auto& step : steps)
    {
        step.change (store);
        EXPECT_EQ (idsOf (store.getAutomationLanes ("1")), step.onTrack1) << step.what;
        EXPECT_EQ (idsOf (store.getAutomationLanes ("2")), step.onTrack2) << step.what;
        EXPECT_EQ (idsOf (store.getAutomationLanes ("")), step.all) << step.what;
    }
}
