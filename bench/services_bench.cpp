#include "bridge/AsyncCommandDispatcher.h"
#include "services/FileService.h"
#include "services/UpdateManager.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <thread>

/*  The services' hot paths: handing a long command's body to its pool (the call only
    copies captures and queues), a download from a server on this machine (the client,
    the watchdog's registration and the temporary sibling together), and reading the
    update feed's version out of a large feed (only the first item is visited).
*/
namespace
{
    void queuePoolBody (benchmark::State& state)
    {
        juce::ScopedJuceInitialiser_GUI gui;
        ostrevane::SerialWorker pool ("Bench pool");

        // Bodies find the teardown begun, so the pool only drops them: the call is timed alone.
        ostrevane::bridge::LongCommandBodies bodies ({ [] { return true; },
                                                       [&] (const juce::String&) { return &pool; }, nullptr });
        const juce::String path ("/home/user/Songs/Song.ovs");

        for (auto _ : state)
            bodies.queuePoolBody ("localIo", [path] { return juce::var (path); }, [] (const juce::var&) {});
    }
    BENCHMARK (queuePoolBody);

    /** A listener on an ephemeral loopback port; its accept loop hands each connection to
        `serve` on the loop's own thread, one at a time, until the listener is destroyed. */
    struct LoopbackListener
    {
        using Serve = std::function<void (std::unique_ptr<juce::StreamingSocket>)>;

        explicit LoopbackListener (Serve serveConnection) : serve (std::move (serveConnection))
        {
            listener.createListener (0, "127.0.0.1");
            thread = std::thread ([this]
            {
                while (auto* c = listener.waitForNextConnection())
                {
                    std::unique_ptr<juce::StreamingSocket> socket (c);
                    if (stopping)
                        break;
                    serve (std::move (socket));
                }
            });
        }

        ~LoopbackListener()
        {
            stopping = true;
            juce::StreamingSocket wake;
            wake.connect ("127.0.0.1", listener.getBoundPort(), 1000);
            thread.join();
        }

        juce::String url (const juce::String& path) const   { return "http://127.0.0.1:" + juce::String (listener.getBoundPort()) + path; }

        Serve serve;
        juce::StreamingSocket listener;
        std::atomic<bool> stopping { false };
        std::thread thread;
    };

    /** Answers every connection with a body of `bytes` zero bytes. */
    struct ZeroServer
    {
        explicit ZeroServer (juce::int64 size) : bytes (size) {}

        juce::String url() const   { return loop.url ("/zeros"); }

        void serve (juce::StreamingSocket& socket) const
        {
            // The whole request is read: unread bytes at the close would reset the connection.
            juce::String request;
            char buffer[4096];
            while (! request.contains ("\r\n\r\n") && socket.waitUntilReady (true, 5000) == 1)
            {
                const auto got = socket.read (buffer, sizeof (buffer), false);
                if (got <= 0)
                    break;
                request += juce::String (buffer, (size_t) got);
            }
            const auto head = "HTTP/1.1 200 OK\r\nContent-Length: " + juce::String (bytes) + "\r\nConnection: close\r\n\r\n";
            socket.write (head.toRawUTF8(), (int) head.getNumBytesAsUTF8());
            // The accepted socket may take fewer bytes than offered: wait and go on.
            for (juce::int64 sent = 0; sent < bytes;)
            {
                const auto n = socket.write (zeros.data(), (int) std::min<juce::int64> ((juce::int64) zeros.size(), bytes - sent));
                if (n <= 0)
                {
                    if (socket.waitUntilReady (false, 5000) != 1)
                        break;
                    continue;
                }
                sent += n;
            }
        }

        const juce::int64 bytes;
        const std::vector<char> zeros = std::vector<char> (1 << 16, 0);
        LoopbackListener loop { [this] (std::unique_ptr<juce::StreamingSocket> socket) { serve (*socket); } };
    };

    /** Downloads range(0) MiB from a server on this machine into target, once per iteration. */
    void downloadInto (benchmark::State& state, const juce::File& target)
    {
        const auto size = (juce::int64) state.range (0) << 20;
        ZeroServer server (size);
        ostrevane::services::FileService files;

        for (auto _ : state)
        {
            const auto answer = files.downloadFile (server.url(), target.getFullPathName());
            if (! (bool) answer["success"])
            {
                state.SkipWithError (answer["error"].toString().toRawUTF8());
                break;
            }
        }

        target.deleteFile();
        state.SetBytesProcessed (state.iterations() * size);
    }

    void loopbackDownload (benchmark::State& state)
    {
        downloadInto (state, juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("ostrevane-bench-download.bin"));
    }
    BENCHMARK (loopbackDownload)->Arg (256)->Arg (1024)->Unit (benchmark::kMillisecond)->UseRealTime()->Iterations (3);

    /** The same download into memory (/dev/shm), so that only the transfer is measured. */
    void loopbackDownloadIntoMemory (benchmark::State& state)
    {
        const juce::File shm ("/dev/shm");
        if (! shm.isDirectory())
        {
            state.SkipWithError ("no /dev/shm");
            return;
        }

        downloadInto (state, shm.getChildFile ("ostrevane-bench-download.bin"));
    }
    BENCHMARK (loopbackDownloadIntoMemory)->Arg (1024)->Unit (benchmark::kMillisecond)->UseRealTime()->Iterations (3);

    /** Debian's curl fetching the same address from the same server, for comparison:
        discarding the body (range(1) 0) or writing it to a file in memory (1), as ours does. */
    void loopbackDownloadWithCurlTool (benchmark::State& state)
    {
        const auto size = (juce::int64) state.range (0) << 20;
        ZeroServer server (size);
        const juce::String output = state.range (1) != 0 ? "/dev/shm/ostrevane-bench-curl.bin" : "/dev/null";

        for (auto _ : state)
        {
            juce::ChildProcess curl;
            if (! curl.start (juce::StringArray { "curl", "-s", "-o", output, server.url() }, 0)
                || ! curl.waitForProcessToFinish (600000) || curl.getExitCode() != 0)
            {
                state.SkipWithError ("curl did not fetch the address");
                break;
            }
        }

        if (output != "/dev/null")
            juce::File (output).deleteFile();

        state.SetBytesProcessed (state.iterations() * size);
    }
    BENCHMARK (loopbackDownloadWithCurlTool)->Args ({ 1024, 0 })->Args ({ 1024, 1 })->Unit (benchmark::kMillisecond)->UseRealTime()->Iterations (3);

    /** Accepts connections and never answers. */
    struct SilentServer
    {
        std::vector<std::unique_ptr<juce::StreamingSocket>> held;
        std::atomic<int> accepted { 0 };
        LoopbackListener loop { [this] (std::unique_ptr<juce::StreamingSocket> socket)
        {
            held.push_back (std::move (socket));
            ++accepted;
        } };
    };

    /** From NetworkTransfers::cancelAll to a download blocked on a silent server returning. */
    void cancelAllToBlockedReadReturning (benchmark::State& state)
    {
        SilentServer server;
        const auto url = server.loop.url ("/x");
        const auto target = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("ostrevane-bench-cancel.bin");

        for (auto _ : state)
        {
            ostrevane::services::FileService files;
            const auto before = server.accepted.load();
            std::atomic<double> returnedAt { 0 };
            std::thread download ([&]
            {
                files.downloadFile (url, target.getFullPathName());
                returnedAt = juce::Time::getMillisecondCounterHiRes();
            });

            while (server.accepted.load() == before)
                std::this_thread::yield();

            const auto start = juce::Time::getMillisecondCounterHiRes();
            files.getTransfers().cancelAll();
            download.join();
            state.SetIterationTime ((returnedAt.load() - start) / 1000.0);
        }
    }
    BENCHMARK (cancelAllToBlockedReadReturning)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (50);

    void appcastVersionOfALargeFeed (benchmark::State& state)
    {
        juce::String feed ("<?xml version=\"1.0\"?><rss xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\"><channel>");
        for (int i = 0; i < 1000; ++i)
            feed << "<item><title>Ostrevane Pro 1.1." << i << "</title><description>" << juce::String::repeatedString ("notes ", 150)
                 << "</description><enclosure url=\"https://x/" << i << "\" sparkle:shortVersionString=\"1.1." << i << "\"/></item>";
        feed << "</channel></rss>";

        for (auto _ : state)
        {
            bool parsed = false;
            benchmark::DoNotOptimize (ostrevane::services::appcastVersion (feed, parsed));
        }

        state.counters["feedBytes"] = (double) feed.getNumBytesAsUTF8();
    }
    BENCHMARK (appcastVersionOfALargeFeed)->Unit (benchmark::kMillisecond);

    /** xmllint extracting the first item's version attribute from the same feed, for comparison. */
    void appcastVersionWithXmllint (benchmark::State& state)
    {
        juce::String feed ("<?xml version=\"1.0\"?><rss xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\"><channel>");
        for (int i = 0; i < 1000; ++i)
            feed << "<item><title>Ostrevane Pro 1.1." << i << "</title><description>" << juce::String::repeatedString ("notes ", 150)
                 << "</description><enclosure url=\"https://x/" << i << "\" sparkle:shortVersionString=\"1.1." << i << "\"/></item>";
        feed << "</channel></rss>";

        juce::TemporaryFile file (".xml");
        file.getFile().replaceWithText (feed);

        for (auto _ : state)
        {
            juce::ChildProcess xmllint;
            if (! xmllint.start (juce::StringArray { "xmllint", "--xpath", "string(//item[1]/enclosure/@*[local-name()='shortVersionString'])",
                                                     file.getFile().getFullPathName() })
                || xmllint.readAllProcessOutput().trim() != "1.1.0")
            {
                state.SkipWithError ("xmllint did not read the version");
                break;
            }
        }
    }
    BENCHMARK (appcastVersionWithXmllint)->Unit (benchmark::kMillisecond)->UseRealTime();

    /** Accepts one PUT at a time, reads its whole body and answers 200. */
    struct DiscardServer
    {
        juce::String url() const   { return loop.url ("/upload"); }

        static void serve (juce::StreamingSocket& socket)
        {
            std::vector<char> buffer (1 << 16);
            std::string head;
            juce::int64 bodyLeft = -1;
            while (socket.waitUntilReady (true, 5000) == 1)
            {
                const auto got = socket.read (buffer.data(), (int) buffer.size(), false);
                if (got <= 0)
                    break;

                if (bodyLeft < 0)
                {
                    head.append (buffer.data(), (size_t) got);
                    const auto end = head.find ("\r\n\r\n");
                    if (end == std::string::npos)
                        continue;
                    const auto lengthAt = juce::String (head).indexOfIgnoreCase ("Content-Length:");
                    const auto length = juce::String (head).substring (lengthAt + 15).getLargeIntValue();
                    bodyLeft = length - (juce::int64) (head.size() - (end + 4));
                }
                else
                {
                    bodyLeft -= got;
                }

                if (bodyLeft <= 0)
                    break;
            }

            const juce::String answer ("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            socket.write (answer.toRawUTF8(), (int) answer.getNumBytesAsUTF8());
        }

        LoopbackListener loop { [] (std::unique_ptr<juce::StreamingSocket> socket) { serve (*socket); } };
    };

    juce::int64 statusKiB (const char* field)
    {
        const auto status = juce::File ("/proc/self/status").loadFileAsString();
        return status.fromFirstOccurrenceOf (field, false, false).trim().getLargeIntValue();
    }

    /** Uploading a 1 GiB file: how far the process's peak resident memory rises above
        where it stood (the peak is reset first through clear_refs). */
    void uploadPeakMemory (benchmark::State& state)
    {
        const auto file = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("ostrevane-bench-upload.bin");
        {
            juce::FileOutputStream out (file);
            out.setPosition (0);
            out.truncate();
            std::vector<char> block (1 << 20, 'u');
            for (int i = 0; i < 1024; ++i)
                out.write (block.data(), block.size());
        }

        DiscardServer server;
        ostrevane::services::FileService files;
        double riseMiB = 0;

        for (auto _ : state)
        {
            juce::File ("/proc/self/clear_refs").replaceWithText ("5");
            const auto before = statusKiB ("VmRSS:");
            const auto answer = files.uploadFile (file.getFullPathName(), server.url(), "application/octet-stream");
            if (! (bool) answer["success"])
            {
                state.SkipWithError (answer["error"].toString().toRawUTF8());
                break;
            }
            riseMiB = juce::jmax (riseMiB, (double) (statusKiB ("VmHWM:") - before) / 1024.0);
        }

        file.deleteFile();
        state.counters["peakRiseMiB"] = riseMiB;
        state.SetBytesProcessed (state.iterations() * ((juce::int64) 1 << 30));
    }
    BENCHMARK (uploadPeakMemory)->Unit (benchmark::kMillisecond)->UseRealTime()->Iterations (2);
} // namespace
