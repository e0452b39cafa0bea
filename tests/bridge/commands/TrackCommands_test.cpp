/*
 * Exercises the "tracks.*" commands: creation and its id rules, deletion, the setters with their
 * limits and refusals, and the events pushed around a reply. Requests go in as JSON and the
 * answered track object is compared, often together with the engine's own track, so that a command
 * which merely echoes its input would not pass. The master is listed last under id 999, so a count
 * from "tracks.getAll" is one more than the number of created tracks. Events pile up in the
 * bridge's recorded lines, and the event test clears them before a step it wants to observe alone.
 */
#include "engine/ProgramIdentifiers.h"
#include "engine/TrackMixer.h"
#include "support/SessionBridge.h"
#include "support/VarKeys.h"

using ostrevane::test::SessionBridge;
namespace ids = ostrevane::ids;

namespace
{
    juce::StringArray trackKeysOf (const juce::var& object)   { return ostrevane::test::keysOf (object); }
}

struct TrackCommands : SessionBridge
{
    ostrevane::engine::EngineManager& engine() { return bridge.window().getWorkstation().getEngineManager(); }

    // Hands back the raw answer, which is a track object on success or an error object on refusal,
    // so a test can check either.
    juce::var create (const juce::String& paramsText)     { return call ("tracks.create", json (paramsText)); }

    // Null when no track has the id; the deletion test relies on that to tell a removed track from
    // a kept one.
    te::AudioTrack* track (const juce::String& id)        { return engine().findTrackById (id); }

    juce::StringArray trackIdsInOrder()
    {
        juce::StringArray list;
        const auto all = call ("tracks.getAll");
        // The loop refers into the array owned by the local variable, so the answer has to outlive
        // it. The answer must be a list, because getArray gives null for any other kind of value.
        for (const auto& t : *all.getArray())
            list.add (t["id"].toString());
        return list;
    }
};

TEST_F (TrackCommands, TrackAndMasterObjectsCarryEveryKeyInOrder)
{
    create (R"({"id":"101","name":"Voice","color":"#ff0000"})");
    auto* voice = track ("101");
    ASSERT_NE (voice, nullptr);
    // Stored as JSON text and answered as a parsed object. Without it the optional
    // realTimeProperties key would be missing from the list below. The null undo manager keeps
    // this write out of the undo history.
    voice->state.setProperty (ids::ostrevaneRealTimeProperties, R"({"lane":3})", nullptr);

    const auto list = call ("tracks.getAll");
    ASSERT_EQ (list.size(), 2);

    // Joining the names checks their order as well as their presence.
    EXPECT_EQ (trackKeysOf (list[0]).joinIntoString (","),
               "id,name,type,isBus,timeBase,isMuted,isSoloed,isSoloSafe,isArmed,inputMonitor,automationMode,automationTrim,"
               "color,faderGain,pan,channelCount,channelPans,panLink,realTimeProperties,panInverse,inputRouting,outputRouting,automationLanes");

    // The master has no panLink, panInverse or realTimeProperties, and its channelCount comes
    // before faderGain instead of after pan.
    EXPECT_EQ (trackKeysOf (list[1]).joinIntoString (","),
               "id,name,type,isBus,timeBase,isMuted,isSoloed,isSoloSafe,isArmed,inputMonitor,automationMode,automationTrim,"
               "color,channelCount,faderGain,pan,channelPans,inputRouting,outputRouting,automationLanes");

    const auto& t = list[0];
    // The id was given as text but is answered as a number; which integer width holds it does not
    // matter for a small value.
    EXPECT_TRUE (t["id"].isInt() || t["id"].isInt64());
    EXPECT_EQ (static_cast<juce::int64> (t["id"]), 101);
    EXPECT_EQ (t["name"].toString(), "Voice");
    EXPECT_EQ (t["type"].toString(), "audio");
    EXPECT_EQ (t["timeBase"].toString(), "linear");
    // The track's colour loses its "#" and comes back in capitals, while the master's fixed colour
    // further down is in lower case.
    EXPECT_EQ (t["color"].toString(), "FF0000");
    EXPECT_EQ (t["channelCount"], juce::var (1));
    EXPECT_EQ (t["channelPans"].size(), 1);
    // On a mono track the single channel pan and the overall pan are the same value.
    EXPECT_EQ (t["channelPans"][0], t["pan"]);
    EXPECT_EQ (t["realTimeProperties"]["lane"], juce::var (3));
    // A routing that was never set is answered as null, yet its key is still present in the list
    // checked above.
    EXPECT_TRUE (t["inputRouting"].isVoid());
    EXPECT_EQ (t["automationLanes"].size(), 0);

    const auto& master = list[1];
    EXPECT_EQ (master["id"], juce::var (999));
    EXPECT_EQ (master["type"].toString(), "master");
    EXPECT_EQ (master["color"].toString(), "ef4444");
    EXPECT_NEAR (static_cast<double> (master["faderGain"]), 0.0, 1e-4);

    // A generated id is thirteen digits of epoch milliseconds, answered as a number.
    const auto generated = create ("{}");
    // Thirteen digits do not fit in 32 bits, so the value has to arrive as a 64-bit integer.
    EXPECT_TRUE (generated["id"].isInt64());
    EXPECT_EQ (generated["id"].toString().length(), 13);
}

TEST_F (TrackCommands, CreationStoresAnyIdButOneThatNamesTheMaster)
{
    struct Case { const char* id; bool accepted; };
    // An id is refused when its leading number is 999, which covers "0999" and "999a". Others pass
    // even if they are no proper number: "trk-a" has no digits at the start, "12a" has trailing
    // text, and the long row of nines exceeds 64 bits. "trk-a" and "t1" can exist together, so ids
    // are told apart by their text.
    const Case cases[] = {
        { "1700000000000", true }, { "trk-a", true }, { "12a", true }, { "-5", true },
        { "99999999999999999999", true }, { "t1", true },
        { "0999", false }, { "999", false }, { "999a", false },
    };

    for (const auto& c : cases)
    {
        // Building the object directly passes the id through unchanged, with no JSON text to
        // assemble. The var made from it below takes over ownership by reference count, so nothing
        // here deletes it.
        auto* params = new juce::DynamicObject();
        params->setProperty ("id", c.id);
        // Counted anew for this case, because the accepted ids before it have left their tracks in
        // the session.
        const auto before = call ("tracks.getAll").size();
        const auto result = call ("tracks.create", juce::var (params));

        if (c.accepted)
        {
            // Stored as given; the track object's "id" is the id read as a number.
            EXPECT_FALSE (result.hasProperty ("error")) << c.id << juce::JSON::toString (result, true);
            // The lookup uses the text exactly as given, which shows that the engine did not store
            // a converted number.
            EXPECT_NE (bridge.window().getWorkstation().getEngineManager().findTrackById (c.id), nullptr) << c.id;
            EXPECT_EQ (call ("tracks.getAll").size(), before + 1);
        }
        else
        {
            EXPECT_EQ (errorCode (result), "VALIDATION") << c.id;
            EXPECT_EQ (errorMessage (result), juce::String ("Duplicate or invalid track ID: ") + c.id);
            EXPECT_EQ (call ("tracks.getAll").size(), before) << "no track left behind for " << c.id;
        }
    }

    // An empty "id" means "make one"; a taken one is refused.
    EXPECT_FALSE (create (R"({"id":""})").hasProperty ("error"));
    // This id was accepted in the table above and its track still exists, so a second use is a
    // duplicate.
    EXPECT_EQ (errorMessage (create (R"({"id":"1700000000000"})")), "Duplicate or invalid track ID: 1700000000000");
}

TEST_F (TrackCommands, CreationRefusalsAndWithoutAnEdit)
{
    // The capital letter makes no difference: the type is still recognised as the master and
    // refused.
    EXPECT_EQ (errorMessage (create (R"({"type":"Master"})")), "Cannot create a master track");

    // The mode is refused after the track has been made, so the caller gets an error although the
    // track now exists with the default mode "read".
    const auto badMode = create (R"({"id":"7","automationMode":"automatic"})");
    EXPECT_EQ (errorCode (badMode), "VALIDATION");
    EXPECT_EQ (errorMessage (badMode), "Unknown automation mode: automatic");
    ASSERT_NE (track ("7"), nullptr) << "the track stays";
    EXPECT_EQ (call ("tracks.getById", json (R"({"trackId":"7"})"))["automationMode"].toString(), "read");
}

TEST_F (TrackCommands, NewTracksGoFirstByDefaultOrWhereTheIndexSays)
{
    create (R"({"id":"1"})");
    create (R"({"id":"2"})");                   // no index: before all
    create (R"({"id":"3","index":2})");         // index = number of tracks: appended
    create (R"({"id":"4","index":1})");         // after the first
    // The list grows as 1, then 2,1, then 2,1,3, then 2,4,1,3. The master stays at the end and is
    // not counted in the index.
    EXPECT_EQ (trackIdsInOrder().joinIntoString (","), "2,4,1,3,999");

    // No name was given, so the track received a default one.
    EXPECT_EQ (call ("tracks.getById", json (R"({"trackId":"3"})"))["name"].toString(), "Track 3");
}

TEST_F (TrackCommands, ChannelCountsTypesAndTheChannelPanInsert)
{
    struct Case { const char* params; int channels; const char* type; const char* timeBase; bool channelPan; };
    // The count is brought into the range 1 to 2, so 5 becomes 2 and 0 becomes 1. A MIDI track has
    // two channels even when one is asked for, and "instrument" is answered as "midi". MIDI tracks
    // default to a musical time base and the others to a linear one, while an explicit "time"
    // gives linear on either. The last column expects the channel-pan insert on two-channel tracks
    // alone.
    const Case cases[] = {
        { R"({"id":"11","type":"MIDI","channelCount":1})", 2, "midi", "musical", true },
        { R"({"id":"12","channelCount":5})",               2, "audio", "linear", true },
        { R"({"id":"13","channelCount":0})",               1, "audio", "linear", false },
        { R"({"id":"14","type":"instrument","timeBase":"time"})", 2, "midi", "linear", true },
        { R"({"id":"15","type":"aux"})",                   1, "aux", "linear", false },
    };

    for (const auto& c : cases)
    {
        const auto t = create (c.params);
        EXPECT_EQ (t["channelCount"], juce::var (c.channels)) << c.params;
        EXPECT_EQ (t["type"].toString(), c.type) << c.params;
        EXPECT_EQ (t["timeBase"].toString(), c.timeBase) << c.params;

        auto* engineTrack = track (t["id"].toString());
        ASSERT_NE (engineTrack, nullptr);
        // Compares presence with the expected flag, so a stray insert on a mono track fails just
        // as a missing one on a stereo track does.
        EXPECT_EQ (ostrevane::engine::mixer::findChannelPanInsert (*engineTrack) != nullptr, c.channelPan) << c.params;

        if (c.channels == 2)
        {
            // The engine keeps the pans as comma-separated text, while the answer carries them as
            // a list of numbers.
            EXPECT_EQ (engineTrack->state[ids::ovChannelPans].toString(), "-1,1");
            EXPECT_EQ (t["channelPans"].size(), 2);
        }
    }

    // A bus is solo-safe whatever its own switch says.
    const auto bus = create (R"({"id":"16","type":"bus"})");
    EXPECT_TRUE (bus["isBus"]);
    EXPECT_TRUE (track ("16")->isSoloIsolate (false));
}

TEST_F (TrackCommands, DeletionIsRefusedOnlyForTheLegacyMasterRule)
{
    // The word "Master" within a name does not protect a track whose stored type is an ordinary
    // one.
    create (R"({"id":"21","name":"Master Vocals"})");
    const auto deleted = call ("tracks.delete", json (R"({"trackId":"21"})"));
    EXPECT_TRUE (deleted["success"]);
    EXPECT_EQ (deleted["trackId"].toString(), "21");
    EXPECT_EQ (track ("21"), nullptr);

    // A state from before track types were stored, named like the old master track.
    create (R"({"id":"22"})");
    // With the stored type gone, the name decides: a track called exactly "Master" is then
    // answered as type "master" and cannot be deleted.
    track ("22")->state.removeProperty (ids::ovTrackType, nullptr);
    track ("22")->setName ("Master");
    EXPECT_EQ (call ("tracks.getById", json (R"({"trackId":"22"})"))["type"].toString(), "master");
    EXPECT_FALSE (call ("tracks.delete", json (R"({"trackId":"22"})"))["success"]);
    EXPECT_NE (track ("22"), nullptr);

    // An unknown id is answered with success false, like the refused master, and not with an error
    // object as the setters do.
    EXPECT_FALSE (call ("tracks.delete", json (R"({"trackId":"nope"})"))["success"]);
}

TEST_F (TrackCommands, UnknownTracksAnswerTheirExactRefusals)
{
    struct Case { const char* method; const char* params; const char* answer; };
    // Expected answers are written as "code:message", as "null" for an empty answer, or as the
    // plain string itself. Clients see these texts, so the differences matter: setAutomationMode
    // and setPan add the id to the message, while setColor, getById and setInputMonitor answer
    // null without an error.
    const Case cases[] = {
        { "tracks.setName",               R"({"trackId":"x","name":"a"})",           "NOT_FOUND:Track not found" },
        { "tracks.setMute",               R"({"trackId":"x","muted":true})",         "NOT_FOUND:Track not found" },
        { "tracks.setSolo",               R"({"trackId":"x"})",                      "NOT_FOUND:Track not found" },
        { "tracks.setSoloSafe",           R"({"trackId":"x"})",                      "NOT_FOUND:Track not found" },
        { "tracks.setPanLink",            R"({"trackId":"x","link":true})",          "NOT_FOUND:Track not found" },
        { "tracks.setArm",                R"({"trackId":"x","armed":true})",         "NOT_FOUND:Track not found" },
        { "tracks.setGain",               R"({"trackId":"x","gainDb":1})",           "NOT_FOUND:Track not found" },
        { "tracks.setAutomationTrim",     R"({"trackId":"x"})",                      "NOT_FOUND:Track not found" },
        { "tracks.setRealTimeProperties", R"({"trackId":"x"})",                      "NOT_FOUND:Track not found" },
        { "tracks.setAutomationMode",     R"({"trackId":"x","automationMode":"read"})", "NOT_FOUND:Track not found: x" },
        { "tracks.setPan",                R"({"trackId":"x","pan":0.5})",            "NOT_FOUND:Track not found: x" },
        { "tracks.setColor",              R"({"trackId":"x","color":"#00ff00"})",    "null" },
        { "tracks.getById",               R"({"trackId":"x"})",                      "null" },
        { "tracks.setInputMonitor",       R"({"trackId":"x","enabled":true})",       "null" },
        { "tracks.frobnicate",            R"({})",                                   "error: unknown tracks method: tracks.frobnicate" },
    };

    for (const auto& c : cases)
    {
        const auto result = call (c.method, json (c.params));
        juce::String answer;

        // Empty and plain-string answers are sorted out first, because an error code and message
        // can be read only from an object.
        if (result.isVoid())
            answer = "null";
        else if (result.isString())
            answer = result.toString();
        else
            answer = errorCode (result) + ":" + errorMessage (result);

        EXPECT_EQ (answer, c.answer) << c.method;
    }
}

TEST_F (TrackCommands, TheMasterIdNamesTheMasterTrack)
{
    // An ordinary track is present so the last check can show that commands for the master did not
    // land on it.
    create (R"({"id":"31"})");

    const auto muted = call ("tracks.setMute", json (R"({"trackId":"999","muted":true})"));
    EXPECT_EQ (muted["id"], juce::var (999));
    // Muting the master raises no error; its object comes back still unmuted. The colour is
    // ignored in the same way, whereas trim, mode and gain do take effect.
    EXPECT_FALSE (muted["isMuted"]);

    EXPECT_EQ (call ("tracks.setColor", json (R"({"trackId":"999","color":"#00ff00"})"))["color"].toString(), "ef4444");
    EXPECT_TRUE (call ("tracks.setAutomationTrim", json (R"({"trackId":"999","automationTrim":true})"))["automationTrim"]);
    // Ids that read as the number 999 reach the master too: with a leading space here, with a plus
    // sign or with trailing letters below. The mode is accepted in capitals and answered in lower
    // case.
    EXPECT_EQ (call ("tracks.setAutomationMode", json (R"({"trackId":" 999","automationMode":"LATCH"})"))["automationMode"].toString(), "latch");
    EXPECT_NEAR (static_cast<double> (call ("tracks.setGain", json (R"({"trackId":"+999","gainDb":-12})"))["faderGain"]), -12.0, 1e-3);
    EXPECT_EQ (call ("tracks.getById", json (R"({"trackId":"999abc"})"))["type"].toString(), "master");

    // "999" never names an audio track, so the track keeps its own settings.
    EXPECT_EQ (call ("tracks.getById", json (R"({"trackId":"31"})"))["automationMode"].toString(), "read");
}

TEST_F (TrackCommands, GainIsKeptWithinTheFaderRange)
{
    create (R"({"id":"41"})");

    // The gain is kept as text so that values no double can hold, such as 1e999, go through the
    // JSON parser the way a client would send them.
    struct Case { const char* gain; double expected; };
    // Results stay between -100 and 6 dB. Both ends are tested exactly, beyond the range, and with
    // numbers that overflow in either direction.
    const Case cases[] = {
        { "1e999", 6.0 }, { "-1e999", -100.0 }, { "3", 3.0 }, { "6", 6.0 }, { "-100", -100.0 }, { "-150", -100.0 }, { "400", 6.0 },
    };

    for (const auto& c : cases)
    {
        // The request is put together as raw text; the two closing braces end the params and then
        // the request itself.
        const auto result = callText (juce::String (R"({"method":"tracks.setGain","id":"g","params":{"trackId":"41","gainDb":)") + c.gain + "}}");
        EXPECT_NEAR (static_cast<double> (result["faderGain"]), c.expected, 1e-3) << c.gain;
        // The engine's stored gain is checked as well, since an infinite value there could hide
        // behind a limited answer.
        EXPECT_TRUE (std::isfinite (ostrevane::engine::mixer::getTrackGainDb (*track ("41")))) << c.gain;
    }
}

TEST_F (TrackCommands, PanClampsAndTwoChannelTracksPanEachChannel)
{
    create (R"({"id":"51"})");
    create (R"({"id":"52","channelCount":2})");

    EXPECT_DOUBLE_EQ (static_cast<double> (call ("tracks.setPan", json (R"({"trackId":"51","pan":3})"))["pan"]), 1.0);
    EXPECT_DOUBLE_EQ (static_cast<double> (call ("tracks.setPan", json (R"({"trackId":"51","pan":-0.5})"))["channelPans"][0]), -0.5);

    // Channel indices start at 0, so index 1 is the right side. It moves from its default 1.0 to
    // 0.25 while the left stays at -1.0.
    const auto stereo = call ("tracks.setPan", json (R"({"trackId":"52","pan":0.25,"channelIndex":1})"));
    EXPECT_EQ (juce::JSON::toString (stereo["channelPans"], true), "[-1.0, 0.25]");
    // On a two-channel track the overall pan stays at 0.0 here and does not take the channel's
    // value.
    EXPECT_DOUBLE_EQ (static_cast<double> (stereo["pan"]), 0.0);

    // The stored list alone makes no sound difference; the insert's two parameters must carry the
    // same values for the audio to be panned.
    auto* insert = ostrevane::engine::mixer::findChannelPanInsert (*track ("52"));
    ASSERT_NE (insert, nullptr);
    EXPECT_FLOAT_EQ (insert->getAutomatableParameterByID ("panL")->getCurrentValue(), -1.0f);
    EXPECT_FLOAT_EQ (insert->getAutomatableParameterByID ("panR")->getCurrentValue(), 0.25f);

    // The master is answered unchanged.
    EXPECT_EQ (call ("tracks.setPan", json (R"({"trackId":"999","pan":0.7})"))["pan"], juce::var (0.0));
}

TEST_F (TrackCommands, SwitchesModesAndProperties)
{
    create (R"({"id":"61"})");

    EXPECT_EQ (call ("tracks.setAutomationMode", json (R"({"trackId":"61","automationMode":"TOUCH"})"))["automationMode"].toString(), "touch");
    EXPECT_EQ (errorMessage (call ("tracks.setAutomationMode", json (R"({"trackId":"61","automationMode":"automatic"})"))),
               "Unknown automation mode: automatic");

    const auto linked = call ("tracks.setPanLink", json (R"({"trackId":"61","link":true})"));
    EXPECT_TRUE (linked["panLink"]);
    EXPECT_FALSE (linked["panInverse"]);
    // This request has no link key, so the link set just before must survive a change of inverse.
    // Treating an absent key as false would unlink the channels.
    EXPECT_TRUE (call ("tracks.setPanLink", json (R"({"trackId":"61","inverse":true})"))["panLink"]) << "absent link left alone";

    const auto muted = call ("tracks.setMute", json (R"({"trackId":"61","muted":true})"));
    EXPECT_TRUE (muted["isMuted"]);
    // Asks the engine track itself, so the mute is proved beyond the answered object.
    EXPECT_TRUE (track ("61")->isMuted (false));

    EXPECT_TRUE (call ("tracks.setSoloSafe", json (R"({"trackId":"61","soloSafe":true})"))["isSoloSafe"]);
    EXPECT_TRUE (track ("61")->isSoloIsolate (false));
    EXPECT_TRUE (call ("tracks.setSolo", json (R"({"trackId":"61","soloed":true})"))["isSoloed"]);

    EXPECT_TRUE (call ("tracks.setColor", json (R"({"trackId":"61"})"))["color"].isVoid()) << "no colour: alpha 0, null";
    EXPECT_EQ (call ("tracks.setName", json (R"({"trackId":"61","name":"Bass"})"))["name"].toString(), "Bass");

    // A list is accepted as well as an object. The plain string sent next clears the stored value,
    // and its key then disappears from the answer.
    const auto withProperties = call ("tracks.setRealTimeProperties", json (R"({"trackId":"61","realTimeProperties":[1,2]})"));
    EXPECT_EQ (withProperties["realTimeProperties"].size(), 2);
    const auto without = call ("tracks.setRealTimeProperties", json (R"({"trackId":"61","realTimeProperties":"text"})"));
    EXPECT_FALSE (without.hasProperty ("realTimeProperties"));
    // These keys are optional and are left out altogether when there is nothing to report, not
    // sent as null.
    EXPECT_FALSE (without.hasProperty ("recordEnableRefusal"));
    EXPECT_FALSE (without.hasProperty ("inputUsing"));
    EXPECT_FALSE (without.hasProperty ("outputDestinationTrackId"));
}

TEST_F (TrackCommands, ArmingIsRefusedWithoutAnInputOrOutput)
{
    create (R"({"id":"71","name":"Gtr"})");
    // Routing and arm state are stored under a key derived from the track, so the test must use
    // that same key to set them up.
    const auto key = ostrevane::engine::EngineManager::keyFor (*track ("71"));

    engine().setStoredOutputRouting (key, json (R"({"type":"none"})"));
    const auto noOutput = call ("tracks.setArm", json (R"({"trackId":"71","armed":true})"));
    EXPECT_EQ (errorCode (noOutput), "VALIDATION");
    EXPECT_EQ (errorMessage (noOutput), "Gtr can't be record-enabled because it has No Output. Choose an output for Gtr in I/O Settings, then record-enable it again.");

    // The output is still "none" from the step above, so now both are missing and the message must
    // name both.
    engine().setStoredInputRouting (key, json (R"({"type":"none"})"));
    EXPECT_EQ (errorMessage (call ("tracks.setArm", json (R"({"trackId":"71","armed":true})"))),
               "Gtr can't be record-enabled because it has No Input and No Output. Choose an input and an output for Gtr in I/O Settings, then record-enable it again.");

    // Giving the output back leaves the input as the one remaining obstacle.
    engine().setStoredOutputRouting (key, json (R"({"type":"master"})"));
    EXPECT_EQ (errorMessage (call ("tracks.setArm", json (R"({"trackId":"71","armed":true})"))),
               "Gtr can't be record-enabled because it has No Input. Choose an input for Gtr in I/O Settings, then record-enable it again.");
    EXPECT_FALSE (engine().isTrackArmed (key)) << "refusals change nothing";

    // With an input and an output in place the same request succeeds, which shows that the
    // refusals came from the routing.
    engine().setStoredInputRouting (key, json (R"({"type":"device","deviceId":"in-1"})"));
    EXPECT_TRUE (call ("tracks.setArm", json (R"({"trackId":"71","armed":true})"))["isArmed"]);
    EXPECT_TRUE (call ("tracks.setInputMonitor", json (R"({"trackId":"71","enabled":true})"))["inputMonitor"]);
}

TEST_F (TrackCommands, ListsArePushedAfterTheOperationAndBeforeTheReply)
{
    create (R"({"id":"81"})");
    // Removes the events of the creation so the next check sees those of the mute alone.
    bridge.clearLines();

    call ("tracks.setMute", json (R"({"trackId":"81","muted":true})"));
    ASSERT_EQ (eventNames().joinIntoString (","), "trackList");
    EXPECT_TRUE (bridge.lines.back().hasProperty ("reply")) << "the event precedes the reply";
    EXPECT_TRUE (lastEvent ("trackList")[0]["isMuted"]);

    // Nothing changed: no second event.
    bridge.clearLines();
    call ("tracks.setMute", json (R"({"trackId":"81","muted":true})"));
    call ("tracks.setMute", json (R"({"trackId":"unknown","muted":true})"));
    EXPECT_TRUE (eventNames().isEmpty());

    bridge.clearLines();
    call ("tracks.getAll");
    call ("tracks.getById", json (R"({"trackId":"81"})"));
    EXPECT_TRUE (eventNames().isEmpty()) << "readers push nothing";

    bridge.clearLines();
    call ("tracks.setArm", json (R"({"trackId":"81","armed":true})"));
    // Arming pushes the transport state too, after the track list.
    EXPECT_EQ (eventNames().joinIntoString (","), "trackList,transportState");

    bridge.clearLines();
    call ("tracks.delete", json (R"({"trackId":"81"})"));
    // The send list is pushed ahead of the track list, even though no send was created in this
    // test.
    EXPECT_EQ (eventNames().joinIntoString (","), "sendList,trackList");
    EXPECT_EQ (lastEvent ("trackList").size(), 1) << "only the master is left";
}
