/*
 * Drives the bridge's entry point with request texts as a page would send them and checks the
 * reply texts: id echo, size limit, allow lists by window, refusal during teardown, stored results
 * and request files. A plain call goes through `bridge.call`, whose reply text `parseReply` turns
 * into a var for the error helpers. Cases that need another shape (no text, several calls at once,
 * a fetch) send a JSON line and pump until the answer lands in `bridge.lines`. That list grows
 * over a test, so it has to be cleared before a test reads `lines[0]` again.
 */
#include "support/BridgeHarness.h"

#include "base/JsonWriter.h"
#include "support/ScratchFolder.h"

#include <gtest/gtest.h>

using ostrevane::test::BridgeHarness;

namespace
{
    // A text that is not valid JSON gives a void var, and indexing a void var gives void again, so
    // a malformed reply shows up as empty texts in the checks and not as a crash.
    juce::var parseReply (const juce::String& text) { return juce::JSON::parse (text); }

    // Gives "" when the result is not an error object. A reply with "result": true has no "error"
    // to index, and the allow-list cases rely on this to express "the call got through".
    juce::String errorCode (const juce::var& reply)    { return reply["result"]["error"]["code"].toString(); }
    juce::String errorMessage (const juce::var& reply) { return reply["result"]["error"]["message"].toString(); }

    juce::var object (std::initializer_list<std::pair<const char*, juce::var>> values)
    {
        // The var takes a counted reference to the new object, so nothing has to delete it.
        auto* o = new juce::DynamicObject();
        for (auto& [k, v] : values)
            o->setProperty (k, v);
        return juce::var (o);
    }

    /** A request text padded (inside a parameter) to exactly `bytes` UTF-8 bytes. */
    juce::String paddedRequest (const juce::String& prefix, int bytes, const juce::String& fill = "a")
    {
        // Closes the open string, the params object and the request, so the prefix must end inside
        // a string value of "params". A prefix that is already too long for `bytes` comes back
        // longer than asked.
        const juce::String suffix ("\"}}");
        auto text = prefix;
        // Counts the suffix as well, so both loops aim at the size of the finished text. Bytes and
        // not characters are counted, because that is what the limit is about.
        const auto size = [&] { return (int) (text.getNumBytesAsUTF8() + suffix.getNumBytesAsUTF8()); };
        while (size() + (int) fill.getNumBytesAsUTF8() <= bytes)
            text << fill;
        // Uses up what a wider fill leaves over. With the 52-byte log prefix, the 3-byte suffix
        // and a target of 16384, 16329 bytes remain: 8164 times "é" takes 16328 and one "a" takes
        // the last.
        while (size() < bytes)
            text << "a";
        return text + suffix;
    }
}

// GoogleTest builds a new fixture for each test, so every test here has its own harness and its
// own collected lines.
struct BridgeEntry : ::testing::Test
{
    BridgeHarness bridge;
};

TEST_F (BridgeEntry, IdsAreAlwaysAnsweredAsTextsInTheMultiLineLayout)
{
    struct Case { juce::String request; juce::String expectedReply; };
    // Replies are compared as whole texts, because the CRLF line ends and two-space indent are
    // part of what is checked. A numeric id comes back as text (42 becomes "42") and a missing or
    // null id as "". A text that is not JSON is treated like a request without a method, so
    // nothing follows "unknown method: ". These failures are plain texts in "result", not error
    // objects.
    const Case cases[] = {
        { R"({"method":"app.log","id":42,"params":{"message":"x"}})", "{\r\n  \"id\": \"42\",\r\n  \"result\": true\r\n}" },
        { R"({"method":"app.log","params":{"message":"x"}})",         "{\r\n  \"id\": \"\",\r\n  \"result\": true\r\n}" },
        { R"({"method":"app.log","id":null})",                         "{\r\n  \"id\": \"\",\r\n  \"result\": true\r\n}" },
        { R"({"id":"é-7","method":"app.log"})",                        "{\r\n  \"id\": \"é-7\",\r\n  \"result\": true\r\n}" },
        { R"(not json at all)",                                        "{\r\n  \"id\": \"\",\r\n  \"result\": \"error: unknown method: \"\r\n}" },
        { R"({"id":"m"})",                                             "{\r\n  \"id\": \"m\",\r\n  \"result\": \"error: unknown method: \"\r\n}" },
        { R"({"method":"sends.bogus","id":"s"})",                      "{\r\n  \"id\": \"s\",\r\n  \"result\": \"error: unknown sends method: sends.bogus\"\r\n}" },
    };

    for (auto& c : cases)
        EXPECT_EQ (bridge.call (c.request), c.expectedReply) << c.request;
}

TEST_F (BridgeEntry, CallsWithoutATextAnswerThePlainNoMessageText)
{
    // The cases are no argument at all, an argument that is a number, and an argument that is
    // void. "callArgs" passes the raw argument list, which "call" with its request text could not
    // express.
    for (auto args : { juce::var (juce::Array<juce::var>()), juce::var (juce::Array<juce::var> { 42 }),
                       juce::var (juce::Array<juce::var> { juce::var() }) })
    {
        // Without this, `lines[0]` would still be the reply to the previous case.
        bridge.clearLines();
        bridge.sendLine (object ({ { "callArgs", args } }));
        ASSERT_TRUE (bridge.pumpUntilLines (1));
        // The answer is a bare text without the id and result envelope, so it is compared directly
        // and not parsed.
        EXPECT_EQ (bridge.lines[0]["reply"].toString(), "error: no message");
    }
}

TEST_F (BridgeEntry, RequestSizeIsCountedInUtf8BytesWithTheUploadExceptions)
{
    const juce::String tooLarge = "Inline bridge request exceeded 16 KiB. Use a resource-provider read or native sidecar write.";
    const juce::String logPrefix = R"({"method":"app.log","id":"big","params":{"message":")";

    struct Case { juce::String request; bool accepted; };
    // The limit is 16 * 1024 = 16384 bytes and is inclusive. The "é" text of 16386 bytes has only
    // 8221 characters, so a limit counted in characters would let it through. The two upload
    // methods pass at 40000 bytes, but only when the text begins literally with their "method"
    // entry: putting "id" first, or one blank after the brace, loses the exception.
    const Case cases[] = {
        { paddedRequest (logPrefix, 16384), true },
        { paddedRequest (logPrefix, 16385), false },
        { paddedRequest (logPrefix, 16384, juce::String::fromUTF8 ("é")), true },     // 2 bytes a character
        { paddedRequest (logPrefix, 16386, juce::String::fromUTF8 ("é")), false },
        { paddedRequest (R"({"method":"fs.writeFileAtomic","id":"u","params":{"data":")", 40000), true },
        { paddedRequest (R"({"method":"bridge.writeRequestResource","id":"u","params":{"data":")", 40000), true },
        { paddedRequest (R"({"id":"u","method":"fs.writeFileAtomic","params":{"data":")", 40000), false },   // "method" not first
        { paddedRequest (R"({ "method":"fs.writeFileAtomic","id":"u","params":{"data":")", 40000), false },  // not byte for byte
    };

    for (auto& c : cases)
    {
        const auto reply = parseReply (bridge.call (c.request));

        if (c.accepted)
        {
            // Accepted here means no more than "not refused for its size". The padded uploads may
            // still fail for other reasons, so success is not asked for.
            EXPECT_NE (errorCode (reply), "PAYLOAD_TOO_LARGE") << c.request.substring (0, 60) << " bytes " << (int) c.request.getNumBytesAsUTF8();
        }
        else
        {
            EXPECT_EQ (reply["id"].toString(), "") << "a refused text is never parsed";
            EXPECT_EQ (errorCode (reply), "PAYLOAD_TOO_LARGE");
            EXPECT_EQ (errorMessage (reply), tooLarge);
        }
    }
}

TEST_F (BridgeEntry, EachWindowKeepsToItsAllowList)
{
    // An empty `code` and `message` mean that the call is expected to go through. `origin` is what
    // tells the bridge which window is calling.
    struct Case { const char* origin; juce::String request; juce::String code; juce::String message; };
    const juce::String automation = "This command is not available from the Automation window.";
    const juce::String plugin = "This command is not available from a plugin window.";
    const juce::String editor = "This command is not available from the MIDI editor window.";
    const juce::String tool = "This command is not available from a MIDI tool window.";
    const juce::String ownTrack = "trackId must name the MIDI editor window's own track";

    // UNSUPPORTED marks a method the window may not call. VALIDATION marks one that it may call
    // but whose state or parameters are refused, such as closing an Automation window that is not
    // open. An unknown tool name after "#midi-tool-window:" falls back to the plugin window's list
    // and message, as the "bogus" cases show.
    const Case cases[] = {
        { "#automation-window", BridgeHarness::request ("tracks.getAll", "1"), "UNSUPPORTED", automation },
        { "#automation-window", BridgeHarness::request ("app.log", "2"), "", "" },
        { "#automation-window", BridgeHarness::request ("automationWindowPage.close", "3"), "VALIDATION", "The Automation window is not open." },
        { "insert-7", BridgeHarness::request ("app.log", "4"), "", "" },
        { "insert-7", BridgeHarness::request ("tracks.delete", "5"), "UNSUPPORTED", plugin },
        { "#midi-tool-window:bogus", BridgeHarness::request ("midiToolWindow.getState", "6"), "UNSUPPORTED", plugin },
        { "#midi-tool-window:bogus", BridgeHarness::request ("app.log", "7"), "", "" },
        { "#midi-editor-window", BridgeHarness::request ("transport.play", "8"), "UNSUPPORTED", editor },
        { "#midi-editor-window", BridgeHarness::request ("midi.previewNoteOn", "9", object ({ { "trackId", "1" } })), "VALIDATION", ownTrack },
        { "#midi-tool-window:eventList", BridgeHarness::request ("tracks.delete", "10"), "UNSUPPORTED", tool },
        { "#midi-tool-window:eventList", BridgeHarness::request ("midiToolWindow.request", "11", object ({ { "trackId", "1" } })), "VALIDATION", ownTrack },
    };

    for (auto& c : cases)
    {
        const auto reply = parseReply (bridge.call (c.request, c.origin));
        EXPECT_EQ (errorCode (reply), c.code) << c.origin << " " << c.request;
        EXPECT_EQ (errorMessage (reply), c.message) << c.origin << " " << c.request;
    }
}

TEST_F (BridgeEntry, NothingRunsOnceTeardownHasBegun)
{
    bridge.window().getWorkstation().teardownStarted = true;

    // The empty origin is the main page and "insert-1" a plugin window. Both may call app.log in
    // normal running, so the refusal can come from the teardown flag alone. Unlike the refusal for
    // size, this one still carries the request's id.
    for (auto* origin : { "", "insert-1" })
    {
        const auto reply = parseReply (bridge.call (BridgeHarness::request ("app.log", "late"), origin));
        EXPECT_EQ (errorCode (reply), "SHUTTING_DOWN");
        EXPECT_EQ (errorMessage (reply), "The application is shutting down.");
        EXPECT_EQ (reply["id"].toString(), "late");
    }
}

TEST_F (BridgeEntry, LaneJobThatStartsAfterTeardownIsNotAnswered)
{
    auto& lanes = bridge.window().getWorkstation().getBridgeLanes();
    juce::WaitableEvent release;
    // The job holds `release` by reference, so it has to finish before this test returns; the wait
    // for idle lanes below sees to that. The 5 second limit keeps a failed test from blocking the
    // lane for good.
    lanes.localIo.addJob ([&] { release.wait (5000); });   // keeps the lane busy

    // The request has to be taken while `teardownStarted` is still false, or it would be answered
    // with SHUTTING_DOWN and leave a line. The flag is then set before the lane is released, so
    // the queued job starts after teardown has begun.
    bridge.sendLine (object ({ { "call", BridgeHarness::request ("fs.listDir", "queued") } }));
    bridge.window().getWorkstation().teardownStarted = true;
    release.signal();

    // Once the lane has run the job, whatever it sent back has been posted.
    ASSERT_TRUE (BridgeHarness::pumpUntil ([&] { return lanes.isIdle(); }));
    ASSERT_TRUE (ostrevane::test::pumpMessagesPostedSoFar());
    // `front()` is evaluated only when the check fails, and then there is a line to show.
    EXPECT_TRUE (bridge.lines.empty()) << juce::JSON::toString (bridge.lines.front());
}

TEST_F (BridgeEntry, ListedAndLargeResultsComeBackAsSnapshotsThePageCanRead)
{
    // "tracks." results are always stored, refusals included; "tracks.delete" is not.
    const auto stored = parseReply (bridge.call (BridgeHarness::request ("tracks.noSuchVerb", "g")));
    // In place of the value, a stored result holds a reference: the path to fetch it from, its
    // size in bytes and a sequence number.
    const auto reference = stored["result"];
    ASSERT_TRUE (reference.hasProperty ("resourcePath"));
    EXPECT_TRUE (reference["resourcePath"].toString().startsWith ("ostrevane/bridge-snapshots/snapshot-"));
    EXPECT_TRUE (reference["resourcePath"].toString().endsWith (".json"));
    // The order of the properties is checked in the raw reply text, by position.
    const auto replyText = bridge.lines.back()["reply"].toString();
    EXPECT_LT (replyText.indexOf ("\"resourcePath\""), replyText.indexOf ("\"byteSize\""));
    EXPECT_LT (replyText.indexOf ("\"byteSize\""), replyText.indexOf ("\"sequence\""));

    bridge.clearLines();
    bridge.sendLine (object ({ { "fetch", reference["resourcePath"] } }));
    ASSERT_TRUE (bridge.pumpUntilLines (1));
    const auto fetched = bridge.lines[0];
    EXPECT_EQ ((int) fetched["status"], 200);
    EXPECT_EQ (fetched["mimeType"].toString(), "application/json");
    // The body is the JSON form of the result, so a text result keeps its quotes. They count in
    // "byteSize" too: 47 characters and 2 quotes make 49 bytes.
    EXPECT_EQ (fetched["body"].toString(), "\"error: unknown tracks method: tracks.noSuchVerb\"");
    EXPECT_EQ ((int) fetched["body"].toString().getNumBytesAsUTF8(), (int) reference["byteSize"]);

    // Reading does not remove it.
    bridge.clearLines();
    bridge.sendLine (object ({ { "fetch", reference["resourcePath"] } }));
    ASSERT_TRUE (bridge.pumpUntilLines (1));
    EXPECT_EQ (bridge.lines[0]["body"], fetched["body"]);

    // "tracks.delete" is the one track method answered inline.
    const auto inline_ = parseReply (bridge.call (BridgeHarness::request ("tracks.delete", "d")));
    EXPECT_FALSE (inline_["result"].hasProperty ("resourcePath"));

    bridge.clearLines();
    // A well-formed path to a snapshot that was not stored answers 404, so the page still gets a
    // reply to its fetch.
    bridge.sendLine (object ({ { "fetch", "ostrevane/bridge-snapshots/snapshot-999-none.json" } }));
    ASSERT_TRUE (bridge.pumpUntilLines (1));
    EXPECT_EQ ((int) bridge.lines[0]["status"], 404);
}

TEST_F (BridgeEntry, BurstOfCallsIsAnsweredInOrderWithinOneTurn)
{
    juce::Array<juce::var> calls;
    for (int i = 0; i < 5; ++i)
        calls.add (BridgeHarness::request ("app.log", i));

    // All five requests travel in one line. Reply i must carry id i, which shows that none
    // overtakes another.
    bridge.sendLine (object ({ { "calls", calls } }));
    ASSERT_TRUE (bridge.pumpUntilLines (5));

    for (int i = 0; i < 5; ++i)
        EXPECT_EQ (parseReply (bridge.lines[(size_t) i]["reply"].toString())["id"].toString(), juce::String (i));
}

TEST_F (BridgeEntry, StartupProjectPathIsTakenByTheFirstFetch)
{
    ostrevane::StartupPathRecord record { "/music/song.ovs", false };
    // The workstation is given the address of a local variable and the fetch sets `taken` through
    // it. The record dies before the fixture's harness does, so the pointer has to be taken back
    // within this test.
    bridge.window().getWorkstation().setStartupProjectPath (&record);

    const auto reply = parseReply (bridge.call (BridgeHarness::request ("app.getStartupProjectPath", "p")));
    EXPECT_EQ (reply["result"]["path"].toString(), "/music/song.ovs");
    EXPECT_TRUE (record.taken);

    // Ends the loan of `record` and also gives the second case: without a record the path is
    // empty.
    bridge.window().getWorkstation().setStartupProjectPath (nullptr);
    EXPECT_EQ (parseReply (bridge.call (BridgeHarness::request ("app.getStartupProjectPath", "q")))["result"]["path"].toString(), "");
}

TEST (BridgeRequestFiles, ARequestFileIsRunThroughTheBridgeAnsweredAndDeleted)
{
    // Declared before the harness so that the scratch home is in place when the window is built
    // and outlives it.
    ostrevane::test::ScopedScratchHome home;
    BridgeHarness bridge;

    const auto folder = home.config.getChildFile ("Ostrevane Pro/BridgeRequests");
    folder.createDirectory();
    // The name is "request-" followed by 32 hex digits, inside the BridgeRequests folder of the
    // configuration directory.
    const auto file = folder.getChildFile ("request-0123456789abcdef0123456789abcdef.json");
    file.replaceWithText (R"({"method":"app.mirrorLocalStorage","params":{"set":{"theme":"dark"}}})");

    auto* params = new juce::DynamicObject();
    params->setProperty ("resourceFile", file.getFullPathName());
    const auto reply = parseReply (bridge.call (BridgeHarness::request ("bridge.dispatchResource", "r", juce::var (params))));

    // The reply carries the result of the request inside the file, under the id of the outer call.
    // The file itself needs no id.
    EXPECT_EQ (reply["result"], juce::var (true));
    EXPECT_FALSE (file.exists()) << "the request file is deleted once read";

    // A method that may not arrive this way is refused.
    file.replaceWithText (R"({"method":"tracks.delete","params":{}})");
    // Uses the same path again: the file was deleted by the first call and has just been written
    // anew, so the refusal is about its method.
    auto* again = new juce::DynamicObject();
    again->setProperty ("resourceFile", file.getFullPathName());
    const auto refused = parseReply (bridge.call (BridgeHarness::request ("bridge.dispatchResource", "s", juce::var (again))));
    EXPECT_EQ (errorCode (refused), "UNSUPPORTED");
}
