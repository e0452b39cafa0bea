#pragma once

#include <juce_core/juce_core.h>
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

} // namespace ostrevane::app
