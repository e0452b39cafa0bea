/*
 * Runs fetches against loopback servers and checks what reaches the audio buffer and the
 * completion callback. Framed streams, a relay of bare 16-bit samples and AAC are covered, with
 * endings such as malformed frames, a stream cut short, an HTTP refusal, a cancel and data that
 * cannot be decoded. A Fetch starts its fetcher in the constructor and the completion callback
 * stores the outcome under a lock, so a test has to wait for waitDone before it reads the result.
 */
#include "render/LiveStreamFetcher.h"
#include "support/AdtsEncoder.h"
#include "support/LoopbackHttpServer.h"
#include "support/Waiting.h"

#include <condition_variable>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace
{
using namespace ostrevane;
using namespace ostrevane::render;
using test::LoopbackHttpServer;

// The length is given apart from the payload, so that a test can announce more bytes than it
// sends. It is written high byte first: 16777217 becomes 1, 0, 0, 1.
std::string frame (std::uint8_t type, const std::string& payload, std::uint32_t length)
{
    std::string bytes (5, '\0');
    bytes[0] = (char) type;
    for (int i = 0; i < 4; ++i)
        bytes[(size_t) i + 1] = (char) (length >> (24 - 8 * i));
    return bytes + payload;
}

std::string frame (std::uint8_t type, const std::string& payload)   { return frame (type, payload, (std::uint32_t) payload.size()); }

/** 16-bit little-endian samples. */
std::string pcm (const std::vector<std::int16_t>& samples)
{
    std::string bytes;
    // The low byte goes first: -2 is 0xfffe and becomes fe ff.
    for (auto s : samples)
        bytes += { (char) (s & 0xff), (char) ((s >> 8) & 0xff) };
    return bytes;
}

/** One fetch against a loopback server whose answer is fixed. */
struct Fetch
{
    // Guards finished, ok, status and message, which the completion callback writes while a test
    // may be waiting for them.
    std::mutex lock;
    std::condition_variable done;
    bool finished = false, ok = false;
    // Starts at a value no test expects, because 0 is a real outcome here.
    int status = -1;
    juce::String message;
    // Stored without the lock, so tests read it after waitDone has returned true.
    std::shared_ptr<LiveAudioBuffer> buffer;
    // Declared last and so destroyed first: destroying the fetcher joins its thread, after which
    // no callback can touch the members above.
    std::unique_ptr<LiveStreamFetcher> fetcher;

    Fetch (LiveStreamFetcher::Kind kind, const juce::String& url)
    {
        LiveStreamFetcher::Callbacks callbacks;
        callbacks.bufferCreated = [this] (std::shared_ptr<LiveAudioBuffer> b) { buffer = std::move (b); };
        callbacks.completed = [this] (bool success, int code, const juce::String& text)
        {
            const std::lock_guard hold (lock);
            ok = success;
            status = code;
            message = text;
            finished = true;
            done.notify_all();
        };
        fetcher = std::make_unique<LiveStreamFetcher> (kind, url, "X-Test: 1", "{}", 10000, callbacks, platform::CurlHttpClient::shared());
        // Comes last, as the callbacks may run from here on and write to the fields.
        fetcher->start();
    }

    // The predicate is tested before the first wait, so a fetch that has already completed returns
    // at once. A timeout gives false.
    bool waitDone()
    {
        std::unique_lock hold (lock);
        return done.wait_for (hold, std::chrono::milliseconds (test::generousTimeoutMs), [this] { return finished; });
    }
};

LoopbackHttpServer::Behaviour answer (const std::string& contentType, const std::string& body)
{
    // Captures copies of both strings, because the server calls this after the arguments are gone.
    return [=] (LoopbackHttpServer::Exchange& e)
    {
        e.send ("HTTP/1.1 200 OK\r\nContent-Type: " + juce::String (contentType) + "\r\nContent-Length: " + juce::String ((int) body.size())
                + "\r\nConnection: close\r\n\r\n");
        e.send (body.data(), body.size());
    };
}

const char* const framedType = "application/x-ostrevane-audio-stream";

TEST (LiveStreamFetcher, AFramedStreamFillsItsBufferAndCompletesWithItsStatus)
{
    std::vector<std::int16_t> samples;
    for (int i = 0; i < 44100; ++i)
        samples.insert (samples.end(), { (std::int16_t) (i % 1000), (std::int16_t) -(i % 1000) });

    // Type 1 carries the format as JSON, type 2 the samples and type 3 the closing text. The bytes
    // after the end frame are part of the HTTP body but must not change the result.
    LoopbackHttpServer server (answer (framedType, frame (1, R"({"sampleRate":44100,"channels":2})") + frame (2, pcm (samples))
                                                   + frame (3, "done") + "trailing bytes"));
    Fetch fetch (LiveStreamFetcher::framed, server.url ("/s"));

    ASSERT_TRUE (fetch.waitDone());
    EXPECT_TRUE (fetch.ok);
    EXPECT_EQ (fetch.status, 200);
    EXPECT_EQ (fetch.message, "done");
    ASSERT_NE (fetch.buffer, nullptr);
    EXPECT_EQ (fetch.buffer->readable(), 44100);
    EXPECT_EQ (fetch.buffer->left (999), 999);
    EXPECT_EQ (fetch.buffer->right (999), -999);
    EXPECT_TRUE (fetch.buffer->isFinished());

    EXPECT_TRUE (server.lastHead().contains ("Content-Type: application/json"));
    EXPECT_TRUE (server.lastHead().contains ("X-Test: 1"));
    EXPECT_EQ (server.requests()[0], "POST /s");
}

TEST (LiveStreamFetcher, EndingsOfAFramedStream)
{
    struct Case { const char* name; std::string body; const char* contentType; bool ok; int status; juce::String message; };
    // Broken framing gives 502, and a stream that stops without an end or error frame gives 0. An
    // error frame supplies its own status and payload, with 500 and null where they are absent. An
    // answer of another content type is passed on with its HTTP status and body.
    const Case cases[] {
        { "type 5", frame (5, "x"), framedType, false, 502, R"({"error":"The music stream was malformed."})" },
        { "too long", frame (2, "", 16777217), framedType, false, 502, R"({"error":"The music stream was malformed."})" },
        { "no end", frame (1, "{}"), framedType, false, 0, R"({"error":"The music stream ended before the song was saved."})" },
        { "error frame", frame (4, R"({"status": 429, "payload": {"a": 1}})"), framedType, false, 429, R"({"a": 1})" },
        { "error without status", frame (4, "{}"), framedType, false, 500, "null" },
        { "plain answer", "{\"x\":1}", "application/json", true, 200, "{\"x\":1}" },
    };

    for (const auto& c : cases)
    {
        // Declared before the Fetch, so the server outlives the fetch that talks to it.
        LoopbackHttpServer server (answer (c.contentType, c.body));
        Fetch fetch (LiveStreamFetcher::framed, server.url ("/s"));
        ASSERT_TRUE (fetch.waitDone()) << c.name;
        EXPECT_EQ (fetch.ok, c.ok) << c.name;
        EXPECT_EQ (fetch.status, c.status) << c.name;
        EXPECT_EQ (fetch.message, c.message) << c.name;
    }
}

TEST (LiveStreamFetcher, MultichannelPcmKeepsItsFirstTwoChannels)
{
    // The value 100 * f + ch names its frame and channel, such as 205 for frame 2, channel 5. Just
    // 0 and 1, 100 and 101, 200 and 201 may be kept.
    std::vector<std::int16_t> ramp;
    for (int f = 0; f < 3; ++f)
        for (int ch = 0; ch < 6; ++ch)
            ramp.push_back ((std::int16_t) (100 * f + ch));

    LoopbackHttpServer server (answer (framedType, frame (1, R"({"channels":6})") + frame (2, pcm (ramp)) + frame (3, "ok")));
    Fetch fetch (LiveStreamFetcher::framed, server.url ("/s"));
    ASSERT_TRUE (fetch.waitDone());

    ASSERT_EQ (fetch.buffer->readable(), 3);
    EXPECT_EQ (fetch.buffer->getNumChannels(), 2);
    for (int f = 0; f < 3; ++f)
    {
        EXPECT_EQ (fetch.buffer->left (f), 100 * f);
        EXPECT_EQ (fetch.buffer->right (f), 100 * f + 1);
    }
}

TEST (LiveStreamFetcher, TheRelayKeepsPartialFramesAndFailuresCarryTheBody)
{
    LoopbackHttpServer relay ([] (LoopbackHttpServer::Exchange& e)
    {
        // Three stereo frames of four bytes each. The first send ends inside the second frame,
        // after the low byte of the 2; if that byte were lost, the samples after it would be
        // misread and the last could not be -3.
        const auto bytes = pcm ({ 1, -1, 2, -2, 3, -3 });
        e.send ("HTTP/1.1 200 OK\r\nContent-Length: " + juce::String ((int) bytes.size()) + "\r\nConnection: close\r\n\r\n");
        e.send (bytes.data(), 5);   // a frame and a byte, then the rest
        e.send (bytes.data() + 5, bytes.size() - 5);
    });
    Fetch fetch (LiveStreamFetcher::pcmRelay, relay.url ("/r"));
    ASSERT_TRUE (fetch.waitDone());
    EXPECT_TRUE (fetch.ok);
    ASSERT_EQ (fetch.buffer->readable(), 3);
    EXPECT_EQ (fetch.buffer->right (2), -3);

    // With a refusal the body is reported as the message, next to the HTTP status.
    LoopbackHttpServer refusing ([] (LoopbackHttpServer::Exchange& e) { e.send (LoopbackHttpServer::response (403, "no")); });
    Fetch refused (LiveStreamFetcher::pcmRelay, refusing.url ("/r"));
    ASSERT_TRUE (refused.waitDone());
    EXPECT_FALSE (refused.ok);
    EXPECT_EQ (refused.status, 403);
    EXPECT_EQ (refused.message, "no");
}

TEST (LiveStreamFetcher, ACancelEndsABlockedReadWithCancelled)
{
    LoopbackHttpServer silent ([] (LoopbackHttpServer::Exchange& e)
    {
        // Sends the head alone and no length, so the fetcher has to wait for a body that does not
        // come.
        e.send ("HTTP/1.1 200 OK\r\nContent-Type: application/x-ostrevane-audio-stream\r\n\r\n");
        e.holdSilently();
    });
    Fetch fetch (LiveStreamFetcher::framed, silent.url ("/s"));
    // Waits until the request has arrived, so that the cancel meets a fetch under way and not one
    // that has yet to connect.
    ASSERT_TRUE (test::waitUntil ([&] { return silent.requests().size() == 1; }));
    fetch.fetcher->cancel();
    ASSERT_TRUE (fetch.waitDone());
    EXPECT_FALSE (fetch.ok);
    EXPECT_EQ (fetch.message, "cancelled");
    fetch.fetcher.reset();   // joins
}

} // namespace

namespace
{
TEST (LiveStreamFetcher, AnAacStreamIsDecodedAndGarbageEndsUndecodable)
{
    auto stream = test::encodeAdtsSine (1.0);
    // 0xFF could open an ADTS header, but the next byte would need its upper four bits set and
    // 0x0F has them clear. The search has to go on past it.
    stream.insert (stream.begin(), { 0x00, 0x13, 0xFF, 0x0F });   // bytes before the first header
    LoopbackHttpServer aac (answer ("audio/aac", std::string (stream.begin(), stream.end())));
    Fetch fetch (LiveStreamFetcher::aac, aac.url ("/a"));
    ASSERT_TRUE (fetch.waitDone());
    EXPECT_TRUE (fetch.ok) << fetch.message;
    ASSERT_NE (fetch.buffer, nullptr);
    // AAC is coded in whole frames, commonly of 1024 samples, so the decoded length can exceed the
    // second that was encoded.
    EXPECT_GE (fetch.buffer->readable(), 44100);
    EXPECT_EQ (fetch.buffer->getSampleRate(), 44100.0);

    // In 262144 random bytes the twelve set bits of an ADTS header turn up about 64 times by
    // chance, so finding them must not be enough. The seed keeps the bytes the same on every run.
    std::mt19937 random (7);
    std::string noise (1 << 18, '\0');
    for (auto& b : noise)
        b = (char) random();
    LoopbackHttpServer garbage (answer ("audio/aac", noise));
    Fetch failed (LiveStreamFetcher::aac, garbage.url ("/g"));
    ASSERT_TRUE (failed.waitDone());
    EXPECT_FALSE (failed.ok);
    // The HTTP answer was a 200, but a decoding failure is reported with status 0.
    EXPECT_EQ (failed.status, 0);
    EXPECT_EQ (failed.message, "The live stream could not be decoded.");
}
} // namespace
