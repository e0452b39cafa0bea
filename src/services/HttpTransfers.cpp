/*
 * Streams an HTTP body to disk or sends a file from disk with PUT, and answers a result object in
 * place of throwing. Each direction opens a stream, registers it as a Transfer so that the
 * registry can end it, connects, and then claims the end of the transfer with Reason::finished.
 * That claim settles the race with a shutdown or stall: if the cancel came first, its answer is
 * given unless the work was already complete. A download goes through a temporary file, so the
 * destination changes only in the last step.
 */
#include "services/HttpTransfers.h"

#include "base/PathPolicy.h"

#include <sys/stat.h>

namespace ostrevane::services::transfers
{

namespace
{
    constexpr int downloadConnectTimeoutMs = 30000;
    constexpr int uploadConnectTimeoutMs = 25000;
    constexpr int maxRedirects = 5;
    // Serves both as the size of one network read and as the output stream's own buffer.
    constexpr int readBufferBytes = 16384;

    using Reason = NetworkTransfers::CancelReason;

    // The returned var shares ownership of the reference-counted object, so nobody deletes it by
    // hand.
    juce::var failure (const juce::String& error, int statusCode)
    {
        auto* result = new juce::DynamicObject();
        result->setProperty ("success", false);
        result->setProperty ("error", error);
        result->setProperty ("statusCode", statusCode);
        return juce::var (result);
    }

    bool isSuccessStatus (int status)   { return status >= 200 && status <= 299; }

    // Carries no statusCode, because it is answered before a request is made.
    juce::var missingSource (const juce::String& localPath, const juce::String& reason = {})
    {
        auto* result = new juce::DynamicObject();
        result->setProperty ("success", false);
        result->setProperty ("error", "Source file not found: " + localPath + reason);
        return juce::var (result);
    }

    bool wasCancelledOrStalled (const NetworkTransfers::Transfer& transfer)
    {
        const auto reason = transfer.cancelReason.load();
        return reason == Reason::shutdown || reason == Reason::stalled;
    }

    /** Whether the body as received is the body as sent: only an identity encoding
        lets its byte count be checked against the Content-Length. */
    bool isShortBody (const platform::HttpStream& stream, juce::int64 done)
    {
        // A missing header counts as identity. With Content-Length 1000 and 600 bytes done the
        // body is short; with gzip, or with a negative (unknown) length, it is not judged.
        const auto encoding = stream.responseHeaders().getValue ("Content-Encoding", {}).trim();
        const bool identity = encoding.isEmpty() || encoding.equalsIgnoreCase ("identity");
        return identity && stream.contentLength() >= 0 && done < stream.contentLength();
    }
} // namespace

juce::var download (platform::HttpClient& client, NetworkTransfers& registry, const juce::String& url,
                    const juce::File& destination, const Progress& progress)
{
    // An empty destination is not refused here but after the status check, so a failed connection
    // or a bad status is reported first.
    if (destination != juce::File())
        destination.getParentDirectory().createDirectory();

    platform::HttpRequest request;
    request.url = url;
    request.connectTimeoutMs = downloadConnectTimeoutMs;
    request.maxRedirects = maxRedirects;

    const auto stream = client.open (request);
    // Must exist before connect(), so that a cancel can reach a connection still being made.
    // Declared after the stream it refers to, it is also destroyed before it.
    NetworkTransfers::Transfer transfer (registry, *stream);
    const bool connected = stream->connect (&transfer);

    // Tested before the connection result, since a cancelled connect would otherwise be reported
    // as a plain connection failure.
    if (wasCancelledOrStalled (transfer))
        return registry.describeCancelledTransfer ("Download", transfer);

    if (! connected)
        return failure ("Failed to connect to URL", stream->statusCode());

    const auto status = stream->statusCode();
    transfer.totalBytes = stream->contentLength();

    if (! isSuccessStatus (status))
        return failure ("Download failed with status " + juce::String (status), status);

    if (destination == juce::File())
        return failure ("Failed to open destination file", status);

    // Lies beside the destination, and its destructor deletes it on every early return below.
    juce::TemporaryFile temporary (destination);
    bool writeFailed = false;
    juce::int64 done = 0;

    {
        // The enclosing block closes this stream before the temporary file is moved over the
        // destination.
        juce::FileOutputStream out (temporary.getFile(), readBufferBytes);

        if (! out.openedOk())
            return failure ("Failed to open destination file", status);

        juce::HeapBlock<char> buffer (readBufferBytes);

        while (transfer.cancelReason.load() == Reason::none)
        {
            const auto got = stream->read (buffer.get(), readBufferBytes);

            // Zero and negative reads both end the loop; the checks after it tell a normal end
            // from a dropped or short one.
            if (got <= 0)
                break;

            if (! out.write (buffer.get(), (size_t) got))
            {
                writeFailed = true;
                break;
            }

            // Counts bytes accepted by the output stream, so a chunk whose write failed is not
            // included.
            done += got;
            transfer.noteReceived (done);

            if (progress != nullptr)
                progress (done, stream->contentLength());
        }

        // Buffered bytes may reach the disk only now, so a full disk can first show in the status
        // after this flush.
        out.flush();
        writeFailed = writeFailed || out.getStatus().failed();
    }

    // A dropped connection or a body shorter than announced never replaces a good file.
    const bool streamFailed = stream->isRequestHandleClosed() || isShortBody (*stream, done);
    // Needs an announced length: 1000 of 1000 bytes is complete, while a body of unknown length
    // never is.
    const bool complete = stream->contentLength() >= 0 && done == stream->contentLength();
    const bool failed = writeFailed || streamFailed;
    const auto failureText = streamFailed ? juce::String ("Download stream failed") : juce::String ("Failed to write destination file");

    // False means that a shutdown or stall was recorded before this claim.
    const bool finishedFirst = transfer.requestCancel (Reason::finished);

    // A cancel that arrives after the last announced byte does not discard the download.
    if (! finishedFirst && ! complete)
        return registry.describeCancelledTransfer ("Download", transfer);

    // A complete, fully written body outweighs a closed handle: with 1000 of 1000 bytes and a
    // dropped connection the file is kept. A write error fails even then.
    if (failed && ! (complete && ! writeFailed))
        return failure (failureText, status);

    if (! temporary.overwriteTargetFileWithTemporary())
        return failure ("Failed to finalize destination file", status);

    auto* result = new juce::DynamicObject();
    result->setProperty ("success", true);
    result->setProperty ("path", destination.getFullPathName());
    result->setProperty ("size", destination.getSize());
    result->setProperty ("statusCode", status);
    return juce::var (result);
}

juce::var upload (platform::HttpClient& client, NetworkTransfers& registry, const juce::String& localPath,
                  const juce::String& url, const juce::String& contentType)
{
    const auto source = paths::toFile (localPath);

    if (localPath.isEmpty() || ! source.existsAsFile())
        return missingSource (localPath);

    // Only a regular file has a size to announce and an end to reach.
    struct stat info {};
    // existsAsFile() also accepts a named pipe, which this refuses. stat() follows links, so a
    // link to a regular file passes.
    if (::stat (source.getFullPathName().toRawUTF8(), &info) != 0 || ! S_ISREG (info.st_mode))
        return missingSource (localPath, " (not a regular file)");

    // Taken before sending; the answer reports this size, not a count of bytes sent.
    const auto size = (juce::int64) info.st_size;

    platform::HttpRequest request;
    request.method = "PUT";
    request.url = url;
    request.bodyFile = source;
    request.extraHeaders = "Content-Type: " + contentType + "\r\n";
    request.connectTimeoutMs = uploadConnectTimeoutMs;
    request.maxRedirects = maxRedirects;

    const auto stream = client.open (request);
    NetworkTransfers::Transfer transfer (registry, *stream);
    const bool connected = stream->connect (&transfer);
    // Zero stands for no response and lies outside 200 to 299, so a failed connect can never count
    // as ok.
    const auto status = connected ? stream->statusCode() : 0;
    const bool streamFailed = connected && stream->isRequestHandleClosed();
    const bool ok = isSuccessStatus (status) && ! streamFailed;

    // A success status outweighs a late cancel: 200 followed by a stall still answers success,
    // whereas a stall with status 0 answers as cancelled.
    if (! transfer.requestCancel (Reason::finished) && ! ok)
        return registry.describeCancelledTransfer ("Upload", transfer);

    // Reads the stream's own status, as the local one was forced to 0.
    if (! connected)
        return failure ("Failed to connect to upload URL", stream->statusCode());

    if (! ok)
        return failure (streamFailed ? juce::String ("Upload stream failed") : "Upload failed with status " + juce::String (status), status);

    auto* result = new juce::DynamicObject();
    result->setProperty ("success", true);
    result->setProperty ("size", size);
    result->setProperty ("statusCode", status);
    return juce::var (result);
}

} // namespace ostrevane::services::transfers
