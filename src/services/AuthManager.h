#pragma once

#include "base/KnownFolders.h"
#include "services/SecretProtector.h"

#include <juce_events/juce_events.h>

#include <functional>
#include <memory>
#include <optional>

namespace ostrevane::services
{

/** The sign-in: the page's stored sign-in record and the browser sign-in.

    The record (refresh and ID tokens included) is kept in ".auth.json" of the roaming
    app-data folder only in protected form (SecretProtector); a plain record left by an
    earlier version, there or in the documents folder, is rewritten protected on the
    first read and the plain file removed. Without a key store nothing is kept: a save
    answers {"success": false}. ".auth.sign-out.json" says why the user was signed out.
    The record operations run on the "localIo" lane, one at a time.

    The browser sign-in (PKCE S256, a random state) opens the authorization address
    through the browser opener and waits on a listener bound to 127.0.0.1 for the
    browser's redirect; its completion runs on the message thread.
*/
class AuthManager
{
public:
    /** Test seams; every member is optional. */
    struct Seams
    {
        /** A port to try (49152 to 65534); empty: a pseudo-random one. */
        std::function<int()> nextPort;
        /** The authorization endpoint; empty: Google's OAuth 2.0 endpoint (version 2). */
        juce::String authorizationEndpoint;
        /** How long an accepted connection may stay silent; empty: 10000 ms. */
        std::optional<int> readLimitMs;
        /** How long a sign-in waits for its redirect; empty: signInLimitMs. */
        std::optional<int> signInLimitMs;
    };

    /** The folders of the process and the protector of this machine. */
    AuthManager();
    AuthManager (const KnownFolders& folders, std::unique_ptr<SecretProtector> protector, Seams seams = {});
    ~AuthManager();

    juce::var getStoredState();
    juce::var saveState (const juce::var& params);
    juce::var clearState (const juce::var& params);
    juce::var describeSignedOut() const;

    /** Where the sign-in's https address is opened (the window's launcher). */
    void setBrowserOpener (std::function<void (const juce::String&)> opener)   { openBrowser = std::move (opener); }

    /** A sign-in the user abandons ends after this long, as one cancelled. */
    static constexpr int signInLimitMs = 600000;

    /** Starts a browser sign-in, replacing one that waits (which ends with "OAuth
        cancelled"). The listener takes connections until one carries the sign-in's
        state (others are answered 400 and the listener goes on); a connection that
        sends no request line within the read limit is closed and the listener goes on. completion runs once, on the message thread, with {"code",
        "codeVerifier", "redirectUri"} or {"error"}. Message thread. */
    void startGoogleOAuth (const juce::String& clientId, std::function<void (const juce::var&)> completion);

    /** The port the waiting sign-in listens on; 0 when none waits (for tests). */
    int getListeningPort() const;

    const juce::File authFile, legacyAuthFile, signOutFile;

    static constexpr const char* googleAuthorizationEndpoint = "https://accounts.google.com/o/oauth2/v2/auth";

private:
    class OAuthThread;

    juce::var readRecordText (const juce::File& source, bool& wasPlain);
    bool storeProtected (const juce::String& recordText);
    void noteNoSecretStore();

    std::unique_ptr<SecretProtector> protector;
    Seams seams;
    std::function<void (const juce::String&)> openBrowser;
    std::unique_ptr<OAuthThread> oauthThread;
    bool noStoreLogged = false;
};

//==============================================================================
/** base64url without padding (RFC 4648 section 5). */
juce::String toBase64Url (const void* data, size_t size);

/** The PKCE S256 challenge of a verifier: base64url of the SHA-256 of its ASCII bytes. */
juce::String pkceChallenge (const juce::String& verifier);

/** Letters, digits and "_-.~()" stay; every other UTF-8 byte becomes "%XX". */
juce::String percentEncodeOAuth (const juce::String& text);

/** The query values of a browser's redirect request ("GET /?code=..&state=.. HTTP/1.1"):
    names compared ignoring case (lower-cased here), values URL-unescaped, a repeated
    name replacing the earlier one. */
juce::StringPairArray parseRedirectQuery (const juce::String& requestText);

/** The outcome a redirect gives: {"code", "codeVerifier", "redirectUri"} when code is
    present, no error is and the state matches exactly; else {"error"}. */
juce::var redirectOutcome (const juce::StringPairArray& query, const juce::String& expectedState,
                           const juce::String& verifier, const juce::String& redirectUri);

/** The protector of this machine: headless (allowTestStore), the folder key store named
    by OSTREVANE_TEST_SECRET_STORE or none; on a desktop, the key in the keyring. */
std::unique_ptr<SecretProtector> makeMachineProtector (bool allowTestStore);

} // namespace ostrevane::services
