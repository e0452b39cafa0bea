#pragma once

#include "app/FrontWindow.h"

#include <juce_events/juce_events.h>
#include <functional>

namespace ostrevane::app
{

class Workstation;

/** The user's quit: asks the page (which may hold unsaved work) and waits for its
    answer, then shows the shutdown notice and starts the staged teardown once the page
    has painted it (or 1.5 s later). On the session picker, or with a dead page, nobody
    needs asking and the quit is confirmed at once. Message thread. */
class QuitFlow
{
public:
    /** pageIsDead: the page's renderer has died and no page has loaded since. */
    QuitFlow (Workstation&, FrontWindow&, std::function<bool()> pageIsDead);

    void requestQuit();
    void confirmQuit();
    void cancelQuit();

    /** Asks and confirms at once: for a quit nobody can be asked about. */
    void quitWithoutConfirmation();

    /** The page painted the shutdown notice ("app.shutdownUiReady"). */
    void noteShutdownUiReady();

    bool isPending() const noexcept              { return pending; }
    bool isConfirmed() const noexcept            { return confirmed; }
    void setConfirmedForTest (bool isConfirmed)  { confirmed = isConfirmed; }

    /** Tells the page the quit goes ahead ("appShutdownRequested"), for its notice. */
    void announceShutdown();

    /** How long the shutdown notice gets to be painted before the teardown starts anyway. */
    static constexpr int shutdownPaintWaitMs = 1500;

private:
    Workstation& workstation;
    FrontWindow& window;
    std::function<bool()> pageIsDead;
    bool pending = false;
    bool confirmed = false;

    JUCE_DECLARE_WEAK_REFERENCEABLE (QuitFlow)
    JUCE_DECLARE_NON_COPYABLE (QuitFlow)
};

} // namespace ostrevane::app
