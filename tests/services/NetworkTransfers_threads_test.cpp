/*
 * Tests network transfers through FileService against a loopback server that picks its answer by
 * request path. Most tests start a transfer, then compare the returned JSON with the destination,
 * the progress values or what the server received. Two sets of time limits share one fixture
 * template, long for ordinary transfers and short for provoked stalls. One test drives the
 * transfer registry directly with a fake stream and clock, so its timing is exact. The last one
 * maps https prefixes to a folder and to the same server, which needs no certificate or outside
 * network.
 */
#include "platform/http/MappedHttpClient.h"
#include "services/FileServiceFixture.h"
#include "support/LoopbackHttpServer.h"
#include "support/Waiting.h"

#include <gtest/gtest.h>

#include <thread>

using namespace ostrevane;
using namespace ostrevane::services;
using test::LoopbackHttpServer;

namespace
{
    // The repeating alphabet makes a lost, doubled or shifted block visible in a comparison, which
    // a constant filler would not. For example, bytes (28) is a to z followed by "ab".
    juce::String bytes (int count)
    {
        std::string text ((size_t) count, ' ');
        for (int i = 0; i < count; ++i)
            text[(size_t) i] = (char) ('a' + i % 26);
        return juce::String (text);
    }

    /** The scripted server of these tests, by path. */
    void serveByPath (LoopbackHttpServer::Exchange& x)
    {
        // The handler works from the path alone. /nolength marks the end of its body only by
        // closing, /short closes after 400 of 1000 announced bytes, and the silent paths never
        // answer. The 3 MiB response of /big is static, so it is built once, on first use.
        const auto& t = x.target;

        if (t == "/ok")             x.send (LoopbackHttpServer::response (200, bytes (1000)));
        else if (t == "/missing")   x.send (LoopbackHttpServer::response (404, "no"));
        else if (t == "/nolength")  x.send ("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + bytes (70000));
        else if (t == "/short")     x.send ("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n" + bytes (400));
        else if (t == "/big")       { static const auto big = LoopbackHttpServer::response (200, bytes (3 << 20)); x.send (big); }
        else if (t == "/silent")    x.holdSilently();
        else if (t == "/put")       x.send (LoopbackHttpServer::response (201, ""));
        else if (t == "/put500")    x.send (LoopbackHttpServer::response (500, ""));
        else if (t == "/putsilent") x.holdSilently();
        else if (t == "/tofile")    x.send ("HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\n\r\n");
        else if (t.startsWith ("/hop/"))
        {
            // The number is how many further hops follow: /hop/2 leads to /hop/1, /hop/0 and then
            // /ok, which makes three redirects in total.
            const auto left = t.fromLastOccurrenceOf ("/", false, false).getIntValue();
            const auto next = left > 0 ? "/hop/" + juce::String (left - 1) : juce::String ("/ok");
            x.send ("HTTP/1.1 302 Found\r\nLocation: " + next + "\r\nContent-Length: 0\r\n\r\n");
        }
        else x.send (LoopbackHttpServer::response (404, ""));
    }

    /** A file service whose watchdog gives up after the given limits (ms without data,
        ms without an answer after the last byte). */
    template <int stallMs, int answerMs>
    struct TransfersWithLimits : ::testing::Test
    {
        // The limits travel in the hooks because the fixture needs them when it constructs the
        // service.
        static FileService::Hooks limits()
        {
            FileService::Hooks hooks;
            hooks.transferLimits = NetworkTransfers::Limits { stallMs, answerMs, 25 };
            return hooks;
        }

        // Declaration order matters: service and destination are initialised from files, so files
        // has to come first.
        test::FileServiceFixture files { limits() };
        FileService& service = *files.service;
        LoopbackHttpServer server { serveByPath };
        juce::File destination = files.scratch.file ("downloads/kit.bin");

        void SetUp() override
        {
            destination.getParentDirectory().createDirectory();
            // Known old content lets a test prove that a failed download left the destination
            // alone.
            destination.replaceWithText ("previous");
        }

        juce::var download (const juce::String& path)   { return service.downloadFile (server.url (path), destination.getFullPathName()); }

        // Counts what lies beside the destination in its folder; the destination is subtracted
        // only if it exists. The result is 0 when no partial download was left behind.
        int leftoverTemporaries() const
        {
            return destination.getParentDirectory().getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*") - (destination.exists() ? 1 : 0);
        }
    };

    // Ordinary transfers keep the real limits, so a slow machine never makes them stall;
    // the watchdog's own tests use short ones, so that a stall shows without a long wait.
    using Transfers = TransfersWithLimits<15000, 20000>;
    using StallingTransfers = TransfersWithLimits<400, 500>;
} // namespace

TEST_F (Transfers, DownloadsReplaceTheDestinationOnlyWhenWhole)
{
    EXPECT_EQ (test::json (download ("/missing")), R"({"success":false,"error":"Download failed with status 404","statusCode":404})");
    EXPECT_EQ (destination.loadFileAsString(), "previous");

    // A dropped connection after 400 of 1000 announced bytes never replaces a good file.
    EXPECT_EQ (test::json (download ("/short")), R"({"success":false,"error":"Download stream failed","statusCode":200})");
    EXPECT_EQ (destination.loadFileAsString(), "previous");
    EXPECT_EQ (leftoverTemporaries(), 0);

    // A body larger than what the client holds between the network and the file.
    EXPECT_EQ (test::json (download ("/big")), R"({"success":true,"path":")" + destination.getFullPathName() + R"(","size":3145728,"statusCode":200})");
    // 3 << 20 is 3145728, the size in the JSON above.
    EXPECT_EQ (destination.getSize(), 3 << 20);

    EXPECT_EQ (test::json (download ("/ok")), R"({"success":true,"path":")" + destination.getFullPathName() + R"(","size":1000,"statusCode":200})");
    EXPECT_EQ (destination.loadFileAsString(), bytes (1000));
    EXPECT_EQ (leftoverTemporaries(), 0);

    // Without a Content-Length the progress sees the total -1 throughout.
    juce::Array<juce::int64> totals;
    juce::int64 last = 0;
    // The callback captures locals by reference, which holds because download() returns only after
    // the transfer has ended.
    const auto answer = service.download (server.url ("/nolength"), destination, [&] (juce::int64 done, juce::int64 total)
    {
        totals.addIfNotAlreadyThere (total);
        last = done;
    });
    EXPECT_TRUE ((bool) answer["success"]) << test::json (answer);
    EXPECT_EQ (totals, juce::Array<juce::int64> { -1 });
    // The last report has to cover the whole body, so progress may not stop one block early.
    EXPECT_EQ (last, 70000);
    EXPECT_EQ (destination.getSize(), 70000);
}

TEST_F (Transfers, RedirectsAreFollowedOnlyToTheWebAndOnlyFiveTimes)
{
    // /hop/4 passes through 3, 2, 1 and 0 before /ok. Starting at 5 adds a sixth redirect, which
    // is one too many.
    EXPECT_TRUE ((bool) download ("/hop/4")["success"]);   // five redirects
    EXPECT_EQ (download ("/hop/5")["error"].toString(), "Failed to connect to URL");
    EXPECT_EQ (download ("/tofile")["error"].toString(), "Failed to connect to URL");
    // Still the body fetched through /hop/4, so neither refused redirect touched the destination.
    EXPECT_EQ (destination.loadFileAsString(), bytes (1000));
}

TEST_F (Transfers, UploadsStreamTheFileAndReportTheStatus)
{
    const auto source = files.scratch.file ("up.bin");
    source.replaceWithText (bytes (1000));

    // Success includes 201, not just 200, and size is the number of bytes in the source.
    EXPECT_EQ (test::json (service.uploadFile (source.getFullPathName(), server.url ("/put"), "application/octet-stream")),
               R"({"success":true,"size":1000,"statusCode":201})");
    EXPECT_TRUE (server.lastHead().startsWith ("PUT /put ")) << server.lastHead();
    EXPECT_TRUE (server.lastHead().contains ("Content-Type: application/octet-stream\r\n")) << server.lastHead();
    EXPECT_EQ (server.lastBody().toString(), bytes (1000));

    EXPECT_EQ (test::json (service.uploadFile (source.getFullPathName(), server.url ("/put500"), "x")),
               R"({"success":false,"error":"Upload failed with status 500","statusCode":500})");
    // A folder is refused as a source before any status exists, so the answer carries none.
    EXPECT_EQ (test::json (service.uploadFile (files.scratch.root.getFullPathName(), server.url ("/put"), "x")),
               R"({"success":false,"error":"Source file not found: )" + files.scratch.root.getFullPathName() + "\"}");
}

TEST_F (StallingTransfers, TheWatchdogEndsASilentDownloadOrUpload)
{
    const auto stalled = download ("/silent");
    EXPECT_EQ (stalled["reason"].toString(), "stalled");
    EXPECT_EQ (stalled["phase"].toString(), "body");
    EXPECT_EQ ((int) stalled["bytesMoved"], 0);
    // No header ever arrived, so the total is unknown and reported as -1.
    EXPECT_EQ ((int) stalled["totalBytes"], -1);
    // The measured idle time varies from run to run. It is therefore only bounded from below by
    // the 400 ms limit, then put into the expected message, where "0.4 s" is the limit and the
    // idle figure is the measurement.
    const auto idle = (double) stalled["secondsSinceProgress"];
    EXPECT_GE (idle, 0.4);
    EXPECT_EQ (stalled["error"].toString(), "Download stalled: no data moved for 0.4 s [phase=body moved=0/-1 idle="
                                            + juce::String (idle, 1) + "s]");
    // Index 1 is just after the opening brace, so this pins success and reason as the first two
    // properties, in that order.
    EXPECT_EQ (test::json (stalled).indexOf ("\"success\":false,\"reason\""), 1);
    EXPECT_EQ (destination.loadFileAsString(), "previous");

    const auto source = files.scratch.file ("up.bin");
    source.replaceWithText (bytes (1000));
    // The 1000 bytes go out, then the server stays silent. With the whole body sent, the phase is
    // awaitingAnswer and the 500 ms answer limit applies instead of the 400 ms stall limit.
    const auto noAnswer = service.uploadFile (source.getFullPathName(), server.url ("/putsilent"), "x");
    EXPECT_EQ (noAnswer["phase"].toString(), "awaitingAnswer") << test::json (noAnswer);
    EXPECT_EQ ((int) noAnswer["bytesMoved"], 1000);
    EXPECT_EQ ((int) noAnswer["totalBytes"], 1000);
    EXPECT_TRUE (noAnswer["error"].toString().startsWith ("Upload stalled: no response 0.5 s after the last byte was sent [phase=awaitingAnswer moved=1000/1000 idle="))
        << test::json (noAnswer);
}

TEST_F (Transfers, CancelAllEndsABlockedDownloadAndEveryLaterTransfer)
{
    // Two downloads at once, on two threads, each held by a silent server.
    juce::var first, second;
    // Each thread writes its own variable, and the test reads both only after the joins, so they
    // need no lock. The two downloads also have separate destinations.
    std::thread a ([&] { first = download ("/silent"); });
    std::thread b ([&] { second = service.downloadFile (server.url ("/silent"), files.scratch.file ("other.bin").getFullPathName()); });

    // Cancelling has to wait until both requests have reached the server. Earlier, a transfer
    // might not have registered yet, and the test would then cover the case further down instead
    // of a blocked read.
    test::waitUntil ([&] { return server.requests().size() == 2; });
    service.getTransfers().cancelAll();
    a.join();
    b.join();

    for (const auto& answer : { first, second })
    {
        EXPECT_EQ (answer["reason"].toString(), "cancelled") << test::json (answer);
        EXPECT_EQ (answer["error"].toString(), "Download cancelled");
    }

    // A transfer registered afterwards is cancelled as it registers, without the network.
    EXPECT_EQ (download ("/ok")["error"].toString(), "Download cancelled");
    EXPECT_EQ (service.uploadFile (destination.getFullPathName(), server.url ("/put"), "x")["error"].toString(), "Upload cancelled");
    // Still the two requests from the start: neither the late download nor the late upload reached
    // the server.
    EXPECT_EQ (server.requests().size(), 2);
    EXPECT_EQ (destination.loadFileAsString(), "previous");
}

TEST (TransferAnswers, TheCancelAnswerNamesItsPhaseAndIdleTime)
{
    // A stream without a network. The test needs one only to build a Transfer and to pass to its
    // progress callback.
    struct NoStream final : platform::HttpStream
    {
        bool connect (Listener*) override                        { return false; }
        int statusCode() const override                          { return 0; }
        juce::int64 contentLength() const override               { return -1; }
        juce::StringPairArray responseHeaders() const override   { return {}; }
        int read (void*, int) override                           { return 0; }
        bool isRequestHandleClosed() const override              { return true; }
        void cancel() override                                   { ++cancels; }
        int cancels = 0;
    };

    double now = 1000.0;
    // The clock is a lambda over now, in milliseconds, so the test moves time by assignment and
    // never waits.
    NetworkTransfers registry (NetworkTransfers::Limits { 15000, 20000, 600000 }, [&] { return now; });
    NoStream stream;
    // Locals are destroyed in reverse order, so the transfer goes before the stream and the
    // registry it was built with.
    NetworkTransfers::Transfer transfer (registry, stream);
    // Reporting 1000 of 1000 bytes at time 1000 completes the body and moves the phase to
    // awaitingAnswer. The clock then jumps to 21049, which leaves 20049 ms idle, shown as 20.0
    // both in secondsSinceProgress and in the message.
    transfer.postDataSendProgress (stream, 1000, 1000);
    now = 21049.0;
    ASSERT_TRUE (transfer.requestCancel (NetworkTransfers::CancelReason::stalled));
    // The second request returns false and changes nothing: the answer below still says "stalled".
    EXPECT_FALSE (transfer.requestCancel (NetworkTransfers::CancelReason::finished)) << "a reason is set once";

    EXPECT_EQ (test::json (registry.describeCancelledTransfer ("Upload", transfer)),
               R"({"success":false,"reason":"stalled","phase":"awaitingAnswer","bytesMoved":1000,"totalBytes":1000,)"
               R"("secondsSinceProgress":20.0,"error":"Upload stalled: no response 20.0 s after the last byte was sent )"
               R"([phase=awaitingAnswer moved=1000/1000 idle=20.0s]"})");
    registry.shutdown();
}

TEST (MappedDownloads, HttpsPrefixesAreServedFromAFolderOrALoopbackServer)
{
    test::ScratchFolder scratch;
    const auto folder = scratch.file ("content");
    // create() also makes the missing kits folder, which has to exist before the text is written.
    folder.getChildFile ("kits/a.bin").create();
    folder.getChildFile ("kits/a.bin").replaceWithText ("kit bytes");
    LoopbackHttpServer server (serveByPath);

    // Entries are separated by spaces and have the form prefix=target. Four words go in and two
    // entries come out: the plain http prefix is dropped, and so is the word without an equals
    // sign.
    const auto map = platform::MappedHttpClient::parse ("https://content.test/=file://" + folder.getFullPathName() + " https://api.test/="
                                                        + server.url ("/") + " http://plain.test/=file:///tmp ignored");
    ASSERT_EQ (map.size(), 2u);

    FileService::Hooks hooks;
    // The mapping client wraps the ordinary one and goes in through the hooks, so the service
    // itself runs unchanged.
    hooks.http = std::make_shared<platform::MappedHttpClient> (platform::CurlHttpClient::shared(), map);
    test::FileServiceFixture files (std::move (hooks));
    const auto target = files.scratch.file ("got.bin");

    // A folder hit is answered like a web download, with status 200 and the file's 9 bytes as its
    // size.
    EXPECT_EQ (test::json (files.service->downloadFile ("https://content.test/kits/a.bin", target.getFullPathName())),
               R"({"success":true,"path":")" + target.getFullPathName() + R"(","size":9,"statusCode":200})");
    EXPECT_EQ (target.loadFileAsString(), "kit bytes");
    EXPECT_EQ (files.service->downloadFile ("https://content.test/kits/missing.bin", target.getFullPathName())["statusCode"], juce::var (404));
    // Climbing out of the mapped folder with ".." gives the same 404 as a missing file.
    EXPECT_EQ (files.service->downloadFile ("https://content.test/../../etc/passwd", target.getFullPathName())["statusCode"], juce::var (404));
    // The rest of the address is appended to the target, so this asks the loopback server for /ok
    // and gets its 1000 bytes.
    EXPECT_EQ ((int) files.service->downloadFile ("https://api.test/ok", target.getFullPathName())["size"], 1000);
}
