#pragma once

#include <juce_core/juce_core.h>
#include <functional>
#include <optional>

namespace ostrevane::platform
{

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
};

/** The update feed over the network: one blocking read of the feed text. Called on a
    background thread. */
class UpdateFeed
{
public:
    virtual ~UpdateFeed() = default;

    /** The feed's text, or nothing when it cannot be read. */
    virtual std::optional<juce::String> fetch (const juce::String& address) = 0;
};

/** Linux has no auto-update library: the distribution's package manager installs new
    versions. This one keeps the configuration it is given and never downloads or runs
    anything; the program's own feed check still tells the user that a version exists. */
class PackagedUpdateLibrary final : public UpdateLibrary
{
public:
    void setAppDetails (const juce::String& company, const juce::String& application, const juce::String& version) override;
    void setAppcastUrl (const juce::String& address) override;
    void setEdDsaPublicKey (const juce::String& base64Key) override;
    void setAutomaticCheckForUpdates (bool) override;
    void setCallbacks (Callbacks) override;
    void init() override;

    bool isInitialised() const noexcept { return initialised; }

private:
    juce::String appcastUrl;
    Callbacks callbacks;
    bool automaticChecks = false, initialised = false;
};

/** The feed read over HTTP(S) with a 15 s connection time-out. */
class HttpUpdateFeed final : public UpdateFeed
{
public:
    std::optional<juce::String> fetch (const juce::String& address) override;
};

/** True for a key of exactly 44 Base64 characters that decode to 32 bytes. */
bool isEdDsaPublicKeyText (const juce::String& base64Key);

} // namespace ostrevane::platform
