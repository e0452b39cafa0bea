#pragma once

#include <juce_core/juce_core.h>

/** Downloads to disk and uploads from disk over HTTP, with the file service's answers.

    A download lands in a temporary sibling of its destination and replaces it only when
    the body was read and written whole, so a failed download leaves the destination as
    it was. Both run on the calling thread (the "network" lane) until the transfer ends.

    Answers: {"success": true, "path", "size", "statusCode"} for a download,
    {"success": true, "size", "statusCode"} for an upload; failures are
    {"success": false, "error", "statusCode"}, except a missing upload source, which
    has no "statusCode".
*/
namespace ostrevane::transfers
{

juce::var download (const juce::String& url, const juce::File& destination);

/** PUTs the file as the request body with "Content-Type: " + contentType. Only a
    regular file of at most maxBytes is sent; any other source is "not found", with the
    reason after the path. */
juce::var upload (const juce::String& localPath, const juce::String& url, const juce::String& contentType, juce::int64 maxBytes);

} // namespace ostrevane::transfers
