/*
 * Sends automation commands through the session bridge and checks both the answers and the engine
 * behind them: curves, parameter values and the user's own settings. A lane is a JSON object kept
 * under a track; storing it writes its points into the curve of the parameter its target names.
 * When a lane stops driving, through deletion, bypass, suspension or the track's mode, the curve
 * is emptied and the value it last gave is handed back to the parameter or to the user's setting.
 * Volume and send level are held as fader positions, not decibels, so the expected numbers below
 * are converted ones.
 */
#include "processors/BuiltInProcessors.h"
#include "engine/AutomationState.h"
#include "engine/ProgramIdentifiers.h"
#include "engine/TrackMixer.h"
#include "support/SessionBridge.h"
#include "te/plugins/AuxSendPlugin.h"
#include "te/plugins/PluginCache.h"
#include "te/plugins/VolumeAndPanPlugin.h"
#include "engine/Tracks.h"

using ostrevane::test::SessionBridge;
namespace ids = ostrevane::ids;

namespace
{
    /** A lane object for `trackId` driving `type`/`parameter`, with points at the given
        milliseconds and values. */
    juce::var makeLane (const juce::String& id, const juce::String& trackId, const juce::String& type,
                        const juce::String& parameter, std::initializer_list<std::pair<double, double>> points,
                        const juce::String& extraTarget = {})
    {
        juce::StringArray pointTexts;
        for (const auto& [millis, value] : points)
            pointTexts.add ("{\"position\":{\"millis\":" + juce::String (millis) + "},\"value\":" + juce::String (value) + "}");

        // The texts go into the JSON as they are, so they must hold no quotes. extraTarget lands
        // inside the target object after parameterId and therefore has to begin with its own
        // comma, as in ,"sendId":"s1".
        return juce::JSON::parse ("{\"id\":\"" + id + "\",\"trackId\":\"" + trackId + "\",\"name\":\"kept\","
                                  "\"target\":{\"type\":\"" + type + "\",\"parameterId\":\"" + parameter + "\"" + extraTarget + "},"
                                  "\"points\":[" + pointTexts.joinIntoString (",") + "]}");
    }

    juce::var params (const char* key, const juce::var& value)
    {
        auto* object = new juce::DynamicObject();
        // The var returned below takes over the new object by reference count, so nothing needs to
        // delete it.
        object->setProperty (key, value);
        return juce::var (object);
    }

    juce::StringArray laneIdsAndTracks (const juce::var& lanes)
    {
        juce::StringArray list;
        // An answer that is not an array gives an empty list, so a refused call shows up as a
        // failed comparison and not as a crash.
        if (auto* array = lanes.getArray())
            for (const auto& lane : *array)
                list.add (lane["id"].toString() + "@" + lane["trackId"].toString());
        return list;
    }
}

// The helpers look up the engine and the track by id on each call and keep no pointers, which
// matters in tests that reset the session or delete a track.
struct AutomationCommands : SessionBridge
{
    ostrevane::engine::EngineManager& engine() { return bridge.window().getWorkstation().getEngineManager(); }

    te::AudioTrack* track (const juce::String& id)    { return engine().findTrackById (id); }

    te::AudioTrack* createTrack (const juce::String& id, int channels = 1)
    {
        call ("tracks.create", json ("{\"id\":\"" + id + "\",\"name\":\"T" + id + "\",\"channelCount\":" + juce::String (channels) + "}"));
        return track (id);
    }

    // Dereferences straight away, so the track has to exist before this is called.
    te::AutomatableParameter& volume (const juce::String& id)   { return *track (id)->getVolumePlugin()->volParam; }

    juce::var setLane (const juce::var& lane)                    { return call ("automation.setLane", params ("lane", lane)); }

    te::AuxSendPlugin* addSend (te::AudioTrack& owner, const juce::String& sendId)
    {
        auto plugin = engine().getEdit()->getPluginCache().createNewPlugin (te::AuxSendPlugin::create (0));
        // The index -1 appends at the end of the list. The list then holds the plugin, so the raw
        // pointer returned stays good only while the plugin remains on the track.
        owner.getPluginList().insertPlugin (plugin, -1);
        // Lanes name a send by this id in their sendId, so without it no lane could find the
        // plugin.
        plugin->state.setProperty (ids::ovAppSendId, sendId, nullptr);
        return dynamic_cast<te::AuxSendPlugin*> (plugin.get());
    }

    te::Plugin* addInsert (te::AudioTrack& owner, const juce::String& insertId)
    {
        // The application's own channel pan serves as the insert because it has an automatable
        // "depth", which the insert test drives.
        auto plugin = engine().getEdit()->getPluginCache().createNewPlugin (ostrevane::processors::OstrevaneChannelPan::xmlTypeName, {});
        owner.getPluginList().insertPlugin (plugin, -1);
        plugin->state.setProperty (ids::ovAppInsertId, insertId, nullptr);
        return plugin.get();
    }
};

TEST_F (AutomationCommands, UnknownVerbsAnswerTheGroupText)
{
    // A bare prefix with nothing after the dot gets the same answer as an unknown verb.
    EXPECT_EQ (call ("automation.bogus").toString(), "error: unknown automation method: automation.bogus");
    EXPECT_EQ (call ("automation.").toString(), "error: unknown automation method: automation.");
}

TEST_F (AutomationCommands, WritesAreCheckedBeforeAnythingIsStored)
{
    // The track has to exist so that the "empty id" row is turned away for its id and not for its
    // track.
    createTrack ("101");

    struct Case { const char* what; juce::var lane; const char* code; const char* message; bool answersMaster; };
    // Rows with an empty code are dropped without an error and answer void; the others answer with
    // an error object.
    const Case cases[] = {
        { "no lane",                 juce::var(),                                                             "", "", false },
        { "lane not an object",      juce::var ("L"),                                                         "", "", false },
        { "empty trackId",           makeLane ("L1", "", "TRACK", "volume", { { 0, 0 } }),                    "", "", false },
        { "empty id",                makeLane ("", "101", "TRACK", "volume", { { 0, 0 } }),                   "", "", false },
        { "unknown track",           makeLane ("L1", "555", "TRACK", "volume", { { 0, 0 } }),                 "", "", false },
        { "master without target",   json (R"({"id":"M1","trackId":"999","points":[]})"),
                                     "VALIDATION", "Master automation target is missing", false },
        { "master mute",             makeLane ("M1", "999", "TRACK", "mute", { { 0, 1 } }),
                                     "VALIDATION", "Master tracks do not have pan controls", false },
        { "master pan, as 0999",     makeLane ("M1", "0999", "TRACK", "pan", { { 0, 1 } }),
                                     "VALIDATION", "Master tracks do not have pan controls", false },
    };

    for (const auto& c : cases)
    {
        const auto result = setLane (c.lane);
        EXPECT_EQ (errorCode (result), c.code) << c.what;
        EXPECT_EQ (errorMessage (result), c.message) << c.what;
        // The first character of an empty C string is its terminator, so this picks the rows that
        // expect no error.
        if (*c.code == 0)
        {
            EXPECT_TRUE (result.isVoid()) << c.what;
        }
    }

    EXPECT_EQ (call ("automation.getLanes").size(), 0) << "nothing was stored";

    // Sends and inserts of the master pass; so does its volume.
    for (const auto* type : { "SEND", "INSERT" })
        EXPECT_EQ (static_cast<int> (setLane (makeLane (juce::String ("M-") + type, "999", type, "level", { { 0, 0 } }))["id"]), 999) << type;

    // The text "0999" reaches the same master as "999". The stored point is the fader position exp
    // ((dB - 6) / 20), so -6 dB becomes exp (-0.6) = 0.5488, 0 dB becomes 0.7408 and +6 dB becomes
    // 1.
    EXPECT_EQ (static_cast<int> (setLane (makeLane ("MV", "0999", "TRACK", "volume", { { 0, -6 } }))["id"]), 999);
    EXPECT_NEAR (engine().getEdit()->getMasterVolumePlugin()->volParam->getCurve().getPointValue (0), 0.5488116f, 1e-6f);
}

TEST_F (AutomationCommands, LanesAreStoredPerTrackAndAnsweredAsCopies)
{
    createTrack ("101");
    createTrack ("102");

    const auto answer = setLane (makeLane ("L1", "101", "TRACK", "pan", { { 0, 0.5 } }));
    EXPECT_EQ (static_cast<int> (answer["id"]), 101) << "the track object";
    ASSERT_EQ (answer["automationLanes"].size(), 1);
    EXPECT_EQ (answer["automationLanes"][0]["name"].toString(), "kept") << "keys the engine does not read come back";

    setLane (makeLane ("L2", "101", "TRACK", "volume", { { 0, 0 } }));
    // L1 is written again after L2 exists, so the order L1, L2 below shows that it was replaced in
    // its place and not removed and appended.
    setLane (makeLane ("L1", "101", "TRACK", "pan", { { 0, -0.5 } }));
    setLane (makeLane ("L3", "102", "TRACK", "pan", { { 0, 0 } }));
    setLane (makeLane ("M1", "999", "TRACK", "volume", { { 0, 0 } }));

    EXPECT_EQ (laneIdsAndTracks (call ("automation.getLanes", params ("trackId", "101"))).joinIntoString (","), "L1@101,L2@101")
        << "a rewrite keeps the lane's place";
    EXPECT_EQ (call ("automation.getLanes", params ("trackId", "101"))[0]["points"][0]["value"], juce::var (-0.5));
    EXPECT_EQ (laneIdsAndTracks (call ("automation.getLanes", params ("trackId", "999"))).joinIntoString (","), "M1@999");
    EXPECT_EQ (call ("automation.getLanes", params ("trackId", "777")).size(), 0);

    auto all = laneIdsAndTracks (call ("automation.getLanes"));
    // Sorted first because the order between tracks is not something this test relies on.
    all.sort (false);
    EXPECT_EQ (all.joinIntoString (","), "L1@101,L2@101,L3@102,M1@999");

    // The store keeps its own objects: changing an answer changes nothing stored.
    auto copy = engine().getAutomationLanes ("101");
    // Copying a juce::var shares the object behind it, so this change would reach the store if the
    // answer were not a deep copy.
    copy[0].getDynamicObject()->setProperty ("id", "changed");
    EXPECT_EQ (engine().getAutomationLanes ("101")[0]["id"].toString(), "L1");
}

TEST_F (AutomationCommands, ALaneIdLivesUnderOneTrackOnly)
{
    createTrack ("101");
    createTrack ("102");
    // Starts the fader away from 1.0, so the value found after the move can only have come from
    // the lane.
    volume ("101").setParameter (0.5f, juce::sendNotification);

    setLane (makeLane ("L1", "101", "TRACK", "volume", { { 0, 6 }, { 1000, 0 } }));
    ASSERT_EQ (volume ("101").getCurve().getNumPoints(), 2);

    // The same id under another track moves the lane: it leaves 101, whose curve is emptied, and
    // drives 102 from then on.
    setLane (makeLane ("L1", "102", "TRACK", "volume", { { 0, -6 } }));

    EXPECT_EQ (laneIdsAndTracks (call ("automation.getLanes")).joinIntoString (","), "L1@102");
    EXPECT_EQ (volume ("101").getCurve().getNumPoints(), 0) << "the old track is no longer driven";
    EXPECT_FALSE (volume ("101").isAutomationActive());
    // The playhead is at the first point, +6 dB, whose position is exp (0). That is exactly 1, so
    // no tolerance is needed.
    EXPECT_EQ (volume ("101").getExplicitValue(), 1.0f) << "and keeps the value the lane gave it (+6 dB)";
    EXPECT_EQ (volume ("102").getCurve().getNumPoints(), 1);

    EXPECT_TRUE (call ("automation.deleteLane", params ("laneId", "L1")));
    EXPECT_EQ (call ("automation.getLanes").size(), 0);
    EXPECT_EQ (volume ("102").getCurve().getNumPoints(), 0);
    // Deleting a lane that is already gone, or naming none, answers false and is not an error.
    EXPECT_FALSE (call ("automation.deleteLane", params ("laneId", "L1")));
    EXPECT_FALSE (call ("automation.deleteLane"));
}

TEST_F (AutomationCommands, LanesDriveTheirParametersAndHandBackWhenTheyStop)
{
    createTrack ("101");

    // Both points are at -12 dB, so the value read does not depend on where the playhead is, while
    // the count of 2 still shows whether the points came back.
    setLane (makeLane ("V", "101", "TRACK", "volume", { { 0, -12 }, { 4000, -12 } }));
    auto& vol = volume ("101");
    EXPECT_TRUE (vol.isAutomationActive());
    EXPECT_NEAR (vol.getCurrentValue(), 0.4065697f, 1e-6f) << "-12 dB at the playhead";

    struct Step { const char* what; const char* method; juce::var params; };
    // Matched by index with restarts and restartMethods below, so a new way of stopping needs an
    // entry at the same place in the three arrays.
    const Step stops[] = {
        { "bypass",  "automation.setBypass",    json (R"({"laneId":"V","bypassed":true})") },
        { "suspend", "automation.setSuspended", json (R"({"suspended":true})") },
        { "mode off", "tracks.setAutomationMode", json (R"({"trackId":"101","automationMode":"off"})") },
    };

    const juce::var restarts[] = {
        json (R"({"laneId":"V","bypassed":false})"), json (R"({"suspended":false})"), json (R"({"trackId":"101","automationMode":"read"})") };
    const char* restartMethods[] = { "automation.setBypass", "automation.setSuspended", "tracks.setAutomationMode" };

    for (size_t i = 0; i < std::size (stops); ++i)
    {
        const auto& stop = stops[i];
        // Moves the gain elsewhere first, so that 0.4065697 after the stop was handed over by the
        // lane in this round and not left from the one before.
        engine().setTrackGain ("101", 0.0);
        bridge.clearLines();

        call (stop.method, stop.params);
        EXPECT_EQ (vol.getCurve().getNumPoints(), 0) << stop.what;
        // A stopped lane leaves an empty curve that is not bypassed; the bypass flag is what a
        // held preview value uses.
        EXPECT_FALSE (vol.getCurve().isBypassed()) << stop.what;
        EXPECT_NEAR (vol.getExplicitValue(), 0.4065697f, 1e-6f) << stop.what << ": the fader keeps the automation's value";

        call (restartMethods[i], restarts[i]);
        EXPECT_EQ (vol.getCurve().getNumPoints(), 2) << stop.what << " undone";
    }

    // A bypass that finds its lane answers with the track object. An unknown or absent laneId
    // answers void.
    EXPECT_TRUE (call ("automation.setBypass", json (R"({"laneId":"V","bypassed":true})"))["automationLanes"][0]["bypassed"]);
    EXPECT_TRUE (call ("automation.setBypass", json (R"({"laneId":"nope","bypassed":true})")).isVoid());
    EXPECT_TRUE (call ("automation.setBypass", json (R"({"bypassed":true})")).isVoid());
}

TEST_F (AutomationCommands, SuspensionIsReportedAndOutlivesAReset)
{
    createTrack ("101");
    setLane (makeLane ("V", "101", "TRACK", "volume", { { 0, -12 } }));

    EXPECT_EQ (call ("automation.setSuspended", json (R"({"suspended":true})")), juce::var (true));
    EXPECT_TRUE (static_cast<bool> (lastEvent ("transportState")["automationSuspended"]));
    EXPECT_EQ (call ("automation.setSuspended", json (R"({"suspended":true})")), juce::var (true)) << "unchanged still answers";

    // The reset clears the lanes but not the suspension, so a track and lane made afterwards are
    // stored without driving anything.
    call ("session.reset");
    EXPECT_EQ (call ("automation.getLanes").size(), 0);
    EXPECT_TRUE (engine().getAutomationState().isSuspended());

    createTrack ("101");
    setLane (makeLane ("V", "101", "TRACK", "volume", { { 0, -12 } }));
    EXPECT_EQ (volume ("101").getCurve().getNumPoints(), 0) << "a suspended lane drives nothing";

    call ("automation.setSuspended");
    // The stored lane takes effect again without being sent a second time, which puts its one
    // point back in the curve.
    EXPECT_EQ (volume ("101").getCurve().getNumPoints(), 1) << "no params: not suspended";
}

TEST_F (AutomationCommands, WritingALaneHoldsItsPreviewValue)
{
    createTrack ("101");
    auto& vol = volume ("101");
    const auto lane = makeLane ("W", "101", "TRACK", "volume", { { 0, 0 }, { 1000, 6 } });

    // Clears what came before, so that eventNames() lists only what the write below sends.
    bridge.clearLines();
    auto during = json ("{\"previewValue\":-6}");
    during.getDynamicObject()->setProperty ("lane", lane);
    const auto answer = call ("automation.setLaneDuringWrite", during);

    EXPECT_TRUE (static_cast<bool> (answer["applied"]));
    EXPECT_FALSE (eventNames().contains ("trackList")) << "no flush while writing";
    // The curve is bypassed so that the parameter can stay at the preview. At 0 s the curve itself
    // would give 0 dB, or 0.7408, so the 0.5488 below proves that the preview is in charge.
    EXPECT_TRUE (vol.getCurve().isBypassed());
    EXPECT_EQ (vol.getCurve().getNumPoints(), 2) << "the points are stored all the same";
    EXPECT_NEAR (vol.getCurrentValue(), 0.5488116f, 1e-6f) << "held at -6 dB";

    struct Case { const char* what; const char* previewJson; bool bypassed; };
    // Neither row brings a usable preview, so the -6 dB from the first write must hold. Had the
    // text "3" been read as a number, the position would be 0.8607.
    const Case later[] = {
        { "no preview keeps the earlier one",      "{}",                         true },
        { "text is no preview",                    R"({"previewValue":"3"})",   true },
    };

    for (const auto& c : later)
    {
        auto p = json (c.previewJson);
        p.getDynamicObject()->setProperty ("lane", lane);
        call ("automation.setLaneDuringWrite", p);
        EXPECT_EQ (vol.getCurve().isBypassed(), c.bypassed) << c.what;
        EXPECT_NEAR (vol.getCurrentValue(), 0.5488116f, 1e-6f) << c.what;
    }

    setLane (lane);
    EXPECT_TRUE (eventNames().contains ("trackList"));
    EXPECT_FALSE (vol.getCurve().isBypassed()) << "a normal write ends the preview";
    EXPECT_NEAR (vol.getCurrentValue(), 0.7408182f, 1e-6f) << "the curve at 0 s: 0 dB";

    // A refused write still records its preview value.
    auto refused = json (R"({"previewValue":0.25})");
    // A pan lane for the master is refused, yet 0.25 is remembered under the lane id P.
    refused.getDynamicObject()->setProperty ("lane", makeLane ("P", "999", "TRACK", "pan", { { 0, 0 } }));
    EXPECT_EQ (errorCode (call ("automation.setLaneDuringWrite", refused)), "VALIDATION");

    auto p = json ("{}");
    // The same id P, now on a real track and with no preview of its own, picks up the remembered
    // 0.25 instead of the -1 on its curve.
    p.getDynamicObject()->setProperty ("lane", makeLane ("P", "101", "TRACK", "pan", { { 0, -1 } }));
    call ("automation.setLaneDuringWrite", p);
    EXPECT_TRUE (track ("101")->getVolumePlugin()->panParam->getCurve().isBypassed());
    EXPECT_EQ (track ("101")->getVolumePlugin()->panParam->getCurrentValue(), 0.25f);
}

TEST_F (AutomationCommands, PanLanesFindTheirChannel)
{
    auto* mono = createTrack ("101", 1);
    auto* stereo = createTrack ("102", 2);

    // On a mono track the channelIndex of 1 makes no difference, and the lane goes to the volume
    // stage.
    setLane (makeLane ("P1", "101", "TRACK", "pan", { { 0, 0.5 } }, ",\"channelIndex\":1"));
    setLane (makeLane ("P2", "102", "TRACK", "pan", { { 0, 0.25 } }, ",\"channelIndex\":1"));
    // With no channelIndex the lane drives the first channel, panL, while index 1 above drives
    // panR.
    setLane (makeLane ("P3", "102", "TRACK", "pan", { { 0, -0.25 } }));

    EXPECT_EQ (mono->getVolumePlugin()->panParam->getCurve().getNumPoints(), 1) << "mono: the volume stage's pan";
    EXPECT_EQ (ostrevane::engine::mixer::findChannelPanInsert (*mono), nullptr);

    auto* insert = ostrevane::engine::mixer::findChannelPanInsert (*stereo);
    ASSERT_NE (insert, nullptr);
    EXPECT_EQ (insert->getAutomatableParameterByID ("panR")->getCurve().getPointValue (0), 0.25f);
    EXPECT_EQ (insert->getAutomatableParameterByID ("panL")->getCurve().getPointValue (0), -0.25f);
    EXPECT_EQ (stereo->getVolumePlugin()->panParam->getCurve().getNumPoints(), 0);

    // Stopping a pan lane hands the value back through the pan command.
    call ("automation.deleteLane", params ("laneId", "P2"));
    // The value lands in the entry matching the lane's channelIndex, so the pan of the other
    // channel is not the one written.
    EXPECT_EQ (engine().getTracks().getTrackById ("102")["channelPans"][1], juce::var (0.25));
}

TEST_F (AutomationCommands, MuteLanesMuteThroughTheChannelPan)
{
    auto* t = createTrack ("101", 1);
    // The user's mute is on while the lane starts at 0, so the two disagree and the checks can
    // tell which one the engine follows.
    call ("tracks.setMute", json (R"({"trackId":"101","muted":true})"));
    ASSERT_TRUE (t->isMuted (false));

    setLane (makeLane ("M", "101", "TRACK", "mute", { { 0, 0 }, { 1000, 1 } }, ",\"valueKind\":\"boolean\""));

    auto* insert = ostrevane::engine::mixer::findChannelPanInsert (*t);
    ASSERT_NE (insert, nullptr) << "a mono track gets the insert for its mute";
    auto trackMute = insert->getAutomatableParameterByID ("trackMute");
    // Two points become three because a step has to repeat the old value where the new one begins.
    // A straight line from 0 to 1 would pass through values that are neither muted nor unmuted.
    EXPECT_EQ (trackMute->getCurve().getNumPoints(), 3) << "a staircase";
    EXPECT_FALSE (t->isMuted (false)) << "the lane mutes, not the user's flag";
    EXPECT_EQ (trackMute->getCurrentValue(), 0.0f);
    EXPECT_TRUE (static_cast<bool> (engine().getTracks().getTrackById ("101")["isMuted"])) << "the page still sees its own choice";

    // Reading 1 at the playhead, then deleted: the user's flag takes the 1.
    call ("tracks.setMute", json (R"({"trackId":"101","muted":false})"));
    // The user's flag was cleared just before, so the mute found after the deletion must come from
    // the lane.
    setLane (makeLane ("M", "101", "TRACK", "mute", { { 0, 1 } }));
    EXPECT_EQ (trackMute->getCurrentValue(), 1.0f);

    call ("automation.deleteLane", params ("laneId", "M"));
    EXPECT_TRUE (t->isMuted (false));
    // The parameter goes back to 0 once the flag has taken over, so the mute is held in one place
    // and clearing the flag is enough to lift it.
    EXPECT_EQ (trackMute->getCurrentValue(), 0.0f);
    EXPECT_EQ (trackMute->getCurve().getNumPoints(), 0);
}

TEST_F (AutomationCommands, SendLanesAndTheSendMuteRule)
{
    auto* t = createTrack ("101");
    auto* send = addSend (*t, "s1");

    setLane (makeLane ("SL", "101", "SEND", "level", { { 0, 0 } }, ",\"sendId\":\"s1\""));
    // Send level uses the same fader positions as the volume, so 0 dB is again 0.7408.
    EXPECT_NEAR (send->sendLevelParam->getCurve().getPointValue (0), 0.7408182f, 1e-6f);

    send->state.setProperty (ids::ovSendFollowMainPan, true, nullptr);
    setLane (makeLane ("SP", "101", "SEND", "pan", { { 0, 0.5 } }, ",\"sendId\":\"s1\""));
    // The lane is stored but stays off the curve for as long as the send follows the main pan.
    EXPECT_EQ (send->sendPanLParam->getCurve().getNumPoints(), 0) << "a send following the main pan";

    send->state.setProperty (ids::ovSendFollowMainPan, false, nullptr);
    // The flag was written straight into the state, so the lanes of this send are applied again by
    // hand before the point appears.
    engine().reapplySendAutomationLanes ("s1");
    EXPECT_EQ (send->sendPanLParam->getCurve().getNumPoints(), 1);

    // A user-muted send stays enabled while a mute lane drives it.
    send->state.setProperty (ids::ovSendUserMuted, true, nullptr);
    // Turns the user's mute into a disabled plugin, which is the state the mute lane has to
    // override next.
    engine().applySendEnabledState (*send);
    EXPECT_FALSE (send->isEnabled());

    // Reading 0, the lane enables the send although the user's mute is still set. Once the lane is
    // deleted, its 0 replaces that mute, so the send stays enabled.
    setLane (makeLane ("SM", "101", "SEND", "mute", { { 0, 0 } }, ",\"sendId\":\"s1\""));
    EXPECT_TRUE (send->isEnabled());

    call ("automation.deleteLane", params ("laneId", "SM"));
    EXPECT_FALSE (static_cast<bool> (send->state[ids::ovSendUserMuted])) << "handed back: the lane read 0";
    EXPECT_TRUE (send->isEnabled());

    call ("automation.deleteLane", params ("laneId", "SP"));
    // The pan is handed back in two places, the list kept in the state and the parameter's own
    // value, and they have to agree.
    EXPECT_EQ (send->state[ids::ovSendChannelPans].toString(), "0.5");
    EXPECT_EQ (send->sendPanLParam->getExplicitValue(), 0.5f);
}

TEST_F (AutomationCommands, InsertLanesHandBackThroughTheWrapper)
{
    auto* t = createTrack ("101");
    auto* insert = addInsert (*t, "ins1");
    auto depth = insert->getAutomatableParameterByID ("depth");

    int wrapped = 0;
    // The wrapper has to run the change it is given, or the value would never reach the parameter.
    engine().getAutomationState().setParameterChangeWrapper ([&wrapped] (std::function<void()> change) { ++wrapped; change(); });

    setLane (makeLane ("I", "101", "INSERT", "depth", { { 0, -5 } }, ",\"insertId\":\"ins1\""));
    EXPECT_EQ (depth->getCurve().getNumPoints(), 1);

    call ("automation.setBypass", json (R"({"laneId":"I","bypassed":true})"));
    // One call after both a write and a bypass: storing the lane does not go through the wrapper,
    // handing its value back does.
    EXPECT_EQ (wrapped, 1);
    // Insert parameters take the lane's value as it is, with no conversion to a fader position.
    EXPECT_EQ (depth->getExplicitValue(), -5.0f);
    EXPECT_TRUE (engine().getLaneStore().takeDeferredInsertIds().isEmpty()) << "the flush took them";

    // Puts the lane back in charge first, so that dropping it has a curve to empty.
    call ("automation.setBypass", json (R"({"laneId":"I","bypassed":false})"));
    EXPECT_EQ (engine().dropInsertAutomationLanes ("other"), 0);
    // The answer is the number of lanes dropped: one for this insert, none for an id that no lane
    // names.
    EXPECT_EQ (engine().dropInsertAutomationLanes ("ins1"), 1);
    EXPECT_EQ (depth->getCurve().getNumPoints(), 0);
    EXPECT_EQ (call ("automation.getLanes").size(), 0);
}

TEST_F (AutomationCommands, DeletedTracksTakeTheirLanes)
{
    createTrack ("101");
    setLane (makeLane ("L", "101", "TRACK", "volume", { { 0, 0 } }));
    call ("tracks.delete", json (R"({"trackId":"101"})"));

    // The lane went with its track, so its id now gets the same void answer as one that never
    // existed.
    EXPECT_TRUE (call ("automation.setBypass", json (R"({"laneId":"L","bypassed":true})")).isVoid());
    EXPECT_EQ (call ("automation.getLanes").size(), 0);
}
