#pragma once

#include "platform/update/UpdateLibrary.h"

#include <juce_events/juce_events.h>
#include <atomic>
#include <functional>

namespace ostrevane::services
{

class UpdateManager;

/** The target of the update library's callbacks and the program's own feed check.
    Packages are installed by the system's package manager, so nothing here downloads
    or runs code. */
class UpdateBackend
{
public:
    explicit UpdateBackend (UpdateManager& updates);
    ~UpdateBackend();

    /** Where checkNow() reads the feed; a null feed or an empty address finds nothing. */
    void setFeed (platform::UpdateFeed* feed, const juce::String& appcastAddress, const juce::String& runningVersion);

    /** The library installNow() hands the installation to (null: none). */
    void setLibrary (platform::UpdateLibrary* library) noexcept   { updateLibrary = library; }
    platform::UpdateLibrary* library() const noexcept           { return updateLibrary; }

    /** Reads the feed on a background thread; the outcome reaches the manager on the
        message thread (handleAppcastResult). */
    void checkNow();

    /** "downloading", then the library's check-and-install. */
    void installNow();

    UpdateManager& manager() noexcept { return owner; }

    std::atomic<bool> installing { false }, shuttingDown { false };

private:
    UpdateManager& owner;
    platform::UpdateFeed* feed = nullptr;
    platform::UpdateLibrary* updateLibrary = nullptr;
    juce::String address, currentVersion;
};

/** Makes the library's callbacks. Each works on the backend registered at the time it
    fires (on the message thread), and does nothing when none is. */
platform::UpdateLibrary::Callbacks makeUpdateLibraryCallbacks();
void registerUpdateBackend (UpdateBackend*);
UpdateBackend* registeredUpdateBackend();

/** What one appcast request found: the first item's version (empty when none) and
    the details text for support. */
struct AppcastCheck
{
    juce::String version, details;
};

/** The version of a feed: for each "channel" of the root, its first "item"; each of
    that item's "enclosure" elements sets the version to its "sparkle:shortVersionString",
    else its "sparkle:version" (the last enclosure wins). xmlParsed says whether the text
    had a root element. */
juce::String appcastVersion (const juce::String& feedText, bool& xmlParsed);

/** "backend=linux-appcast" and the request's facts, one "key=value" a line. */
AppcastCheck checkAppcast (const juce::String& feedAddress, const platform::UpdateFeed::Reply& reply);

/** The digits of each dot-separated part (other characters skipped); a part stops
    growing at 1000000000. */
juce::Array<juce::int64> parseVersionParts (const juce::String& text);

/** found is newer than current at the first part that differs (missing parts are 0). */
bool isNewerVersion (const juce::String& found, const juce::String& current);

/** RFC 3986: letters, digits and "-._~" stay; every other UTF-8 byte is "%XX". */
juce::String percentEncode (const juce::String& text);

/** The feed address with its query: v, os ("linux"), arch ("x64") and, when not
    empty, iid. Empty for an empty address. */
juce::String buildAppcastUrl (const juce::String& feedAddress, const juce::String& version, const juce::String& installId);

/** The install id kept in folder/".install-id" (36 lower-case characters and CR LF,
    mode 0600): a valid one is used as it is, anything else replaced by a new one. */
juce::String loadOrCreateInstallId (const juce::File& appDataFolder);

/** The feed address and signature key of this build (empty when the build sets none),
    and this installation's id (made and kept in the settings file on first use). */
juce::String buildUpdateFeedAddress();
juce::String buildUpdatePublicKey();
juce::String updateInstallId();

/** The version this program reports ("1.1.3"). */
juce::String applicationVersionText();

/** The update state behind "update.*" and the "updateState" event.
    Message thread only. */
class UpdateManager
{
public:
    using StateCallback = std::function<void (const juce::var&)>;

    explicit UpdateManager (StateCallback onStateChanged);
    ~UpdateManager();

    UpdateBackend backend;

    juce::var getState() const;
    void check();
    void updateNow();
    void updateOnNextLaunch();
    void dismiss();
    juce::String getDebugData() const                  { return debugData; }

    void setIdle();
    void setAvailable (const juce::String& version, const juce::String& notes);
    void setError (const juce::String& message, const juce::String& backendDetails);
    void setDownloading();
    void setPendingInstallVersion (const juce::String& version);
    void handleAppcastResult (const juce::String& version, const juce::String& details);

    /** The version chosen for the next start ("installUpdateVersion"); reading drops
        the older "installUpdateOnLaunch" key. */
    static juce::String readPendingInstallVersion();

    juce::String getStatus() const { return status; }

    static constexpr const char* feedUnavailableText = "The update feed is unavailable.";
    static constexpr const char* noInstallText = "Updates cannot be installed from within the application on this platform.";

private:
    void changed();

    StateCallback stateCallback;
    juce::String status { "idle" }, availableVersion, releaseNotes, error, debugData;
    double progress = -1.0;

    JUCE_DECLARE_WEAK_REFERENCEABLE (UpdateManager)
    JUCE_DECLARE_NON_COPYABLE (UpdateManager)
};

} // namespace ostrevane::services
