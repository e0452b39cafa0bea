#include "platform/http/HttpClient.h"
#include "platform/update/UpdateLibrary.h"
#include "support/LoopbackHttpServer.h"

#include <gtest/gtest.h>

namespace
{
using namespace ostrevane;
using test::LoopbackHttpServer;

/** The update feed against servers that misbehave: every fetch ends, with the feed's
    text or with a stream error and no text, and never holds more than the feed limit. */
TEST (UpdateFeed, EveryServerEndsTheFetch)
{
    const std::string chunk (65536, 'x');

    struct Case
    {
        const char* what;
        LoopbackHttpServer::Behaviour behaviour;
        bool streamError;
        int status;
        const char* body;
    };

    const Case cases[] {
        { "a feed", [] (LoopbackHttpServer::Exchange& ex) { ex.send (LoopbackHttpServer::response (200, "<rss/>")); },
          false, 200, "<rss/>" },
        { "accepts and never answers", [] (LoopbackHttpServer::Exchange& ex) { ex.holdSilently(); },
          true, 0, "" },
        { "answers its headers, then nothing", [] (LoopbackHttpServer::Exchange& ex)
            {
                ex.send ("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n<rss>");
                ex.holdSilently();
            },
          true, 200, "<rss>" },
        { "an endless body", [&chunk] (LoopbackHttpServer::Exchange& ex)
            {
                ex.send ("HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\n\r\n");

                // Until the client hangs up: its end of the connection then reads as closed.
                while (! ex.stopping.load() && ex.socket.waitUntilReady (true, 0) == 0)
                    ex.send (chunk.data(), chunk.size());
            },
          true, 200, "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        LoopbackHttpServer server (c.behaviour);
        platform::HttpUpdateFeed feed (platform::CurlHttpClient::shared(), 300);

        const auto reply = feed.fetch (server.url ("/appcast.xml"), "Ostrevane-Pro/1.0");
        EXPECT_EQ (reply.streamError, c.streamError);
        EXPECT_EQ (reply.httpStatus, c.status);
        EXPECT_EQ (reply.body, c.body);
    }
}

} // namespace
