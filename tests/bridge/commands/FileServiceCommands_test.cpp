/*
 * Drives the fs commands through their one dispatcher, against a service that a fixture sets up
 * anew for each test. Parameters go in as JSON, and most answers are compared as JSON text, so key
 * order and number format count as well as values. Failures take two forms: a plain string
 * starting with "error:" when the dispatcher can't use the call, and an object with success false
 * when the request itself is refused. A chunked write spans several calls, tied together by the
 * writeId from the first.
 */
#include "bridge/commands/FileServiceCommands.h"

#include "base/JsonWriter.h"
#include "services/FileServiceFixture.h"
#include "services/Sha256.h"

#include <gtest/gtest.h>

using ostrevane::bridge::dispatchFileServiceCommand;
using ostrevane::test::json;

namespace
{
    juce::var fileServiceParams (const char* jsonText)
    {
        return juce::JSON::parse (jsonText);
    }

    // Length comes from strlen, so the text must hold no zero byte. Empty text gives the hash of
    // zero bytes, which the empty-file cases need.
    juce::String fileServiceSha (const char* text) { return ostrevane::services::Sha256::ofBytes (text, std::strlen (text)); }
} // namespace

TEST (FileServiceCommands, UnknownVerbsAndWindowMethods)
{
    ostrevane::test::FileServiceFixture f;
    auto& s = *f.service;

    EXPECT_EQ (dispatchFileServiceCommand (s, "fs.format", {}).toString(), "error: unknown fs method: fs.format");

    // The dialogs and the reveal are the window's: void tells the caller to run them.
    for (auto* method : { "fs.chooseDirectory", "fs.chooseProjectFile", "fs.saveFileDialog", "fs.revealInFinder" })
    {
        EXPECT_TRUE (ostrevane::bridge::isFileServiceWindowMethod (method));
        EXPECT_TRUE (dispatchFileServiceCommand (s, method, {}).isVoid()) << method;
    }

    EXPECT_EQ (json (dispatchFileServiceCommand (s, "fs.getAppDataDir", {})), json (s.getAppDataDirAnswer()));
}

TEST (FileServiceCommands, ReadParametersAsTextAndSixtyFourBitIntegers)
{
    ostrevane::test::FileServiceFixture f;
    auto& s = *f.service;
    const auto path = f.inDocuments ("p.json");

    // Missing, null and present "expectedBytes"; 64-bit values above 2^31 pass unchanged.
    const struct { juce::String paramsText; juce::String answerStart; } cases[] = {
        { R"({"path": ")" + path + R"(", "sha256": ")" + fileServiceSha ("") + "\"}",                         R"({"success":false,"error":"Invalid atomic write size or SHA-256"})" },
        { R"({"path": ")" + path + R"(", "expectedBytes": null, "sha256": ")" + fileServiceSha ("") + "\"}",  R"({"success":false,"error":"Invalid atomic write size or SHA-256"})" },
        { R"({"path": ")" + path + R"(", "expectedBytes": 4294967296, "sha256": ")" + fileServiceSha ("") + "\"}", R"({"success":false,"error":"Invalid atomic write size or SHA-256"})" },
        { R"({"path": ")" + path + R"(", "expectedBytes": 0, "sha256": ")" + fileServiceSha ("") + "\"}",     R"({"success":true,"writeId":")" },
    };

    // Only the start is compared, because a successful answer goes on with a generated writeId.
    // The hash sent is that of empty text, so a missing or null size read as 0 would succeed.
    // 4294967296 is 2^32: cut to 32 bits it would also become 0 and be accepted.
    for (auto& c : cases)
        EXPECT_TRUE (json (dispatchFileServiceCommand (s, "fs.beginAtomicWrite", juce::JSON::parse (c.paramsText))).startsWith (c.answerStart))
            << c.paramsText;

    // A number given as the path is read as its text, so 42 becomes a file named "42" that isn't
    // found.
    EXPECT_EQ (json (dispatchFileServiceCommand (s, "fs.readFile", fileServiceParams (R"({"path": 42})"))),
               R"({"success":false,"error":"File not found: 42"})");
    EXPECT_EQ (json (dispatchFileServiceCommand (s, "fs.fileExists", {})), R"({"exists":false,"isFile":false,"isDirectory":false})");
}

TEST (FileServiceCommands, WriteFileAtomicTakesBase64WhenTheKeyIsPresent)
{
    ostrevane::test::FileServiceFixture f;
    auto& s = *f.service;
    const auto target = juce::File (f.inDocuments ("w.txt"));
    // Splices raw JSON members in after the path, so the argument brings its own quotes and has no
    // trailing comma.
    const auto p = [&] (const juce::String& rest) { return juce::JSON::parse (R"({"path": ")" + target.getFullPathName() + "\", " + rest + "}"); };

    // The presence of "base64" decides, not its value: even null or empty, it wins over "contents"
    // and writes an empty file. The hash covers the decoded bytes, "abc" and not "YWJj". All rows
    // write the same file, and the last leaves it empty for the check at the end.
    const struct { juce::String rest; juce::String written; } accepted[] = {
        { R"("contents": "a\nb", "sha256": ")" + fileServiceSha ("a\nb") + "\"",                         "a\nb" },
        { R"("base64": "YWJj", "contents": "ignored", "sha256": ")" + fileServiceSha ("abc") + "\"",    "abc" },
        { R"("base64": "", "contents": "ignored", "sha256": ")" + fileServiceSha ("") + "\"",           "" },
        { R"("base64": null, "sha256": ")" + fileServiceSha ("") + "\"",                                "" },
    };

    for (auto& c : accepted)
    {
        EXPECT_TRUE (dispatchFileServiceCommand (s, "fs.writeFileAtomic", p (c.rest))["success"]) << c.rest;
        EXPECT_EQ (target.loadFileAsString(), c.written) << c.rest;
    }

    // The space makes the payload undecodable. The hash is that of empty text, so bad input
    // decoded to zero bytes would pass the hash check; the string answer shows that it was stopped
    // earlier.
    const auto refused = dispatchFileServiceCommand (s, "fs.writeFileAtomic", p (R"("base64": "YW J", "sha256": ")" + fileServiceSha ("") + "\""));
    EXPECT_TRUE (refused.isString());
    EXPECT_EQ (refused.toString(), "error: invalid base64 payload for fs.writeFileAtomic");
    EXPECT_EQ (target.loadFileAsString(), "");
}

TEST (FileServiceCommands, ChunkedWriteThroughTheDispatcher)
{
    ostrevane::test::FileServiceFixture f;
    auto& s = *f.service;
    const auto target = f.inAppData ("Hydration/hydrate-1.json");

    // The size and hash describe the whole file, here the two chunks "abc" and "def" joined to six
    // bytes.
    const auto begun = dispatchFileServiceCommand (s, "fs.beginAtomicWrite", juce::JSON::parse (
        R"({"path": ")" + target + R"(", "expectedBytes": 6, "sha256": ")" + fileServiceSha ("abcdef") + "\"}"));
    const auto id = begun["writeId"].toString();

    const auto chunk = [&] (int offset, const char* base64Text)
    {
        // The var made from this pointer takes over the reference-counted object, so nothing has
        // to delete it.
        auto* o = new juce::DynamicObject();
        o->setProperty ("writeId", id);
        o->setProperty ("offset", offset);
        o->setProperty ("base64", base64Text);
        return json (dispatchFileServiceCommand (s, "fs.appendAtomicWriteChunk", juce::var (o)));
    };

    // An offset must equal the number of bytes received so far. After "abc" that is 3, so a second
    // chunk at 0 is refused; the refusal doesn't end the write, and the same chunk at 3 brings it
    // to 6.
    EXPECT_EQ (chunk (0, "YWJj"), R"({"success":true,"nextOffset":3})");
    EXPECT_EQ (chunk (0, "ZGVm"), R"({"success":false,"error":"Atomic write chunk offset or size mismatch"})");
    EXPECT_EQ (chunk (3, "ZGVm"), R"({"success":true,"nextOffset":6})");

    juce::var commit (new juce::DynamicObject());
    commit.getDynamicObject()->setProperty ("writeId", id);
    EXPECT_EQ (json (dispatchFileServiceCommand (s, "fs.commitAtomicWrite", commit)),
               R"({"success":true,"path":")" + target + R"(","size":6})");
    EXPECT_EQ (juce::File (target).loadFileAsString(), "abcdef");
    // The commit used up the writeId, so aborting it finds nothing to stop, and the committed file
    // stays.
    EXPECT_EQ (json (dispatchFileServiceCommand (s, "fs.abortAtomicWrite", commit)), R"({"success":false})");
}
