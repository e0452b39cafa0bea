#pragma once

#include "app/FileChoosers.h"
#include "app/FrontWindow.h"
#include "app/PageRecovery.h"
#include "app/QuitFlow.h"
#include "app/SecondaryWindows.h"
#include "app/Workstation.h"
#include "bridge/commands/AppCommands.h"
#include "platform/window/RecordingWindowChrome.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace ostrevane::app
{

/** What shows the workstation when nothing is shown: a headless start's front. It owns
    the Workstation and answers the services and the page's window commands as a main
    window off the desktop would (the full-screen toggle is only a state, the clipboard
    is its own, questions are logged), so the headless page sees the same answers. No
    top-level window is made, and so no desktop: a headless start never pays for one.
    Message thread. */
class WindowlessFront final : private Workstation::Front,
                              private FrontWindow,
                              private bridge::AppCommandHost
{
public:
    explicit WindowlessFront (Workstation::Options);
    ~WindowlessFront() override;

    Workstation& getWorkstation() noexcept            { return *workstation; }
    QuitFlow& getQuitFlow() noexcept                  { return *quitFlow; }
    PageRecovery& getPageRecovery() noexcept          { return *pageRecovery; }

    /** Where the page's splash texts go; null drops them. */
    void setSplashStatusCallback (std::function<void (const juce::String&)> callback)   { splashStatusCallback = std::move (callback); }

    bool isOnSessionPicker() const override           { return onPicker; }

private:
    // Workstation::Front
    bool isMidiEditorOpen() const override            { return secondaryWindows->isMidiEditorOpen(); }
    void pushToMidiEditorWindows (const juce::String& event, const juce::var& data) override   { secondaryWindows->pushToMidiEditorWindows (event, data); }
    juce::StringArray midiEditorWindowTrackIds() const override   { return secondaryWindows->midiEditorWindowTrackIds(); }
    void closeMidiEditorWindow() override             { secondaryWindows->closeMidiEditorWindow(); }
    void closeAutomationWindow() override             { secondaryWindows->closeAutomationWindow(); }
    bool isPageOnScreen() override                    { return false; }
    void refreshWindowChromeState() override          { pushWindowChromeState (false); }
    void hideWindow() override                        {}
    void cancelWindowWork() override                  { fileChoosers->abandonOpenDialog(); }
    void closeWindows() override;

    // FrontWindow: nobody sees the page, and nobody can be asked.
    bool isShowingUncloaked() const override          { return false; }
    void showMessageBox (const juce::String& title, const juce::String& message,
                         const juce::StringArray& buttons, std::function<void (int)> onResult) override;
    void dismissMessageBox() override                 {}

    // bridge::AppCommandHost
    void noteFrontendReady() override                 { workstation->noteFrontendReady(); }
    void setSplashStatus (const juce::String& message) override;
    juce::String takeStartupProjectPath() override    { return workstation->takeStartupProjectPath(); }
    juce::var mirrorLocalStorage (const juce::var& params, const juce::String& origin) override   { return workstation->mirrorLocalStorage (params, origin); }
    juce::String resourceProviderRoot() override;
    juce::var takeStartupNotices() override           { return workstation->takeStartupNotices(); }
    void enterDaw() override;
    void enterPicker() override;
    void closeWindow() override;
    void confirmQuit() override                       { quitFlow->confirmQuit(); }
    void cancelQuit() override                        { quitFlow->cancelQuit(); }
    void noteShutdownUiReady() override               { quitFlow->noteShutdownUiReady(); }
    bool toggleFullscreen() override;
    void toggleMaximised() override;
    void minimiseWindow() override                    {}
    void beginWindowDrag() override                   {}
    void beginWindowResize (const juce::String&) override {}
    void requestWindowChromeState() override          { pushWindowChromeState (true); }
    void setInAppOverlays (const juce::var& params) override;
    void setNativeBackground (juce::Colour) override;
    services::UpdateManager& updates() override                 { return workstation->getUpdateManager(); }
    void copyToClipboard (const juce::String& text) override   { clipboard = text; }
    void openInBrowser (const juce::String& address) override;
    void revealInFileManager (const juce::File& folder) override;
    juce::File homeFolder() override;
    juce::String clipboardText() override             { return clipboard; }
    void emitEvent (const juce::String& event, const juce::var& data) override   { workstation->emitEvent (event, data); }
    std::function<void (const juce::var&)> signInOutcomeTarget() override;

    void connectMainPage();
    void pushWindowChromeState (bool force);

    // The main page's relayed calls are answered while this lives: it stands where a
    // window would, and is never put on a desktop.
    juce::Component pageOwner;
    platform::RecordingWindowChrome chrome;
    std::unique_ptr<Workstation> workstation;
    std::unique_ptr<QuitFlow> quitFlow;
    std::unique_ptr<PageRecovery> pageRecovery;
    std::unique_ptr<FileChoosers> fileChoosers;
    std::unique_ptr<SecondaryWindows> secondaryWindows;
    std::function<void (const juce::String&)> splashStatusCallback;
    juce::Colour pageBackground { 0xff1a1a1a };
    juce::String clipboard;
    juce::String lastWindowChromeText;
    bool onPicker = true;
    bool fullScreen = false;

    JUCE_DECLARE_WEAK_REFERENCEABLE (WindowlessFront)
    JUCE_DECLARE_NON_COPYABLE (WindowlessFront)
};

} // namespace ostrevane::app
