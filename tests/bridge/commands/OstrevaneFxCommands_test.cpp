/*
 * Tests the chain and chat commands of the FX designer insert over a session bridge. The fixture
 * puts a designer, fx-1, and an EQ, eq-1, on one track; the EQ serves as an insert that exists but
 * is of the wrong kind. A setter answers its caller and also sends the page an event, after a
 * refusal as well as after a success. The tests compare the two, then read the value back with the
 * getter to see whether it was stored.
 */
#include "inserts/InsertManager.h"
#include "processors/BuiltInProcessors.h"
#include "support/SessionBridge.h"

#include <regex>

using ostrevane::test::SessionBridge;

namespace
{
    // The one-line JUCE form puts a space after colons and commas, and the expected strings depend
    // on that.
    juce::String fxText (const juce::var& v)     { return juce::JSON::toString (v, true); }
}

struct OstrevaneFxCommands : SessionBridge
{
    OstrevaneFxCommands()
    {
        call ("tracks.create", json (R"({"id":"5","name":"Synth"})"));
        // Must be set before addInsert, which builds its request from it.
        trackId = call ("tracks.getAll")[0]["id"].toString();
        addInsert ("OSTREVANE_FX_DESIGNER", "fx-1");
        addInsert ("EQ", "eq-1");
        bridge.clearLines();
    }

    void addInsert (const juce::String& type, const juce::String& id)
    {
        call ("inserts.create", json (R"({"trackId":")" + trackId + R"(","pluginType":")" + type + R"(","insertId":")" + id + R"("})"));
        // Pumps messages until the success event names this id. Matching the id keeps the first
        // insert's event from ending the wait for the second.
        bridge.pumpUntil ([&] { return lastEvent ("insertCreationSucceeded")["insertId"].toString() == id; });
    }

    juce::var fx (const juce::String& method, const juce::String& paramsText)
    {
        return call ("ostrevaneFx." + method, json (paramsText));
    }

    juce::String trackId;
};

TEST_F (OstrevaneFxCommands, ANewDesignerHasAnEmptyChainAndConversation)
{
    EXPECT_EQ (fxText (fx ("getChain", R"({"trackId":"5","insertId":"fx-1"})")), "[]");
    EXPECT_EQ (fxText (fx ("getChat", R"({"trackId":"5","insertId":"fx-1"})")), "[]");
    EXPECT_EQ (call ("ostrevaneFx.bogus").toString(), "error: unknown ostrevaneFx method: ostrevaneFx.bogus");
}

TEST_F (OstrevaneFxCommands, SetChainAnswersTheNormalisedChainAndTellsThePage)
{
    // The type loses its outer spaces, gainDb 40 is held at 24, and the absent mix becomes 1.0.
    // Names, descriptions, volume and pan are filled in as well. The block also gets an id of 32
    // hex digits that can't be foretold, so the expected text borrows it from the answer.
    const auto answer = fx ("setChain", R"({"trackId": "5", "insertId": "fx-1", "chain": [{"modules": [{"type": " gain ", "params": {"gainDb": 40}}]}]})");
    ASSERT_TRUE (answer.isArray()) << fxText (answer);

    const auto id = answer[0]["id"].toString();
    EXPECT_TRUE (std::regex_match (id.toStdString(), std::regex ("^[0-9a-f]{32}$")));
    EXPECT_EQ (fxText (answer), R"([{"id": ")" + id + R"(", "name": "Generated FX Block", "description": "AI generated effect chain.", "volumeDb": 0.0, "pan": 0.0, "modules": [{"type": "gain", "name": "gain", "description": "Generated DSP module.", "params": {"gainDb": 24.0, "mix": 1.0}}]}])");

    const auto event = lastEvent ("ostrevaneFxChain");
    EXPECT_EQ (event["trackId"].toString(), "5");
    EXPECT_EQ (event["insertId"].toString(), "fx-1");
    EXPECT_EQ (fxText (event["chain"]), fxText (answer));
    EXPECT_EQ (fxText (fx ("getChain", R"({"trackId":"5","insertId":"fx-1"})")), fxText (answer));

    // The plug-in's own state holds the chain as JSON text, and it must be the normalised chain,
    // not the one that was sent.
    auto* designer = dynamic_cast<ostrevane::processors::OstrevaneFxDesigner*> (bridge.window().getWorkstation().getInsertManager().findInsert ("fx-1"));
    ASSERT_NE (designer, nullptr);
    EXPECT_EQ (fxText (juce::JSON::parse (designer->getStateString ("chainJson"))), fxText (answer));
}

TEST_F (OstrevaneFxCommands, RefusalsLeaveTheChainAndStillTellThePage)
{
    const auto stored = fx ("setChain", R"({"trackId":"5","insertId":"fx-1","chain":[{"modules":[{"type":"pan","params":{}}]}]})");

    struct Case { juce::String params, error; };

    // Type names are case-sensitive, so Gain is unknown although gain is valid. The last two rows
    // send a proper array, which leaves the insert as the reason: one is of another kind, the
    // other doesn't exist.
    const std::vector<Case> cases {
        { R"({"trackId":"abc","insertId":"fx-1"})", "Chain must be a JSON array of blocks" },
        { R"({"trackId":"5","insertId":"fx-1","chain":{}})", "Chain must be a JSON array of blocks" },
        { R"({"trackId":"5","insertId":"fx-1","chain":[{"modules":[]}]})", "Block must contain at least one module" },
        { R"({"trackId":"5","insertId":"fx-1","chain":[{"modules":[{"type":"Gain","params":{}}]}]})", "Unknown module type 'Gain'" },
        { R"({"trackId":"5","insertId":"eq-1","chain":[]})", "FX Designer insert not found" },
        { R"({"trackId":"5","insertId":"nothing","chain":[]})", "FX Designer insert not found" },
    };

    for (const auto& c : cases)
    {
        const auto answer = fx ("setChain", c.params);
        EXPECT_EQ (fxText (answer), R"({"ok": false, "error": ")" + c.error + R"("})") << c.params;
        // After a refusal the event's chain field holds the error object in place of an array.
        EXPECT_EQ (fxText (lastEvent ("ostrevaneFxChain")["chain"]), fxText (answer)) << c.params;
    }

    EXPECT_EQ (lastEvent ("ostrevaneFxChain")["trackId"].toString(), "5");
    // The event's track id is the number read from the text, and text without leading digits gives
    // 0.
    fx ("setChain", R"({"trackId":"abc","insertId":"fx-1"})");
    EXPECT_EQ (lastEvent ("ostrevaneFxChain")["trackId"].toString(), "0");
    fx ("setChain", R"({"trackId":"12abc","insertId":"fx-1"})");
    EXPECT_EQ (lastEvent ("ostrevaneFxChain")["trackId"].toString(), "12");     // its leading digits
    EXPECT_EQ (fxText (fx ("getChain", R"({"trackId":"5","insertId":"fx-1"})")), fxText (stored));
    EXPECT_EQ (fxText (fx ("getChain", R"({"trackId":"5","insertId":"eq-1"})")), "[]");
}

TEST_F (OstrevaneFxCommands, TheConversationIsKeptPerDesigner)
{
    // The designer is found by insertId: track 999 is accepted here, and getChat below sends no
    // track at all.
    EXPECT_EQ (fx ("setChat", R"({"trackId":"999","insertId":"fx-1","messages":[{"role":"user","text":"hi"}]})"), juce::var (true));
    EXPECT_EQ (lastEvent ("ostrevaneFxChat")["trackId"].toString(), "999");
    EXPECT_EQ (fxText (fx ("getChat", R"({"insertId":"fx-1"})")), R"([{"role": "user", "text": "hi"}])");

    // An insert that is no designer answers false and stores nothing, yet the event still repeats
    // the messages. Its trackId is the number 5, though the request sent text.
    EXPECT_EQ (fx ("setChat", R"({"trackId":"5","insertId":"eq-1","messages":[1]})"), juce::var (false));
    EXPECT_EQ (fxText (lastEvent ("ostrevaneFxChat")), R"({"trackId": 5, "insertId": "eq-1", "messages": [1]})");
    EXPECT_EQ (fxText (fx ("getChat", R"({"insertId":"eq-1"})")), "[]");
}
