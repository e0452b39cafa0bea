#pragma once

#include <juce_core/juce_core.h>

#include <memory>
#include <optional>

namespace ostrevane::platform
{

/** One HTTP request. extraHeaders are "Name: value\r\n" lines. A bodyFile is streamed
    from disk as the request body (an upload); body is sent from memory. */
struct HttpRequest
{
    juce::String method = "GET", url, extraHeaders;
    std::optional<juce::MemoryBlock> body;
    std::optional<juce::File> bodyFile;
    int connectTimeoutMs = 30000, maxRedirects = 5;
};

/** One response being read. read() and connect() run on the owner's thread; cancel()
    may come from any thread and unblocks them at once. */
class HttpStream
{
public:
    struct Listener
    {
        virtual ~Listener() = default;

        /** Request-body progress; the answer is ignored (the request goes on). */
        virtual bool postDataSendProgress (HttpStream&, juce::int64 sent, juce::int64 total) = 0;
    };

    virtual ~HttpStream() = default;

    /** Sends the request and returns once the final response's headers arrived (true),
        or on failure or cancel (false). */
    virtual bool connect (Listener*) = 0;

    virtual int statusCode() const = 0;

    /** The response's Content-Length; -1 when unknown. */
    virtual juce::int64 contentLength() const = 0;
    virtual juce::StringPairArray responseHeaders() const = 0;

    /** Up to bytes of the body; 0 at its end, after a failure or after cancel(). */
    virtual int read (void* dest, int bytes) = 0;

    /** The transfer was cancelled or broke off (a dropped connection, a body shorter
        than its Content-Length): what was read is not the whole answer. */
    virtual bool isRequestHandleClosed() const = 0;

    virtual void cancel() = 0;
};

class HttpClient
{
public:
    virtual ~HttpClient() = default;
    virtual std::unique_ptr<HttpStream> open (const HttpRequest&) = 0;
};

/** HTTP over libcurl: http and https only, TLS always verified, redirects to https
    only (and to http when the first address is a loopback http address), proxies from
    http_proxy and https_proxy. Stalls are the caller's to watch: there is no low-speed
    abort. */
class CurlHttpClient final : public HttpClient
{
public:
    std::unique_ptr<HttpStream> open (const HttpRequest&) override;

    /** The client the program's services share. */
    static CurlHttpClient& shared();
};

/** True for an http address whose host is 127.0.0.0/8, [::1] or localhost. */
bool isLoopbackHttpAddress (const juce::String& url);

} // namespace ostrevane::platform
