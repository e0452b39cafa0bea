#include "services/UpdateManager.h"

#include "base/AppSettings.h"

#include <iostream>
#include <mutex>
#include <thread>

namespace ostrevane
{
namespace
{
    std::mutex registrationLock;
    UpdateBackend* registered = nullptr;

    juce::String osName()   { return "linux"; }

    juce::String archName()
    {
       #if defined (__aarch64__)
        return "arm64";
       #else
        return "x86_64";
       #endif
    }
}

//==============================================================================
UpdateBackend::UpdateBackend (UpdateManager& updates) : owner (updates) {}

UpdateBackend::~UpdateBackend()
{
    // Library callbacks still in flight find no backend from now on.
    const std::lock_guard guard (registrationLock);
    if (registered == this)
        registered = nullptr;
}

void UpdateBackend::setFeed (platform::UpdateFeed* newFeed, const juce::String& appcastAddress, const juce::String& runningVersion)
{
    feed = newFeed;
    address = appcastAddress;
    currentVersion = runningVersion;
}

void UpdateBackend::checkNow()
{
    if (checking->exchange (true))
        return;

    auto target = juce::WeakReference<UpdateManager> (&owner);

    // The feed outlives every window (it belongs to the process), so the thread may
    // outlast this backend; its answer is dropped when the manager has gone.
    std::thread ([feedToRead = feed, feedAddress = address, version = currentVersion, target, flag = checking]
    {
        std::optional<juce::String> text;
        if (feedToRead != nullptr && feedAddress.isNotEmpty())
            text = feedToRead->fetch (feedAddress);

        const bool configured = feedToRead != nullptr && feedAddress.isNotEmpty();
        const auto outcome = text.has_value() ? checkAppcast (*text, version) : AppcastCheck();

        juce::MessageManager::callAsync ([target, configured, fetched = text.has_value(), outcome, flag]
        {
            flag->store (false);

            auto* updates = target.get();
            if (updates == nullptr)
                return;

            if (! configured)
                updates->markNoUpdate();
            else if (! fetched || ! outcome.readable)
                updates->recordError ("The update feed could not be read.", "backend=feed\nphase=check");
            else if (outcome.newer)
                updates->markAvailable (outcome.version, outcome.title.isNotEmpty() ? outcome.title : juce::String ("New version"));
            else
                updates->markNoUpdate();
        });
    }).detach();
}

void registerUpdateBackend (UpdateBackend* backend)
{
    const std::lock_guard guard (registrationLock);
    registered = backend;
}

UpdateBackend* registeredUpdateBackend()
{
    const std::lock_guard guard (registrationLock);
    return registered;
}

platform::UpdateLibrary::Callbacks makeUpdateLibraryCallbacks()
{
    // Each callback arrives on the library's thread and does its work on the message
    // thread with whichever backend is registered by then.
    const auto post = [] (std::function<void (UpdateBackend&)> work)
    {
        juce::MessageManager::callAsync ([w = std::move (work)]
        {
            if (auto* backend = registeredUpdateBackend())
                w (*backend);
        });
    };

    platform::UpdateLibrary::Callbacks callbacks;

    callbacks.didFindUpdate = [post]
    {
        post ([] (UpdateBackend& backend)
        {
            if (! backend.installing.load())
                backend.manager().markAvailable ({}, "New version");
        });
    };

    callbacks.didNotFindUpdate = [post] { post ([] (UpdateBackend& backend) { backend.manager().markNoUpdate(); }); };

    callbacks.error = [post]
    {
        post ([] (UpdateBackend& backend)
        {
            backend.manager().recordError ("WinSparkle could not check or install the update.",
                                           "backend=winsparkle\nphase=check-or-install");
        });
    };

    callbacks.updateCancelledOrDismissed = [post]
    {
        post ([] (UpdateBackend& backend)
        {
            backend.installing = false;
            backend.manager().markNoUpdate();
        });
    };

    callbacks.canShutdown = []
    {
        const std::lock_guard guard (registrationLock);
        if (registered == nullptr)
            return 0;
        return registered->shuttingDown.exchange (true) ? 0 : 1;
    };

    callbacks.shutdownRequest = []
    {
        juce::MessageManager::callAsync ([]
        {
            if (auto* app = juce::JUCEApplicationBase::getInstance())
                app->systemRequestedQuit();
        });
    };

    return callbacks;
}

//==============================================================================
int compareVersions (const juce::String& a, const juce::String& b)
{
    auto partsA = juce::StringArray::fromTokens (a.trim(), ".-", {});
    auto partsB = juce::StringArray::fromTokens (b.trim(), ".-", {});

    for (int i = 0; i < juce::jmax (partsA.size(), partsB.size()); ++i)
    {
        const auto x = partsA[i].getLargeIntValue(), y = partsB[i].getLargeIntValue();
        if (x != y)
            return x < y ? -1 : 1;
    }

    return 0;
}

AppcastCheck checkAppcast (const juce::String& feedText, const juce::String& currentVersion)
{
    AppcastCheck check;
    const auto xml = juce::parseXML (feedText);

    if (xml == nullptr || ! xml->hasTagName ("rss"))
        return check;

    check.readable = true;
    juce::String best;

    for (auto* channel : xml->getChildWithTagNameIterator ("channel"))
    {
        for (auto* item : channel->getChildWithTagNameIterator ("item"))
        {
            juce::String itemVersion;

            if (auto* enclosure = item->getChildByName ("enclosure"))
                itemVersion = enclosure->getStringAttribute ("sparkle:version",
                                                             enclosure->getStringAttribute ("sparkle:shortVersionString"));

            if (itemVersion.isEmpty())
                if (auto* element = item->getChildByName ("sparkle:version"))
                    itemVersion = element->getAllSubText().trim();

            if (itemVersion.isNotEmpty() && (best.isEmpty() || compareVersions (itemVersion, best) > 0))
            {
                best = itemVersion;
                if (auto* titleElement = item->getChildByName ("title"))
                    check.title = titleElement->getAllSubText().trim();
                else
                    check.title = {};
            }
        }
    }

    check.version = best;
    check.newer = best.isNotEmpty() && compareVersions (best, currentVersion) > 0;
    return check;
}

juce::String buildAppcastUrl (const juce::String& feedAddress, const juce::String& version, const juce::String& installId)
{
    if (feedAddress.isEmpty())
        return {};

    return feedAddress + (feedAddress.containsChar ('?') ? "&" : "?")
         + "v=" + juce::URL::addEscapeChars (version, true)
         + "&os=" + osName()
         + "&arch=" + archName()
         + "&iid=" + juce::URL::addEscapeChars (installId, true);
}

juce::String buildUpdateFeedAddress()
{
   #ifdef OSTREVANE_UPDATE_FEED_URL
    return OSTREVANE_UPDATE_FEED_URL;
   #else
    return {};
   #endif
}

juce::String buildUpdatePublicKey()
{
   #ifdef OSTREVANE_UPDATE_PUBLIC_KEY
    return OSTREVANE_UPDATE_PUBLIC_KEY;
   #else
    return {};
   #endif
}

juce::String updateInstallId()
{
    static const juce::String key ("updateInstallId");

    if (auto settings = openAppSettings())
        if (auto existing = settings->getValue (key); existing.isNotEmpty())
            return existing;

    const auto id = juce::Uuid().toDashedString();
    writeAppSetting (key, id);
    return id;
}

//==============================================================================
UpdateManager::UpdateManager (StateCallback onStateChanged)
    : backend (*this), stateCallback (std::move (onStateChanged))
{
    changed();
}

UpdateManager::~UpdateManager() = default;

juce::var UpdateManager::getState() const
{
    auto* state = new juce::DynamicObject();
    state->setProperty ("status", status);
    state->setProperty ("version", version);
    state->setProperty ("title", title);
    state->setProperty ("error", error);
    return juce::var (state);
}

void UpdateManager::changed()
{
    if (stateCallback != nullptr)
        stateCallback (getState());
}

void UpdateManager::check()
{
    status = "checking";
    error = {};
    changed();
    backend.checkNow();
}

void UpdateManager::updateNow()
{
    // The package manager installs new versions on this system: say so instead of
    // downloading anything.
    if (status == "available")
        recordError ("Install the new version with your system's package manager.", "backend=package-manager\nphase=install");
}

void UpdateManager::updateOnNextLaunch()
{
    if (status != "available" || version.isEmpty())
        return;

    writeAppSetting ("installUpdateVersion", version);
    if (auto settings = openAppSettings(); settings != nullptr && settings->containsKey ("installUpdateOnLaunch"))
        writeAppSetting ("installUpdateOnLaunch", {});
}

void UpdateManager::dismiss()
{
    backend.installing = false;
    markNoUpdate();
}

juce::String UpdateManager::getDebugData() const
{
    return "status=" + status + "\nversion=" + version + "\nerror=" + error + (debug.isNotEmpty() ? "\n" + debug : juce::String());
}

void UpdateManager::markAvailable (const juce::String& newVersion, const juce::String& newTitle)
{
    status = "available";
    if (newVersion.isNotEmpty())
        version = newVersion;
    title = newTitle;
    error = {};
    changed();
}

void UpdateManager::markNoUpdate()
{
    status = "idle";
    version = {};
    title = {};
    changed();
}

void UpdateManager::recordError (const juce::String& message, const juce::String& debugText)
{
    status = "error";
    error = message;
    debug = debugText;
    changed();
}

} // namespace ostrevane
