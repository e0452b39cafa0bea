#pragma once

#include "app/FrontWindow.h"
#include "platform/webview/WebView.h"

#include <juce_events/juce_events.h>
#include <deque>

namespace ostrevane::app
{

class QuitFlow;
class Workstation;

/** Keeps the main page alive: a failed load is retried with growing delays (the
    eleventh is left to the browser's own error page); a renderer that dies is reloaded,
    and after repeated deaths the user is asked whether to reload or quit. A death while
    a quit waits confirms the quit, as the page can no longer answer. Message thread. */
class PageRecovery
{
public:
    PageRecovery (Workstation&, QuitFlow&, FrontWindow&);

    /** Routes the main page's load and renderer events to this. */
    void listenTo (platform::WebView::Events& events);

    /** The main page's view events. */
    bool pageLoadHadNetworkError (const juce::String& errorText);
    void pageFinishedLoading (const juce::String& address);
    void webProcessTerminated (const juce::String& reason);

    /** reason: "render_process_exited" or "render_process_unresponsive". */
    void handleFrontendRendererDeath (const juce::String& reason);
    void askAfterRepeatedRendererDeaths();
    void showFrontendRestartedNotice();

    /** The page's renderer has died and no page has loaded since. */
    bool isFrontendDead() const noexcept                       { return frontendDead; }

    /** The page is being reloaded after a renderer death; the next load tells the user. */
    bool isReloadPendingAfterRendererDeath() const noexcept    { return reloadAfterRendererDeath; }

private:
    Workstation& workstation;
    QuitFlow& quit;
    FrontWindow& window;
    bool frontendDead = false;
    bool reloadAfterRendererDeath = false;
    std::deque<juce::int64> rendererDeathTimesMs;
    int failedLoadAttempts = 0;

    JUCE_DECLARE_WEAK_REFERENCEABLE (PageRecovery)
    JUCE_DECLARE_NON_COPYABLE (PageRecovery)
};

} // namespace ostrevane::app
