#pragma once

#include "platform/update/UpdateLibrary.h"

#include <juce_events/juce_events.h>
#include <atomic>
#include <functional>

namespace ostrevane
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

    /** Reads the feed on a background thread; the outcome reaches the manager on the
        message thread. A check already running is not started again. */
    void checkNow();

    bool isChecking() const noexcept { return checking->load(); }
    UpdateManager& manager() noexcept { return owner; }

    std::atomic<bool> installing { false }, shuttingDown { false };

private:
    UpdateManager& owner;
    platform::UpdateFeed* feed = nullptr;
    juce::String address, currentVersion;
    std::shared_ptr<std::atomic<bool>> checking = std::make_shared<std::atomic<bool>> (false);
};

/** Makes the library's callbacks. Each works on the backend registered at the time it
    fires (on the message thread), and does nothing when none is. */
platform::UpdateLibrary::Callbacks makeUpdateLibraryCallbacks();
void registerUpdateBackend (UpdateBackend*);
UpdateBackend* registeredUpdateBackend();

/** The outcome of reading a feed. */
struct AppcastCheck
{
    bool readable = false;      // the text was an RSS feed
    bool newer = false;         // an item has a version above the running one
    juce::String version, title;
};

/** Finds the highest version among the feed's items (enclosure "sparkle:version" or
    "sparkle:shortVersionString", else a "sparkle:version" element) and compares it
    with currentVersion by its dotted numbers. */
AppcastCheck checkAppcast (const juce::String& feedText, const juce::String& currentVersion);

/** Dotted-number comparison: negative, 0 or positive as a is below, equal to or above b. */
int compareVersions (const juce::String& a, const juce::String& b);

/** The feed address with its query: v, os, arch and iid, in that order. */
juce::String buildAppcastUrl (const juce::String& feedAddress, const juce::String& version, const juce::String& installId);

/** The feed address and signature key of this build (empty when the build sets none),
    and this installation's id (made and kept in the settings file on first use). */
juce::String buildUpdateFeedAddress();
juce::String buildUpdatePublicKey();
juce::String updateInstallId();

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
    juce::String getDebugData() const;

    void markAvailable (const juce::String& version, const juce::String& title);
    void markNoUpdate();
    void recordError (const juce::String& message, const juce::String& debugText);

    juce::String getStatus() const { return status; }

private:
    void changed();

    StateCallback stateCallback;
    juce::String status { "idle" }, version, title, error, debug;

    JUCE_DECLARE_WEAK_REFERENCEABLE (UpdateManager)
    JUCE_DECLARE_NON_COPYABLE (UpdateManager)
};

} // namespace ostrevane
