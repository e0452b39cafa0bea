/*
 * Sends JSON that the program's own values cannot hold, such as extreme nesting, empty member
 * names, NULs, lone surrogates and huge numbers, and checks that the answer is well defined. The
 * bridge tests pass raw text to the window's message handler and often compare the reply byte for
 * byte, since a parsed reply would hide differences in escaping. The remaining tests call the
 * parameter and file readers directly, without a window. Helpers at the top build the expected
 * replies, and the two error texts are shared by the bridge and file tests.
 */
#include "support/SessionBridge.h"

#include "base/JsonReader.h"
#include "base/JsonWriter.h"
#include "base/RegularFile.h"
#include "bridge/commands/RequestResourceCommands.h"
#include "bridge/commands/SessionCommandHooks.h"
#include "bridge/commands/SessionCommands.h"

#include <cmath>
#include <limits>
#include <memory>
#include <string>

using ostrevane::test::BridgeHarness;
using ostrevane::test::SessionBridge;
namespace json = ostrevane::json;
namespace bridge = ostrevane::bridge;

namespace
{
    // Used to build nesting up to 100000 brackets deep. The full size is reserved first, so
    // appending does not reallocate again and again.
    std::string repeated (const std::string& unit, size_t times)
    {
        std::string text;
        text.reserve (unit.size() * times);
        for (size_t i = 0; i < times; ++i)
            text += unit;
        return text;
    }

    // U+FFFD, the Unicode replacement character, as its three UTF-8 bytes. It is expected wherever
    // an ID held something that has no valid UTF-8 form.
    const std::string replacement = "\xef\xbf\xbd";

    juce::String fromUtf8 (const std::string& bytes)  { return juce::String::fromUTF8 (bytes.data(), (int) bytes.size()); }

    // Replies are laid out over several lines with CRLF endings and an indent of two spaces. The
    // tests compare exact text, so a change to the writer's layout shows up here.
    std::string multiLineReply (const std::string& id, const std::string& resultText)
    {
        return "{\r\n  \"id\": \"" + id + "\",\r\n  \"result\": " + resultText + "\r\n}";
    }

    // The error sits inside "result", which is why its lines are indented by four and six spaces.
    // The message is inserted as it is and must not need escaping.
    std::string validationReply (const std::string& id, const std::string& message)
    {
        return multiLineReply (id, "{\r\n    \"error\": {\r\n      \"code\": \"VALIDATION\",\r\n      \"message\": \""
                                       + message + "\"\r\n    }\r\n  }");
    }

    const std::string tooDeep = "The request is nested deeper than 512 levels.";
    const std::string emptyName = "The request holds a member with an empty name.";
}

/** Calls the bridge entry as a page's native function does, and keeps the reply's bytes. */
struct HostileRequests : SessionBridge
{
    struct Answers
    {
        int count = 0;
        std::string last;
    };

    std::string rawCall (const juce::String& text)
    {
        // The answers are shared with the callback. If the wait below gives up, a late reply still
        // writes to living memory and not to a dead stack frame.
        auto answers = std::make_shared<Answers>();
        auto& window = bridge.window();

        // The handler gets its arguments as an array, with the request text as the one element.
        window.handleBridgeMessage ({ juce::var (text) },
                                    [answers] (const juce::var& reply) { ++answers->count; answers->last = reply.toString().toStdString(); },
                                    {}, ostrevane::MainWindow::SenderPointer (&window));

        // The reply may come after the handler has returned, so messages are pumped until one is
        // there. The count then shows that the request was answered once and not twice.
        EXPECT_TRUE (BridgeHarness::pumpUntil ([answers] { return answers->count > 0; }, 20000));
        EXPECT_EQ (answers->count, 1);
        return answers->last;
    }
};

// Even a request that is refused as a whole must carry its own ID in the reply, or the page could
// not tell which of its calls failed.
TEST_F (HostileRequests, RequestsTheProgramCannotHoldAreAnsweredWithTheirId)
{
    const auto nestedArrays = [] (size_t depth) { return repeated ("[", depth) + repeated ("]", depth); };

    struct Case { const char* name; std::string request; std::string reply; };

    // The request object and "params" are two levels of their own. With 511 arrays inside them the
    // depth is 513 and is refused; with 510 it is exactly 512 and the command runs. In "r3" the
    // arrays are the params themselves.
    const Case cases[] = {
        { "empty name in params",
          R"({"method":"tracks.getAll","id":"r1","params":{"":""}})",           validationReply ("r1", emptyName) },
        { "empty name at the top",
          R"({"id":"r2","":1,"method":"app.log"})",                             validationReply ("r2", emptyName) },
        { "100000 levels in an upload",
          R"({"method":"fs.writeFileAtomic","id":"r3","params":)" + nestedArrays (100000) + "}",
                                                                                validationReply ("r3", tooDeep) },
        { "513 levels",
          R"({"method":"app.log","id":"r4","params":{"message":"x","extra":)" + nestedArrays (511) + "}}",
                                                                                validationReply ("r4", tooDeep) },
        { "512 levels are read",
          R"({"method":"app.log","id":"r5","params":{"message":"x","extra":)" + nestedArrays (510) + "}}",
                                                                                multiLineReply ("r5", "true") },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (rawCall (fromUtf8 (c.request)), c.reply);
    }
}

// An ID is echoed in the reply, so whatever is in it must come back as valid UTF-8. The commands
// themselves still run and answer true.
TEST_F (HostileRequests, NulAndSurrogatesAreAnsweredWithTheIdAsValidUtf8)
{
    struct Case { const char* name; const char* request; std::string id; };

    // These are raw string literals, so the escapes reach the program's JSON reader and not the
    // C++ compiler. A proper pair becomes one character of four bytes. In the reversed pair
    // neither half has its partner, so two replacement characters come back.
    const Case cases[] = {
        { "NUL in a param",             R"({"method":"app.log","id":"n1","params":{"message":"a\u0000b"}})",  "n1" },
        { "NUL in the id",              R"({"method":"app.log","id":"a\u0000b"})",                            "a" + replacement + "b" },
        { "lone surrogate in the id",   R"({"method":"app.log","id":"\ud800x"})",                             replacement + "x" },
        { "pair in the id",             R"({"method":"app.log","id":"\ud83c\udfb9"})",                        "\xf0\x9f\x8e\xb9" },
        { "reversed pair in the id",    R"({"method":"app.log","id":"\udfb9\ud83c"})",                        replacement + replacement },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto reply = rawCall (c.request);
        // Checked apart from the comparison below, so that a failure tells whether the reply is
        // broken UTF-8 or merely different.
        EXPECT_TRUE (json::isValidUtf8 (reply));
        EXPECT_EQ (reply, multiLineReply (c.id, "true"));
    }
}

TEST_F (HostileRequests, AnEscapedSurrogatePairIsStoredAsItsCharacter)
{
    // The request is given as text to keep the escapes in it; built from a value, the name would
    // already hold the finished character.
    callText (R"({"method":"tracks.create","id":"c","params":{"type":"audio","name":"\ud83c\udfb9 keys"}})");

    const auto tracks = call ("tracks.getAll");
    ASSERT_TRUE (tracks.isArray());

    juce::StringArray names;
    for (const auto& track : *tracks.getArray())
        names.add (track["name"].toString());

    EXPECT_TRUE (names.contains (fromUtf8 ("\xf0\x9f\x8e\xb9 keys"))) << names.joinIntoString ("|");

    // The names of all the tracks are checked, not just the one created above.
    for (const auto& name : names)
        EXPECT_TRUE (json::isValidUtf8 (name.toStdString())) << name;
}

TEST_F (HostileRequests, NumbersBeyondTheirRangeAreNeverWrapped)
{
    // Read as the doubles they are: the tempo's own rule clamps finite values to 20..300
    // and ignores infinities.
    struct Case { const char* bpm; double expected; };

    // The first value is 2^64 + 90. Wrapped to 64 bits it would be 90, a believable tempo, so the
    // expected 300 proves that it was clamped. The exponent 4294967298 is 2^32 + 2 and would wrap
    // to 2; read correctly the number is infinite and is ignored. 1e-999 becomes zero and is
    // raised to 20.
    const Case cases[] = {
        { "18446744073709551706",       300.0 },
        { "-18446744073709551706",      20.0 },
        { "12e4294967298",              100.0 },
        { "1e999",                      100.0 },
        { "-1e999",                     100.0 },
        { "1e-999",                     20.0 },
        { "140.5",                      140.5 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.bpm);
        // Starts each case from 100, so that an ignored value shows as 100 and not as the result
        // of the case before it.
        call ("transport.setTempo", json (R"({"bpm": 100})"));
        // The number is put into the request as text, because a double in a var could not carry
        // these digits to the parser.
        const auto state = callText (juce::String (R"({"method":"transport.setTempo","id":"b","params":{"bpm":)") + c.bpm + "}}");
        EXPECT_EQ (static_cast<double> (state["tempoBpm"]), c.expected);
    }
}

TEST (IntParams, NumbersBeyondIntAreClamped)
{
    constexpr auto intMax = std::numeric_limits<int>::max();
    constexpr auto intMin = std::numeric_limits<int>::min();

    struct Case { const char* name; juce::var value; int expected; };

    // Fractions lose their decimals towards zero, so 3.7 gives 3 and -3.7 gives -3. The low 32
    // bits of 2^40 are all zero, so a plain cast could give 0 where the limit is expected. NaN has
    // no nearest integer and takes the caller's default of 9.
    const Case cases[] = {
        { "int",                    42,                                             42 },
        { "fraction",               3.7,                                            3 },
        { "negative fraction",      -3.7,                                           -3 },
        { "infinity",               std::numeric_limits<double>::infinity(),        intMax },
        { "minus infinity",         -std::numeric_limits<double>::infinity(),       intMin },
        { "1e10",                   1.0e10,                                         intMax },
        { "-1e10",                  -1.0e10,                                        intMin },
        { "int64 2^40",             (juce::int64) 1 << 40,                          intMax },
        { "int64 -2^40",            -((juce::int64) 1 << 40),                       intMin },
        { "int64 within int",       (juce::int64) -5,                               -5 },
        { "NaN takes the default",  std::numeric_limits<double>::quiet_NaN(),       9 },
        { "text",                   "12",                                           12 },
        { "bool",                   true,                                           1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto* params = new juce::DynamicObject();
        params->setProperty ("n", c.value);
        EXPECT_EQ (bridge::readIntParam (juce::var (params), "n", 9), c.expected);
    }

    // Parameters that are not an object at all give the default, just like a missing member.
    EXPECT_EQ (bridge::readIntParam ({}, "n", 9), 9);
}

// Requests and hydration documents can also arrive as files. The same content goes through both
// readers, and a document that is too deep or has an empty name must be turned down by each.
TEST (RequestFiles, DocumentsTheProgramCannotHoldAreRefusedNotCrashed)
{
    ostrevane::test::ScratchFolder scratch;
    const auto folder = scratch.root;

    const std::string deep = R"({"method":"tracks.getAll","params":)" + repeated ("[", 100000) + repeated ("]", 100000) + "}";
    const std::string named = R"({"method":"tracks.getAll","params":{"":1}})";

    struct Case { const char* name; std::string content; std::string requestError; };

    // The third member is the reader's error as compact JSON, where "null" stands for no error.
    // Text that is not JSON at all is among those: this reader reports just what is well formed
    // but cannot be held.
    const Case cases[] = {
        { "deep",       deep,                                   R"({"error":{"code":"VALIDATION","message":")" + tooDeep + "\"}}" },
        { "empty name", named,                                  R"({"error":{"code":"VALIDATION","message":")" + emptyName + "\"}}" },
        { "ordinary",   R"({"method":"tracks.getAll"})",        "null" },
        { "not JSON",   "{",                                    "null" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        const auto requestFile = folder.getChildFile ("request.json");
        ASSERT_TRUE (requestFile.replaceWithData (c.content.data(), c.content.size()));
        const auto read = bridge::readBridgeRequestResource (requestFile);
        EXPECT_EQ (json::toStdString (read.error, json::Layout::compact), c.requestError);
        // Reading uses up the request file, even when its content is refused. That is why the loop
        // writes it anew for each case.
        EXPECT_FALSE (requestFile.exists());

        // A hydration document that cannot be held is no document.
        const auto hydrationFile = folder.getChildFile ("hydrate.json");
        ASSERT_TRUE (hydrationFile.replaceWithData (c.content.data(), c.content.size()));
        const auto hydration = bridge::readHydrationResource (hydrationFile);
        // Of the four contents only the ordinary one gives an object. The unfinished "{" has no
        // request error either, so it has to be excluded by name.
        EXPECT_EQ (hydration.document.isObject(), c.requestError == "null" && c.content != "{");
    }
}

TEST (RequestFiles, AHydrationResourceReadsAsItsTextWhateverItsBytes)
{
    // Plain UTF-8 is read from the bytes themselves; marks, NULs and bytes that are not
    // UTF-8 give the document their text gives, as they always did.
    ostrevane::test::ScratchFolder scratch;
    // The two points list their members in a different order and use different position units, so
    // a reader that relies on a fixed order would give another document.
    const std::string lanes = R"({"tracks": [{"id": "1", "automationLanes": [{"id": "a", "trackId": "1", "points": [{"position": {"ticks": 960}, "value": -3.5}, {"value": 1, "position": {"millis": 20}}]}]}]})";
    // The byte order mark is a literal of its own, because escapes are not processed inside a raw
    // string. The compiler joins the two.
    const std::string markedLanes = "\xef\xbb\xbf" R"({"tracks": [{"automationLanes": [{"points": [{"position": {"ticks": 1}, "value": 2}]}]}]})";
    // The length is passed because the content holds NUL bytes, at which a string built from the
    // plain literal would end.
    const std::string utf16 ("\xff\xfe{\0\"\0t\0e\0m\0p\0o\0\"\0:\0 \x009\0006\0}\0", 28);

    const std::string contents[] = {
        lanes,
        markedLanes,
        utf16,
        std::string ("{\"tempo\": 96}\0junk", 19),
        "{\"name\": \"caf\xe9\", \"tempo\": 90}",
        R"({"tempo": 96)",
    };

    for (const auto& content : contents)
    {
        SCOPED_TRACE (content.substr (0, 40));
        const auto file = scratch.root.getChildFile ("hydrate.json");
        ASSERT_TRUE (file.replaceWithData (content.data(), content.size()));
        // The expected document is not written out by hand but taken from the text route, with
        // files of up to 1 MiB allowed. The test thus demands that both routes agree, even on
        // content that does not parse.
        const auto asText = json::parse (ostrevane::files::readRegularText (file, 1 << 20).value_or (juce::String())).value;

        const auto read = bridge::readHydrationResource (file);
        // None of these contents may be reported as an error, including the last one, whose
        // closing brace is missing.
        EXPECT_TRUE (read.error.isVoid());
        EXPECT_EQ (json::toStdString (read.document, json::Layout::compact), json::toStdString (asText, json::Layout::compact));
    }
}
