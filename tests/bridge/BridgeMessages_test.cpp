#include "bridge/BridgeMessages.h"

#include "base/JsonWriter.h"

#include <gtest/gtest.h>

#include <string>

namespace bridge = ostrevane::bridge;
namespace json = ostrevane::json;

namespace
{
    juce::String utf8 (const std::string& text)    { return juce::String::fromUTF8 (text.data(), (int) text.size()); }

    std::string compact (const juce::var& value)   { return json::toStdString (value, json::Layout::compact); }

    /** The prefix followed by filler bytes up to exactly the given size. */
    juce::String textOfSize (const std::string& prefix, size_t bytes)
    {
        return utf8 (prefix + std::string (bytes - prefix.size(), 'x'));
    }

    std::string repeated (const std::string& unit, size_t times)
    {
        std::string text;
        for (size_t i = 0; i < times; ++i)
            text += unit;
        return text;
    }

    const std::string eAcute = "\xc3\xa9";
} // namespace

TEST (BridgeMessages, ReadsMethodIdAndParamsFromTheRequestText)
{
    struct Row { const char* text; const char* method; const char* id; const char* params; };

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

    EXPECT_TRUE (bridge::parseBridgeRequest (R"({"method":"x.y"})").params.isVoid());
}

TEST (BridgeMessages, RequestSizeCountsBytesAndOnlyLeadingUploadMethodsMayExceedIt)
{
    const std::string atomic = R"({"method":"fs.writeFileAtomic")";
    const std::string resource = R"({"method":"bridge.writeRequestResource")";

    struct Row { const char* name; juce::String text; bool accepted; };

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

TEST (BridgeMessages, ReplyLayoutCarriesTheIdAsText)
{
    EXPECT_EQ (bridge::makeBridgeReply ("42", 7),
               "{\r\n  \"id\": \"42\",\r\n  \"result\": 7\r\n}");
    EXPECT_EQ (bridge::makeBridgeReply ({}, juce::var()),
               "{\r\n  \"id\": \"\",\r\n  \"result\": null\r\n}");
    EXPECT_EQ (bridge::makeBridgeReply ("1", utf8 (eAcute)),
               utf8 ("{\r\n  \"id\": \"1\",\r\n  \"result\": \"" + eAcute + "\"\r\n}"));
}

TEST (BridgeMessages, ReplyOverTheLimitBecomesPayloadTooLarge)
{
    const auto tooLarge = juce::String ("{\r\n  \"id\": \"7\",\r\n  \"result\": {\r\n    \"error\": {\r\n"
                                        "      \"code\": \"PAYLOAD_TOO_LARGE\",\r\n"
                                        "      \"message\": \"Inline bridge response exceeded 16 KiB. "
                                        "Use a resource-provider read or native sidecar reference.\"\r\n"
                                        "    }\r\n  }\r\n}");

    const auto envelope = json::utf8ByteSize (bridge::makeBridgeReply ("7", ""));
    const auto room = bridge::maxReplyBytes - envelope;

    // A result of many short lines that is well under the limit on its own, but gains two
    // bytes per line once it is indented inside the reply.
    juce::Array<juce::var> manyLines;
    for (int i = 0; i < 2500; ++i)
        manyLines.add (i % 10);
    ASSERT_LT (json::toStdString (manyLines).size(), (size_t) 15360);

    struct Row { const char* name; juce::var result; bool fits; };

    const Row rows[] = {
        { "exactly the limit",                  utf8 (std::string (room, 'a')),           true },
        { "one byte over",                      utf8 (std::string (room + 1, 'a')),       false },
        { "exactly the limit in e-acute",       utf8 (repeated (eAcute, room / 2)),       true },   // room is even
        { "one e-acute over",                   utf8 (repeated (eAcute, room / 2 + 1)),   false },
        { "many lines indented deeper",         manyLines,                                 false },
    };

    ASSERT_EQ (room % 2, 0u);

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        const auto reply = bridge::makeBridgeReply ("7", row.result);

        if (row.fits)
        {
            EXPECT_EQ (json::utf8ByteSize (reply), bridge::maxReplyBytes);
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
