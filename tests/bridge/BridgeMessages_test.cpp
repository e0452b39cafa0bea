/*
 * Checks the text layer of the bridge: parsing a request, limiting its size, reading the leading
 * method name and building replies and error objects. A request comes apart into method, id and
 * params, or into an error that still carries the id where it could be read. The reply then
 * returns that id as text beside the result. Sizes are counted in UTF-8 bytes on both sides, so
 * many rows pair plain letters with two-byte ones. Expected texts are compared whole, which also
 * fixes key order and line ends.
 */
#include "bridge/BridgeMessages.h"

#include "base/JsonReader.h"
#include "base/JsonWriter.h"

#include <gtest/gtest.h>

#include <string>

namespace bridge = ostrevane::bridge;
namespace json = ostrevane::json;

namespace
{
    // The byte count is passed along, so the text's length does not depend on a terminator.
    juce::String utf8 (const std::string& text)    { return juce::String::fromUTF8 (text.data(), (int) text.size()); }

    // A void value prints as null, which is how the tables below express missing params and no
    // error.
    std::string compact (const juce::var& value)   { return json::toStdString (value, json::Layout::compact); }

    /** The prefix followed by filler bytes up to exactly the given size. */
    juce::String textOfSize (const std::string& prefix, size_t bytes)
    {
        // The prefix must not be longer than the wanted size, because the unsigned subtraction
        // would wrap to a huge count.
        return utf8 (prefix + std::string (bytes - prefix.size(), 'x'));
    }

    // Repeats a unit of one or more bytes, so the result has the unit's size times the count: 8192
    // e-acute make 16384 bytes.
    std::string repeated (const std::string& unit, size_t times)
    {
        std::string text;
        for (size_t i = 0; i < times; ++i)
            text += unit;
        return text;
    }

    // One character in two bytes, used to tell byte limits from character limits.
    const std::string eAcute = "\xc3\xa9";
} // namespace

TEST (BridgeMessages, ReadsMethodIdAndParamsFromTheRequestText)
{
    struct Row { const char* text; const char* method; const char* id; const char* params; };

    // The members may come in any order, and an id that is not a text is turned into one.
    // 9007199254740993 is two to the power 53 plus 1, which a double cannot hold, so the row fails
    // if ids pass through floating point. An array at the top is not searched, so its method and
    // id stay empty.
    const Row rows[] = {
        { R"({"method":"tracks.getAll","id":"abc","params":{"a":1}})", "tracks.getAll", "abc", R"({"a":1})" },
        { R"({"params":[1],"id":"7","method":"x.y"})",                  "x.y",           "7",   "[1]" },
        { R"({"method":"x.y","id":42})",                                "x.y",           "42",  "null" },
        { R"({"method":"x.y","id":-3})",                                "x.y",           "-3",  "null" },
        { R"({"method":"x.y","id":9007199254740993})",                  "x.y",           "9007199254740993", "null" },
        { R"({"method":"x.y","id":1.5})",                               "x.y",           "1.5", "null" },
        { R"({"method":"x.y","id":true})",                              "x.y",           "true", "null" },
        { R"({"method":"x.y","id":null})",                              "x.y",           "",    "null" },
        { R"({"method":"x.y"})",                                        "x.y",           "",    "null" },
        { R"({"id":"1"})",                                              "",              "1",   "null" },
        { R"([{"method":"x.y","id":"1"}])",                             "",              "",    "null" },
        { "not json at all",                                            "",              "",    "null" },
        { "",                                                           "",              "",    "null" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.text);
        const auto request = bridge::parseBridgeRequest (row.text);
        EXPECT_EQ (request.method, row.method);
        EXPECT_EQ (request.id, row.id);
        EXPECT_EQ (compact (request.params), row.params);
    }

    // The table sees only the printed null, while callers can rely on a truly void value.
    EXPECT_TRUE (bridge::parseBridgeRequest (R"({"method":"x.y"})").params.isVoid());
}

TEST (BridgeMessages, RequestsThatCannotBeHeldAreRefusedAndKeepTheirId)
{
    // 600 levels, clearly over the limit of 512.
    const std::string deep = repeated ("[", 600) + repeated ("]", 600);
    const std::string nested = R"({"error":{"code":"VALIDATION","message":"The request is nested deeper than 512 levels."}})";
    const std::string emptyName = R"({"error":{"code":"VALIDATION","message":"The request holds a member with an empty name."}})";

    struct Row { const char* name; std::string text; const char* method; const char* id; std::string error; };

    // The object itself counts as a level, so 511 arrays inside it make exactly 512 and are
    // accepted. After a refusal the rest of the text is still read, which is how an id behind the
    // bad member is found. Broken JSON after the deep part makes the whole text unreadable: no
    // method, no id and no nesting error.
    const Row rows[] = {
        { "empty name in params",       R"({"method":"x.y","id":"9","params":{"":""}})",              "x.y", "9",  emptyName },
        { "empty name before the id",   R"({"":1,"method":"x.y","id":"10"})",                         "x.y", "10", emptyName },
        { "deep params, id after",      R"({"method":"x.y","params":)" + deep + R"(,"id":"11"})",      "x.y", "11", nested },
        { "deep array at the top",      deep,                                                          "",    "",   nested },
        { "512 levels are held",        R"({"method":"x.y","id":"12","params":)" + repeated ("[", 511) + repeated ("]", 511) + "}",
                                        "x.y", "12", "null" },
        { "deep but broken: not JSON",  R"({"method":"x.y","id":"13","params":)" + deep + ",}",       "",    "",   "null" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        const auto request = bridge::parseBridgeRequest (utf8 (row.text));
        EXPECT_EQ (request.method, row.method);
        EXPECT_EQ (request.id, row.id);
        EXPECT_EQ (compact (request.error), row.error);

        if (! request.error.isVoid())
        {
            EXPECT_TRUE (request.params.isVoid()) << "a refused request is never dispatched with part of its params";
        }
    }
}

TEST (BridgeMessages, IdsAreReadAsTextAndAnsweredAsValidUtf8)
{
    // The UTF-8 form of U+FFFD, the Unicode replacement character.
    const std::string replacement = "\xef\xbf\xbd";

    struct Row { const char* name; const char* text; std::string id; };

    // An escaped NUL or half a surrogate pair becomes the replacement character, and the text
    // after it is kept. A full pair is joined: d83c and dfb9 give U+1F3B9, four bytes in UTF-8. An
    // integer beyond 64 bits is read as a double, so its id is the rounded form and not the digits
    // sent.
    const Row rows[] = {
        { "escaped NUL",            R"({"id":"a\u0000b"})",             "a" + replacement + "b" },
        { "lone surrogate",         R"({"id":"\ud800x"})",              replacement + "x" },
        { "surrogate pair",         R"({"id":"\ud83c\udfb9"})",         "\xf0\x9f\x8e\xb9" },
        { "escaped quote",          R"({"id":"q\"\\"})",                "q\"\\" },
        { "number beyond int64",    R"({"id":18446744073709551706})",   "1.844674407370955e19" },
        { "NUL in params",          R"({"id":"n","params":{"p":"a\u0000"}})", "n" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        const auto request = bridge::parseBridgeRequest (row.text);
        EXPECT_TRUE (request.error.isVoid());
        EXPECT_EQ (request.id.toStdString(), row.id);

        const auto reply = bridge::makeBridgeReply (request.id, true).toStdString();
        EXPECT_TRUE (json::isValidUtf8 (reply));
        // Reads the reply back, because a caller can match it to its request only if the id
        // survives the round trip.
        EXPECT_EQ (json::parse (reply.data(), reply.size()).value["id"].toString().toStdString(), row.id);
    }

    // An id that already holds an encoded surrogate (a framework parser's reading of
    // "\ud800") is still answered as valid UTF-8.
    const std::string cesu = "\xed\xa0\x80x";
    // The bytes ed a0 80 encode U+D800, which valid UTF-8 does not allow. The three of them must
    // come back as a single replacement character, with the x after it intact.
    const auto reply = bridge::makeBridgeReply (juce::String (juce::CharPointer_UTF8 (cesu.data()),
                                                              juce::CharPointer_UTF8 (cesu.data() + cesu.size())), true);
    EXPECT_EQ (reply.toStdString(), "{\r\n  \"id\": \"" + replacement + "x\",\r\n  \"result\": true\r\n}");
}

TEST (BridgeMessages, RequestSizeCountsBytesAndOnlyLeadingUploadMethodsMayExceedIt)
{
    // Left without a closing brace on purpose: the size check looks only at the start of the text,
    // so the filler after it need not be valid JSON.
    const std::string atomic = R"({"method":"fs.writeFileAtomic")";
    const std::string resource = R"({"method":"bridge.writeRequestResource")";

    struct Row { const char* name; juce::String text; bool accepted; };

    // The limit of 16384 bytes is inclusive. 8192 e-acute just fit, and one more byte is refused
    // although the text has only 8193 characters. The two upload methods are let through only when
    // their name opens the text in exactly this spelling. One space, another member in front or a
    // longer name brings the limit back.
    const Row rows[] = {
        { "16384 plain bytes",                  textOfSize ("{", 16384),                 true },
        { "16385 plain bytes",                  textOfSize ("{", 16385),                 false },
        { "8192 e-acute are 16384 bytes",       utf8 (repeated (eAcute, 8192)),          true },
        { "8192 e-acute and one byte",          utf8 (repeated (eAcute, 8192) + "x"),    false },
        { "atomic write first, 16385",          textOfSize (atomic + ",", 16385),        true },
        { "atomic write first, 1 MiB",          textOfSize (atomic + ",", 1 << 20),      true },
        { "request resource first, 1 MiB",      textOfSize (resource + ",", 1 << 20),    true },
        { "method not first",                   textOfSize (R"({"id":"1","method":"fs.writeFileAtomic",)", 16385), false },
        { "space before the method",            textOfSize (R"({ "method":"fs.writeFileAtomic",)", 16385),          false },
        { "space after the colon",              textOfSize (R"({"method": "fs.writeFileAtomic",)", 16385),          false },
        { "longer name with the same start",    textOfSize (R"({"method":"fs.writeFileAtomicX",)", 16385),          false },
        { "another write method",               textOfSize (R"({"method":"fs.writeFile",)", 16385),                 false },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        EXPECT_EQ (bridge::isAcceptableRequestSize (row.text), row.accepted);
    }
}

TEST (BridgeMessages, TheLeadingMethodIsReadOnlyFromTheVeryStartOfTheText)
{
    // As long as a name may be. The row with one more letter must give no name at all, not a
    // shortened one.
    const std::string longest (bridge::maxLeadingMethodNameBytes, 'm');

    struct Row { const char* name; std::string text; std::string method; };

    const Row rows[] = {
        { "named first",                  R"({"method":"fs.writeFileAtomic","id":"1"})",   "fs.writeFileAtomic" },
        { "only the name so far",         R"({"method":"a.b")",                            "a.b" },
        { "name not closed",              R"({"method":"fs.writeFileAtomic)",              "" },
        { "empty name",                   R"({"method":"","id":"1"})",                     "" },
        { "escape in the name",           R"({"method":"fs.write\u0046ileAtomic"})",  "" },
        { "space before the method",      R"({ "method":"fs.writeFileAtomic"})",           "" },
        { "space after the colon",        R"({"method": "fs.writeFileAtomic"})",           "" },
        { "id first",                     R"({"id":"1","method":"fs.writeFileAtomic"})",   "" },
        { "not a string",                 R"({"method":42})",                              "" },
        { "longest name",                 R"({"method":")" + longest + R"("})",           longest },
        { "one byte too long",            R"({"method":")" + longest + R"(m"})",          "" },
        { "empty text",                   "",                                              "" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        EXPECT_EQ (bridge::leadingMethodName (juce::String::fromUTF8 (row.text.data(), (int) row.text.size())).toStdString(), row.method);
    }
}

TEST (BridgeMessages, ReplyLayoutCarriesTheIdAsText)
{
    // A numeric-looking id stays in quotes, and the lines end in CR LF with two spaces of indent.
    EXPECT_EQ (bridge::makeBridgeReply ("42", 7),
               "{\r\n  \"id\": \"42\",\r\n  \"result\": 7\r\n}");
    // An empty id and a void result still produce both members, so the shape of a reply does not
    // vary.
    EXPECT_EQ (bridge::makeBridgeReply ({}, juce::var()),
               "{\r\n  \"id\": \"\",\r\n  \"result\": null\r\n}");
    EXPECT_EQ (bridge::makeBridgeReply ("1", utf8 (eAcute)),
               utf8 ("{\r\n  \"id\": \"1\",\r\n  \"result\": \"" + eAcute + "\"\r\n}"));
}

TEST (BridgeMessages, ReplyOverTheLimitBecomesPayloadTooLarge)
{
    // The oversized result is replaced as a whole, but the id is kept so that the caller still
    // gets its answer.
    const auto tooLarge = juce::String ("{\r\n  \"id\": \"7\",\r\n  \"result\": {\r\n    \"error\": {\r\n"
                                        "      \"code\": \"PAYLOAD_TOO_LARGE\",\r\n"
                                        "      \"message\": \"Inline bridge response exceeded 16 KiB. "
                                        "Use a resource-provider read or native sidecar reference.\"\r\n"
                                        "    }\r\n  }\r\n}");

    // The size of a reply with an empty text as its result, 34 bytes with this id. What remains up
    // to the limit is the room for the text, at one byte per plain letter.
    const auto envelope = json::utf8ByteSize (bridge::makeBridgeReply ("7", ""));
    const auto room = bridge::maxReplyBytes - envelope;

    // A result of many short lines that is well under the limit on its own, but gains two
    // bytes per line once it is indented inside the reply.
    juce::Array<juce::var> manyLines;
    // On its own a line takes six bytes (two of indent, a digit, a comma and the line end), about
    // 15000 in all. Inside the reply it takes eight, about 20000. The check must therefore measure
    // the finished reply and not the result.
    for (int i = 0; i < 2500; ++i)
        manyLines.add (i % 10);
    ASSERT_LT (json::toStdString (manyLines).size(), (size_t) 15360);

    struct Row { const char* name; juce::var result; bool fits; };

    // The first four rows sit exactly at the limit or one letter past it, once in one-byte and
    // once in two-byte letters.
    const Row rows[] = {
        { "exactly the limit",                  utf8 (std::string (room, 'a')),           true },
        { "one byte over",                      utf8 (std::string (room + 1, 'a')),       false },
        { "exactly the limit in e-acute",       utf8 (repeated (eAcute, room / 2)),       true },   // room is even
        { "one e-acute over",                   utf8 (repeated (eAcute, room / 2 + 1)),   false },
        { "many lines indented deeper",         manyLines,                                 false },
    };

    // With an odd room, room / 2 would round down and the e-acute row would end one byte short of
    // the limit.
    ASSERT_EQ (room % 2, 0u);

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        const auto reply = bridge::makeBridgeReply ("7", row.result);

        if (row.fits)
        {
            EXPECT_EQ (json::utf8ByteSize (reply), bridge::maxReplyBytes);
            // Reading the result back shows that a reply of exactly the limit is sent uncut.
            EXPECT_EQ (juce::JSON::parse (reply)["result"], row.result);
        }
        else
        {
            EXPECT_EQ (reply, tooLarge);
        }
    }
}

TEST (BridgeMessages, ErrorObjects)
{
    struct Row { juce::var error; const char* json; };

    // The compact texts also fix the order of the members, code before message.
    const Row rows[] = {
        { bridge::makeBridgeError ("IO", "disk gone"),
          R"({"error":{"code":"IO","message":"disk gone"}})" },
        { bridge::makeRequestTooLargeError(),
          R"({"error":{"code":"PAYLOAD_TOO_LARGE","message":"Inline bridge request exceeded 16 KiB. Use a resource-provider read or native sidecar write."}})" },
        { bridge::makeShuttingDownError(),
          R"({"error":{"code":"SHUTTING_DOWN","message":"The application is shutting down."}})" },
    };

    for (const auto& row : rows)
        EXPECT_EQ (compact (row.error), row.json);
}

TEST (BridgeMessages, NotFoundOnlyForVoidAndUndefined)
{
    struct Row { const char* name; juce::var value; const char* json; };

    // Zero, false, an empty text and an empty array are real results and pass through unchanged,
    // although they would all count as false in a plain truth test. Only a void or undefined value
    // becomes the error, with the given noun placed before "not found".
    const Row rows[] = {
        { "zero",         0,                               "0" },
        { "false",        false,                           "false" },
        { "empty text",   "",                              R"("")" },
        { "empty array",  juce::Array<juce::var>(),        "[]" },
        { "object",       juce::JSON::parse (R"({"id":"t1"})"), R"({"id":"t1"})" },
        { "void",         juce::var(),                     R"({"error":{"code":"NOT_FOUND","message":"Track not found"}})" },
        { "undefined",    juce::var::undefined(),          R"({"error":{"code":"NOT_FOUND","message":"Track not found"}})" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        EXPECT_EQ (compact (bridge::makeNotFoundResult (row.value, "Track")), row.json);
    }
}
