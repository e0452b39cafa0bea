#pragma once

#include <juce_events/juce_events.h>
#include <functional>
#include <mutex>

namespace ostrevane
{

/** The page's sign-in record and the browser sign-in.

    The record is what the page stored after signing in (tokens included), so it is
    kept in memory for this run only: nothing of it is written to disk in the clear.
    Message thread and bridge lanes alike may call the record operations.
*/
class AuthManager
{
public:
    AuthManager() = default;

    /** The stored record as the page gave it; an empty object when none is stored. */
    juce::var getStoredState() const;

    /** Stores params as the record; answers {"success": true}. */
    juce::var saveState (const juce::var& params);

    /** Forgets the record and notes the sign-out; answers {"success": true}. */
    juce::var clearState (const juce::var& params);

    /** Starts a browser sign-in. The completion runs once, on the message thread, with
        {"code", "codeVerifier", "redirectUri"} or {"error"}. This build has no loopback
        listener yet, so every attempt ends with "Failed to start local server". */
    void startGoogleOAuth (const juce::String& clientId, std::function<void (const juce::var&)> completion);

    bool wasSignedOut() const;

private:
    mutable std::mutex lock;
    juce::var record;
    bool signedOut = false;
};

} // namespace ostrevane
