/*
 * Checks AuthManager on real files and real loopback sockets: first the sign-in record kept on
 * disk, then the browser sign-in that ends in a redirect. The storage tests build managers over
 * one scratch home, and which key folder a manager gets decides whether it can read what another
 * one saved. The browser tests catch the address that would be opened, take the port and state
 * from it, and play the browser with a plain socket. The listener's page comes back over that
 * socket, while the outcome is delivered through the message loop, so tests pump messages before
 * they look at it.
 */
#include "services/AuthManager.h"
#include "support/ScratchFolder.h"
#include "support/Waiting.h"

#include <juce_gui_basics/juce_gui_basics.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace ostrevane;
using namespace ostrevane::services;

namespace
{
    // Writes everything on one line, so comparing two texts compares values and property order but
    // not layout.
    juce::String text (const juce::var& v)   { return juce::JSON::toString (v, true); }
    // Text that is not JSON gives a void var, which the storage test uses to show that a protected
    // record is not plain JSON.
    juce::var json (const juce::String& t)   { return juce::JSON::parse (t); }

    // Answers -1 when the file cannot be read by stat, so a missing file can never match an
    // expected mode. The mask drops the file type and leaves the nine permission bits.
    int modeOf (const juce::File& file)
    {
        // The word struct is needed here because stat also names the function called on the next
        // line.
        struct stat info {};
        return ::stat (file.getFullPathName().toRawUTF8(), &info) == 0 ? (int) (info.st_mode & 0777) : -1;
    }

    /** A sign-in store in a scratch home, its key in a folder of its own. */
    struct StoredSignIn : ::testing::Test
    {
        test::ScratchFolder scratch;
        // Reads scratch.root while it is being built, so it has to stay declared after scratch.
        KnownFolders folders { { { "HOME", scratch.root.getFullPathName() } } };

        // Every manager made here shares the same home and so the same record files. Calling it
        // again with the same key folder acts like a restart of the program; another folder name
        // acts like a user whose key cannot open the record.
        std::unique_ptr<AuthManager> make (const juce::String& keyFolder)
        {
            return std::make_unique<AuthManager> (folders, std::make_unique<AesGcmProtector> (
                std::make_unique<FolderKeyStore> (scratch.file (keyFolder))));
        }
    };
} // namespace

TEST (SignInRules, PkceStateAndRedirectParsing)
{
    // The challenge is the SHA-256 of the verifier in base64url without padding: 32 bytes become
    // 43 characters.
    EXPECT_EQ (pkceChallenge ("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    // A space has to become %20, not a plus sign. Brackets and ~_-. stay as they are, and é is
    // encoded byte by byte from its UTF-8 form, giving %C3%A9.
    EXPECT_EQ (percentEncodeOAuth ("openid email profile"), "openid%20email%20profile");
    EXPECT_EQ (percentEncodeOAuth ("http://127.0.0.1:5000"), "http%3A%2F%2F127.0.0.1%3A5000");
    EXPECT_EQ (percentEncodeOAuth (juce::String::fromUTF8 ("a(b)~_-.é")), "a(b)~_-.%C3%A9");

    struct Case { const char* request; const char* outcome; };
    // All cases expect state S. Parameter names match in any letter case, the last of two codes
    // wins, and with the right state an error outranks a code. In a%2Bb+c the plus must turn into
    // a space before %2B is decoded, giving "a+b c"; the other order would lose the real plus.
    const Case cases[] = {
        { "GET /?code=abc&state=S HTTP/1.1\r\nHost: x\r\n\r\n", R"({"code": "abc", "codeVerifier": "V", "redirectUri": "R"})" },
        { "GET /?STATE=S&CODE=a%2Bb+c HTTP/1.1\r\n\r\n",      R"({"code": "a+b c", "codeVerifier": "V", "redirectUri": "R"})" },
        { "GET /?state=T&code=abc HTTP/1.1\r\n\r\n",          R"({"error": "State mismatch or missing code"})" },
        { "GET /?state=S&code=abc&error=access_denied HTTP/1.1\r\n\r\n", R"({"error": "access_denied"})" },
        { "GET /favicon.ico HTTP/1.1\r\n\r\n",                R"({"error": "State mismatch or missing code"})" },
        { "GET /?state=S&code=old&code=new HTTP/1.1\r\n\r\n", R"({"code": "new", "codeVerifier": "V", "redirectUri": "R"})" },
        { "",                                                  R"({"error": "State mismatch or missing code"})" },
    };

    // The expected text is parsed and written again, so its spacing in the table does not matter.
    for (const auto& c : cases)
        EXPECT_EQ (text (redirectOutcome (parseRedirectQuery (c.request), "S", "V", "R")), text (json (c.outcome))) << c.request;
}

// One manager goes from signed out to saved, cleared, saved and cleared again. Each step relies on
// the files the step before it left, so the order matters.
TEST_F (StoredSignIn, TheRecordIsKeptOnlyProtectedAndTheSignOutIsRemembered)
{
    auto auth = make ("keys");
    EXPECT_EQ (text (auth->getStoredState()), text (json (R"({"authenticated": false})")));

    EXPECT_EQ (text (auth->saveState (json (R"({"userId": "u", "email": "e@x", "refreshToken": "rt-secret-123"})"))),
               text (json (R"({"success": true})")));
    // Fields missing from the save come back with defaults: empty texts for displayName and
    // idToken, 0 for tokenExpiresAt. canChangePassword is not filled in, and shows up only further
    // down where it was saved.
    EXPECT_EQ (text (auth->getStoredState()), text (json (R"({"authenticated": true, "userId": "u", "email": "e@x", "displayName": "",
        "refreshToken": "rt-secret-123", "idToken": "", "tokenExpiresAt": 0})")));

    const auto stored = auth->authFile.loadFileAsString();
    EXPECT_FALSE (stored.contains ("rt-secret-123"));
    EXPECT_TRUE (json (stored).isVoid());
    EXPECT_EQ (modeOf (auth->authFile), 0600);
    EXPECT_EQ (modeOf (scratch.file ("keys/auth-key")), 0600);
    EXPECT_EQ (modeOf (scratch.file ("keys")), 0700);

    // A file another key protected (another user's) reads as signed out.
    EXPECT_EQ (text (make ("other keys")->getStoredState()), text (json (R"({"authenticated": false})")));

    EXPECT_EQ (text (auth->clearState (json (R"({"reason": "expired", "email": "e@x"})"))), text (json (R"({"success": true})")));
    EXPECT_FALSE (auth->authFile.exists());
    // The text given as reason comes back as code, nested with the email and a time under
    // lastSignOutReason.
    const auto signedOut = auth->getStoredState();
    EXPECT_EQ (signedOut["lastSignOutReason"]["code"].toString(), "expired");
    EXPECT_EQ (signedOut["lastSignOutReason"]["email"].toString(), "e@x");
    EXPECT_GT ((juce::int64) signedOut["lastSignOutReason"]["at"], 0);
    EXPECT_TRUE (auth->signOutFile.loadFileAsString().contains ("\r\n"));
    EXPECT_EQ (modeOf (auth->signOutFile), 0600);

    // A later save removes the reason; a clear without a reason leaves none.
    auth->saveState (json (R"({"userId": "u", "canChangePassword": true})"));
    EXPECT_FALSE (auth->signOutFile.exists());
    EXPECT_TRUE ((bool) auth->getStoredState()["canChangePassword"]);
    // This clear leaves a reason file behind, so the one after it has something to remove. Without
    // it, the check for a missing file would prove nothing.
    auth->clearState (json (R"({"reason": "x"})"));
    auth->clearState (json ("{}"));
    EXPECT_FALSE (auth->signOutFile.exists());
    EXPECT_EQ (text (auth->getStoredState()), text (json (R"({"authenticated": false})")));
}

TEST_F (StoredSignIn, PlainRecordsAreRewrittenProtectedAndNothingIsKeptWithoutAKeyStore)
{
    auto auth = make ("keys");
    // Nothing has been saved in this home yet, so the folder for the old record is made by hand.
    auth->legacyAuthFile.getParentDirectory().createDirectory();
    // The leading spaces are deliberate input: a plain record must be recognised even when it does
    // not start with a brace.
    auth->legacyAuthFile.replaceWithText (R"(  {"userId": "old", "canChangePassword": true, "refreshToken": "legacy-secret"})");

    // Reading is what migrates: this one call returns the old record, writes it protected to
    // authFile and removes the plain file.
    const auto migrated = auth->getStoredState();
    EXPECT_TRUE ((bool) migrated["authenticated"]);
    EXPECT_EQ (migrated["userId"].toString(), "old");
    EXPECT_TRUE ((bool) migrated["canChangePassword"]);
    EXPECT_FALSE (auth->legacyAuthFile.exists());
    EXPECT_FALSE (auth->authFile.loadFileAsString().contains ("legacy-secret"));
    // The plain file is gone by now, so a fresh manager can get this user only from the protected
    // copy, with the key kept in the same folder.
    EXPECT_EQ (make ("keys")->getStoredState()["userId"].toString(), "old");

    // A plain record at the record's own place is rewritten too.
    auth->authFile.replaceWithText (R"({"userId": "plain", "refreshToken": "plain-secret"})");
    EXPECT_EQ (auth->getStoredState()["userId"].toString(), "plain");
    EXPECT_FALSE (auth->authFile.loadFileAsString().contains ("plain-secret"));

    // Without a key store: nothing is written, and a plain record stays where it is.
    auth->clearState (json ("{}"));
    // The clear above removed the protected record, so finding no authFile later shows that this
    // manager wrote none.
    AuthManager unkept (folders, std::make_unique<AesGcmProtector> (std::make_unique<NoKeyStore>()));
    EXPECT_EQ (text (unkept.saveState (json (R"({"userId": "u", "refreshToken": "rt"})"))), text (json (R"({"success": false})")));
    EXPECT_FALSE (unkept.authFile.exists());
    unkept.legacyAuthFile.replaceWithText (R"({"userId": "old"})");
    // The record still signs the user in, but stays in its plain file. Removing it without a
    // protected copy would lose the sign-in.
    EXPECT_EQ (unkept.getStoredState()["userId"].toString(), "old");
    EXPECT_TRUE (unkept.legacyAuthFile.existsAsFile());
    EXPECT_FALSE (unkept.authFile.exists());
}

namespace
{
    // The callbacks write into this fixture's lists. Managers are locals of the test bodies, so
    // they are destroyed before the lists are.
    struct BrowserSignIn : StoredSignIn
    {
        // Gives the test a JUCE message loop, which the pump helpers run to deliver outcomes.
        juce::ScopedJuceInitialiser_GUI gui;
        juce::StringArray opened;
        juce::Array<juce::var> outcomes;

        // The opener is replaced before the sign-in starts, so no real browser comes up. It runs
        // inside startGoogleOAuth: tests read opened[0] straight after this returns, without
        // pumping.
        void start (AuthManager& auth, const juce::String& clientId = "c")
        {
            auth.setBrowserOpener ([this] (const juce::String& address) { opened.add (address); });
            auth.startGoogleOAuth (clientId, [this] (const juce::var& outcome) { outcomes.add (outcome); });
        }

        /** The browser's redirect; answers the page the listener sent back. */
        static juce::String redirect (int port, const juce::String& requestLine)
        {
            juce::StreamingSocket browser;
            // The marker text matches no page a test looks for, so a failed connection shows up as
            // a failed check on the answer.
            if (! browser.connect ("127.0.0.1", port, 5000))
                return "<no connection>";
            const auto request = requestLine + "\r\nHost: 127.0.0.1\r\n\r\n";
            browser.write (request.toRawUTF8(), (int) request.getNumBytesAsUTF8());

            juce::MemoryBlock answer;
            char buffer[4096];
            // Reads until the listener closes the connection. A closed socket also counts as
            // ready, and read then gives 0 or less; five seconds of silence ends the loop too.
            // Bytes are gathered before being turned into text, so a character split between two
            // reads stays whole.
            while (browser.waitUntilReady (true, 5000) == 1)
            {
                const auto got = browser.read (buffer, sizeof (buffer), false);
                if (got <= 0)
                    break;
                answer.append (buffer, (size_t) got);
            }
            return answer.toString();
        }

        // Looks for the name between & and =, so code_challenge does not match
        // code_challenge_method. The first parameter, after the question mark, is not found, a
        // missing one gives an empty text, and the value stays percent-encoded.
        static juce::String queryValue (const juce::String& address, const juce::String& name)
        {
            return address.fromFirstOccurrenceOf ("&" + name + "=", false, false).upToFirstOccurrenceOf ("&", false, false);
        }
    };
} // namespace

TEST_F (BrowserSignIn, TheRedirectHandsTheCodeAndVerifierToThePage)
{
    auto auth = make ("keys");
    start (*auth);
    ASSERT_EQ (opened.size(), 1);

    const auto port = auth->getListeningPort();
    EXPECT_GE (port, 49152);
    EXPECT_LE (port, 65534);

    const auto& address = opened[0];
    const auto challenge = queryValue (address, "code_challenge");
    const auto state = queryValue (address, "state");
    // The challenge and state are taken from the address itself, so this comparison fixes only
    // their place and the rest of the text. Their lengths are checked next: 43 characters hold 32
    // bytes in base64url, 22 hold 16.
    EXPECT_EQ (address, juce::String (AuthManager::googleAuthorizationEndpoint) + "?client_id=c&redirect_uri=http%3A%2F%2F127.0.0.1%3A"
                        + juce::String (port) + "&response_type=code&scope=openid%20email%20profile&code_challenge=" + challenge
                        + "&code_challenge_method=S256&state=" + state + "&access_type=offline&prompt=consent");
    EXPECT_EQ (challenge.length(), 43);
    EXPECT_EQ (state.length(), 22);

    const auto page = redirect (port, "GET /?state=" + state + "&code=abc HTTP/1.1");
    EXPECT_TRUE (page.startsWith ("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ")) << page;
    EXPECT_TRUE (page.contains ("\r\nConnection: close\r\n\r\n\n<!DOCTYPE html>")) << page;
    EXPECT_TRUE (page.contains ("Signed in successfully"));

    ASSERT_TRUE (test::pumpUntil ([&] { return outcomes.size() == 1; }));
    const auto& outcome = outcomes[0];
    EXPECT_EQ (outcome["code"].toString(), "abc");
    EXPECT_EQ (outcome["redirectUri"].toString(), "http://127.0.0.1:" + juce::String (port));
    const auto verifier = outcome["codeVerifier"].toString();
    EXPECT_EQ (verifier.length(), 43);
    EXPECT_TRUE (verifier.containsOnly ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"));
    // Ties the verifier handed to the page to the challenge sent to the browser. A verifier from
    // another sign-in would have the right length but fail here.
    EXPECT_EQ (pkceChallenge (verifier), challenge);
}

TEST_F (BrowserSignIn, RequestsWithoutTheStateAreRefusedAndTheListenerGoesOn)
{
    auto auth = make ("keys");
    start (*auth);
    const auto port = auth->getListeningPort();
    const auto state = queryValue (opened[0], "state");

    // A stray page, a favicon, a forged redirect: each is answered 400 and ends nothing.
    for (const auto* requestLine : { "GET /?state=wrong&code=abc HTTP/1.1", "GET /favicon.ico HTTP/1.1", "GET /?code=abc HTTP/1.1",
                                     "POST / HTTP/1.1", "not http at all" })
    {
        SCOPED_TRACE (requestLine);
        const auto page = redirect (port, requestLine);
        EXPECT_TRUE (page.startsWith ("HTTP/1.1 400 Bad Request\r\n")) << page;
        EXPECT_TRUE (page.contains ("Authentication failed"));
    }

    // Delivers anything the refused requests may have posted. Without this, the list could be
    // empty just because no message had been handled yet.
    test::pumpMessagesPostedSoFar();
    EXPECT_TRUE (outcomes.isEmpty());
    EXPECT_EQ (auth->getListeningPort(), port) << "still listening";

    // The real redirect still signs in.
    EXPECT_TRUE (redirect (port, "GET /?code=abc&state=" + state + " HTTP/1.1").contains ("Signed in successfully"));
    ASSERT_TRUE (test::pumpUntil ([&] { return outcomes.size() == 1; }));
    EXPECT_EQ (outcomes[0]["code"].toString(), "abc");
}

TEST_F (BrowserSignIn, TheRightStateEndsTheSignInEvenWithAnErrorOrWithoutACode)
{
    struct Case { const char* query; const char* error; };
    const Case cases[] {
        { "error=access_denied&code=abc", "access_denied" },
        { "code=",                        "State mismatch or missing code" },
    };

    // Each round needs a new manager because the right state ends the sign-in, and emptied lists
    // so that index 0 belongs to this round.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.query);
        auto auth = make ("keys");
        outcomes.clear();
        opened.clear();
        start (*auth);
        const auto page = redirect (auth->getListeningPort(), juce::String ("GET /?") + c.query + "&state=" + queryValue (opened[0], "state") + " HTTP/1.1");
        // The status says whether the request belonged to this sign-in, not whether it succeeded:
        // a failure with the right state still gets 200, while a wrong state gets 400.
        EXPECT_TRUE (page.startsWith ("HTTP/1.1 200 OK\r\n")) << page;
        EXPECT_TRUE (page.contains ("Authentication failed"));
        ASSERT_TRUE (test::pumpUntil ([&] { return outcomes.size() == 1; }));
        EXPECT_EQ (outcomes[0]["error"].toString(), c.error);
    }
}

TEST_F (BrowserSignIn, ASecondStartOrNoFreePortEndTheSignIn)
{
    auto auth = make ("keys");

    // A second start while one waits: the first ends with "OAuth cancelled".
    start (*auth);
    start (*auth);
    ASSERT_TRUE (test::pumpUntil ([&] { return outcomes.size() == 1; }));
    EXPECT_EQ (text (outcomes[0]), text (json (R"({"error": "OAuth cancelled"})")));
    EXPECT_GT (auth->getListeningPort(), 0) << "the second sign-in goes on";

    // No port can be bound: every attempt names a port already taken.
    juce::StreamingSocket taken;
    // Port 0 lets the system pick a free port. The socket keeps it until the test ends, so each
    // attempt to bind it fails, and it is declared before the manager whose lambda refers to it.
    ASSERT_TRUE (taken.createListener (0, "127.0.0.1"));
    AuthManager blocked (folders, std::make_unique<AesGcmProtector> (std::make_unique<NoKeyStore>()),
                         AuthManager::Seams { [&] { return taken.getBoundPort(); }, {} });
    // The second sign-in of auth is still waiting and reports into the same lists, so they are
    // emptied before the blocked one starts.
    outcomes.clear();
    opened.clear();
    start (blocked);
    ASSERT_TRUE (test::pumpUntil ([&] { return outcomes.size() == 1; }));
    EXPECT_EQ (text (outcomes[0]), text (json (R"({"error": "Failed to start local server"})")));
    // The listener has to be bound before the address is opened; otherwise the browser would be
    // sent to a port where nobody answers.
    EXPECT_TRUE (opened.isEmpty());
}

TEST_F (BrowserSignIn, ASilentConnectionIsClosedAndTheListenerGoesOn)
{
    // The 100 cuts short the wait for a silent connection. No key store is needed, as nothing is
    // saved here.
    AuthManager auth (folders, std::make_unique<AesGcmProtector> (std::make_unique<NoKeyStore>()), AuthManager::Seams { {}, {}, 100 });
    start (auth);
    const auto port = auth.getListeningPort();

    juce::StreamingSocket silent;
    ASSERT_TRUE (silent.connect ("127.0.0.1", port, 5000));

    // The listener gives up on the connection and closes it; the sign-in goes on.
    char byte;
    // Ready with nothing to read means the other side closed the connection. The long wait is only
    // an upper bound for slow machines.
    EXPECT_TRUE (silent.waitUntilReady (true, 60000) == 1 && silent.read (&byte, 1, false) <= 0);
    test::pumpMessagesPostedSoFar();
    EXPECT_TRUE (outcomes.isEmpty());
    EXPECT_EQ (auth.getListeningPort(), port);

    EXPECT_TRUE (redirect (port, "GET /?code=abc&state=" + queryValue (opened[0], "state") + " HTTP/1.1").contains ("Signed in successfully"));
    ASSERT_TRUE (test::pumpUntil ([&] { return outcomes.size() == 1; }));
    EXPECT_EQ (outcomes[0]["code"].toString(), "abc");
}

TEST_F (BrowserSignIn, ASignInNobodyFinishesEndsAsCancelled)
{
    // The 200 limits the sign-in as a whole, and no browser ever connects.
    AuthManager auth (folders, std::make_unique<AesGcmProtector> (std::make_unique<NoKeyStore>()),
                      AuthManager::Seams { {}, {}, {}, 200 });
    start (auth);

    ASSERT_TRUE (test::pumpUntil ([&] { return outcomes.size() == 1; }));
    EXPECT_EQ (text (outcomes[0]), text (json (R"({"error": "OAuth cancelled"})")));
    // The port reads 0 once the listener has stopped. It is polled because the outcome may arrive
    // before that.
    EXPECT_TRUE (test::pumpUntil ([&] { return auth.getListeningPort() == 0; }));
}
