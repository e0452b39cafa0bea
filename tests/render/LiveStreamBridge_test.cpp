/*
 * Sends liveStream calls through the session bridge and compares the JSON answers and the events
 * that follow. One test covers unknown names and refused addresses. The other serves a framed
 * stream from a loopback server, waits for the done event and only then adds up the peak updates,
 * since updates may still be arriving before that.
 */
#include "support/LoopbackHttpServer.h"
#include "support/SessionBridge.h"

#include <gtest/gtest.h>

namespace
{
using namespace ostrevane;
using test::LoopbackHttpServer;
using test::SessionBridge;

// Puts a five-byte header before the payload: the type, then the payload's length with the high
// byte first. A payload of 300 bytes gets the length bytes 0, 0, 1, 44.
std::string frame (std::uint8_t type, const std::string& payload)
{
    std::string bytes (5, '\0');
    bytes[0] = (char) type;
    for (int i = 0; i < 4; ++i)
        bytes[(size_t) i + 1] = (char) (payload.size() >> (24 - 8 * i));
    return bytes + payload;
}

struct LiveStreamBridge : SessionBridge
{
    static juce::String text (const juce::var& v)   { return juce::JSON::toString (v, true); }

    juce::var open (const juce::String& paramsText)   { return call ("liveStream.open", json (paramsText)); }
};

TEST_F (LiveStreamBridge, OpenRefusesUnknownKindsAndUnsafeAddresses)
{
    EXPECT_EQ (text (open (R"({"kind": "foo"})")), R"({"error": "Unknown live stream kind: foo"})");

    // A check that compared only the start of the host would let the second and third through, as
    // they begin with localhost and 127.0.0.1. The fourth has a loopback host but the wrong
    // scheme.
    const char* refused[] { "http://example.com/x", "http://localhost.example.com/x", "http://127.0.0.10/x", "ftp://127.0.0.1/x", "" };
    for (auto* url : refused)
        EXPECT_EQ (text (open (R"({"kind": "calvoro", "url": )" + juce::JSON::toString (url) + "}")), R"({"error": "Live streams must use https."})") << url;

    EXPECT_TRUE (bridge.window().getWorkstation().getEngineManager().getEdit() != nullptr);
    EXPECT_EQ (call ("liveStream.bogus").toString(), "error: unknown liveStream method: liveStream.bogus");
    EXPECT_EQ (text (call ("liveStream.play", json (R"({"streamId": "ls-99"})"))), R"({"started": false, "error": "The live stream has already ended."})");
}

TEST_F (LiveStreamBridge, AFramedStreamReportsPeaksThenItsResult)
{
    // One second of stereo, low byte first: 0x4000 is 16384, which over 32768 is 0.5, and 0xC000
    // is -0.5. The initialiser list keeps the zero bytes, where a C string would end at the first.
    std::string samples;
    for (int i = 0; i < 44100; ++i)
        samples += std::string ({ (char) 0x00, (char) 0x40, (char) 0x00, (char) 0xC0 });   // +0.5, -0.5

    const auto body = frame (1, R"({"sampleRate":44100,"channels":2})") + frame (2, samples) + frame (3, "done");
    LoopbackHttpServer server ([&] (LoopbackHttpServer::Exchange& e)
    {
        e.send ("HTTP/1.1 200 OK\r\nContent-Type: application/x-ostrevane-audio-stream\r\nContent-Length: "
                + juce::String ((int) body.size()) + "\r\nConnection: close\r\n\r\n");
        e.send (body.data(), body.size());
    });

    // The header's name holds a colon and its value a line break. Both must be dropped, which
    // joins the value into cInjected: 1 on a single line.
    EXPECT_EQ (text (open (R"({"kind": "calvoro", "url": )" + juce::JSON::toString (server.url ("/s")) + R"(, "body": "{}", "headers": {"X-A:b": "c\r\nInjected: 1"}})")),
               R"({"streamId": "ls-1"})");
    // The open call has answered with just the stream's id; the outcome comes later as an event.
    ASSERT_TRUE (bridge.pumpUntil ([this] { return ! events ("liveStreamDone").isEmpty(); }));

    const auto updates = events ("liveStream");
    int buckets = 0, metas = 0;
    double received = 0;
    for (const auto& u : updates)
    {
        buckets += u["leftMin"].size();
        metas += u.hasProperty ("meta") ? 1 : 0;
        // This is a running total, so the last update's value stands, while the peaks are new in
        // each update and have to be summed. 20 buckets over 1.0 s make 50 ms each.
        received = u["receivedSec"];
        EXPECT_EQ (u["streamId"].toString(), "ls-1");
    }
    EXPECT_EQ (buckets, 20);
    EXPECT_EQ (metas, 1);
    EXPECT_DOUBLE_EQ (received, 1.0);
    EXPECT_DOUBLE_EQ ((double) updates.getLast()["leftMax"][0], 0.5);

    const auto done = events ("liveStreamDone").getFirst();
    EXPECT_TRUE ((bool) done["ok"]);
    EXPECT_EQ ((int) done["status"], 200);
    // The done event refers to the body by a resource, which has to be resolved to get the text of
    // the end frame.
    EXPECT_EQ (text (resolve (done["bodyResource"])), R"({"body": "done"})");

    EXPECT_TRUE (server.lastHead().contains ("\r\nX-Ab: cInjected: 1\r\n")) << "a value cannot add a header line of its own";
    EXPECT_FALSE (server.lastHead().contains ("\r\nInjected"));
    EXPECT_EQ (text (open (R"({"kind": "calvoro", "url": )" + juce::JSON::toString (server.url ("/s")) + "}")), R"({"streamId": "ls-2"})");
}

} // namespace
