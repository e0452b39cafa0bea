/*
 * Keeps the update set-up for a platform where nothing is installed, and reads the feed text over
 * HTTP. The setters only store values and init() prints them, so whatever is set later misses that
 * log line. HttpUpdateFeed shares no state with it: each fetch builds its own request and fills a
 * fresh Reply.
 */
#include "platform/update/UpdateLibrary.h"

#include "base/Launch.h"
#include "platform/http/BoundedBody.h"
#include "platform/http/HttpClient.h"

#include <iostream>

namespace ostrevane::platform
{

void NoInstallUpdateLibrary::setAppDetails (const juce::String& company, const juce::String& application, const juce::String& version)
{
    details = company + "|" + application + "|" + version;
}

void NoInstallUpdateLibrary::setAppcastUrl (const juce::String& address)        { appcastUrl = address; }
void NoInstallUpdateLibrary::setAutomaticCheckForUpdates (bool shouldCheck)     { automaticChecks = shouldCheck; }
void NoInstallUpdateLibrary::setCallbacks (Callbacks newCallbacks)              { callbacks = std::move (newCallbacks); }

void NoInstallUpdateLibrary::setEdDsaPublicKey (const juce::String& base64Key)
{
    // Nothing is ever installed from the feed here, so the key only has to be well formed
    // for the day a signed download is verified with it.
    keySet = base64Key.isNotEmpty();
    // An empty key counts as not given and goes unreported; keySet records presence, not form.
    if (keySet && ! isEdDsaPublicKeyText (base64Key))
        std::cout << "[Ostrevane][update] the update feed's signature key is not a 32-byte Base64 key" << std::endl;
}

void NoInstallUpdateLibrary::init()
{
    if (! std::exchange (initialised, true))
        std::cout << "[Ostrevane][update] update library set up (" << details << "; feed " << (appcastUrl.isNotEmpty() ? "set" : "none")
                  << "; signature key " << (keySet ? "set" : "none") << "; automatic checks " << (automaticChecks ? "on" : "off")
                  << "); installing is left to the package manager" << std::endl;
}

// The thread gets its own copy of the error callback, so cleanup() can empty callbacks meanwhile;
// a call already launched may still arrive afterwards.
void NoInstallUpdateLibrary::checkUpdateWithUiAndInstall()
{
    std::cout << "[Ostrevane][update] installing updates is not available on this platform" << std::endl;

    // The answer comes the way a library's would: from another thread, so "downloading"
    // ends in "error" instead of hanging.
    if (auto error = callbacks.error)
        threads::launch ([error] { error(); });
}

void NoInstallUpdateLibrary::cleanup()
{
    callbacks = {};
}

HttpUpdateFeed::HttpUpdateFeed (HttpClient& httpClient, int stallLimit) : client (&httpClient), stallMs (stallLimit)
{
}

UpdateFeed::Reply HttpUpdateFeed::fetch (const juce::String& address, const juce::String& userAgent)
{
    Reply reply;

    // The untouched Reply already means failure: status 0, no body, streamError true.
    if (address.isEmpty())
        return reply;

    HttpRequest request;
    request.url = address;
    request.extraHeaders = "User-Agent: " + userAgent + "\r\n";
    request.connectTimeoutMs = 30000;
    request.maxRedirects = 5;

    auto stream = (client != nullptr ? *client : CurlHttpClient::shared()).open (request);
    const auto read = readWholeBody (*stream, { .maxBytes = maxFeedBytes, .stallLimitMs = stallMs });

    reply.httpStatus = stream->statusCode();

    // streamError keeps its initial true here; only a connected read may clear it.
    if (! read.connected)
        return reply;

    // The int cast relies on maxFeedBytes (4194304) bounding the body.
    reply.body = juce::String::createStringFromData (read.bytes.getData(), (int) read.bytes.getSize());
    reply.streamError = read.broken;
    return reply;
}

bool isEdDsaPublicKeyText (const juce::String& base64Key)
{
    // 32 bytes encode as ten full groups plus one padded group, 11 * 4 = 44 characters. Length
    // alone is not enough: 44 characters without padding decode to 33 bytes, hence the size check
    // below.
    if (base64Key.length() != 44)
        return false;

    juce::MemoryOutputStream decoded;
    return juce::Base64::convertFromBase64 (decoded, base64Key) && decoded.getDataSize() == 32;
}

} // namespace ostrevane::platform
