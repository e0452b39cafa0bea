/*
 * Signs a user in through Google's OAuth page with PKCE and keeps the resulting record on disk in
 * protected form. startGoogleOAuth makes a verifier and a state, starts a listener thread on a
 * loopback port and sends the browser to the authorization address. The thread waits for the
 * redirect that carries the same state and posts the code with its verifier, or an error, to the
 * message thread. Separately from that, saveState writes a record through the protector,
 * getStoredState reads it back and moves older plain records over, and clearState deletes it and
 * can leave a sign-out reason for the next signed-out answer.
 */
#include "services/AuthManager.h"
#include "base/RegularFile.h"
#include "base/ValueReading.h"
#include "services/SecretServiceKeyStore.h"

#include "base/JsonReader.h"
#include "base/JsonWriter.h"

#include <juce_cryptography/juce_cryptography.h>

#include <iostream>
#include <random>

namespace ostrevane::services
{

// Base64 with the two characters that are special in URLs swapped and the padding cut, as PKCE
// requires. 32 bytes give 43 characters and 16 bytes give 22.
juce::String toBase64Url (const void* data, size_t size)
{
    return juce::Base64::toBase64 (data, size).replaceCharacter ('+', '-').replaceCharacter ('/', '_').trimCharactersAtEnd ("=");
}

// The S256 method hashes the verifier's text, not the random bytes it was made from. The 32-byte
// digest becomes 43 characters.
juce::String pkceChallenge (const juce::String& verifier)
{
    const juce::SHA256 digest (verifier.toRawUTF8(), verifier.getNumBytesAsUTF8());
    const auto raw = digest.getRawData();
    return toBase64Url (raw.getData(), raw.getSize());
}

// Works on the UTF-8 bytes, so one character can give several escapes: é becomes %C3%A9. A space
// becomes %20, not a plus sign.
juce::String percentEncodeOAuth (const juce::String& text)
{
    juce::String out;

    for (const auto byte : text.toStdString())
    {
        // Without the unsigned cast a byte such as 0xC3 could be negative, and widening it to int
        // would print FFFFFFC3.
        const auto c = (unsigned char) byte;

        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || juce::String ("_-.~()").containsChar ((juce::juce_wchar) c))
            out << (char) c;
        else
            out << "%" << juce::String::toHexString ((int) c).paddedLeft ('0', 2).toUpperCase();
    }

    return out;
}

// Reads only the first line of the request: "GET /?code=a%2Fb&state=xyz HTTP/1.1" gives code "a/b"
// and state "xyz". A line without "GET " or without a question mark gives an empty set.
juce::StringPairArray parseRedirectQuery (const juce::String& requestText)
{
    const auto requestLine = requestText.upToFirstOccurrenceOf ("\r\n", false, false);
    auto target = requestLine.contains ("GET ") ? requestLine.fromFirstOccurrenceOf ("GET ", false, false) : juce::String();
    if (target.contains (" HTTP"))
        target = target.upToFirstOccurrenceOf (" HTTP", false, false);

    const auto query = target.contains ("?") ? target.fromFirstOccurrenceOf ("?", false, false) : juce::String();
    // Names are compared with case, which works because they are lower-cased below. A repeated
    // name keeps its last value.
    juce::StringPairArray values (false);

    for (const auto& piece : juce::StringArray::fromTokens (query, "&", {}))
    {
        const auto name = piece.upToFirstOccurrenceOf ("=", false, false);
        const auto value = piece.contains ("=") ? piece.fromFirstOccurrenceOf ("=", false, false) : juce::String();
        // Unescaping comes after the splitting, so an escaped & or = inside a value is not taken
        // for a separator.
        values.set (juce::URL::removeEscapeChars (name).toLowerCase(), juce::URL::removeEscapeChars (value));
    }

    return values;
}

juce::var redirectOutcome (const juce::StringPairArray& query, const juce::String& expectedState,
                           const juce::String& verifier, const juce::String& redirectUri)
{
    const auto code = query.getValue ("code", {});
    const auto state = query.getValue ("state", {});
    const auto error = query.getValue ("error", {});
    auto* result = new juce::DynamicObject();

    // An error parameter outweighs a code, and the state has to match as well. The verifier and
    // the redirect address go along with the code because the token request has to repeat both.
    if (code.isNotEmpty() && error.isEmpty() && state == expectedState)
    {
        result->setProperty ("code", code);
        result->setProperty ("codeVerifier", verifier);
        result->setProperty ("redirectUri", redirectUri);
    }
    else
    {
        result->setProperty ("error", error.isNotEmpty() ? error : juce::String ("State mismatch or missing code"));
    }

    return juce::var (result);
}

std::unique_ptr<SecretProtector> makeMachineProtector (bool allowTestStore)
{
    // Used only when allowTestStore is set, and only as an absolute path; an unset or relative
    // value leads to NoKeyStore.
    const auto folder = juce::SystemStats::getEnvironmentVariable ("OSTREVANE_TEST_SECRET_STORE", {});

    // A headless run keeps its hands off the desktop's keyring: its key lives in the
    // test folder, or nowhere.
    if (allowTestStore)
        return folder.startsWithChar ('/') ? std::make_unique<AesGcmProtector> (std::make_unique<FolderKeyStore> (juce::File (folder)))
                                           : std::make_unique<AesGcmProtector> (std::make_unique<NoKeyStore>());

    return std::make_unique<AesGcmProtector> (std::make_unique<SecretServiceKeyStore>());
}

//==============================================================================
namespace
{
    // The style is inline and nothing else is loaded, since the listener answers one request per
    // connection and stops after the redirect.
    juce::String pageFor (bool success)
    {
        const juce::String heading = success ? "Signed in successfully" : "Authentication failed";
        const juce::String paragraph = success ? "You can close this tab and return to Ostrevane Pro."
                                               : "Please close this tab and try again in Ostrevane Pro.";
        return "\n<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Ostrevane Pro</title><style>"
               "body{font-family:-apple-system,BlinkMacSystemFont,'Segoe UI',sans-serif;display:flex;align-items:center;"
               "justify-content:center;height:100vh;margin:0;background:#0a0a0a;color:#f5f5f5}"
               ".card{text-align:center;padding:48px}h1{font-size:24px;margin-bottom:12px"
               + juce::String (success ? "" : ";color:#ef4444") + "}p{color:#a3a3a3;font-size:16px}</style></head>"
               "<body><div class=\"card\"><h1>" + heading + "</h1><p>" + paragraph + "</p></div></body></html>";
    }

    // Queues the callback for the message thread, so the listener thread never runs it itself. The
    // lambda owns both callback and result, which therefore outlive the thread that posted them.
    void post (std::function<void (const juce::var&)> callback, juce::var result)
    {
        juce::MessageManager::callAsync ([c = std::move (callback), r = std::move (result)] { if (c != nullptr) c (r); });
    }

    juce::var errorResult (const juce::String& text)
    {
        auto* result = new juce::DynamicObject();
        result->setProperty ("error", text);
        return juce::var (result);
    }
} // namespace

/** The loopback listener of one sign-in. It serves connections one at a time until one
    carries the sign-in's state, the sign-in's time runs out or it is closed: a port
    scanner, a favicon request or a stray page cannot end the sign-in, and neither can
    a connection that never speaks. Every ending but a served redirect is "OAuth
    cancelled". */
class AuthManager::OAuthThread final : public juce::Thread
{
public:
    OAuthThread (juce::String v, juce::String s, std::function<void (const juce::var&)> r, int readLimit, int signInLimit)
        : juce::Thread ("OAuthListener"), verifier (std::move (v)), expectedState (std::move (s)), onResult (std::move (r)),
          readLimitMs ((juce::uint32) readLimit), signInLimitMs ((juce::uint32) signInLimit) {}

    // Bound to the loopback address only, so other machines cannot connect. It is called before
    // the thread starts, so boundPort is settled by the time run reads it. The port is asked back
    // from the socket, so a request for port 0 would also report the real number.
    bool listen (int port)
    {
        if (! listener.createListener (port, "127.0.0.1"))
            return false;

        boundPort = listener.getBoundPort();
        return true;
    }

    void close()                     { listener.close(); }
    int getPort() const noexcept     { return boundPort; }
    juce::String redirectUri() const { return "http://127.0.0.1:" + juce::String (boundPort); }

    void run() override
    {
        // The elapsed time is an unsigned 32-bit difference, which stays right when the counter
        // wraps: a start of 4294967000 and a reading of 704 give 1000 ms.
        const auto startedAt = juce::Time::getMillisecondCounter();

        for (;;)
        {
            if (threadShouldExit() || juce::Time::getMillisecondCounter() - startedAt >= signInLimitMs)
                break;

            // Polled, so that the sign-in's limit and a close are seen while nobody connects.
            const auto pending = listener.waitUntilReady (true, 100);

            if (pending < 0)
                break;

            if (pending == 0)
                continue;

            std::unique_ptr<juce::StreamingSocket> connection (listener.waitForNextConnection());

            if (connection == nullptr)
                break;

            // serve has already posted the result when it returns true, so this return skips the
            // cancelled answer below. That way a run posts exactly one result.
            if (serve (*connection))
                return;
        }

        post (onResult, errorResult ("OAuth cancelled"));
    }

private:
    /** Reads the request head, at most 4095 bytes and readLimitMs after the connection
        came; nothing when it closes, fails or stays silent. */
    juce::String readRequest (juce::StreamingSocket& connection)
    {
        const auto acceptedAt = juce::Time::getMillisecondCounter();
        juce::MemoryBlock bytes;
        char buffer[4096];

        // The first line end is enough, because parseRedirectQuery looks at nothing after it. A
        // longer line is cut at 4095 bytes and parsed as it stands.
        while (bytes.getSize() < 4095 && ! bytes.toString().contains ("\r\n"))
        {
            if (threadShouldExit() || juce::Time::getMillisecondCounter() - acceptedAt >= readLimitMs)
                return {};

            // Waits in slices of at most 100 ms, so a stop request or the read limit is noticed
            // while the peer sends nothing.
            const auto ready = connection.waitUntilReady (true, 100);

            if (ready < 0)
                return {};

            if (ready == 0)
                continue;

            const auto got = connection.read (buffer, (int) (4095 - bytes.getSize()), false);

            // Leaves the loop and does not return, so bytes that came before a close are still
            // parsed.
            if (got <= 0)
                break;

            bytes.append (buffer, (size_t) got);
        }

        return juce::String::fromUTF8 (static_cast<const char*> (bytes.getData()), (int) bytes.getSize());
    }

    void answer (juce::StreamingSocket& connection, const char* status, bool success)
    {
        // The length header below counts UTF-8 bytes, not characters, as HTTP requires.
        const auto page = pageFor (success);
        const auto response = juce::String ("HTTP/1.1 ") + status + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
                            + juce::String ((int) page.getNumBytesAsUTF8()) + "\r\nConnection: close\r\n\r\n" + page;

        if (connection.isConnected())
            connection.write (response.toRawUTF8(), (int) response.getNumBytesAsUTF8());

        // Gives the browser a moment to take the page before the socket closes. This is the
        // thread's own wait, so stopThread can cut it short.
        wait (200);
        connection.close();
    }

    /** True when the connection ended the sign-in (its result is posted). */
    bool serve (juce::StreamingSocket& connection)
    {
        const auto request = readRequest (connection);

        // A silent or failed connection gets no page, and run goes on to the next one.
        if (request.isEmpty())
        {
            connection.close();
            return false;
        }

        const auto query = parseRedirectQuery (request);

        // Only the redirect of this sign-in carries its state; anything else is not it.
        if (query.getValue ("state", {}) != expectedState)
        {
            // Refused without ending the sign-in: the real redirect can still come on a later
            // connection.
            answer (connection, "400 Bad Request", false);
            return false;
        }

        // The state is known to match here, so an error in the outcome comes from the redirect's
        // own error parameter or a missing code. A refusal such as error=access_denied thus ends
        // the sign-in too, with the failure page under a 200 status.
        const auto outcome = redirectOutcome (query, expectedState, verifier, redirectUri());
        answer (connection, "200 OK", ! outcome.hasProperty ("error"));
        post (onResult, outcome);
        return true;
    }

private:
    juce::StreamingSocket listener;
    const juce::String verifier, expectedState;
    std::function<void (const juce::var&)> onResult;
    const juce::uint32 readLimitMs, signInLimitMs;
    int boundPort = 0;
};

//==============================================================================
AuthManager::AuthManager() : AuthManager (KnownFolders::fromProcessEnvironment(), makeMachineProtector (false)) {}

// The legacy file in the documents folder is consulted only while the one in the app data folder
// does not exist. The sign-out file is separate, so a reason can outlast the record it belongs to.
AuthManager::AuthManager (const KnownFolders& folders, std::unique_ptr<SecretProtector> p, Seams s)
    : authFile (folders.appDataFolder().getChildFile (".auth.json")),
      legacyAuthFile (folders.documentsFolder().getChildFile (".auth.json")),
      signOutFile (folders.appDataFolder().getChildFile (".auth.sign-out.json")),
      protector (std::move (p)),
      seams (std::move (s))
{
}

AuthManager::~AuthManager()
{
    if (oauthThread != nullptr)
    {
        // The flag is set before the socket closes, so the loop ends on its next turn whatever the
        // closed socket reports. The cancelled result is only queued by then, and its callback can
        // run after this object is gone.
        oauthThread->signalThreadShouldExit();
        oauthThread->close();
        oauthThread->stopThread (2000);
    }
}

int AuthManager::getListeningPort() const
{
    // 0 stands for no sign-in waiting, which includes a thread that has finished but is still
    // held.
    return oauthThread != nullptr && oauthThread->isThreadRunning() ? oauthThread->getPort() : 0;
}

//==============================================================================
void AuthManager::noteNoSecretStore()
{
    // The exchange sets the flag on the first call, so the line is printed once however often
    // storing fails.
    if (! std::exchange (noStoreLogged, true))
        std::cout << "[Ostrevane][auth] no secret service; sign-in cannot be kept" << std::endl;
}

// An unreadable file, a blob that cannot be unprotected and text that does not start with "{" all
// give a void var, and getStoredState takes anything but an object as signed out. wasPlain tells
// it whether the record still has to be rewritten.
juce::var AuthManager::readRecordText (const juce::File& source, bool& wasPlain)
{
    juce::MemoryBlock bytes;
    wasPlain = false;

    if (files::readRegularFile (source, files::maxSmallTextBytes, bytes) != files::ReadOutcome::ok)
        return {};

    if (SecretProtector::looksProtected (bytes))
    {
        const auto plain = protector->unprotect (bytes);
        return plain.has_value() ? json::parse (plain->toString()).value : juce::var();
    }

    // A plain record (an earlier version's) starts with "{" after any blank.
    const auto text = bytes.toString();
    wasPlain = text.trimStart().startsWithChar ('{');
    return wasPlain ? json::parse (text).value : juce::var();
}

bool AuthManager::storeProtected (const juce::String& recordText)
{
    const auto blob = protector->protect (juce::MemoryBlock (recordText.toRawUTF8(), recordText.getNumBytesAsUTF8()));

    // Without a protected blob nothing is written: the record never falls back to plain text, and
    // authFile keeps what it had.
    if (! blob.has_value())
    {
        noteNoSecretStore();
        return false;
    }

    return writePrivateFileAtomically (authFile, blob->getData(), blob->getSize());
}

namespace
{
    constexpr const char* recordKeys[] = { "userId", "email", "displayName", "refreshToken", "idToken", "tokenExpiresAt" };

    // Copies the known fields only, so anything else in the source is dropped, and fills the gaps
    // so that readers find every key. A source holding just an email gives userId "" and
    // tokenExpiresAt 0. canChangePassword has no default: it is absent unless the source has it.
    juce::var buildRecord (const juce::var& from, bool withAuthenticated)
    {
        auto* record = new juce::DynamicObject();

        if (withAuthenticated)
            record->setProperty ("authenticated", true);

        for (const auto* key : recordKeys)
        {
            const juce::Identifier id (key);
            const bool present = from.getDynamicObject() != nullptr && from.getDynamicObject()->hasProperty (id);
            record->setProperty (id, present ? from[id] : (juce::String (key) == "tokenExpiresAt" ? juce::var (0) : juce::var ("")));
        }

        if (from.getDynamicObject() != nullptr && from.getDynamicObject()->hasProperty ("canChangePassword"))
            record->setProperty ("canChangePassword", from["canChangePassword"]);

        return juce::var (record);
    }
} // namespace

juce::var AuthManager::describeSignedOut() const
{
    auto* answer = new juce::DynamicObject();
    answer->setProperty ("authenticated", false);

    // The reason is added only when the file holds a JSON object; a missing or broken file just
    // leaves it out.
    if (signOutFile.existsAsFile())
        if (const auto reason = json::parse (files::readRegularText (signOutFile, files::maxSmallTextBytes).value_or (juce::String())).value; reason.getDynamicObject() != nullptr)
            answer->setProperty ("lastSignOutReason", reason);

    return juce::var (answer);
}

juce::var AuthManager::getStoredState()
{
    // authFile wins whenever it exists. If it cannot be read, the answer is signed out and the
    // legacy record is not tried.
    const bool fromAuthFile = authFile.existsAsFile();
    const auto source = fromAuthFile ? authFile : legacyAuthFile;

    if (! source.existsAsFile())
        return describeSignedOut();

    bool wasPlain = false;
    const auto record = readRecordText (source, wasPlain);

    if (record.getDynamicObject() == nullptr)
        return describeSignedOut();

    // A plain record is rewritten protected, and the plain file goes; without a key
    // store it stays where it is.
    if (wasPlain || ! fromAuthFile)
    {
        authFile.getParentDirectory().createDirectory();

        // The legacy file goes only after the protected copy was written, so a failure here loses
        // nothing. The whole record is stored, not the trimmed copy from buildRecord, so further
        // fields survive the move. The caller gets the signed-in answer even when the rewrite
        // failed.
        if (storeProtected (json::toString (record, json::Layout::compact)) && ! fromAuthFile)
            legacyAuthFile.deleteFile();
    }

    return buildRecord (record, true);
}

juce::var AuthManager::saveState (const juce::var& params)
{
    authFile.getParentDirectory().createDirectory();
    // The authenticated flag is left out of the stored record; getStoredState adds it when
    // reading.
    const auto record = buildRecord (params, false);
    const bool saved = storeProtected (json::toString (record, json::Layout::compact));

    // A kept sign-in makes the last sign-out reason obsolete.
    if (saved && signOutFile.existsAsFile())
        signOutFile.deleteFile();

    auto* answer = new juce::DynamicObject();
    answer->setProperty ("success", saved);
    return juce::var (answer);
}

juce::var AuthManager::clearState (const juce::var& params)
{
    bool ok = true;

    if (authFile.existsAsFile())
        ok = authFile.deleteFile();

    // The deletion stands before "&& ok" so that it runs even when the first one failed, while an
    // earlier failure still shows in the answer. The sign-out steps below follow the same pattern.
    if (legacyAuthFile.existsAsFile())
        ok = legacyAuthFile.deleteFile() && ok;

    const auto reason = json::isObject (params) ? json::textOf (params["reason"]) : juce::String();

    // Clearing without a reason also removes the one from an earlier sign-out, so it is not
    // reported again.
    if (reason.isEmpty())
    {
        if (signOutFile.existsAsFile())
            ok = signOutFile.deleteFile() && ok;
    }
    else
    {
        auto* record = new juce::DynamicObject();
        record->setProperty ("code", reason);
        // A reason is only ever taken from an object, so params is known to be one here.
        record->setProperty ("email", params.getDynamicObject()->hasProperty ("email") ? params["email"] : juce::var (""));
        // Milliseconds since 1970. describeSignedOut hands this whole record back as
        // lastSignOutReason.
        record->setProperty ("at", juce::Time::currentTimeMillis());
        const auto text = json::toStdString (juce::var (record), json::Layout::multiLine);
        signOutFile.getParentDirectory().createDirectory();
        ok = writePrivateFileAtomically (signOutFile, text.data(), text.size()) && ok;
    }

    auto* answer = new juce::DynamicObject();
    answer->setProperty ("success", ok);
    return juce::var (answer);
}

//==============================================================================
void AuthManager::startGoogleOAuth (const juce::String& clientId, std::function<void (const juce::var&)> completion)
{
    // A sign-in still waiting ends: its thread reports "OAuth cancelled".
    if (oauthThread != nullptr)
    {
        oauthThread->signalThreadShouldExit();
        oauthThread->close();
        oauthThread->stopThread (1000);
        // The pointer has to be null again, because the loop below tries ports only while it is.
        oauthThread.reset();
    }

    unsigned char random[48];

    // Without secure random bytes no sign-in starts, since both the verifier and the state depend
    // on them.
    if (! fillSecureRandom (random, sizeof (random)))
        return post (std::move (completion), errorResult ("Failed to start local server"));

    // The 48 bytes are split without overlap, 32 for the verifier and 16 for the state. The state
    // travels through the browser, so it must reveal nothing about the verifier.
    const auto verifier = toBase64Url (random, 32);
    const auto state = toBase64Url (random + 32, 16);
    juce::zeromem (random, sizeof (random));

    // This generator only picks port numbers and takes no part in the secrets above. Offsets 0 to
    // 16382 give ports 49152 to 65534, inside the range for dynamic ports.
    std::mt19937 generator (std::random_device {}());
    std::uniform_int_distribution<int> offset (0, 16382);

    // A picked port may be in use, so up to five are tried and the first that binds is kept. Each
    // attempt gets its own copy of completion, because a failed thread is destroyed unstarted and
    // the error answer below still needs the callback.
    for (int attempt = 0; attempt < 5 && oauthThread == nullptr; ++attempt)
    {
        const auto port = seams.nextPort != nullptr ? seams.nextPort() : 49152 + offset (generator);
        auto thread = std::make_unique<OAuthThread> (verifier, state, completion, seams.readLimitMs.value_or (10000),
                                                     seams.signInLimitMs.value_or (signInLimitMs));

        if (thread->listen (port))
            oauthThread = std::move (thread);
    }

    if (oauthThread == nullptr)
        return post (std::move (completion), errorResult ("Failed to start local server"));

    // The socket is already listening before the browser opens, so even an immediate redirect
    // finds it.
    oauthThread->startThread();

    const auto endpoint = seams.authorizationEndpoint.isNotEmpty() ? seams.authorizationEndpoint : juce::String (googleAuthorizationEndpoint);
    // Only the challenge goes into the address; the verifier stays with the thread. The challenge
    // and the state need no escaping, as their alphabet is safe in URLs. Offline access asks
    // Google for a refresh token, and the consent prompt makes it issue one on repeated sign-ins
    // too.
    const auto address = endpoint + "?client_id=" + percentEncodeOAuth (clientId)
                       + "&redirect_uri=" + percentEncodeOAuth (oauthThread->redirectUri())
                       + "&response_type=code&scope=" + percentEncodeOAuth ("openid email profile")
                       + "&code_challenge=" + pkceChallenge (verifier)
                       + "&code_challenge_method=S256&state=" + state
                       + "&access_type=offline&prompt=consent";

    // Only an https endpoint is ever opened.
    if (openBrowser != nullptr && address.startsWithIgnoreCase ("https://"))
        openBrowser (address);
}

} // namespace ostrevane::services
