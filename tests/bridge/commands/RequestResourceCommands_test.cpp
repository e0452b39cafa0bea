/*
 * Tests bridge requests that travel in a file instead of in the call itself. One half writes the
 * file, whole or in chunks, checks it against a SHA-256 hash and answers its path. The other half
 * checks the path, reads and deletes the file, and dispatches the method named in it. What may be
 * dispatched depends on the origin, which is empty, a plug-in window's insert id or the automation
 * window. The last test passes a recorder as the inner dispatch, so a refusal shows both in the
 * answer and in the lack of a recorded call.
 */
#include "bridge/commands/RequestResourceCommands.h"

#include "base/JsonWriter.h"
#include "services/FileService.h"
#include "support/ScratchFolder.h"
#include "services/Sha256.h"

#include <gtest/gtest.h>

namespace bridge = ostrevane::bridge;

namespace
{
    juce::String resourceJson (const juce::var& value)
    {
        return ostrevane::json::toString (value, ostrevane::json::Layout::compact);
    }

    juce::var object (std::initializer_list<std::pair<const char*, juce::var>> properties)
    {
        auto* o = new juce::DynamicObject();
        for (auto& [name, value] : properties)
            o->setProperty (name, value);
        return juce::var (o);
    }

    // The byte count leaves out the terminating zero, so the hash covers just the bytes that end
    // up in the file.
    juce::String resourceSha (const juce::String& text) { return ostrevane::services::Sha256::ofBytes (text.toRawUTF8(), text.getNumBytesAsUTF8()); }

    /** Records what the dispatcher re-entered with, and every answer. */
    struct Recorder
    {
        // Replies before it returns, so a test can read the answers right after
        // runResourceDispatch. The record is method, params and origin joined by spaces; with an
        // empty origin it ends in a space, which the expected texts include. The callbacks hold a
        // pointer to this recorder, so it must outlive them.
        bridge::InnerDispatch dispatch()
        {
            return [this] (const juce::String& method, const juce::var& params, const juce::String& origin,
                           std::function<void (const juce::var&)> reply)
            {
                dispatched = method + " " + resourceJson (params) + " " + origin;
                reply ("inner answer");
            };
        }

        std::function<void (const juce::var&)> reply()
        {
            return [this] (const juce::var& answer) { answers.add (answer); };
        }

        juce::String dispatched;
        juce::Array<juce::var> answers;
    };
} // namespace

TEST (RequestResourceCommands, RequestFilesAreWrittenAtomicallyUnderFreshNames)
{
    // The process's own folders: the dispatch half recognises request files by them.
    ostrevane::test::ScopedScratchHome home;
    // The folders come from the process environment, so the scratch home has to be in place before
    // this line.
    ostrevane::services::FileService s (ostrevane::KnownFolders::fromProcessEnvironment(), home.scratch.file ("tmp"));
    const auto request = R"({"method":"app.mirrorLocalStorage","params":{"set":{"k":"v"}}})";

    const auto written = bridge::dispatchRequestResourceCommand (s, "bridge.writeRequestResource",
                                                                object ({ { "contents", request }, { "sha256", resourceSha (request) } }));
    const auto file = juce::File (written["resourceFile"].toString());
    EXPECT_EQ (resourceJson (written), R"({"success":true,"path":")" + file.getFullPathName() + R"(","size":)"
                                 + juce::String ((int) strlen (request)) + R"(,"resourceFile":")" + file.getFullPathName() + "\"}");
    EXPECT_EQ (file.loadFileAsString(), request);
    // Void means that the path is accepted. A single letter added to the same path is enough to
    // have it refused.
    EXPECT_TRUE (bridge::checkDispatchResourcePath (object ({ { "resourceFile", file.getFullPathName() } })).isVoid());
    EXPECT_EQ (resourceJson (bridge::checkDispatchResourcePath (object ({ { "resourceFile", file.getFullPathName() + "x" } }))),
               R"({"error":{"code":"VALIDATION","message":"Invalid bridge request resource path."}})");
    // The first 8 characters are request- and the 32 after them, up to index 40, are the hex part
    // of the fresh name.
    EXPECT_TRUE (file.getFileName().substring (8, 40).containsOnly ("0123456789abcdef"));

    // A refused write does not reveal a path.
    EXPECT_EQ (resourceJson (bridge::dispatchRequestResourceCommand (s, "bridge.writeRequestResource",
                                                            object ({ { "contents", request }, { "sha256", resourceSha ("other") } }))),
               R"({"success":false,"error":"Atomic write SHA-256 verification failed"})");

    // Chunked: two begins name two files; the chunks and the commit use the write id.
    const auto first = bridge::dispatchRequestResourceCommand (s, "bridge.beginRequestResource",
                                                              object ({ { "expectedBytes", 3 }, { "sha256", resourceSha ("abc") } }));
    // Size and hash equal those of the first begin, so two different paths show that the name
    // doesn't come from the contents.
    const auto second = bridge::dispatchRequestResourceCommand (s, "bridge.beginRequestResource",
                                                               object ({ { "expectedBytes", 3 }, { "sha256", resourceSha ("abc") } }));
    EXPECT_NE (first["resourceFile"].toString(), second["resourceFile"].toString());
    EXPECT_TRUE (first["resourceFile"].toString().startsWith (s.getAppDataRoot().getFullPathName() + "/BridgeRequests/request-"));

    const auto id = first["writeId"];
    // nextOffset is offset 0 plus the 3 decoded bytes, not the 4 base64 characters. It equals
    // expectedBytes, so the commit can follow.
    EXPECT_EQ (resourceJson (bridge::dispatchRequestResourceCommand (s, "bridge.appendRequestResourceChunk",
                                                            object ({ { "writeId", id }, { "offset", 0 }, { "base64", "YWJj" } }))),
               R"({"success":true,"nextOffset":3})");
    EXPECT_TRUE (bridge::dispatchRequestResourceCommand (s, "bridge.commitRequestResource", object ({ { "writeId", id } }))["success"]);
    EXPECT_EQ (juce::File (first["resourceFile"].toString()).loadFileAsString(), "abc");
    // The second write is still open and has no chunks. It is ended by its own write id, apart
    // from the first, which is already committed.
    EXPECT_EQ (resourceJson (bridge::dispatchRequestResourceCommand (s, "bridge.abortRequestResource", object ({ { "writeId", second["writeId"] } }))),
               R"({"success":true})");
    EXPECT_FALSE (bridge::dispatchRequestResourceCommand (s, "bridge.beginRequestResource", {})["success"]);
}

TEST (RequestResourceCommands, TheReaderAcceptsOneToMaxBytesAndAlwaysDeletesTheFile)
{
    ostrevane::test::ScratchFolder scratch;
    const auto refused = R"({"error":{"code":"VALIDATION","message":"Bridge request resource size is invalid."}})";

    const auto file = scratch.file ("request.json");
    ASSERT_TRUE (file.replaceWithText (R"({"method":"clips.remove","params":{"id":"c1"}})"));
    // Reading uses the file up, so each later case that needs one has to create it again.
    auto read = bridge::readBridgeRequestResource (file);
    EXPECT_TRUE (read.error.isVoid());
    EXPECT_EQ (resourceJson (read.request), R"({"method":"clips.remove","params":{"id":"c1"}})");
    EXPECT_FALSE (file.exists());

    // A file that was only created has 0 bytes, one below the minimum. It is deleted although it
    // was refused, and the missing-file case further down relies on that.
    ASSERT_TRUE (file.create().wasOk());
    EXPECT_EQ (resourceJson (bridge::readBridgeRequestResource (file).error), refused);
    EXPECT_FALSE (file.exists());

    EXPECT_EQ (resourceJson (bridge::readBridgeRequestResource (file).error), refused);                 // missing
    EXPECT_EQ (resourceJson (bridge::readBridgeRequestResource (scratch.root).error), refused);         // a folder stays
    EXPECT_TRUE (scratch.root.isDirectory());

    // One byte above the limit (a sparse file) is refused and deleted.
    ASSERT_TRUE (file.create().wasOk());
    // Sets the length without writing any data, so the limit can be passed without producing that
    // many bytes.
    ASSERT_EQ (::truncate (file.getFullPathName().toRawUTF8(), bridge::maxResourceBytes + 1), 0);
    EXPECT_EQ (resourceJson (bridge::readBridgeRequestResource (file).error), refused);
    EXPECT_FALSE (file.exists());

    // Text that is not JSON parses to void: the dispatch half refuses it.
    ASSERT_TRUE (file.replaceWithText ("not json"));
    // Both parts are void: the size was acceptable, so there is no error, and there is no request
    // either. The next test shows a void request getting the not-allowed answer.
    read = bridge::readBridgeRequestResource (file);
    EXPECT_TRUE (read.error.isVoid());
    EXPECT_TRUE (read.request.isVoid());
}

TEST (RequestResourceCommands, DispatchAppliesTheOriginsGates)
{
    const auto notAllowed = R"({"error":{"code":"UNSUPPORTED","message":"Bridge resource method is not allowed."}})";
    const auto request = [] (const char* method) { return object ({ { "method", method }, { "params", object ({ { "a", 1 } }) } }); };

    // With an empty origin the method must be one that may come from a file. An array or a void
    // value names no method and gets the same refusal. The plug-in window insert-7 may call
    // ostrevaneFx.setChain, but only with its own id as insertId: params of {"a":1} lack one,
    // which gives VALIDATION instead of UNSUPPORTED.
    const struct { juce::var request; juce::String origin; juce::String answer; juce::String dispatched; } cases[] = {
        { request ("clips.remove"),           "",                 "inner answer", R"(clips.remove {"a":1} )" },
        { request ("app.mirrorLocalStorage"), "",                 "inner answer", R"(app.mirrorLocalStorage {"a":1} )" },
        { request ("tracks.add"),             "",                 notAllowed,     "" },    // not resource-dispatchable
        { juce::JSON::parse ("[1]"),          "",                 notAllowed,     "" },
        { juce::var(),                        "",                 notAllowed,     "" },
        { request ("clips.remove"),           "insert-7",         notAllowed,     "" },    // plug-in window allow-list
        { request ("clips.remove"),           "#automation-window", notAllowed,   "" },
        { object ({ { "method", "ostrevaneFx.setChain" }, { "params", object ({ { "insertId", "insert-7" } }) } }),
                                              "insert-7",         "inner answer", R"(ostrevaneFx.setChain {"insertId":"insert-7"} insert-7)" },
        { request ("ostrevaneFx.setChain"),   "insert-7",
          R"({"error":{"code":"VALIDATION","message":"insertId must name the plug-in window's own insert"}})", "" },
    };

    for (auto& c : cases)
    {
        // A new recorder for each row, so an empty dispatched text means that this very row never
        // reached the inner dispatch.
        Recorder recorder;
        bridge::runResourceDispatch (c.request, c.origin, {}, recorder.dispatch(), recorder.reply());
        // A request must be answered exactly once, whether it is refused or passed on. The test
        // stops here otherwise, since the next line reads answer 0.
        ASSERT_EQ (recorder.answers.size(), 1) << resourceJson (c.request);
        // The inner answer is a plain string and is compared as it is, because writing it as JSON
        // would add quotes.
        EXPECT_EQ (recorder.answers[0].isString() ? recorder.answers[0].toString() : resourceJson (recorder.answers[0]), c.answer) << resourceJson (c.request);
        EXPECT_EQ (recorder.dispatched, c.dispatched) << resourceJson (c.request);
    }
}
