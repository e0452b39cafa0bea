/*
 * Exercises the inserts commands end to end: a test sends JSON calls over the bridge, then reads
 * the replies and the events that come back as lines. Creation has two stages, an immediate reply
 * with an id and a later event with the outcome, so the helpers pump the bridge until that event
 * arrives. Lines pile up between calls, so they are cleared wherever an old event could be taken
 * for a new one. Some tests also reach past the bridge into the manager or the engine, to set up
 * states or check effects that a reply doesn't show. The last test stands apart and checks how an
 * oversized failure event is shortened.
 */
#include "base/JsonWriter.h"
#include "bridge/commands/InsertCommands.h"
#include "inserts/InsertManager.h"
#include "inserts/HostedPluginState.h"
#include "processors/BuiltInProcessors.h"
#include "support/SessionBridge.h"
#include "support/VarKeys.h"

#include <regex>

using ostrevane::test::SessionBridge;

namespace
{
    using ostrevane::test::keysOf;

    // Puts strings in quotes and numbers without, so comparing a trackId with 999 also proves that
    // it is a number. Key order and forms such as 4.0 matter too.
    juce::String text (const juce::var& v)     { return juce::JSON::toString (v, true); }
}

// Starts each test with two tracks, 1 "Bass" and 2 "Kick", whose names turn up in the expected
// messages. Track id 999 needs no creating: it is the master.
struct InsertCommands : SessionBridge
{
    InsertCommands()
    {
        call ("tracks.create", json (R"({"id":"1","name":"Bass"})"));
        call ("tracks.create", json (R"({"id":"2","name":"Kick"})"));
        bridge.clearLines();
    }

    ostrevane::inserts::InsertManager& inserts()     { return bridge.window().getWorkstation().getInsertManager(); }

    /** Creates through the page and waits for the announcement; answers its data. */
    juce::var create (const juce::String& paramsText)
    {
        // An announcement left from an earlier creation with the same id would end the wait at
        // once. The duplicate-id case would then see the first insert's success instead of its own
        // failure.
        bridge.clearLines();
        const auto reply = call ("inserts.create", json (paramsText));
        // Taken from the reply and not from the parameters, since a call may leave the id out and
        // get a generated one.
        const auto id = reply["insertId"].toString();

        juce::var announced;
        // Both outcomes are watched, because a refused creation is announced as an event too. If
        // the wait ends without a match, the result stays void and the caller's checks on its
        // fields fail.
        bridge.pumpUntil ([&]
        {
            for (auto* name : { "insertCreationSucceeded", "insertCreationFailed" })
                if (auto data = lastEvent (name); data["insertId"].toString() == id)
                    announced = data;
            return ! announced.isVoid();
        });
        return announced;
    }

    // A slot of -1 leaves the choice to the program, which takes the lowest free one.
    juce::var add (const juce::String& trackId, const juce::String& type, const juce::String& id, int slot = -1)
    {
        return create (R"({"trackId":")" + trackId + R"(","pluginType":")" + type + R"(","insertId":")" + id
                       + R"(","slotIndex":)" + juce::String (slot) + "}");
    }

    // Calls as a plug-in window instead of the main page. The origin is the id of the insert whose
    // window is speaking, and the bridge holds it against the insertId in the parameters.
    juce::var fromWindow (const juce::String& method, const juce::var& params, const juce::String& origin)
    {
        return resolve (juce::JSON::parse (bridge.call (ostrevane::test::BridgeHarness::request (method, "w", params), origin))["result"]);
    }
};

TEST_F (InsertCommands, AnEmptySessionListsNothing)
{
    // Nothing to show has three forms: an empty array for the list, void for an id that isn't
    // there, and an error string for an unknown method.
    EXPECT_EQ (text (call ("inserts.getAll")), "[]");
    EXPECT_TRUE (call ("inserts.getById", json (R"({"insertId":"x"})")).isVoid());
    EXPECT_EQ (call ("inserts.nope").toString(), "error: unknown inserts method: inserts.nope");
}

TEST_F (InsertCommands, CreationAnswersAtOnceThenAnnouncesItsOutcome)
{
    // All three calls travel in one line, so the status is asked for while the first creation is
    // still waiting, which gives "queued". The third leaves out its insertId to have one
    // generated.
    bridge.sendLine (json (R"({"calls": [
        "{\"id\":\"c1\",\"method\":\"inserts.create\",\"params\":{\"trackId\":\"1\",\"pluginType\":\"EQ\",\"insertId\":\"eq-1\"}}",
        "{\"id\":\"c2\",\"method\":\"inserts.getCreateStatus\",\"params\":{\"insertId\":\"eq-1\"}}",
        "{\"id\":\"c3\",\"method\":\"inserts.create\",\"params\":{\"trackId\":\"1\",\"pluginType\":\"COMPRESSOR\"}}"]})"));

    ASSERT_TRUE (bridge.pumpUntil ([&] { return eventNames().contains ("insertCreationSucceeded"); }));

    juce::StringArray replies;
    // Events share these lines with the replies. A reply is itself JSON text inside its line, so
    // it has to be parsed a second time.
    for (const auto& line : bridge.lines)
        if (line.hasProperty ("reply"))
            replies.add (line["reply"].toString());

    ASSERT_GE (replies.size(), 3);
    EXPECT_EQ (text (json (replies[0])["result"]), R"({"loading": true, "pluginType": "EQ", "insertId": "eq-1"})");
    EXPECT_EQ (text (json (replies[1])["result"]), R"({"insertId": "eq-1", "status": "queued"})");
    EXPECT_TRUE (std::regex_match (json (replies[2])["result"]["insertId"].toString().toStdString(), std::regex ("^ins-[0-9]+-[0-9a-f]+$")));

    // The first success already satisfies a plain contains check, so waiting for the second
    // creation takes a count.
    auto successes = [&]
    {
        int n = 0;
        for (const auto& name : eventNames())
            n += name == "insertCreationSucceeded" ? 1 : 0;
        return n;
    };

    ASSERT_TRUE (bridge.pumpUntil ([&] { return successes() == 2; }));
    EXPECT_EQ (text (lastEvent ("insertCreationSucceeded")["status"]), R"("created")");
    EXPECT_TRUE (eventNames().contains ("insertList"));
    // The status covers a creation only while it is pending. Once the outcome is announced it
    // reads "none", and the insert is found in the list instead.
    EXPECT_EQ (call ("inserts.getCreateStatus", json (R"({"insertId":"eq-1"})"))["status"].toString(), "none");
    EXPECT_EQ (call ("inserts.getAll").size(), 2);
}

TEST_F (InsertCommands, ASessionChangeCancelsAQueuedCreation)
{
    // The reset follows in the same line, so it runs before the queued creation has had its turn.
    bridge.sendLine (json (R"({"calls": [
        "{\"id\":\"c1\",\"method\":\"inserts.create\",\"params\":{\"trackId\":\"1\",\"pluginType\":\"EQ\",\"insertId\":\"late\"}}",
        "{\"id\":\"c2\",\"method\":\"session.reset\"}"]})"));

    ASSERT_TRUE (bridge.pumpUntil ([&] { return eventNames().contains ("insertCreationFailed"); }));
    EXPECT_EQ (text (lastEvent ("insertCreationFailed")),
               R"({"insertId": "late", "status": "cancelled", "pluginType": "EQ", "message": "Insert creation was cancelled because the session changed.", "cancelled": true})");
    // First and last position agree only if the name occurs once, so the cancellation was
    // announced a single time.
    EXPECT_EQ (eventNames().joinIntoString (",").indexOf ("insertCreationFailed"), eventNames().joinIntoString (",").lastIndexOf ("insertCreationFailed"));
    EXPECT_EQ (text (call ("inserts.getAll")), "[]");
}

TEST_F (InsertCommands, RefusalsArriveAsFailedCreations)
{
    // Fills slots 0 to 19 of track 1, the limit, so that one more insert is refused with or
    // without a slot named.
    for (int i = 0; i < 20; ++i)
        add ("1", "UTILITY", "u" + juce::String (i));

    add ("2", "EQ", "dup");

    struct Case { const char* params; const char* message; const char* kind; };
    // The kind is "missing" when the plug-in type can't be found and "internal" when the track,
    // slot or id is at fault. Slot 3 of the full track is taken as well, but the message speaks of
    // the maximum. Slot 20 is the first one past the range.
    const Case cases[] = {
        { R"({"trackId":"2","pluginType":"ovUnavailableInsert"})", R"("ovUnavailableInsert" is not a plug-in.)", "missing" },
        { R"({"trackId":"424242","pluginType":"EQ"})", "Ostrevane couldn't find the track to add this insert to (track 424242).", "internal" },
        { R"({"trackId":"1","pluginType":"EQ"})", "Track 'Bass' already has the maximum of 20 inserts.", "internal" },
        { R"({"trackId":"1","pluginType":"EQ","slotIndex":3})", "Track 'Bass' already has the maximum of 20 inserts.", "internal" },
        { R"({"trackId":"2","pluginType":"EQ","insertId":"dup"})", "An insert with this ID already exists on the track.", "internal" },
        { R"({"trackId":"2","pluginType":"EQ","slotIndex":20})", "Insert slot must be between 0 and 19.", "internal" },
        { R"({"trackId":"2","pluginType":"NOPE"})", R"("NOPE" isn't installed, or wasn't found by the last plug-in scan.)", "missing" },
    };

    for (const auto& c : cases)
    {
        const auto failed = create (c.params);
        SCOPED_TRACE (c.params);
        EXPECT_EQ (failed["status"].toString(), "failed");
        EXPECT_EQ (failed["message"].toString(), c.message);
        EXPECT_EQ (failed["failureKind"].toString(), c.kind);
    }

    EXPECT_EQ (add ("999", "EQ", "dup")["status"].toString(), "created") << "the same id on another track";
}

TEST_F (InsertCommands, SlotsAreChosenAndRenumberedAsListed)
{
    // Nineteen inserts take slots 0 to 18, which leaves 19 as the only place for the next.
    for (int i = 0; i < 19; ++i)
        add ("1", "UTILITY", "s" + juce::String (i));

    EXPECT_EQ ((int) call ("inserts.getById", json (R"({"insertId":"s18"})"))["slotIndex"], 18);
    add ("1", "EQ", "next");
    EXPECT_EQ ((int) call ("inserts.getById", json (R"({"insertId":"next"})"))["slotIndex"], 19);

    // Deleting leaves a hole at 3 that the next creation fills. Had the later inserts moved up,
    // the free slot would have been 19.
    call ("inserts.delete", json (R"({"insertId":"s3"})"));
    add ("1", "EQ", "gap");
    EXPECT_EQ ((int) call ("inserts.getById", json (R"({"insertId":"gap"})"))["slotIndex"], 3);

    // Stored 3, 3, 0 in chain order list as 3, 0, 1.
    add ("2", "EQ", "a", 3);
    add ("2", "EQ", "b", 4);
    add ("2", "EQ", "c", 5);
    // The slots are written straight into the plug-in states, because creation hands out distinct
    // ones and can't produce the clash this needs.
    auto& list = bridge.window().getWorkstation().getEngineManager().findTrackById ("2")->getPluginList();
    const int stored[] = { 3, 3, 0 };
    int n = 0;
    // A chain may hold plug-ins that aren't inserts, and these are skipped. The array has one
    // entry for each of the three inserts added above, so a fourth on this track would read past
    // its end.
    for (auto* p : list)
        if (ostrevane::inserts::isInsertPlugin (*p))
            p->state.setProperty ("ovSlotIndex", stored[n++], nullptr);

    juce::StringArray slots;
    const auto all = call ("inserts.getAll");
    for (const auto& r : *all.getArray())
        if (r["trackId"].toString() == "2")
            slots.add (r["slotIndex"].toString());
    // The first insert keeps its 3. The second also asks for 3 and gets the lowest free slot, 0.
    // The third asks for 0, now taken, and gets 1.
    EXPECT_EQ (slots.joinIntoString (","), "3,0,1");

    // An empty id gives the Edit item id.
    const auto anonymous = create (R"({"trackId":"999","pluginType":"LIMITER","insertId":""})");
    EXPECT_TRUE (anonymous["insertId"].toString().startsWith ("ins-")) << "the page's own id is generated";
}

TEST_F (InsertCommands, RecordsCarryTheirKeysInOrder)
{
    add ("999", "COMPRESSOR", "m");
    const auto record = call ("inserts.getById", json (R"({"insertId":"m"})"));
    EXPECT_EQ (keysOf (record).joinIntoString (","), "id,trackId,pluginType,bypassed,slotIndex,isExternal,pluginName,parameters,supportsKeyInput");
    EXPECT_EQ (text (record["trackId"]), "999");
    EXPECT_EQ (text (record["parameters"]),
               R"({"threshold": -24.0, "ratio": 4.0, "knee": 6.0, "attack": 10.0, "release": 100.0, "makeupGain": 0.0, "mix": 100.0, "externalKey": 0.0})");
    // Key support depends on the track as well as the type: the same compressor has it on track 1
    // and lacks it on the master.
    EXPECT_FALSE ((bool) record["supportsKeyInput"]) << "master plug-ins take no key";

    add ("1", "COMPRESSOR", "c");
    EXPECT_TRUE ((bool) call ("inserts.getById", json (R"({"insertId":"c"})"))["supportsKeyInput"]);

    add ("1", "EQ", "eq");
    // These 35 are the EQ's own parameters; a free key stored later comes on top of them.
    EXPECT_EQ (keysOf (call ("inserts.getById", json (R"({"insertId":"eq"})"))["parameters"]).size(), 35);

    // This id is too large for 32 bits, and it has to come back as a whole number, without quotes.
    call ("tracks.create", json (R"({"id":"1734567890123","name":"Long"})"));
    add ("1734567890123", "EQ", "long");
    EXPECT_EQ (text (call ("inserts.getById", json (R"({"insertId":"long"})"))["trackId"]), "1734567890123");
}

TEST_F (InsertCommands, AnUnknownSavedBuiltInKeepsItsPlace)
{
    // The log line is part of what is checked. The capture has to span the whole creation, since
    // the work happens while create() pumps and not at the call itself.
    testing::internal::CaptureStdout();
    // Without keepWhenUnavailable the type "NOPE" ends in a failed creation. With it, a
    // placeholder takes the slot and keeps the saved name and type.
    const auto kept = create (R"({"trackId":"1","pluginType":"NOPE","insertId":"ph-1",
                                  "keepWhenUnavailable":{"isExternal":false,"pluginName":"Old FX","pluginType":"NOPE"}})");
    const auto out = testing::internal::GetCapturedStdout();

    EXPECT_EQ (kept["status"].toString(), "created");
    EXPECT_NE (out.find ("[InsertManager] Kept unavailable plug-in Old FX inactive (unsupported_by_this_version) appId=ph-1 slot=0"), std::string::npos) << out;

    const auto record = call ("inserts.getById", json (R"({"insertId":"ph-1"})"));
    EXPECT_EQ (text (record), R"({"id": "ph-1", "trackId": 1, "pluginType": "NOPE", "bypassed": false, "slotIndex": 0, "isExternal": false, "pluginName": "Old FX", "parameters": {}, "unavailable": {"reason": "unsupported_by_this_version"}})");

    // A placeholder refuses changes to parameters and automation, yet its bypass can still be set.
    // Opening its editor is no error either; the answer only says that nothing opened.
    const auto refused = call ("inserts.setParameter", json (R"({"insertId":"ph-1","paramId":"x","value":1})"));
    EXPECT_EQ (errorCode (refused), "VALIDATION");
    EXPECT_EQ (errorMessage (refused), "Old FX is not available, so its parameters cannot be changed.");
    EXPECT_TRUE ((bool) call ("inserts.setBypass", json (R"({"insertId":"ph-1","bypassed":true})"))["bypassed"]);
    EXPECT_EQ (text (call ("inserts.openEditor", json (R"({"insertId":"ph-1"})"))), R"({"opened": false})");
    EXPECT_EQ (errorMessage (call ("inserts.setAutomationEnabledParams", json (R"({"insertId":"ph-1","parameterIds":["a"]})"))),
               "Old FX is not available, so its automation enables cannot be changed.");

    // The master's placeholder is created before the one on track 2 but listed after it, so the
    // order follows the tracks and not the time of creation.
    create (R"({"trackId":"999","pluginType":"NOPE2","insertId":"ph-m","keepWhenUnavailable":{"isExternal":false}})");
    create (R"({"trackId":"2","pluginType":"NOPE3","insertId":"ph-2","keepWhenUnavailable":{"isExternal":false}})");
    juce::StringArray listed;
    for (const auto& info : inserts().listUnavailableInserts())
        listed.add (info.insertId);
    EXPECT_EQ (listed.size(), 3);
    EXPECT_EQ (listed[2], "ph-m") << "the master's placeholders come last";
}

TEST_F (InsertCommands, ParametersAreClampedConvertedAndBracketed)
{
    add ("1", "EQ", "eq");

    struct Case { const char* id; const char* value; double expected; };
    // Gains stop at 24 and -24. A number in quotes counts as that number, true counts as 1, and
    // text that is no number ends at 0.1 instead of raising an error.
    const Case cases[] = {
        { "band1Gain", "40", 24 },   { "band1Gain", "-30", -24 },
        { "band1Q", R"("0.25")", 0.25 }, { "band1Q", R"("abc")", 0.1 }, { "band1Q", "true", 1 },
    };

    for (const auto& c : cases)
    {
        // The value is spliced in raw, so each row picks its JSON type by bringing quotes or not.
        const auto record = call ("inserts.setParameter", json (juce::String (R"({"insertId":"eq","paramId":")") + c.id + R"(","value":)" + c.value + "}"));
        EXPECT_NEAR ((double) record["parameters"][c.id], c.expected, 1e-6) << c.id << " " << c.value;
    }

    // "uiTab" isn't an EQ parameter and is kept as a free key after the 35 real ones. It is sent
    // twice to show that the second write replaces the first: 36 keys, not 37.
    call ("inserts.setParameter", json (R"({"insertId":"eq","paramId":"uiTab","value":"dynamics"})"));
    const auto record = call ("inserts.setParameter", json (R"({"insertId":"eq","paramId":"uiTab","value":"dynamics"})"));
    EXPECT_EQ (keysOf (record["parameters"])[keysOf (record["parameters"]).size() - 1], "uiTab");
    EXPECT_EQ (keysOf (record["parameters"]).size(), 36);

    bridge.clearLines();
    const auto missing = call ("inserts.setParameter", json (R"({"insertId":"zz","paramId":"band1Q","value":1})"));
    EXPECT_EQ (errorCode (missing), "VALIDATION");
    EXPECT_EQ (errorMessage (missing), "Insert or parameter not found");
    // The id is marked dirty even though no such insert exists and the call failed. Code that
    // walks the dirty ids must therefore cope with ones it can't find.
    EXPECT_TRUE (inserts().pluginState().getDirtyInsertIds().count ("zz") > 0);
}

namespace
{
    // Keeps the callbacks in the order they arrive, because a count wouldn't show that the change
    // falls between the gesture's begin and end.
    struct GestureCounter : te::AutomatableParameter::Listener
    {
        juce::StringArray calls;
        void parameterChangeGestureBegin (te::AutomatableParameter&) override   { calls.add ("begin"); }
        void parameterChanged (te::AutomatableParameter&, float) override       { calls.add ("change"); }
        void parameterChangeGestureEnd (te::AutomatableParameter&) override     { calls.add ("end"); }
    };
}

TEST_F (InsertCommands, EveryHostSetIsOneGesture)
{
    add ("1", "EQ", "eq");
    auto parameter = inserts().findInsert ("eq")->getAutomatableParameterByID ("band2Gain");
    GestureCounter counter;
    // The parameter outlives this local listener, so the listener has to be removed again before
    // the test returns.
    parameter->addListener (&counter);

    call ("inserts.setParameter", json (R"({"insertId":"eq","paramId":"band2Gain","value":3})"));
    EXPECT_EQ (counter.calls.joinIntoString (","), "begin,change,end");
    // The depth must be back at 0 after the call, or later sets would start from a wrong count.
    EXPECT_EQ (inserts().hostSetDepth, 0);
    parameter->removeListener (&counter);
}

TEST_F (InsertCommands, FreeParameterKeysNeverReplaceTheProgramsOwn)
{
    add ("1", "EQ", "eq");
    auto* plugin = inserts().findInsert ("eq");
    // A ValueTree is a handle to shared data, so a plain assignment would follow every later
    // change and compare equal whatever happened. The deep copy keeps the state as it was before
    // the refused keys.
    const auto before = plugin->state.createCopy();

    // These names are reserved, and using one is refused in the same words as an unknown insert or
    // parameter. An ordinary free key such as "presetName" is stored.
    for (auto* key : { "type", "ovAppInsertId", "ovSlotIndex", "sidechainSourceID", "enabled", "id", "ostrevaneThing" })
    {
        const auto refused = call ("inserts.setParameter", json (juce::String (R"({"insertId":"eq","paramId":")") + key + R"(","value":"x"})"));
        EXPECT_EQ (errorMessage (refused), "Insert or parameter not found") << key;
    }

    EXPECT_TRUE (plugin->state.isEquivalentTo (before));
    EXPECT_EQ (call ("inserts.setParameter", json (R"({"insertId":"eq","paramId":"presetName","value":"Warm"})"))["parameters"]["presetName"].toString(), "Warm");

    auto* designer = dynamic_cast<ostrevane::processors::OstrevanePlugin*> (inserts().findInsert (add ("1", "OSTREVANE_FX_DESIGNER", "fx")["insertId"].toString()));
    ASSERT_NE (designer, nullptr);
    // This has to come before the command. Once the processor has set the key itself, the page may
    // change it, although its name starts like the reserved ones above.
    designer->setStateString ("ovChainMode", "a");
    EXPECT_EQ (call ("inserts.setParameter", json (R"({"insertId":"fx","paramId":"ovChainMode","value":"b"})"))["parameters"]["ovChainMode"].toString(), "b")
        << "a key the processor declared itself";
}

TEST_F (InsertCommands, APluginWindowChangesOnlyItsOwnInsert)
{
    add ("1", "EQ", "mine");
    add ("1", "EQ", "other");

    struct Method { const char* name; const char* extra; };
    const Method methods[] = {
        { "inserts.setParameter", R"("paramId":"band1Gain","value":1)" },
        { "inserts.setBypass", R"("bypassed":true)" },
        { "inserts.setAutomationEnabledParams", R"("parameterIds":["band1Gain"])" },
    };

    struct Target { const char* insertId; bool passes; };
    // The window of "mine" tries its own insert, another one and an empty id. The empty id is
    // refused as well; it isn't taken to mean the window's own.
    const Target targets[] = { { "mine", true }, { "other", false }, { "", false } };

    for (const auto& m : methods)
        for (const auto& t : targets)
        {
            const auto params = json (juce::String (R"({"insertId":")") + t.insertId + R"(",)" + m.extra + "}");
            const auto result = fromWindow (m.name, params, "mine");
            SCOPED_TRACE (juce::String (m.name) + " " + t.insertId);

            // A call that passes answers with the insert's record, so its id is compared; a
            // refused one is judged by its message.
            const auto expected = t.passes ? juce::String ("mine") : juce::String ("insertId must name the plug-in window's own insert");
            EXPECT_EQ (t.passes ? result["id"].toString() : errorMessage (result), expected);
        }

    EXPECT_EQ (call ("inserts.setBypass", json (R"({"insertId":"other","bypassed":true})"))["id"].toString(), "other") << "the main page names any insert";
}

TEST_F (InsertCommands, DeletionAutomationRequestsAndEnables)
{
    add ("1", "EQ", "eq");
    bridge.clearLines();

    // Empty and repeated names are dropped and the first order is kept, so a, "", b, a becomes a,
    // b. The state holds the list as JSON text.
    EXPECT_EQ (text (call ("inserts.setAutomationEnabledParams", json (R"({"insertId":"eq","parameterIds":["a","","b","a"]})"))["automationEnabledParams"]), R"(["a", "b"])");
    EXPECT_EQ (inserts().findInsert ("eq")->state["ovAutomationEnabledParams"].toString(), R"(["a", "b"])");
    // An empty list and null mean different things: the first is stored as "[]", the second
    // removes the property.
    call ("inserts.setAutomationEnabledParams", json (R"({"insertId":"eq","parameterIds":[]})"));
    EXPECT_EQ (inserts().findInsert ("eq")->state["ovAutomationEnabledParams"].toString(), "[]");
    call ("inserts.setAutomationEnabledParams", json (R"({"insertId":"eq","parameterIds":null})"));
    EXPECT_FALSE (inserts().findInsert ("eq")->state.hasProperty ("ovAutomationEnabledParams"));

    // The main page may send any id that isn't empty, even one with no insert behind it. A plug-in
    // window may send only its own.
    EXPECT_EQ (errorMessage (call ("inserts.automationRequest", json (R"({"insertId":""})"))), "insertId must name the plug-in window's own insert");
    bridge.clearLines();
    EXPECT_TRUE ((bool) call ("inserts.automationRequest", json (R"({"insertId":"anything","parameterId":"p"})")));
    EXPECT_EQ (text (lastEvent ("insertAutomationRequest")), R"({"insertId": "anything", "parameterId": "p"})");
    EXPECT_EQ (errorMessage (fromWindow ("inserts.automationRequest", json (R"({"insertId":"eq"})"), "other")),
               "insertId must name the plug-in window's own insert");

    // Clearing makes the first event name below the first one sent by the deletion itself.
    bridge.clearLines();
    EXPECT_EQ (text (call ("inserts.delete", json (R"({"insertId":"eq"})"))), R"({"success": true, "insertId": "eq"})");
    EXPECT_EQ (eventNames()[0], "insertList");
    const auto again = call ("inserts.delete", json (R"({"insertId":"eq"})"));
    EXPECT_EQ (errorCode (again), "NOT_FOUND");
    EXPECT_EQ (errorMessage (again), "Insert not found");

    EXPECT_EQ (errorMessage (call ("inserts.setBypass", json (R"({"insertId":"gone","bypassed":true})"))), "Insert not found");
    // As with setParameter, an id that isn't found is still marked dirty.
    EXPECT_TRUE (inserts().pluginState().getDirtyInsertIds().count ("gone") > 0);
}

TEST_F (InsertCommands, MovesAndTransfers)
{
    for (auto* id : { "a", "b", "c", "d", "e" })
        add ("1", "EQ", id);

    // Joins id and slot in listing order, so "b4" at the end shows both where b is listed and
    // which slot it holds.
    auto slots = [&]
    {
        juce::StringArray list;
        const auto all = call ("inserts.getAll");
        for (const auto& r : *all.getArray())
            if (r["trackId"].toString() == "1")
                list.add (r["id"].toString() + r["slotIndex"].toString());
        return list.joinIntoString (",");
    };

    // Moving to a higher slot pulls the ones between down by one: b goes from 1 to 4, and c, d and
    // e drop to 1, 2 and 3. Moving back pushes them up again.
    EXPECT_EQ ((int) call ("inserts.move", json (R"({"insertId":"b","newSlotIndex":4})"))["slotIndex"], 4);
    EXPECT_EQ (slots(), "a0,c1,d2,e3,b4");
    call ("inserts.move", json (R"({"insertId":"b","newSlotIndex":1})"));
    EXPECT_EQ (slots(), "a0,b1,c2,d3,e4");

    for (auto* slot : { "-1", "20" })
        EXPECT_EQ (errorMessage (call ("inserts.move", json (juce::String (R"({"insertId":"b","newSlotIndex":)") + slot + "}"))), "Insert slot must be between 0 and 19.");

    // The insert exists but has no stored slot to move from. That gives a different message from
    // an id that isn't found at all.
    inserts().findInsert ("e")->state.removeProperty ("ovSlotIndex", nullptr);
    EXPECT_EQ (errorMessage (call ("inserts.move", json (R"({"insertId":"e","newSlotIndex":0})"))), "The insert could not be moved to the requested slot.");
    EXPECT_EQ (errorMessage (call ("inserts.move", json (R"({"insertId":"zz","newSlotIndex":0})"))), "Insert not found");

    EXPECT_EQ (errorMessage (call ("inserts.transfer", json (R"({"insertId":"a","newTrackId":"77"})"))), "Insert or target track not found");

    // Both changes are made before the transfer, so the insert has to bring its parameter, its
    // bypass and its id along to the new track.
    call ("inserts.setParameter", json (R"({"insertId":"a","paramId":"band1Gain","value":5})"));
    call ("inserts.setBypass", json (R"({"insertId":"a","bypassed":true})"));
    const auto moved = call ("inserts.transfer", json (R"({"insertId":"a","newTrackId":"999","newSlotIndex":0})"));
    EXPECT_EQ (moved["id"].toString(), "a");
    EXPECT_EQ (text (moved["trackId"]), "999");
    EXPECT_EQ ((double) moved["parameters"]["band1Gain"], 5.0);
    EXPECT_TRUE ((bool) moved["bypassed"]);
}

TEST_F (InsertCommands, ATransferThatCannotPlaceTheInsertKeepsItOnItsTrack)
{
    add ("1", "EQ", "a");
    call ("inserts.setParameter", json (R"({"insertId":"a","paramId":"band1Gain","value":7})"));

    // The master's chain is full for the engine, though it holds few inserts.
    auto* master = bridge.window().getWorkstation().getEngineManager().getEdit()->getMasterTrack();
    // Asks the engine when the chain is full instead of counting to a fixed number, so the test
    // still works if that limit changes.
    while (master->getPluginList().canInsertPlugin())
        master->getPluginList().insertPlugin (master->edit.getPluginCache().createNewPlugin ("channelpan", {}), -1);

    // The message is the same as for an unknown track, so the caller can't tell from it that the
    // chain was full.
    const auto refused = call ("inserts.transfer", json (R"({"insertId":"a","newTrackId":"999","newSlotIndex":0})"));
    EXPECT_EQ (errorMessage (refused), "Insert or target track not found");

    // A transfer that fails must leave the insert findable on track 1 with its changed gain, not
    // lost between the two chains.
    const auto still = call ("inserts.getById", json (R"({"insertId":"a"})"));
    EXPECT_EQ (text (still["trackId"]), "1");
    EXPECT_EQ ((double) still["parameters"]["band1Gain"], 7.0);
}

TEST_F (InsertCommands, KeyInputsAreRefusedWhereTheAudioWouldFeedBack)
{
    // The bus can't be a key source, the EQ has no side-chain input, and the second compressor
    // sits on the master. Together with the compressor on track 1 they cover the refusals below.
    call ("buses.create", json (R"({"busId":"50","name":"Drums Bus"})"));
    add ("1", "COMPRESSOR", "comp");
    add ("1", "EQ", "eq");
    add ("999", "COMPRESSOR", "mcomp");

    struct Case { const char* params; const char* message; };
    // On the master even null, which asks for no key at all, is refused. The message names the
    // plug-in and its track, and the source track where that is the trouble.
    const Case cases[] = {
        { R"({"insertId":"comp","keyInput":{"kind":"track","trackId":"1"}})",
          "Compressor on Bass can't take its key from Bass itself: the audio would feed back on itself. Choose another key source." },
        { R"({"insertId":"comp","keyInput":{"kind":"bus","trackId":"2"}})", R"(A key input names a track (kind "track").)" },
        { R"({"insertId":"comp","keyInput":{"kind":"track","trackId":"50"}})",
          "Compressor on Bass can't take its key from Drums Bus: only audio, instrument and aux tracks can be key sources." },
        { R"({"insertId":"mcomp","keyInput":{"kind":"track","trackId":"2"}})",
          "Compressor on Master can't take a key input: Master plug-ins cannot take a key input." },
        { R"({"insertId":"mcomp","keyInput":null})",
          "Compressor on Master can't take a key input: Master plug-ins cannot take a key input." },
        { R"({"insertId":"eq","keyInput":{"kind":"track","trackId":"2"}})",
          "EQ on Bass has no side-chain input, so it can't take a key input." },
    };

    for (const auto& c : cases)
    {
        const auto refused = call ("inserts.setKeyInput", json (c.params));
        EXPECT_EQ (errorCode (refused), "VALIDATION") << c.params;
        EXPECT_EQ (errorMessage (refused), c.message) << c.params;
    }

    // The track id may come as a number or as text; either way the record shows it as a number.
    for (auto* trackId : { "2", R"("2")" })
    {
        const auto record = call ("inserts.setKeyInput", json (juce::String (R"({"insertId":"comp","keyInput":{"kind":"track","trackId":)") + trackId + "}}"));
        EXPECT_TRUE ((bool) record["supportsKeyInput"]);
        EXPECT_EQ (text (record["keyInput"]), R"({"kind": "track", "trackId": 2})");
    }

    EXPECT_EQ (errorMessage (call ("inserts.setKeyInput", json (R"({"insertId":"zz"})"))), "Insert not found");

    // Moved to the master, the compressor loses its key.
    const auto moved = call ("inserts.transfer", json (R"({"insertId":"comp","newTrackId":"999","newSlotIndex":1})"));
    // The record leaves the key out entirely and doesn't carry it as null.
    EXPECT_FALSE ((bool) moved["supportsKeyInput"]);
    EXPECT_FALSE (moved.hasProperty ("keyInput"));
}

TEST_F (InsertCommands, TelemetrySubscriptions)
{
    add ("1", "EQ", "eq");

    // Kind names are case-sensitive, so "LEVELS" alone counts as no kind at all. Next to a valid
    // name it is merely ignored, as the third subscription below shows.
    for (auto* params : { R"({"insertId":"","kinds":["levels"]})", R"({"insertId":"eq","kinds":["LEVELS"]})" })
        EXPECT_EQ (errorMessage (call ("inserts.subscribeTelemetry", json (params))), "insertId and at least one telemetry kind are required");

    juce::StringArray ids;
    for (auto* kinds : { R"(["levels"])", R"(["spectrum"])", R"(["levels","LEVELS","nope"])" })
        ids.add (call ("inserts.subscribeTelemetry", json (juce::String (R"({"insertId":"eq","kinds":)") + kinds + "}"))["subscriptionId"].toString());

    EXPECT_EQ (ids.joinIntoString (","), "telemetry-1,telemetry-2,telemetry-3");
    auto* processor = dynamic_cast<ostrevane::processors::OstrevanePlugin*> (inserts().findInsert ("eq"));
    // The mask joins the kinds of all subscriptions to this insert: levels is 16 and spectrum 2,
    // which makes 18. The second levels subscription adds nothing.
    EXPECT_EQ (processor->getTelemetryMask(), 18);

    EXPECT_TRUE ((bool) call ("inserts.unsubscribeTelemetry", json (R"({"subscriptionId":"telemetry-2"})")));
    // Ending a subscription that never existed succeeds as well, so the page may repeat the call.
    EXPECT_TRUE ((bool) call ("inserts.unsubscribeTelemetry", json (R"({"subscriptionId":"never"})")));
    // Numbers aren't reused: telemetry-2 is gone, but the next one is telemetry-4.
    EXPECT_EQ (call ("inserts.subscribeTelemetry", json (R"({"insertId":"eq","kinds":["stereo"]})"))["subscriptionId"].toString(), "telemetry-4");

    bridge.clearLines();
    ASSERT_TRUE (bridge.pumpUntil ([&] { return eventNames().contains ("insertTelemetry"); }));
    const auto frame = lastEvent ("insertTelemetry");
    // The first 32 characters cover the opening keys; what follows them is left unchecked.
    EXPECT_EQ (keysOf (frame).joinIntoString (",").substring (0, 32), "subscriptionId,insertId,timestam");

    // A window that is not open loses its subscription at the next tick.
    fromWindow ("inserts.subscribeTelemetry", json (R"({"insertId":"eq","kinds":["gainReduction"]})"), "eq");
    // Levels is 16, stereo 8 and the window's gainReduction 1. Spectrum's 2 went with its
    // subscription. Next the 1 has to disappear by itself, while the page's own kinds stay.
    EXPECT_EQ (processor->getTelemetryMask(), 16 | 8 | 1);
    ASSERT_TRUE (bridge.pumpUntil ([&] { return processor->getTelemetryMask() == (16 | 8); }));

    call ("session.reset");
    EXPECT_EQ (bridge.window().getWorkstation().getInsertTelemetryHub().getNumSubscriptions(), 0);
}

TEST (InsertCreationEvents, LongFailuresAreShortenedUntilTheyFit)
{
    // Measures the bytes of the single-line form, which must stay within 16128.
    auto size = [] (const juce::var& o) { return ostrevane::json::toStdString (o, ostrevane::json::Layout::singleLine).size(); };

    struct Case { int messageLength, attempts, typeLength; int expectedMessageLength; };
    // A message of 50000 characters fits once cut to 2000. With 400 attempts of about 50 bytes
    // each, over 20000 bytes remain even without a message, so it drops to 120 and the list is cut
    // too. In the last row the type is what is too long, and the short message stays whole.
    const Case cases[] = {
        { 100, 0, 10, 100 },        // short: untouched
        { 50000, 0, 10, 2000 },     // one step is enough
        { 50000, 400, 10, 120 },    // the attempts go last
        { 10, 0, 30000, 10 },       // another long text
    };

    for (const auto& c : cases)
    {
        const juce::var event (new juce::DynamicObject());
        // Refers to the object inside the event and not to a copy, so after the compaction it
        // shows the shortened values.
        auto& payload = *event.getDynamicObject();
        payload.setProperty ("insertId", "x");
        payload.setProperty ("status", "failed");
        payload.setProperty ("pluginType", juce::String::repeatedString ("t", c.typeLength));
        payload.setProperty ("message", juce::String::repeatedString ("m", c.messageLength));

        if (c.attempts > 0)
        {
            juce::Array<juce::var> attempts;
            for (int i = 0; i < c.attempts; ++i)
                attempts.add ("VST3 attempt " + juce::String (i) + " failed to load because of reasons");
            payload.setProperty ("attempts", attempts);
        }

        ostrevane::bridge::compactInsertCreationEvent (event);
        SCOPED_TRACE (c.messageLength);
        EXPECT_LE (size (event), 16128u);
        EXPECT_EQ (payload.getProperty ("message").toString().length(), c.expectedMessageLength);

        if (c.attempts > 0)
        {
            // A shortened list closes with an entry ending in "more", so a reader can see that
            // attempts were left out.
            EXPECT_TRUE (payload.getProperty ("attempts").getArray()->getLast().toString().endsWith ("more"));
        }
    }
}
