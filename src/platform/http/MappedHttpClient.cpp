/*
 * Redirects chosen https addresses to local files or a loopback server and passes the rest to the
 * real client. parse() turns text into prefix and target pairs, and open() uses the first pair
 * whose prefix fits. A file target is answered by a small stream that imitates an HTTP response,
 * so callers follow the same connect, status and read steps.
 */
#include "platform/http/MappedHttpClient.h"

#include <atomic>

namespace ostrevane::platform
{

namespace
{
    /** A local file answered as an HTTP response. */
    class FileResponse final : public HttpStream
    {
    public:
        explicit FileResponse (const juce::File& f) : file (f) {}

        bool connect (Listener*) override
        {
            if (cancelled.load())
                return false;

            if (file.existsAsFile())
                stream = file.createInputStream();

            // A missing file is still an answer: stream stays null, which gives status 404, length
            // 0 and an empty body.
            return true;
        }

        int statusCode() const override                         { return stream != nullptr ? 200 : 404; }
        juce::int64 contentLength() const override              { return stream != nullptr ? stream->getTotalLength() : 0; }
        juce::StringPairArray responseHeaders() const override  { return {}; }
        bool isRequestHandleClosed() const override             { return cancelled.load(); }
        void cancel() override                                  { cancelled = true; }

        int read (void* dest, int bytes) override
        {
            return stream == nullptr || cancelled.load() ? 0 : juce::jmax (0, stream->read (dest, bytes));
        }

    private:
        juce::File file;
        std::unique_ptr<juce::FileInputStream> stream;
        std::atomic<bool> cancelled { false };
    };
} // namespace

MappedHttpClient::MappedHttpClient (HttpClient& r, Map m) : real (r), map (std::move (m)) {}

MappedHttpClient::Map MappedHttpClient::parse (const juce::String& text)
{
    Map entries;

    for (const auto& entry : juce::StringArray::fromTokens (text, " ", {}))
    {
        const auto prefix = entry.upToFirstOccurrenceOf ("=", false, false);
        const auto target = entry.fromFirstOccurrenceOf ("=", false, false);

        // An entry without "=" has an empty target and is dropped here.
        if (prefix.startsWith ("https://") && (target.startsWith ("file:///") || target.startsWith ("http://127.0.0.1:")))
            entries.emplace_back (prefix, target);
    }

    return entries;
}

std::unique_ptr<HttpStream> MappedHttpClient::open (const HttpRequest& request)
{
    // Map order decides, so a longer prefix must stand before a shorter one that it begins with.
    for (const auto& [prefix, target] : map)
    {
        if (! request.url.startsWith (prefix))
            continue;

        const auto rest = request.url.substring (prefix.length());

        if (target.startsWith ("file://"))
        {
            // The rest may not climb out of the folder.
            const juce::File folder (juce::URL::removeEscapeChars (target.substring (7)));
            // The query is cut off and escapes are decoded before the folder test, so an escaped
            // ".." is resolved first. A rest that is empty or leads outside gives an empty File,
            // hence 404.
            const auto file = folder.getChildFile (juce::URL::removeEscapeChars (rest.upToFirstOccurrenceOf ("?", false, false)));
            return std::make_unique<FileResponse> (file.isAChildOf (folder) ? file : juce::File());
        }

        // A copy, so that method, headers, body and limits carry over and only the address
        // changes.
        auto mapped = request;
        mapped.url = target + rest;
        return real.open (mapped);
    }

    return real.open (request);
}

} // namespace ostrevane::platform
