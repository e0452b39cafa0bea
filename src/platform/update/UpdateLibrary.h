#pragma once

#include <juce_core/juce_core.h>
#include <functional>
#include <optional>

namespace ostrevane::platform
{

class HttpClient;

/** The auto-update library, as the program starts it once per run: application details,
    the feed address, the feed's signature key, automatic checks off, the callbacks, then
    init. The library calls its callbacks on its own threads.

    Every call happens on the message thread.
*/
class UpdateLibrary
{
public:
    struct Callbacks
    {
        std::function<void()> didFindUpdate;
        std::function<void()> didNotFindUpdate;
        std::function<void()> error;
        std::function<void()> updateCancelledOrDismissed;
        std::function<int()> canShutdown;
        std::function<void()> shutdownRequest;
    };

    virtual ~UpdateLibrary() = default;

    virtual void setAppDetails (const juce::String& company, const juce::String& application, const juce::String& version) = 0;
    virtual void setAppcastUrl (const juce::String& address) = 0;
    /** An Ed25519 public key: 44 Base64 characters (32 bytes). */
    virtual void setEdDsaPublicKey (const juce::String& base64Key) = 0;
    virtual void setAutomaticCheckForUpdates (bool) = 0;
    virtual void setCallbacks (Callbacks) = 0;
    virtual void init() = 0;

    /** The library's own check leading to an installation; outcomes come back through
        the callbacks. */
    virtual void checkUpdateWithUiAndInstall() = 0;

    /** The last call, from the update service's end. */
    virtual void cleanup() = 0;
};

/** The update feed over the network: one blocking read of the feed text. Called on a
    background thread. */
class UpdateFeed
{
public:
    virtual ~UpdateFeed() = default;

    struct Reply
    {
        juce::String body;         ///< the whole body, whatever the status
        int httpStatus = 0;        ///< 0 without an answer
        bool streamError = true;   ///< no connection, or one that broke off
    };

    /** One GET of the feed with "User-Agent: " + userAgent. */
    virtual Reply fetch (const juce::String& address, const juce::String& userAgent) = 0;
};

/** Linux has no auto-update library: the distribution's package manager installs new
    versions. This one records the set-up it is given (logged once) and never downloads
    or runs anything: an installation request is logged and answered with the error
    callback, from a short-lived thread of its own. */
class NoInstallUpdateLibrary final : public UpdateLibrary
{
public:
    void setAppDetails (const juce::String& company, const juce::String& application, const juce::String& version) override;
    void setAppcastUrl (const juce::String& address) override;
    void setEdDsaPublicKey (const juce::String& base64Key) override;
    void setAutomaticCheckForUpdates (bool) override;
    void setCallbacks (Callbacks) override;
    void init() override;
    void checkUpdateWithUiAndInstall() override;
    void cleanup() override;

    bool isInitialised() const noexcept { return initialised; }

private:
    juce::String details, appcastUrl;
    Callbacks callbacks;
    bool automaticChecks = false, initialised = false, keySet = false;
};

/** The feed read over HTTPS (verified) with a 30 s connection time-out and at most 5
    redirects; nothing read is ever run. A server that sends nothing for the stall
    limit (before its headers or within the body) ends the read, and so does a body
    above the size limit (an appcast is a few kilobytes): both as a stream error with
    no body. */
class HttpUpdateFeed final : public UpdateFeed
{
public:
    static constexpr juce::int64 maxFeedBytes = 4 * 1024 * 1024;
    static constexpr int stallLimitMs = 15000;

    HttpUpdateFeed() = default;
    HttpUpdateFeed (HttpClient& client, int stallLimitMs);

    Reply fetch (const juce::String& address, const juce::String& userAgent) override;

private:
    HttpClient* client = nullptr;   // null: the shared client
    int stallMs = stallLimitMs;
};

/** True for a key of exactly 44 Base64 characters that decode to 32 bytes. */
bool isEdDsaPublicKeyText (const juce::String& base64Key);

} // namespace ostrevane::platform
