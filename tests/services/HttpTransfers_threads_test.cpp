/*
 * Checks how FileService downloads and uploads over real sockets, using a small server that runs
 * on its own thread inside the test. A test starts the server with a fixed response, passes its
 * URL to the service, then compares the returned JSON, the files on disk and the request text the
 * server kept. The server thread writes that text under a lock before it answers, so a test that
 * has its result back can read the matching request.
 */
#include "services/FileService.h"
#include "support/ScratchFolder.h"

#include "base/JsonWriter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <sys/stat.h>

namespace
{
    // Compact text lets the tests compare a whole answer as one string, which also pins the order
    // of its properties and shows up any extra one.
    juce::String transferJson (const juce::var& value)
    {
        return ostrevane::json::toString (value, ostrevane::json::Layout::compact);
    }

    /** A one-connection-at-a-time HTTP server on 127.0.0.1 that answers every request
        with one canned response and keeps the last request it read. */
    struct TinyServer
    {
        // Port 0 lets the system pick a free port, so servers in parallel test runs don't collide.
        // The chosen port is read back before the thread starts, which makes url() valid as soon
        // as the constructor returns.
        explicit TinyServer (juce::String responseText) : response (std::move (responseText))
        {
            listener.createListener (0, "127.0.0.1");
            port = listener.getBoundPort();
            thread = std::thread ([this] { serve(); });
        }

        // A last connection wakes the accepting thread, so only that thread touches the listener.
        ~TinyServer()
        {
            // The flag has to be set before the wake-up connection is made. Otherwise serve()
            // would take that connection for a request, wait for data on it, then go back to
            // accepting, and join() would never return.
            stopping = true;
            juce::StreamingSocket wake;
            wake.connect ("127.0.0.1", port, 1000);
            thread.join();
        }

        juce::String url (const char* path) const
        {
            return "http://127.0.0.1:" + juce::String (port) + path;
        }

        void serve()
        {
            while (auto* connection = listener.waitForNextConnection())
            {
                std::unique_ptr<juce::StreamingSocket> socket (connection);

                // Leaving before the read keeps the wake-up connection from overwriting
                // lastRequest.
                if (stopping)
                    break;

                juce::MemoryBlock received;
                char buffer[4096];

                // Data may arrive in pieces, so the whole text is examined again after each read.
                // The request is complete once the blank line and the announced body are in: with
                // Content-Length 7, that is headerEnd + 4 + 7 bytes. Without that header the
                // length parses as 0, so a GET ends at its blank line.
                for (;;)
                {
                    const auto text = received.toString();
                    const auto headerEnd = text.indexOf ("\r\n\r\n");

                    if (headerEnd >= 0)
                    {
                        const auto length = text.fromFirstOccurrenceOf ("Content-Length:", false, true).getIntValue();

                        if ((int) received.getSize() >= headerEnd + 4 + length)
                            break;
                    }

                    // Five seconds without data, a socket error or a close by the client ends the
                    // read; whatever came so far is still stored and answered.
                    if (socket->waitUntilReady (true, 5000) != 1)
                        break;

                    const auto got = socket->read (buffer, sizeof (buffer), false);

                    if (got <= 0)
                        break;

                    received.append (buffer, (size_t) got);
                }

                {
                    // Storing comes before the response is written. A client that has its answer
                    // is therefore sure to find its own request in request().
                    const std::lock_guard<std::mutex> hold (lock);
                    lastRequest = received.toString();
                }

                socket->write (response.toRawUTF8(), (int) response.getNumBytesAsUTF8());
            }
        }

        juce::String request() const
        {
            const std::lock_guard<std::mutex> hold (lock);
            return lastRequest;
        }

        // Being const and set before the thread starts, it needs no lock, unlike lastRequest.
        const juce::String response;
        juce::StreamingSocket listener;
        int port = 0;
        std::atomic<bool> stopping { false };
        mutable std::mutex lock;
        juce::String lastRequest;
        std::thread thread;
    };
} // namespace

TEST (HttpTransfers, DownloadsReplaceTheDestinationOnlyWhenTheyWorked)
{
    ostrevane::test::ScratchFolder scratch;
    ostrevane::services::FileService service (ostrevane::KnownFolders ({ { "HOME", scratch.root.getFullPathName() } }), scratch.file ("tmp"));
    const auto destination = scratch.file ("downloads/kit.zip");
    ASSERT_TRUE (destination.getParentDirectory().createDirectory());
    ASSERT_TRUE (destination.replaceWithText ("previous"));

    {
        // A 404 must leave the old content in place, hence the "previous" written above.
        TinyServer notFound ("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        EXPECT_EQ (transferJson (service.downloadFile (notFound.url ("/kit.zip"), destination.getFullPathName())),
                   R"({"success":false,"error":"Download failed with status 404","statusCode":404})");
        EXPECT_EQ (destination.loadFileAsString(), "previous");
    }

    {
        TinyServer ok ("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
        EXPECT_EQ (transferJson (service.downloadFile (ok.url ("/kit.zip"), destination.getFullPathName())),
                   R"({"success":true,"path":")" + destination.getFullPathName() + R"(","size":5,"statusCode":200})");
        EXPECT_EQ (destination.loadFileAsString(), "hello");
        // One entry means that only kit.zip is left, with no temporary file beside it.
        EXPECT_EQ (destination.getParentDirectory().getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 1);
    }

    // Nothing listens on the port of a closed server.
    juce::String closedUrl;
    { TinyServer gone ("HTTP/1.1 200 OK\r\n\r\n"); closedUrl = gone.url ("/x"); }
    // The inner scope has already joined the server thread and closed its listener, while the URL
    // string was copied out and outlives it.
    const auto refused = service.downloadFile (closedUrl, destination.getFullPathName());
    EXPECT_EQ (refused["error"].toString(), "Failed to connect to URL");
    EXPECT_EQ (destination.loadFileAsString(), "hello");
}

TEST (HttpTransfers, UploadsPutTheFileWithItsContentType)
{
    ostrevane::test::ScratchFolder scratch;
    ostrevane::services::FileService service (ostrevane::KnownFolders ({ { "HOME", scratch.root.getFullPathName() } }), scratch.file ("tmp"));
    const auto source = scratch.file ("case.zip");
    ASSERT_TRUE (source.replaceWithText ("payload"));

    TinyServer created ("HTTP/1.1 201 Created\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ (transferJson (service.uploadFile (source.getFullPathName(), created.url ("/up"), "application/zip")),
               R"({"success":true,"size":7,"statusCode":201})");

    // A copy is taken here because the server would replace the stored text on a further request.
    const auto request = created.request();
    EXPECT_TRUE (request.startsWith ("PUT /up ")) << request;
    EXPECT_TRUE (request.contains ("Content-Type: application/zip\r\n")) << request;
    EXPECT_TRUE (request.endsWith ("\r\n\r\npayload")) << request;

    // A folder exists but is no source file. The expected answer has no statusCode, as no HTTP
    // exchange took place.
    EXPECT_EQ (transferJson (service.uploadFile (scratch.root.getFullPathName(), created.url ("/up"), "x")),
               R"({"success":false,"error":"Source file not found: )" + scratch.root.getFullPathName() + "\"}");
}

TEST (HttpTransfers, UploadsOfAnEmptyFileOrOfNoRegularFile)
{
    ostrevane::test::ScratchFolder scratch;
    ostrevane::services::FileService service (ostrevane::KnownFolders ({ { "HOME", scratch.root.getFullPathName() } }), scratch.file ("tmp"));
    TinyServer created ("HTTP/1.1 201 Created\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");

    // An empty file is a PUT with an empty body that says so.
    const auto empty = scratch.file ("empty.txt");
    ASSERT_TRUE (empty.create().wasOk());
    EXPECT_EQ (transferJson (service.uploadFile (empty.getFullPathName(), created.url ("/empty"), "text/plain")),
               R"({"success":true,"size":0,"statusCode":201})");

    const auto request = created.request();
    EXPECT_TRUE (request.startsWith ("PUT /empty ")) << request;
    EXPECT_TRUE (request.contains ("Content-Type: text/plain\r\n")) << request;
    // Header names are case-insensitive in HTTP, so the test accepts whatever case the client
    // writes.
    EXPECT_TRUE (request.containsIgnoreCase ("Content-Length: 0\r\n")) << request;
    EXPECT_TRUE (request.endsWith ("\r\n\r\n")) << request;

    // Neither an endless device nor a FIFO is read into memory or waited on.
    const auto fifo = scratch.file ("pipe").getFullPathName();
    ASSERT_EQ (::mkfifo (fifo.toRawUTF8(), 0600), 0);

    // Opening a FIFO for reading normally blocks until a writer appears, and /dev/zero has no end,
    // so a wrong turn here would hang the test. The last raw string uses the delimiter x because
    // its text contains a parenthesis followed by a quote, which would end a plain one.
    for (auto* path : { "/dev/zero", fifo.toRawUTF8() })
        EXPECT_EQ (transferJson (service.uploadFile (path, created.url ("/up"), "x")),
                   R"({"success":false,"error":"Source file not found: )" + juce::String (path) + R"x( (not a regular file)"})x");
}
