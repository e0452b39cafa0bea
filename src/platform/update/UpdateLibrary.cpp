#include "platform/update/UpdateLibrary.h"

#include <iostream>

namespace ostrevane::platform
{

void PackagedUpdateLibrary::setAppDetails (const juce::String&, const juce::String&, const juce::String&) {}
void PackagedUpdateLibrary::setAppcastUrl (const juce::String& address)        { appcastUrl = address; }
void PackagedUpdateLibrary::setAutomaticCheckForUpdates (bool shouldCheck)     { automaticChecks = shouldCheck; }
void PackagedUpdateLibrary::setCallbacks (Callbacks newCallbacks)              { callbacks = std::move (newCallbacks); }

void PackagedUpdateLibrary::setEdDsaPublicKey (const juce::String& base64Key)
{
    // Nothing is ever installed from the feed here, so the key only has to be well formed
    // for the day a signed download is verified with it.
    if (base64Key.isNotEmpty() && ! isEdDsaPublicKeyText (base64Key))
        std::cout << "[Ostrevane][update] the update feed's signature key is not a 32-byte Base64 key" << std::endl;
}

void PackagedUpdateLibrary::init()
{
    initialised = true;
}

std::optional<juce::String> HttpUpdateFeed::fetch (const juce::String& address)
{
    if (address.isEmpty())
        return std::nullopt;

    int status = 0;
    auto stream = juce::URL (address).createInputStream (juce::URL::InputStreamOptions (juce::URL::ParameterHandling::inAddress)
                                                             .withConnectionTimeoutMs (15000)
                                                             .withStatusCode (&status)
                                                             .withNumRedirectsToFollow (5));

    if (stream == nullptr || status < 200 || status >= 300)
        return std::nullopt;

    return stream->readEntireStreamAsString();
}

bool isEdDsaPublicKeyText (const juce::String& base64Key)
{
    if (base64Key.length() != 44)
        return false;

    juce::MemoryOutputStream decoded;
    return juce::Base64::convertFromBase64 (decoded, base64Key) && decoded.getDataSize() == 32;
}

} // namespace ostrevane::platform
