/*
 * Asks a feed for the latest version, compares it with the running one and reports the update
 * status through one state callback. check() sets "checking" and lets the backend fetch and parse
 * on a background thread; the answer returns to the message thread in handleAppcastResult(), which
 * ends in error, idle, available or an install. The update library comes in by another way: its
 * callbacks look up a process-wide backend pointer under a mutex, so apart from the quit request
 * they change nothing until a backend is registered. Free functions hold the rules for versions,
 * addresses and the install id.
 */
#include "services/UpdateManager.h"
#include "base/RegularFile.h"

#include "base/Launch.h"
#include "base/AppSettings.h"
#include "base/KnownFolders.h"
#include "services/SecretProtector.h"

#include <iostream>
#include <mutex>
#include <thread>

namespace ostrevane::services
{
namespace
{
    // Guards the pointer below, which canShutdown reads on the library's thread while a backend
    // may be registering or going away.
    std::mutex registrationLock;
    UpdateBackend* registered = nullptr;
}

//==============================================================================
UpdateBackend::UpdateBackend (UpdateManager& updates) : owner (updates) {}

UpdateBackend::~UpdateBackend()
{
    // Library callbacks still in flight find no backend from now on.
    const std::lock_guard guard (registrationLock);
    // Clears only this backend's own registration; if another one was registered since, it stays
    // in place.
    if (registered == this)
        registered = nullptr;
}

// checkNow() copies these three values into its thread, so a new feed counts from the next check
// and leaves a running one alone.
void UpdateBackend::setFeed (platform::UpdateFeed* newFeed, const juce::String& appcastAddress, const juce::String& runningVersion)
{
    feed = newFeed;
    address = appcastAddress;
    currentVersion = runningVersion;
}

void UpdateBackend::checkNow()
{
    // Made here but resolved only on the message thread, where the manager lives, so it cannot
    // vanish between the null test and the call.
    auto target = juce::WeakReference<UpdateManager> (&owner);

    // The feed outlives every window (it belongs to the process), so the thread may
    // outlast this backend; its answer is dropped when the manager has gone. Checks may
    // overlap: each result is applied as it arrives.
    threads::launch ([feedToRead = feed, feedAddress = address, version = currentVersion, target]
    {
        // A build without a feed has nothing to ask.
        if (feedToRead == nullptr || feedAddress.isEmpty())
        {
            // This case also answers through the message queue, so the status leaves "checking"
            // only after check() has returned.
            juce::MessageManager::callAsync ([target] { if (auto* updates = target.get()) updates->setIdle(); });
            return;
        }

        // Fetching and parsing both happen on this thread, so a slow server does not hold up the
        // message thread; only the finished strings cross over.
        const auto found = checkAppcast (feedAddress, feedToRead->fetch (feedAddress, "Ostrevane-Pro/" + version));

        juce::MessageManager::callAsync ([target, found]
        {
            if (auto* updates = target.get())
                updates->handleAppcastResult (found.version, found.details);
        });
    });
}

void UpdateBackend::installNow()
{
    // Set before the library starts, so that a didFindUpdate posted during the install does not
    // turn "downloading" back into "available".
    installing = true;
    owner.setDownloading();

    if (updateLibrary != nullptr)
        updateLibrary->checkUpdateWithUiAndInstall();
    else
        owner.setError (UpdateManager::noInstallText, "backend=linux-noinstall\nphase=install");
}

void registerUpdateBackend (UpdateBackend* backend)
{
    const std::lock_guard guard (registrationLock);
    registered = backend;
}

UpdateBackend* registeredUpdateBackend()
{
    // The lock covers the read, not the later use of the pointer. A caller must therefore use it
    // on the thread that destroys the backend, as the posted callbacks do, or hold the lock
    // itself, as canShutdown does.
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
            // The callback passes no version number, hence the fixed text and the empty notes.
            if (! backend.installing.load())
                backend.manager().setAvailable ("New version", {});
        });
    };

    callbacks.didNotFindUpdate = [post] { post ([] (UpdateBackend& backend) { backend.manager().setIdle(); }); };

    callbacks.error = [post]
    {
        post ([] (UpdateBackend& backend)
        {
            // The install has ended, so a later didFindUpdate is shown as available again.
            backend.installing = false;
            backend.manager().setError (UpdateManager::noInstallText, "backend=linux-noinstall\nphase=install");
        });
    };

    callbacks.updateCancelledOrDismissed = [post]
    {
        post ([] (UpdateBackend& backend)
        {
            backend.installing = false;
            backend.manager().setIdle();
        });
    };

    // The library waits for this answer, so it is worked out on the calling thread instead of
    // being posted. The lock is held while the backend is used, because ~UpdateBackend() takes the
    // same lock before the members go.
    callbacks.canShutdown = []
    {
        const std::lock_guard guard (registrationLock);
        if (registered == nullptr)
            return 0;
        // exchange() returns the old value: the first question gets 1 and sets the flag, and
        // further ones get 0 while it stays set.
        return registered->shuttingDown.exchange (true) ? 0 : 1;
    };

    callbacks.shutdownRequest = []
    {
        juce::MessageManager::callAsync ([]
        {
            // The instance can be null when the message runs while the application is being taken
            // down.
            if (auto* app = juce::JUCEApplicationBase::getInstance())
                app->systemRequestedQuit();
        });
    };

    return callbacks;
}

//==============================================================================
juce::Array<juce::int64> parseVersionParts (const juce::String& text)
{
    juce::Array<juce::int64> parts;
    juce::int64 current = 0;
    bool digitSeen = false;

    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;

        if (c == '.')
        {
            parts.add (current);
            current = 0;
            digitSeen = false;
        }
        else if (c >= '0' && c <= '9')
        {
            digitSeen = true;
            // The limit is tested before the digit is added, so a part can reach ten digits:
            // 999999999 followed by 9 becomes 9999999999, and further digits are dropped. That
            // stays far below the 64-bit limit.
            if (current < 1000000000)
                current = current * 10 + (c - '0');
        }
    }

    // A dot adds the part before it, so the last part is added here. "1.2" gives 1 and 2, "1."
    // gives 1 and 0, and text with neither digit nor dot gives an empty list.
    if (digitSeen || ! parts.isEmpty())
        parts.add (current);

    return parts;
}

bool isNewerVersion (const juce::String& found, const juce::String& current)
{
    const auto a = parseVersionParts (found), b = parseVersionParts (current);

    // "1.2" against "1.1.3" is decided at the second part, 2 over 1, so it is newer. "1.1" against
    // "1.1.3" compares 0 with 3 at the third part, so it is not. Equal versions run through to
    // false.
    for (int i = 0; i < juce::jmax (a.size(), b.size()); ++i)
    {
        const auto x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
        if (x != y)
            return x > y;
    }

    return false;
}

juce::String appcastVersion (const juce::String& feedText, bool& xmlParsed)
{
    const auto root = juce::XmlDocument (feedText).getDocumentElement();
    xmlParsed = root != nullptr;
    juce::String version;

    // Text that does not parse gives an empty version, which handleAppcastResult() turns into the
    // "unavailable" error.
    if (root == nullptr)
        return version;

    for (auto* channel : root->getChildWithTagNameIterator ("channel"))
        if (auto* item = channel->getChildByName ("item"))   // later items are not read
            for (auto* enclosure : item->getChildWithTagNameIterator ("enclosure"))
                version = enclosure->hasAttribute ("sparkle:shortVersionString") ? enclosure->getStringAttribute ("sparkle:shortVersionString")
                                                                                 : enclosure->getStringAttribute ("sparkle:version");

    return version;
}

AppcastCheck checkAppcast (const juce::String& feedAddress, const platform::UpdateFeed::Reply& reply)
{
    bool parsed = false;
    AppcastCheck check;
    // Has to come before the details, since it sets parsed. The version depends on the body alone;
    // the HTTP status and the stream flag are only recorded.
    check.version = appcastVersion (reply.body, parsed);
    check.details = "backend=linux-appcast\nfeedUrl=" + feedAddress
                  + "\nhttpStatus=" + juce::String (reply.httpStatus)
                  + "\nstreamError=" + (reply.streamError ? "1" : "0")
                  + "\nresponseBytes=" + juce::String ((int) reply.body.getNumBytesAsUTF8())
                  + "\nxmlParsed=" + (parsed ? "1" : "0");
    return check;
}

juce::String percentEncode (const juce::String& text)
{
    juce::String out;

    // toStdString() gives UTF-8, so a character outside ASCII is encoded byte by byte: "é" becomes
    // "%C3%A9".
    for (const auto byte : text.toStdString())
    {
        // Where char is signed, a byte such as 0xC3 would be negative and print as eight
        // hexadecimal digits.
        const auto c = (unsigned char) byte;

        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~')
            out << (char) c;
        else
            out << "%" << juce::String::toHexString ((int) c).paddedLeft ('0', 2).toUpperCase();
    }

    return out;
}

juce::String buildAppcastUrl (const juce::String& feedAddress, const juce::String& version, const juce::String& installId)
{
    if (feedAddress.isEmpty())
        return {};

    // An address that already has a query is continued with "&", otherwise "?" starts one. The
    // version is encoded, so an "&" inside it cannot begin a new parameter.
    auto address = feedAddress + (feedAddress.containsChar ('?') ? "&" : "?")
                 + "v=" + percentEncode (version) + "&os=linux&arch=x64";

    if (installId.isNotEmpty())
        address << "&iid=" << percentEncode (installId);

    return address;
}

namespace
{
    bool isValidInstallId (const juce::String& id)
    {
        // Tested first, so that the loop below can index 36 characters. The accepted form is
        // 8-4-4-4-12 digits with dashes between the groups; upper-case letters are refused.
        if (id.length() != 36)
            return false;

        for (int i = 0; i < 36; ++i)
        {
            const auto c = id[i];
            const bool dash = i == 8 || i == 13 || i == 18 || i == 23;

            if (dash ? c != '-' : ! ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
                return false;
        }

        return true;
    }
} // namespace

juce::String loadOrCreateInstallId (const juce::File& appDataFolder)
{
    const auto file = appDataFolder.getChildFile (".install-id");

    // The line end written below is trimmed before the test. A file that cannot be read or holds
    // something else falls through to a new id.
    if (const auto text = files::readRegularText (file, files::maxSmallTextBytes); text.has_value())
        if (const auto kept = text->trimCharactersAtEnd ("\r\n "); isValidInstallId (kept))
            return kept;

    // Lower case is needed here, or isValidInstallId() would refuse the id at the next start and
    // replace it again.
    const auto id = juce::Uuid().toDashedString().toLowerCase();
    const auto text = id + "\r\n";
    appDataFolder.createDirectory();
    writePrivateFileAtomically (file, text.toRawUTF8(), text.getNumBytesAsUTF8());   // a failed write: a new id next run
    return id;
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
    // One id per process, made on first use.
    static const juce::String id = loadOrCreateInstallId (KnownFolders::fromProcessEnvironment().appDataFolder());
    return id;
}

juce::String applicationVersionText()
{
    auto* app = juce::JUCEApplicationBase::getInstance();
    // Without an application object, the fixed version stands for the running one in comparisons
    // too.
    return app != nullptr ? app->getApplicationVersion() : juce::String ("1.1.3");
}

//==============================================================================
UpdateManager::UpdateManager (StateCallback onStateChanged)
    : backend (*this), stateCallback (std::move (onStateChanged))
{
    // Reports the first "idle" state. The callback runs before the constructor has returned, so it
    // must not reach the manager through a pointer that is set afterwards.
    changed();
}

UpdateManager::~UpdateManager()
{
    // The backend is a member and is destroyed after this body, so it still exists while the
    // library cleans up.
    if (auto* library = backend.library())
        library->cleanup();
}

juce::var UpdateManager::getState() const
{
    auto* state = new juce::DynamicObject();
    state->setProperty ("status", status);
    state->setProperty ("currentVersion", applicationVersionText());
    state->setProperty ("availableVersion", availableVersion);
    state->setProperty ("releaseNotes", releaseNotes);
    state->setProperty ("error", error);
    state->setProperty ("progress", progress);
    // The empty test comes first, so the settings are opened only once a version has been found;
    // getState() runs at every reported change.
    state->setProperty ("installOnNextLaunch", availableVersion.isNotEmpty() && availableVersion == readPendingInstallVersion());
    // The var holds a counted reference to the object, which is freed with the last var that
    // refers to it.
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
    progress = -1.0;
    changed();
    backend.checkNow();
}

void UpdateManager::updateNow()          { backend.installNow(); }
void UpdateManager::dismiss()            { setIdle(); }

void UpdateManager::updateOnNextLaunch()
{
    if (availableVersion.isEmpty())
        return;

    // availableVersion stays set when the status goes to idle, so getState() then reports
    // installOnNextLaunch as true. Both calls report a change.
    setPendingInstallVersion (availableVersion);
    setIdle();
}

void UpdateManager::setIdle()
{
    status = "idle";
    progress = -1.0;
    error = {};
    changed();
}

void UpdateManager::setAvailable (const juce::String& version, const juce::String& notes)
{
    status = "available";
    availableVersion = version;
    releaseNotes = notes;
    error = {};
    changed();
}

void UpdateManager::setDownloading()
{
    status = "downloading";
    progress = -1.0;
    changed();
}

void UpdateManager::setError (const juce::String& message, const juce::String& backendDetails)
{
    const auto now = juce::Time::getCurrentTime();
    const auto vendor = juce::SystemStats::getCpuVendor();
    juce::StringArray lines { "Ostrevane Pro update debug data",
                              "generatedAt=" + now.toISO8601 (true),
                              "appVersion=" + applicationVersionText(),
                              "operatingSystem=" + juce::SystemStats::getOperatingSystemName(),
                              "cpuVendor=" + vendor,
                              "numCpus=" + juce::String (juce::SystemStats::getNumCpus()),
                              "is64Bit=1",
                              "error=" + message };

    if (backendDetails.isNotEmpty())
    {
        lines.add ("--- backend ---");
        lines.add (backendDetails.trimEnd());
    }

    // Built before changed(), so a listener that calls getDebugData() from the callback gets the
    // text of this error. Later states leave it as it is.
    debugData = lines.joinIntoString ("\n");
    status = "error";
    error = message;
    changed();
}

juce::String UpdateManager::readPendingInstallVersion()
{
    auto settings = openAppSettings();

    if (settings == nullptr)
        return {};

    // Saves only when the old key is there, so the ordinary reads made through getState() write
    // nothing.
    if (settings->containsKey ("installUpdateOnLaunch"))
    {
        settings->removeValue ("installUpdateOnLaunch");
        settings->saveIfNeeded();
    }

    return settings->getValue ("installUpdateVersion");
}

void UpdateManager::setPendingInstallVersion (const juce::String& version)
{
    if (auto settings = openAppSettings())
    {
        settings->removeValue ("installUpdateOnLaunch");

        if (version.isNotEmpty())
            settings->setValue ("installUpdateVersion", version);
        else
            settings->removeValue ("installUpdateVersion");

        settings->saveIfNeeded();
    }

    // installOnNextLaunch is derived from the settings, so it can change while the status stays
    // the same.
    changed();
}

void UpdateManager::handleAppcastResult (const juce::String& version, const juce::String& details)
{
    if (version.isEmpty())
        return setError (feedUnavailableText, details);

    // A kept version is not touched on this path; it is looked at only when the feed offers
    // something newer.
    if (! isNewerVersion (version, applicationVersionText()))
        return setIdle();

    // A version kept for this start is installed now when it is the one found; any
    // other kept version is forgotten.
    if (const auto pending = readPendingInstallVersion(); pending.isNotEmpty())
    {
        // Forgotten before the install starts, so a failed install is not tried again at each
        // start.
        setPendingInstallVersion ({});

        if (pending == version)
        {
            // Set directly instead of through setAvailable(), so the status goes to "downloading"
            // without showing "available" first.
            availableVersion = version;
            return backend.installNow();
        }
    }

    setAvailable (version, {});
}

} // namespace ostrevane::services
