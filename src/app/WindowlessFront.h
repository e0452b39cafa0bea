#pragma once

#include "app/AppCommandAdapter.h"
#include "app/FileChoosers.h"
#include "app/FrontWindow.h"
#include "app/PageRecovery.h"
#include "app/QuitFlow.h"
#include "app/SecondaryWindows.h"
#include "app/Workstation.h"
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
                              private FrontWindowCommands
{
public:
    explicit WindowlessFront (Workstation::Options);
    ~WindowlessFront() override;

    Workstation& getWorkstation() noexcept            { return *workstation; }
    QuitFlow& getQuitFlow() noexcept                  { return *quitFlow; }
    PageRecovery& getPageRecovery() noexcept          { return *pageRecovery; }
    AppCommandAdapter& getAppCommands() noexcept      { return *appCommands; }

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

    // FrontWindowCommands: there is no window to move, and no desktop clipboard.
    void setOnSessionPicker (bool picker) override    { onPicker = picker; }
    void pushWindowChromeState (bool force) override;
    bool toggleFullscreen() override;
    void toggleMaximised() override;
    void minimiseWindow() override                    {}
    void beginWindowDrag() override                   {}
    void beginWindowResize (const juce::String&) override {}
    const juce::Component& pageArea() const override  { return pageOwner; }
    void noteInAppModal (bool) override               {}
    void setPageBackground (juce::Colour) override;
    bool hasSystemClipboard() const override          { return false; }

    void connectMainPage();

    // The main page's relayed calls are answered while this lives: it stands where a
    // window would, at a desktop's size at the origin, and is never put on a desktop.
    juce::Component pageOwner;
    platform::RecordingWindowChrome chrome;
    std::unique_ptr<Workstation> workstation;
    std::unique_ptr<QuitFlow> quitFlow;
    std::unique_ptr<PageRecovery> pageRecovery;
    std::unique_ptr<FileChoosers> fileChoosers;
    std::unique_ptr<SecondaryWindows> secondaryWindows;
    std::unique_ptr<AppCommandAdapter> appCommands;
    juce::Colour pageBackground { 0xff1a1a1a };
    juce::String lastWindowChromeText;
    bool onPicker = true;
    bool fullScreen = false;

    JUCE_DECLARE_WEAK_REFERENCEABLE (WindowlessFront)
    JUCE_DECLARE_NON_COPYABLE (WindowlessFront)
};

} // namespace ostrevane::app
