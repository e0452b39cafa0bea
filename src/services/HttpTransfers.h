#pragma once

#include "services/NetworkTransfers.h"

#include <functional>

/** Downloads to disk and uploads from disk over HTTP, with the file service's answers,
    each watched by the transfer registry for its whole life.

    A download lands in a temporary sibling of its destination and replaces it only when
    the body was read and written whole (a body shorter than its announced length is a
    failure), so a failed download leaves the destination as it was. An upload streams
    its file from disk. Both run on the calling thread until the transfer ends.

    Answers: {"success": true, "path", "size", "statusCode"} for a download,
    {"success": true, "size", "statusCode"} for an upload; failures are
    {"success": false, "error", "statusCode"}, except a missing upload source, which
    has no "statusCode", and a cancelled or stalled transfer (describeCancelledTransfer).
*/
namespace ostrevane::services::transfers
{

/** Bytes done and the announced total (-1 when unknown), after every chunk. */
using Progress = std::function<void (juce::int64 done, juce::int64 total)>;

juce::var download (platform::HttpClient& client, NetworkTransfers& registry, const juce::String& url,
                    const juce::File& destination, const Progress& progress = nullptr);

/** PUTs the file as the request body with "Content-Type: " + contentType. Only a
    regular file is sent; any other source is "not found", with the reason after the
    path. */
juce::var upload (platform::HttpClient& client, NetworkTransfers& registry, const juce::String& localPath,
                  const juce::String& url, const juce::String& contentType);

} // namespace ostrevane::services::transfers
