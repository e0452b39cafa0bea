#include "services/HttpTransfers.h"

#include "base/AtomicReplace.h"
#include "base/PathPolicy.h"
#include "services/TemporarySibling.h"

namespace ostrevane::transfers
{

namespace
{
    constexpr int downloadConnectTimeoutMs = 30000;
    constexpr int uploadConnectTimeoutMs = 25000;
    constexpr int maxRedirects = 5;
    constexpr int readBufferBytes = 16384;

    juce::var failure (const juce::String& error, int statusCode)
    {
        auto* result = new juce::DynamicObject();
        result->setProperty ("success", false);
        result->setProperty ("error", error);
        result->setProperty ("statusCode", statusCode);
        return juce::var (result);
    }

    bool isSuccessStatus (int status)   { return status >= 200 && status <= 299; }

    juce::var missingSource (const juce::String& localPath, const juce::String& reason = {})
    {
        auto* result = new juce::DynamicObject();
        result->setProperty ("success", false);
        result->setProperty ("error", "Source file not found: " + localPath + reason);
        return juce::var (result);
    }
} // namespace

juce::var download (const juce::String& url, const juce::File& destination)
{
    if (destination != juce::File())
        destination.getParentDirectory().createDirectory();

    juce::WebInputStream stream (juce::URL (url), false);
    stream.withConnectionTimeout (downloadConnectTimeoutMs).withNumRedirectsToFollow (maxRedirects);

    // The curl backend can report a refused connection as connected with status 0.
    if (! stream.connect (nullptr) || stream.getStatusCode() == 0)
        return failure ("Failed to connect to URL", stream.getStatusCode());

    const auto status = stream.getStatusCode();

    if (! isSuccessStatus (status))
        return failure ("Download failed with status " + juce::String (status), status);

    if (destination == juce::File())
        return failure ("Failed to open destination file", status);

    TemporarySibling temporary (destination, false);

    if (! temporary.isValid())
        return failure ("Failed to open destination file", status);

    juce::HeapBlock<char> buffer (readBufferBytes);
    juce::int64 done = 0;

    while (! stream.isExhausted())
    {
        const auto got = stream.read (buffer.get(), readBufferBytes);

        if (got <= 0)
            break;

        if (! temporary.writeAt (done, buffer.get(), (size_t) got))
            return failure ("Failed to write destination file", status);

        done += got;
    }

    if (stream.isError())
        return failure ("Download stream failed", status);

    if (! temporary.sync() || temporary.replaceTarget (destination).isNotEmpty())
        return failure ("Failed to finalize destination file", status);

    auto* result = new juce::DynamicObject();
    result->setProperty ("success", true);
    result->setProperty ("path", destination.getFullPathName());
    result->setProperty ("size", destination.getSize());
    result->setProperty ("statusCode", status);
    return juce::var (result);
}

juce::var upload (const juce::String& localPath, const juce::String& url, const juce::String& contentType, juce::int64 maxBytes)
{
    const auto source = paths::toFile (localPath);

    if (localPath.isEmpty() || ! source.existsAsFile())
        return missingSource (localPath);

    // The framework's HTTP layer takes a request body from memory only.
    juce::MemoryBlock body;

    switch (files::readRegularFile (source, maxBytes, body))
    {
        case files::ReadOutcome::ok:          break;
        case files::ReadOutcome::notRegular:  return missingSource (localPath, " (not a regular file)");
        case files::ReadOutcome::tooLarge:    return missingSource (localPath, " (larger than " + juce::String (maxBytes) + " bytes)");
        case files::ReadOutcome::cannotOpen:
        case files::ReadOutcome::failed:      return missingSource (localPath, " (cannot be read)");
    }

    const auto size = (juce::int64) body.getSize();
    auto headers = "Content-Type: " + contentType + "\r\n";

    // An empty body is no body for the framework, which would otherwise copy from its
    // empty (null) buffer; the length is then stated here.
    const bool hasBody = size > 0;

    if (! hasBody)
        headers << "Content-Length: 0\r\n";

    juce::WebInputStream stream (hasBody ? juce::URL (url).withPOSTData (body) : juce::URL (url), hasBody);
    stream.withConnectionTimeout (uploadConnectTimeoutMs)
          .withNumRedirectsToFollow (maxRedirects)
          .withCustomRequestCommand ("PUT")
          .withExtraHeaders (headers);

    if (! stream.connect (nullptr) || stream.getStatusCode() == 0)
        return failure ("Failed to connect to upload URL", stream.getStatusCode());

    const auto status = stream.getStatusCode();

    if (! isSuccessStatus (status))
        return failure ("Upload failed with status " + juce::String (status), status);

    auto* result = new juce::DynamicObject();
    result->setProperty ("success", true);
    result->setProperty ("size", size);
    result->setProperty ("statusCode", status);
    return juce::var (result);
}

} // namespace ostrevane::transfers
