#pragma once

#include <juce_graphics/juce_graphics.h>

#include <functional>
#include <optional>

namespace ostrevane::services { class UpdateManager; }

namespace ostrevane::bridge
{

/** What the "app.", "update." and secondary-window families need from the window that
    owns the page. The main window implements it; every call runs on the message thread. */
class AppCommandHost
{
public:
    virtual ~AppCommandHost() = default;

    // The page's life
    virtual void noteFrontendReady() = 0;
    virtual void setSplashStatus (const juce::String& message) = 0;
    virtual juce::String takeStartupProjectPath() = 0;
    virtual juce::var mirrorLocalStorage (const juce::var& params, const juce::String& origin) = 0;
    virtual juce::String resourceProviderRoot() = 0;
    virtual juce::var takeStartupNotices() = 0;
    virtual void enterDaw() = 0;
    virtual void enterPicker() = 0;

    // Quit
    virtual void closeWindow() = 0;
    virtual void confirmQuit() = 0;
    virtual void cancelQuit() = 0;
    virtual void noteShutdownUiReady() = 0;

    // The window
    virtual bool toggleFullscreen() = 0;
    virtual void toggleMaximised() = 0;
    virtual void minimiseWindow() = 0;
    virtual void beginWindowDrag() = 0;
    virtual void beginWindowResize (const juce::String& direction) = 0;
    virtual void requestWindowChromeState() = 0;
    virtual void setInAppOverlays (const juce::var& params) = 0;
    virtual void setNativeBackground (juce::Colour) = 0;

    // Updates and the clipboard
    virtual services::UpdateManager& updates() = 0;
    virtual void copyToClipboard (const juce::String& text) = 0;

    /** Opens a checked address in the default browser; the text reaches the browser as
        one argument, never a shell. */
    virtual void openInBrowser (const juce::String& address) = 0;

    /** Shows a checked folder in the file manager. */
    virtual void revealInFileManager (const juce::File& folder) = 0;

    /** The user's home folder (the folders "fs.revealInFinder" may show lie in it). */
    virtual juce::File homeFolder() = 0;

    /** The clipboard as text ("" when it holds none), and its replacement. */
    virtual juce::String clipboardText() = 0;

    /** Sends one event to the main page. */
    virtual void emitEvent (const juce::String& event, const juce::var& data) = 0;

    /** Where a sign-in's outcome goes once the browser returns ("authCallback"); it may
        be called after the window has gone, and then does nothing. */
    virtual std::function<void (const juce::var&)> signInOutcomeTarget() = 0;
};

/** The page's colour text as the native background takes it: "#rrggbb" gains an
    opaque alpha ("ffrrggbb"), anything else is read as it is; transparent black (what an
    unreadable text gives) means no change. */
std::optional<juce::Colour> nativeBackgroundFromText (const juce::String& colourText);

} // namespace ostrevane::bridge
