/*
 * Serves the page's sign-in calls and its requests to open an outside address. Method names are
 * tied to handlers through row tables, and the rows that read, save or clear the stored sign-in
 * record are placed on the "localIo" lane. The browser sign-in is started with a target obtained
 * from the app service, and the page gets its answer without the outcome in it.
 */
#include "bridge/CommandServices.h"
#include "bridge/commands/AppCommands.h"
#include "bridge/commands/CommandFamilies.h"
#include "services/AuthManager.h"
#include "platform/launch/Launcher.h"

#include <iostream>

/** The sign-in family (the stored sign-in record and the browser sign-in) and the
    external address command. */
namespace ostrevane::bridge
{

namespace
{
    using S = CommandServices;
    using C = CommandCall;

    juce::var startGoogleOAuth (S& s, const C& c)
    {
        s.auth->startGoogleOAuth (readTextParam (c.params, "clientId"), s.app->signInOutcomeTarget());

        // {"started": true} confirms the launch only; it says nothing about whether the user
        // finishes signing in.
        auto* result = new juce::DynamicObject();
        result->setProperty ("started", true);
        return juce::var (result);
    }

    // The answer is void for an empty, an opened and a refused address alike, so the page cannot
    // tell them apart; a refusal shows only as the scheme in the log.
    juce::var openExternalUrl (S& s, const C& c)
    {
        const auto url = readTextParam (c.params, "url");

        if (url.isEmpty())
            return {};

        // Only web and mail addresses leave the program; a local file or a script is refused.
        if (platform::isOpenableAddress (url, true))
            s.app->openInBrowser (url);
        else
            std::cout << "[Ostrevane][webview] openExternalUrl refused: " << platform::addressScheme (url) << std::endl;

        return {};
    }

    const MethodRow signInRows[] {
        { "auth.getStoredState",   [] (S& s, const C&)     { return s.auth->getStoredState(); },           onLane ("localIo"), fromPluginWindow },
        { "auth.saveState",        [] (S& s, const C& c)   { return s.auth->saveState (c.params); },       onLane ("localIo") },
        { "auth.clearState",       [] (S& s, const C& c)   { return s.auth->clearState (c.params); },      onLane ("localIo") },
        { "auth.startGoogleOAuth", startGoogleOAuth },
    };

    const MethodRow externalUrlRows[] {
        { "openExternalUrl", openExternalUrl },
    };
} // namespace

const CommandFamilyTable& signInFamily()
{
    static const CommandFamilyTable family { .family = CommandFamily::signIn, .prefixes = { { "auth." } },
                                             .unknownGroup = "auth", .parts = { signInRows } };
    return family;
}

const CommandFamilyTable& externalUrlFamily()
{
    static const CommandFamilyTable family { .family = CommandFamily::externalUrl, .parts = { externalUrlRows } };
    return family;
}

} // namespace ostrevane::bridge
