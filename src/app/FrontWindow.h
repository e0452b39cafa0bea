#pragma once

#include <juce_gui_basics/juce_gui_basics.h>
#include <functional>

namespace ostrevane::app
{

/** What the quit flow and the page's recovery ask of whatever shows the main page: a
    window on the desktop, or a front with no window at all. */
class FrontWindow
{
public:
    virtual ~FrontWindow() = default;

    /** The page shows the session picker, where a quit loses nothing. */
    virtual bool isOnSessionPicker() const = 0;

    /** The user sees the page: a shutdown notice is worth painting first. */
    virtual bool isShowingUncloaked() const = 0;

    /** Asks the user; onResult gets 1 for the first button and 0 for the last (one
        button: 0). Without a display nobody is asked and onResult never runs. */
    virtual void showMessageBox (const juce::String& title, const juce::String& message,
                                 const juce::StringArray& buttons, std::function<void (int)> onResult) = 0;

    /** Closes an open question without an answer. */
    virtual void dismissMessageBox() = 0;
};

/** The front as the page's window commands reach it (AppCommandAdapter): what a window
    on the desktop and a front with no window do differently. Message thread. */
class FrontWindowCommands : public FrontWindow
{
public:
    /** The page moved between the session picker and the workstation view. */
    virtual void setOnSessionPicker (bool onPicker) = 0;

    /** Sends "windowChromeState"; an unchanged state only when forced. */
    virtual void pushWindowChromeState (bool force) = 0;

    /** The page's caption: each returns at once; without a desktop only the state moves. */
    virtual bool toggleFullscreen() = 0;
    virtual void toggleMaximised() = 0;
    virtual void minimiseWindow() = 0;
    virtual void beginWindowDrag() = 0;
    virtual void beginWindowResize (const juce::String& direction) = 0;

    /** Where the page's view lies: its size, and its place on the screen. */
    virtual const juce::Component& pageArea() const = 0;

    /** The page's modal opened or closed (after its panels were placed). */
    virtual void noteInAppModal (bool modal) = 0;

    /** The colour behind the page, from the page's own theme. */
    virtual void setPageBackground (juce::Colour) = 0;

    /** The desktop's clipboard is there to use; without it the front keeps its own. */
    virtual bool hasSystemClipboard() const = 0;
};

} // namespace ostrevane::app
