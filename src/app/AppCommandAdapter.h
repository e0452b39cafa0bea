#pragma once

#include "bridge/commands/AppCommands.h"

#include <juce_gui_basics/juce_gui_basics.h>
#include <functional>

namespace ostrevane::app
{

class FrontWindowCommands;
class QuitFlow;
class SecondaryWindows;
class Workstation;

/** The host of the page's application commands ("app." and "clipboard."), one for
    either front: what the commands ask of the services is answered here the same way,
    and what differs between a window on the desktop and none is asked of the front.
    Everything it is given outlives it. Message thread. */
class AppCommandAdapter final : public bridge::AppCommandHost
{
public:
    AppCommandAdapter (Workstation&, QuitFlow&, FrontWindowCommands&, SecondaryWindows&);

    /** Where the page's splash texts ("app.setSplashStatus") go; null drops them. */
    void setSplashStatusCallback (std::function<void (const juce::String&)> callback)   { splashStatusCallback = std::move (callback); }

    // The page's life
    void noteFrontendReady() override;
    void setSplashStatus (const juce::String& message) override;
    juce::String takeStartupProjectPath() override;
    juce::var mirrorLocalStorage (const juce::var& params, const juce::String& origin) override;
    juce::String resourceProviderRoot() override;
    juce::var takeStartupNotices() override;
    void enterDaw() override;
    void enterPicker() override;

    // Quit
    void closeWindow() override;
    void confirmQuit() override;
    void cancelQuit() override;
    void noteShutdownUiReady() override;

    // The window
    bool toggleFullscreen() override;
    void toggleMaximised() override;
    void minimiseWindow() override;
    void beginWindowDrag() override;
    void beginWindowResize (const juce::String& direction) override;
    void requestWindowChromeState() override;
    void setInAppOverlays (const juce::var& params) override;
    void setNativeBackground (juce::Colour) override;

    // Updates, the clipboard, the desktop's helpers and the page's events
    services::UpdateManager& updates() override;
    void copyToClipboard (const juce::String& text) override;
    juce::String clipboardText() override;
    void openInBrowser (const juce::String& address) override;
    void revealInFileManager (const juce::File& folder) override;
    juce::File homeFolder() override;
    void emitEvent (const juce::String& event, const juce::var& data) override;
    std::function<void (const juce::var&)> signInOutcomeTarget() override;

private:
    Workstation& workstation;
    QuitFlow& quitFlow;
    FrontWindowCommands& front;
    SecondaryWindows& secondaryWindows;
    std::function<void (const juce::String&)> splashStatusCallback;

    // The clipboard of a front without the desktop's, for the page to read back.
    juce::String ownClipboard;

    JUCE_DECLARE_WEAK_REFERENCEABLE (AppCommandAdapter)
    JUCE_DECLARE_NON_COPYABLE (AppCommandAdapter)
};

} // namespace ostrevane::app
