/*
 * Runs each HTTP transfer on the thread that calls connect() and read(), with no thread of its
 * own. Both call drive() until they have what they wait for; it lets libcurl work, and libcurl
 * calls the static callbacks from inside that call to fill the headers and the body buffer. When
 * the buffer is full the transfer pauses, and read() resumes it after taking bytes out. cancel()
 * is the way in for other threads: it sets an atomic flag that loops and callbacks test, and wakes
 * a waiting poll. A stream serves one request, connect() first.
 */
#include "platform/http/HttpClient.h"

#include <curl/curl.h>

#include <atomic>
#include <cstring>
#include <vector>
#include <mutex>

namespace ostrevane::platform
{

bool isLoopbackHttpAddress (const juce::String& url)
{
    if (! url.startsWithIgnoreCase ("http://"))
        return false;

    auto host = url.substring (7).upToFirstOccurrenceOf ("/", false, false).upToFirstOccurrenceOf ("?", false, false);
    // Whatever stands before an @ is a user name, so a loopback address written there does not
    // count as the host.
    host = host.fromLastOccurrenceOf ("@", false, false);

    // IPv6 hosts are handled before the port is cut off, because they contain colons themselves:
    // "[::1]:8080" is compared as "[::1]".
    if (host.startsWithChar ('['))
        return host.upToFirstOccurrenceOf ("]", true, false) == "[::1]";

    host = host.upToFirstOccurrenceOf (":", false, false).toLowerCase();

    if (host == "localhost")
        return true;

    const auto parts = juce::StringArray::fromTokens (host, ".", {});
    return parts.size() == 4 && parts[0] == "127" && host.containsOnly ("0123456789.");
}

namespace
{
    void initialiseCurlOnce()
    {
        // A function-local static is initialised once even when several threads create their first
        // stream together.
        static const bool done = [] { return curl_global_init (CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
        juce::ignoreUnused (done);
    }

    constexpr size_t bodyPieceBytes = 65536;

    // Body bytes held between the network and read(): above this, the transfer pauses.
    constexpr size_t maxBufferedBytes = 4 * bodyPieceBytes;

    class CurlStream final : public HttpStream
    {
    public:
        explicit CurlStream (const HttpRequest& r) : request (r)
        {
            initialiseCurlOnce();
            easy = curl_easy_init();
            multi = curl_multi_init();
        }

        ~CurlStream() override
        {
            // The order matters to libcurl: the easy handle leaves the multi handle before either
            // is cleaned up, and the header list is freed only after the easy handle that points
            // to it.
            if (multi != nullptr && easy != nullptr && added)
                curl_multi_remove_handle (multi, easy);

            if (easy != nullptr)   curl_easy_cleanup (easy);
            if (multi != nullptr)  curl_multi_cleanup (multi);
            if (headerList != nullptr) curl_slist_free_all (headerList);
        }

        bool connect (Listener* l) override
        {
            listener = l;

            if (easy == nullptr || multi == nullptr || cancelled.load() || ! configure())
                return false;

            added = curl_multi_add_handle (multi, easy) == CURLM_OK;

            if (! added)
                return false;

            // Ends on the final headers, on the end of the transfer or on a cancel. A failed
            // transfer sets finished without headersDone, which the test below turns into false.
            while (! headersDone && ! finished && ! cancelled.load())
                drive();

            if (! headersDone || cancelled.load())
                return false;

            long code = 0;
            curl_easy_getinfo (easy, CURLINFO_RESPONSE_CODE, &code);
            status = (int) code;

            curl_off_t length = -1;
            if (curl_easy_getinfo (easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK)
                length = -1;
            announcedLength = length >= 0 ? (juce::int64) length : -1;
            // An error status such as 404 still counts as connected; the caller has to look at
            // statusCode().
            return status > 0;
        }

        int statusCode() const override                         { return status; }
        juce::int64 contentLength() const override              { return announcedLength; }
        juce::StringPairArray responseHeaders() const override  { return headers; }

        int read (void* dest, int bytes) override
        {
            if (bytes <= 0)
                return 0;

            // Buffered bytes are handed out first, so what arrived before the transfer finished is
            // still delivered. A cancel, by contrast, drops whatever is left in the buffer.
            while (bufferedBytes() == 0 && ! finished && ! cancelled.load())
                drive();

            if (cancelled.load() || bufferedBytes() == 0)
                return 0;

            // Gives what is there rather than waiting to fill dest: with 5000 bytes buffered and
            // 16384 asked for, it returns 5000.
            const auto n = (int) std::min ((size_t) bytes, bufferedBytes());
            std::memcpy (dest, buffered.data() + readOffset, (size_t) n);
            readOffset += (size_t) n;

            // Read bytes are dropped in one move once they are most of the buffer.
            if (readOffset == buffered.size())
            {
                buffered.clear();
                readOffset = 0;
            }
            else if (readOffset > maxBufferedBytes)
            {
                buffered.erase (buffered.begin(), buffered.begin() + (std::ptrdiff_t) readOffset);
                readOffset = 0;
            }

            if (paused && bufferedBytes() < maxBufferedBytes)
            {
                // Cleared before the call, since curl_easy_pause() may deliver the held piece to
                // onBody() before it returns, and onBody() may set the flag again.
                paused = false;
                curl_easy_pause (easy, CURLPAUSE_CONT);
            }

            return n;
        }

        bool isRequestHandleClosed() const override
        {
            // Stays false while the transfer is still running, so it tells whether the body is
            // whole only once read() has returned 0.
            return cancelled.load() || (finished && result != CURLE_OK);
        }

        void cancel() override
        {
            // The flag is set before the wake-up, so that the woken thread finds it.
            // curl_multi_wakeup() is the libcurl call meant for use from another thread while the
            // owner is polling.
            cancelled = true;

            const std::lock_guard guard (wakeLock);
            if (multi != nullptr)
                curl_multi_wakeup (multi);
        }

    private:
        // Sets every option before the handle joins the multi handle. False means that the body
        // file could not be opened, and nothing has been sent by then.
        bool configure()
        {
            // libcurl copies string options, so this local text may go away when the function
            // returns.
            const auto url = request.url.toStdString();
            curl_easy_setopt (easy, CURLOPT_URL, url.c_str());
            // Keeps libcurl from using signals for its time-outs, which would disturb a process
            // with several threads.
            curl_easy_setopt (easy, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt (easy, CURLOPT_PROTOCOLS_STR, "http,https");
            // Only the first address decides: a request that starts at a loopback http address may
            // be redirected to http, any other to https alone.
            curl_easy_setopt (easy, CURLOPT_REDIR_PROTOCOLS_STR, isLoopbackHttpAddress (request.url) ? "http,https" : "https");
            curl_easy_setopt (easy, CURLOPT_FOLLOWLOCATION, request.maxRedirects > 0 ? 1L : 0L);
            curl_easy_setopt (easy, CURLOPT_MAXREDIRS, (long) request.maxRedirects);
            curl_easy_setopt (easy, CURLOPT_CONNECTTIMEOUT_MS, (long) juce::jmax (1, request.connectTimeoutMs));
            curl_easy_setopt (easy, CURLOPT_SSL_VERIFYPEER, 1L);
            // The value 2 demands that the certificate names the host; VERIFYPEER alone checks
            // only who issued it.
            curl_easy_setopt (easy, CURLOPT_SSL_VERIFYHOST, 2L);
            curl_easy_setopt (easy, CURLOPT_BUFFERSIZE, (long) bodyPieceBytes);

            curl_easy_setopt (easy, CURLOPT_HEADERFUNCTION, &CurlStream::onHeader);
            curl_easy_setopt (easy, CURLOPT_HEADERDATA, this);
            curl_easy_setopt (easy, CURLOPT_WRITEFUNCTION, &CurlStream::onBody);
            curl_easy_setopt (easy, CURLOPT_WRITEDATA, this);
            curl_easy_setopt (easy, CURLOPT_XFERINFOFUNCTION, &CurlStream::onProgress);
            curl_easy_setopt (easy, CURLOPT_XFERINFODATA, this);
            // libcurl calls onProgress() only with this switched off. That callback also lets a
            // cancel stop a transfer that is moving no body bytes.
            curl_easy_setopt (easy, CURLOPT_NOPROGRESS, 0L);

            // The caller's own lines, and no "Expect: 100-continue" round trip before a body.
            for (const auto& line : juce::StringArray::fromLines (request.extraHeaders))
                if (line.trim().isNotEmpty())
                    headerList = curl_slist_append (headerList, line.trim().toRawUTF8());

            headerList = curl_slist_append (headerList, "Expect:");
            curl_easy_setopt (easy, CURLOPT_HTTPHEADER, headerList);

            // A bodyFile wins over body. UPLOAD implies PUT and POSTFIELDS implies POST, so the
            // method is named only when it differs, as for a PATCH with a body.
            const auto method = request.method.toUpperCase();

            if (request.bodyFile.has_value())
            {
                bodyStream = request.bodyFile->createInputStream();

                if (bodyStream == nullptr)
                    return false;

                // Taken once, before sending: it is both the announced length and the total that
                // the listener sees.
                uploadTotal = request.bodyFile->getSize();
                curl_easy_setopt (easy, CURLOPT_UPLOAD, 1L);
                curl_easy_setopt (easy, CURLOPT_UPLOAD_BUFFERSIZE, (long) bodyPieceBytes);
                curl_easy_setopt (easy, CURLOPT_INFILESIZE_LARGE, (curl_off_t) uploadTotal);
                curl_easy_setopt (easy, CURLOPT_READFUNCTION, &CurlStream::onReadBody);
                curl_easy_setopt (easy, CURLOPT_READDATA, this);

                if (method != "PUT")
                    curl_easy_setopt (easy, CURLOPT_CUSTOMREQUEST, method.toRawUTF8());
            }
            else if (request.body.has_value())
            {
                uploadTotal = (juce::int64) request.body->getSize();
                // The explicit size lets the body contain zero bytes; without it libcurl would
                // measure it as a C string.
                curl_easy_setopt (easy, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t) request.body->getSize());
                // libcurl keeps this pointer instead of copying the data, so the bytes must
                // outlive the transfer; they belong to the request member.
                curl_easy_setopt (easy, CURLOPT_POSTFIELDS, request.body->getData());

                if (method != "POST")
                    curl_easy_setopt (easy, CURLOPT_CUSTOMREQUEST, method.toRawUTF8());
            }
            else if (method != "GET")
            {
                curl_easy_setopt (easy, CURLOPT_CUSTOMREQUEST, method.toRawUTF8());
            }

            return true;
        }

        /** One turn: moves what can move, then waits for the network, the time-out
            check or a wake-up from cancel(). */
        void drive()
        {
            int running = 0;
            curl_multi_perform (multi, &running);

            int left = 0;
            while (auto* message = curl_multi_info_read (multi, &left))
                if (message->msg == CURLMSG_DONE)
                {
                    finished = true;
                    result = message->data.result;

                    // A transfer that ends before any header counts as headers seen only when it answered.
                    long code = 0;
                    curl_easy_getinfo (easy, CURLINFO_RESPONSE_CODE, &code);
                    if (result == CURLE_OK && code > 0)
                        headersDone = true;
                }

            if (finished || cancelled.load() || (headersDone && bufferedBytes() > 0))
                return;

            // One second is only the upper bound: socket activity, libcurl's own timers or a
            // wake-up end the wait sooner. A wake-up sent just before this call is kept and ends
            // it at once, so a cancel in that gap is not lost.
            curl_multi_poll (multi, nullptr, 0, 1000, nullptr);
        }

        static size_t onHeader (char* data, size_t size, size_t count, void* user)
        {
            auto& self = *static_cast<CurlStream*> (user);
            const auto bytes = size * count;
            const auto line = juce::String::fromUTF8 (data, (int) bytes).trimEnd();

            if (line.startsWith ("HTTP/"))
            {
                // Each response in a chain (interim, redirect, final) begins with a status line,
                // so only the last one's headers remain.
                self.headers.clear();
                return bytes;
            }

            if (line.isEmpty())
            {
                long code = 0;
                curl_easy_getinfo (self.easy, CURLINFO_RESPONSE_CODE, &code);
                const bool interim = code >= 100 && code < 200;
                // With maxRedirects at 5, a 301 with a Location is passed over and the next
                // response awaited; at 0 the 301 is itself the answer. Once the redirects run out,
                // libcurl ends with an error and connect() returns false.
                const bool followed = code >= 300 && code < 400 && self.headers.containsKey ("Location") && self.request.maxRedirects > 0;

                if (! interim && ! followed)
                    self.headersDone = true;

                return bytes;
            }

            if (line.containsChar (':'))
                self.headers.set (line.upToFirstOccurrenceOf (":", false, false).trim(), line.fromFirstOccurrenceOf (":", false, false).trim());

            return bytes;
        }

        static size_t onBody (char* data, size_t size, size_t count, void* user)
        {
            auto& self = *static_cast<CurlStream*> (user);

            // Taking fewer bytes than offered makes libcurl end the transfer with an error.
            if (self.cancelled.load())
                return 0;

            // Tested before appending, so the buffer may pass the mark by one piece: 262000 bytes
            // plus 16384 are accepted, and the next call pauses. libcurl keeps a refused piece and
            // offers it again on resuming.
            if (self.bufferedBytes() >= maxBufferedBytes)
            {
                self.paused = true;
                return CURL_WRITEFUNC_PAUSE;
            }

            self.headersDone = true;
            self.buffered.insert (self.buffered.end(), data, data + size * count);
            return size * count;
        }

        static size_t onReadBody (char* dest, size_t size, size_t count, void* user)
        {
            auto& self = *static_cast<CurlStream*> (user);

            if (self.cancelled.load())
                return CURL_READFUNC_ABORT;

            const auto got = self.bodyStream->read (dest, (int) juce::jmin (size * count, bodyPieceBytes));
            // Zero tells libcurl that the body has ended, so a read error has to become an abort
            // instead.
            return got < 0 ? CURL_READFUNC_ABORT : (size_t) got;
        }

        static int onProgress (void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t sent)
        {
            auto& self = *static_cast<CurlStream*> (user);

            if (self.cancelled.load())
                return 1;

            // libcurl also calls this when nothing has moved; only a grown count is reported, on
            // the thread that is inside drive().
            if (self.listener != nullptr && self.uploadTotal > 0 && sent > self.lastSent)
            {
                self.lastSent = (juce::int64) sent;
                self.listener->postDataSendProgress (self, (juce::int64) sent, self.uploadTotal);
            }

            return 0;
        }

        const HttpRequest request;
        CURL* easy = nullptr;
        CURLM* multi = nullptr;
        curl_slist* headerList = nullptr;
        // Plain flags suffice: the callbacks run inside libcurl calls on the owner's thread, and
        // only cancelled is written from others.
        bool added = false, headersDone = false, finished = false, paused = false;
        CURLcode result = CURLE_OK;
        Listener* listener = nullptr;
        std::unique_ptr<juce::FileInputStream> bodyStream;
        juce::int64 uploadTotal = 0, lastSent = 0, announcedLength = -1;
        int status = 0;
        juce::StringPairArray headers;
        std::vector<char> buffered;
        // The unread bytes run from here to the end of buffered.
        size_t readOffset = 0;

        size_t bufferedBytes() const noexcept   { return buffered.size() - readOffset; }
        std::atomic<bool> cancelled { false };
        std::mutex wakeLock;
    };
} // namespace

std::unique_ptr<HttpStream> CurlHttpClient::open (const HttpRequest& request)
{
    // No network traffic yet; that begins with connect().
    return std::make_unique<CurlStream> (request);
}

CurlHttpClient& CurlHttpClient::shared()
{
    static CurlHttpClient client;
    return client;
}

} // namespace ostrevane::platform
