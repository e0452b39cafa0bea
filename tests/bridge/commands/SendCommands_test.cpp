/*
 * Drives the "sends.*" commands as JSON through the session bridge, then checks the answered
 * objects against the plugin lists of the engine's tracks. The fixture makes two source tracks and
 * two buses and clears the recorded lines, so a test starts from the same session. A send appears
 * as an "auxsend" plugin on its source track and feeds an "auxreturn" on the bus, which is why
 * many checks compare positions in a list of plugin type names. Sends that a test changes later
 * are created with a sendId of its own choosing, and the setters find them by it.
 */
#include "engine/ProgramIdentifiers.h"
#include "support/SessionBridge.h"

#include "te/AudioTrack.h"
#include "te/plugins/AuxReturnPlugin.h"
#include "te/plugins/AuxSendPlugin.h"
#include "te/plugins/PluginList.h"

using ostrevane::test::SessionBridge;
namespace ids = ostrevane::ids;

namespace
{
    // Passing true writes the JSON on one line, so a comparison also pins the key order and the
    // number form: 0 is an integer and 0.0 a double.
    juce::String sendText (const juce::var& v)     { return juce::JSON::toString (v, true); }
}

struct SendCommands : SessionBridge
{
    SendCommands()
    {
        // One stereo and one mono source are needed, because the pan list and the place of a send
        // both depend on the channel count.
        call ("tracks.create", json (R"({"id":"1","name":"Keys","channelCount":2})"));
        call ("tracks.create", json (R"({"id":"2","name":"Vox","channelCount":1})"));
        call ("buses.create", json (R"({"busId":"50","name":"Verb"})"));
        call ("buses.create", json (R"({"busId":"60","name":"Delay"})"));
        bridge.clearLines();
    }

    ostrevane::engine::EngineManager& engine()                  { return bridge.window().getWorkstation().getEngineManager(); }
    te::AudioTrack* track (const juce::String& id)      { return engine().findTrackById (id); }

    // Lists plugin types in processing order. The id must name an existing track, since the lookup
    // result is used without a null check.
    juce::StringArray types (const juce::String& trackId)
    {
        juce::StringArray list;
        for (auto* p : track (trackId)->getPluginList())
            list.add (p->getPluginType());
        return list;
    }

    // Gives the first send in list order, or null if there is none, so it suits tests that put a
    // single send on the track.
    te::AuxSendPlugin* send (const juce::String& trackId)
    {
        for (auto* p : track (trackId)->getPluginList())
            if (auto* s = dynamic_cast<te::AuxSendPlugin*> (p))
                return s;
        return nullptr;
    }

    juce::var create (const juce::String& params)   { return call ("sends.create", json (params)); }
};

TEST_F (SendCommands, TheFirstSendToABusAllocatesItsReturn)
{
    const auto first = create (R"({"sourceTrackId":"1","destinationTrackId":"50","sendId":"s1"})");
    // The answered pan is the first entry of channelPans. A stereo source starts hard left and
    // hard right, hence -1.0 with [-1.0, 1.0].
    EXPECT_EQ (sendText (first), R"({"id": "s1", "sourceTrackId": 1, "destinationTrackId": 50, "slotIndex": 0, "levelDb": 0.0, "pan": -1.0, "channelPans": [-1.0, 1.0], "bypassed": false, "preFader": false, "followMainPan": false})");
    EXPECT_EQ ((int) track ("50")->state[ids::ovAuxBusNumber], 0);
    EXPECT_EQ (types ("50")[0], "auxreturn");

    create (R"({"sourceTrackId":"2","destinationTrackId":"50"})");
    // The first and last positions of the name agree when it occurs once; a second return would
    // move the last one further along.
    EXPECT_EQ (types ("50").joinIntoString (",").indexOf ("auxreturn"), types ("50").joinIntoString (",").lastIndexOf ("auxreturn")) << "one return";

    create (R"({"sourceTrackId":"1","destinationTrackId":"60"})");
    // Bus numbers are handed out as buses receive their first send: bus 50 took 0, so bus 60 takes
    // 1.
    EXPECT_EQ ((int) track ("60")->state[ids::ovAuxBusNumber], 1);

    EXPECT_EQ (call ("sends.getAll").size(), 3);
}

TEST_F (SendCommands, AReturnFoundAfterAnInsertMovesBeforeIt)
{
    create (R"({"sourceTrackId":"1","destinationTrackId":"50"})");
    auto& list = track ("50")->getPluginList();
    // Index 0 puts the EQ ahead of the return made by the first send, which sets up the wrong
    // order that the next send has to correct.
    auto eq = list.insertPlugin (track ("50")->edit.getPluginCache().createNewPlugin ("EQ", {}), 0);
    ASSERT_NE (eq, nullptr);
    EXPECT_EQ (types ("50")[0], "EQ");

    create (R"({"sourceTrackId":"2","destinationTrackId":"50"})");
    EXPECT_EQ (types ("50")[0], "auxreturn");
    EXPECT_EQ (types ("50")[1], "EQ");
}

TEST_F (SendCommands, SendsSitAroundTheFaderAsTheirPlacementSays)
{
    // Looked up afresh for the pre-fader check, because moving the send in front of the fader
    // shifts the fader one place along.
    auto faderIndex = [&] (const juce::String& id) { return types (id).indexOf ("volume"); };

    create (R"({"sourceTrackId":"1","destinationTrackId":"50","sendId":"post"})");
    const auto stereoFader = faderIndex ("1");
    EXPECT_EQ (types ("1").indexOf ("auxsend"), stereoFader + 1) << "post-fader on a stereo track";
    call ("sends.setPreFader", json (R"({"sendId":"post","preFader":true})"));
    EXPECT_EQ (types ("1").indexOf ("auxsend"), faderIndex ("1") - 1) << "pre-fader";

    create (R"({"sourceTrackId":"2","destinationTrackId":"50","sendId":"mono"})");
    // The position is the same for both placements on a mono track, so the follows-fader flag
    // below is what tells them apart: true for post-fader, false for pre-fader.
    EXPECT_EQ (types ("2").indexOf ("auxsend"), faderIndex ("2") - 1) << "a mono audio track keeps even a post-fader send before its fader";
    EXPECT_TRUE (send ("2")->getSendFollowsTrackFader());
    EXPECT_EQ (send ("2")->getSendPanLaw(), 1);
    call ("sends.setPreFader", json (R"({"sendId":"mono","preFader":true})"));
    EXPECT_FALSE (send ("2")->getSendFollowsTrackFader());
    EXPECT_EQ (send ("2")->getSendPanLaw(), 1);
}

TEST_F (SendCommands, CreationReadsItsSlotsPansAndRefusals)
{
    // With no slotIndex, busNumber supplies the slot. When both are given slotIndex wins, and -2
    // is answered as 0 rather than 3.
    EXPECT_EQ ((int) create (R"({"sourceTrackId":"1","destinationTrackId":"50","busNumber":3})")["slotIndex"], 3);
    EXPECT_EQ ((int) create (R"({"sourceTrackId":"1","destinationTrackId":"50","busNumber":3,"slotIndex":-2})")["slotIndex"], 0);
    // A mono source has one pan entry, and 1.5 is limited to 1.0.
    EXPECT_EQ (sendText (create (R"({"sourceTrackId":"2","destinationTrackId":"50","pan":1.5})")["channelPans"]), "[1.0]");

    const auto self = create (R"({"sourceTrackId":"1","destinationTrackId":"1"})");
    EXPECT_EQ (errorCode (self), "VALIDATION");
    EXPECT_EQ (errorMessage (self), "Keys can't send to itself: the audio would feed back on itself.");

    const auto missing = create (R"({"sourceTrackId":"1","destinationTrackId":"404"})");
    EXPECT_EQ (errorCode (missing), "NOT_FOUND");
    EXPECT_EQ (errorMessage (missing), "Send source/destination track not found");

    EXPECT_EQ (call ("sends.nope").toString(), "error: unknown sends method: sends.nope");
}

TEST_F (SendCommands, SettersClampAndReportThePans)
{
    create (R"({"sourceTrackId":"1","destinationTrackId":"50","sendId":"s"})");

    EXPECT_EQ ((double) call ("sends.setLevel", json (R"({"sendId":"s","levelDb":-120})"))["levelDb"], -100.0);

    // A stereo send takes the first two values and drops the third, and pan follows the first
    // entry. An empty list brings back the defaults.
    auto pans = call ("sends.setChannelPans", json (R"({"sendId":"s","channelPans":[0.2,-0.2,0.9]})"));
    EXPECT_EQ (sendText (pans["channelPans"]), "[0.2, -0.2]");
    EXPECT_EQ ((double) pans["pan"], 0.2);
    EXPECT_EQ (sendText (call ("sends.setChannelPans", json (R"({"sendId":"s","channelPans":[]})"))["channelPans"]), "[-1.0, 1.0]");

    // Without a channel list just the first entry changes, so the right side keeps the 1.0
    // restored by the empty list above.
    EXPECT_EQ (sendText (call ("sends.setPan", json (R"({"sendId":"s","pan":0.3})"))["channelPans"]), "[0.3, 1.0]");
    EXPECT_EQ ((double) call ("sends.setPan", json (R"({"sendId":"s","pan":-4})"))["pan"], -1.0);
    EXPECT_EQ (send ("1")->getSendPanLaw(), 0);

    EXPECT_TRUE ((bool) call ("sends.setBypass", json (R"({"sendId":"s","bypassed":true})"))["bypassed"]);
    EXPECT_FALSE ((bool) call ("sends.setBypass", json (R"({"sendId":"s","bypassed":false})"))["bypassed"]);
    EXPECT_EQ ((int) call ("sends.move", json (R"({"sendId":"s","newSlotIndex":5})"))["slotIndex"], 5);

    EXPECT_EQ (errorMessage (call ("sends.setLevel", json (R"({"sendId":"zz"})"))), "Send not found");
}

TEST_F (SendCommands, FollowingTheMainPanAndThePanDepth)
{
    create (R"({"sourceTrackId":"2","destinationTrackId":"50","sendId":"f","followMainPan":true})");
    call ("tracks.setPan", json (R"({"trackId":"2","pan":0.4})"));
    // The track's pan must reach the send's own parameter. That value is a float, which cannot
    // hold 0.4 exactly, so a small tolerance is allowed.
    EXPECT_NEAR (send ("2")->sendPanLParam->getCurrentValue(), 0.4f, 1e-4f);
    EXPECT_NEAR ((double) call ("sends.getAll")[0]["pan"], 0.4, 1e-4);

    create (R"({"sourceTrackId":"1","destinationTrackId":"60"})");
    // Both sends exist before the depth is set, so this shows that the change reaches sends
    // already in place.
    call ("mix.setPanDepth", json (R"({"depthDb":-6})"));
    EXPECT_EQ (send ("1")->getSendPanDepth(), -6.0f);
    EXPECT_EQ (send ("2")->getSendPanDepth(), -6.0f);
}

TEST_F (SendCommands, DeletionsAndTheSendList)
{
    create (R"({"sourceTrackId":"1","destinationTrackId":"50","sendId":"a"})");
    create (R"({"sourceTrackId":"2","destinationTrackId":"60","sendId":"b"})");

    // Creating the sends may have left events behind; clearing them ties the "sendList" check to
    // the deletion alone.
    bridge.clearLines();
    EXPECT_EQ (sendText (call ("sends.delete", json (R"({"sendId":"a"})"))), R"({"success": true, "sendId": "a"})");
    EXPECT_TRUE (eventNames().contains ("sendList"));

    bridge.clearLines();
    const auto missing = call ("sends.delete", json (R"({"sendId":"a"})"));
    EXPECT_EQ (errorCode (missing), "NOT_FOUND");
    EXPECT_EQ (errorMessage (missing), "Send not found");
    EXPECT_FALSE (eventNames().contains ("sendList"));

    bridge.clearLines();
    // Send "b" still feeds bus 60, so deleting the bus must remove it too and push an empty list.
    call ("buses.delete", json (R"({"trackId":"60"})"));
    EXPECT_EQ (call ("sends.getAll").size(), 0);
    EXPECT_TRUE (eventNames().contains ("sendList"));
    EXPECT_EQ (lastEvent ("sendList").size(), 0);
}

TEST_F (SendCommands, ATransferThatCannotPlaceTheSendKeepsItOnItsTrack)
{
    // The level differs from the default 0 dB, so a send rebuilt with default settings after the
    // failed transfer would be noticed.
    create (R"({"sourceTrackId":"1","destinationTrackId":"50","sendId":"t","levelDb":-6})");

    // Fills the target track until its list accepts no more plugins, which leaves no room for the
    // incoming send.
    while (track ("2")->getPluginList().canInsertPlugin())
        track ("2")->getPluginList().insertPlugin (track ("2")->edit.getPluginCache().createNewPlugin ("UTILITY", {}), -1);

    // A full target gives the same message as a missing one. The send must still be on track 1
    // with its id and level.
    EXPECT_EQ (errorMessage (call ("sends.transfer", json (R"({"sendId":"t","newSourceTrackId":"2"})"))), "Send or target track not found");
    const auto all = call ("sends.getAll");
    ASSERT_EQ (all.size(), 1);
    EXPECT_EQ (sendText (all[0]["sourceTrackId"]), "1");
    EXPECT_NEAR ((double) all[0]["levelDb"], -6.0, 1e-3);
    EXPECT_EQ (all[0]["id"].toString(), "t");

    call ("tracks.create", json (R"({"id":"3","name":"Pad","channelCount":2})"));
    const auto moved = call ("sends.transfer", json (R"({"sendId":"t","newSourceTrackId":"3","newSlotIndex":2})"));
    EXPECT_EQ (sendText (moved["sourceTrackId"]), "3");
    EXPECT_EQ ((int) moved["slotIndex"], 2);
    EXPECT_EQ (moved["id"].toString(), "t");
}
