/*
 * Reacts to the main page's load and renderer events. A failed load is counted and schedules
 * another navigation, and a finished load resets the count. A renderer death first gives way to a
 * teardown or a quit; otherwise it stops the engine, then reloads the page or asks the user. The
 * reload comes back through pageFinishedLoading, which then shows the restart notice. The delayed
 * callbacks hold weak references, since they can run after this object is gone.
 */
#include "app/PageRecovery.h"

#include "app/LifecycleLog.h"
#include "app/QuitFlow.h"
#include "app/Workstation.h"
#include "bridge/BridgeBookkeeping.h"
#include "diagnostics/DiagnosticManager.h"
#include "engine/EngineManager.h"
#include "regions/RegionManager.h"

namespace ostrevane::app
{

PageRecovery::PageRecovery (Workstation& owner, QuitFlow& quitFlow, FrontWindow& front)
    : workstation (owner), quit (quitFlow), window (front)
{
}

void PageRecovery::listenTo (platform::WebView::Events& events)
{
    // These handlers hold a plain this, so the events must not fire once this object is gone.
    events.pageFinishedLoading = [this] (const juce::String& address) { pageFinishedLoading (address); };
    events.pageLoadHadNetworkError = [this] (const juce::String& error) { return pageLoadHadNetworkError (error); };
    events.webProcessTerminated = [this] (const juce::String& reason) { webProcessTerminated (reason); };
}

bool PageRecovery::pageLoadHadNetworkError (const juce::String& errorText)
{
    // Counts failures in a row; only a finished load sets it back to zero.
    ++failedLoadAttempts;
    lifecycleLine ("[Ostrevane][webview] page load error (attempt " + juce::String (failedLoadAttempts) + "): " + errorText);

    if (failedLoadAttempts > 10)
        return true;   // the browser shows its own error page

    // The wait grows by 250 ms per attempt up to 2000 ms: attempt 1 waits 250 ms, attempt 8
    // reaches 2000 ms, and 9 and 10 stay there. A teardown may begin during the wait, so it is
    // checked when the timer fires.
    juce::Timer::callAfterDelay (juce::jmin (failedLoadAttempts * 250, 2000), [weak = juce::WeakReference<PageRecovery> (this)]
    {
        if (weak == nullptr || weak->workstation.isTearingDown())
            return;

        lifecycleLine ("[Ostrevane][webview] retrying frontend navigation");
        weak->workstation.loadFrontend();
    });

    return false;
}

void PageRecovery::pageFinishedLoading (const juce::String& address)
{
    if (failedLoadAttempts > 0)
        lifecycleLine ("[Ostrevane][webview] page loaded after " + juce::String (failedLoadAttempts) + " failed attempt(s): " + address);

    // A later run of failures starts again with short delays and its full ten retries.
    failedLoadAttempts = 0;

    // Region jobs belong to the page that asked for them; a new page never hears of them.
    workstation.getRegionManager().cancelAllJobs();
    frontendDead = false;

    if (reloadAfterRendererDeath)
    {
        // Cleared before the notice is shown, so one reload gives one notice and an ordinary load
        // gives none.
        reloadAfterRendererDeath = false;
        showFrontendRestartedNotice();
    }
}

void PageRecovery::webProcessTerminated (const juce::String& reason)
{
    lifecycleLine ("[Ostrevane][webview] web process terminated: " + reason);
    handleFrontendRendererDeath (reason);
}

void PageRecovery::handleFrontendRendererDeath (const juce::String& reason)
{
    auto& diagnostics = diagnostics::DiagnosticManager::getInstance();
    frontendDead = true;

    // A page reloaded now would only be torn down again, so the death is just reported.
    if (workstation.isTearingDown() || quit.isConfirmed())
    {
        diagnostics.reportRendererExit (reason, "main_window", "none_shutting_down");
        return;
    }

    if (quit.isPending())
    {
        // Reported first, because confirmQuit can begin the teardown before it returns.
        diagnostics.reportRendererExit (reason, "main_window", "quit");
        quit.confirmQuit();
        return;
    }

    // The user can no longer see or stop what plays: playback and a take stop here, as the
    // notice after the reload tells them, and the new page starts from that state.
    workstation.getEngineManager().stop();
    workstation.pushTransportState();

    const bool reload = bridge::recordRendererDeath (rendererDeathTimesMs, juce::Time::currentTimeMillis());
    diagnostics.reportRendererExit (reason, "main_window", reload ? "reloaded" : "gave_up");

    if (reload)
    {
        lifecycleLine ("[Ostrevane][webview] reloading the frontend after renderer death");
        // Set before the navigation starts, so that the load it leads to finds the flag and tells
        // the user.
        reloadAfterRendererDeath = true;
        workstation.loadFrontend();
        return;
    }

    lifecycleLine ("[Ostrevane][webview] renderer died repeatedly; asking the user");
    askAfterRepeatedRendererDeaths();
}

void PageRecovery::askAfterRepeatedRendererDeaths()
{
    window.showMessageBox ("Ostrevane's interface keeps stopping",
                           "The Ostrevane interface stopped unexpectedly several times in a row. You can try reloading it again, or quit and reopen Ostrevane Pro.",
                           { "Reload", "Quit" },
                           [weak = juce::WeakReference<PageRecovery> (this)] (int result)
                           {
                               lifecycleLine ("[Ostrevane][webview] repeated-renderer-death dialog: result " + juce::String (result));

                               // The answer can come long after the question. QuitFlow marks the
                               // quit confirmed before it dismisses the box, so an answer caused
                               // by that dismissal ends here.
                               if (weak == nullptr || weak->workstation.isTearingDown() || weak->quit.isConfirmed())
                                   return;

                               // Result 1 is the first button, "Reload"; every other result goes
                               // on to the quit.
                               if (result == 1)
                               {
                                   // With the old deaths forgotten, the next one is judged afresh
                                   // instead of together with those that led to this question.
                                   weak->rendererDeathTimesMs.clear();
                                   weak->reloadAfterRendererDeath = true;
                                   weak->workstation.loadFrontend();
                                   return;
                               }

                               // The quit starts from a later message, after this callback has
                               // returned, so the object is checked once more.
                               juce::MessageManager::callAsync ([weak]
                               {
                                   if (weak != nullptr)
                                       weak->quit.requestQuit();
                               });
                           });
}

void PageRecovery::showFrontendRestartedNotice()
{
    window.showMessageBox ("Ostrevane's interface was restarted",
                           "The Ostrevane interface stopped unexpectedly and has been reloaded. Playback and recording were stopped. "
                           "Changes made since your last save may not have been kept, so check your session after reopening it.",
                           { "OK" }, nullptr);
}

} // namespace ostrevane::app
