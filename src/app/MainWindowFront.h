#pragma once

#include "app/MainWindow.h"

namespace ostrevane
{

/** What the services, the quit, the page's recovery and the page's application
    commands ask of the main window: each answered from the window's own state, so that
    the window itself keeps only its window work. Message thread. */
class MainWindow::DesktopFront final : public app::Workstation::Front,
                                       public app::FrontWindowCommands
{
public:
    explicit DesktopFront (MainWindow& owner) noexcept : window (owner) {}

    // Workstation::Front
    bool isMidiEditorOpen() const override;
    void pushToMidiEditorWindows (const juce::String& event, const juce::var& data) override;
    juce::StringArray midiEditorWindowTrackIds() const override;
    void closeMidiEditorWindow() override;
    void closeAutomationWindow() override;
    bool isPageOnScreen() override;
    void refreshWindowChromeState() override;
    void hideWindow() override;
    void cancelWindowWork() override;
    void closeWindows() override;

    // FrontWindow
    bool isOnSessionPicker() const override;
    bool isShowingUncloaked() const override;
    void showMessageBox (const juce::String& title, const juce::String& message,
                         const juce::StringArray& buttons, std::function<void (int)> onResult) override;
    void dismissMessageBox() override;

    // FrontWindowCommands
    void setOnSessionPicker (bool onPicker) override;
    void pushWindowChromeState (bool force) override;
    bool toggleFullscreen() override;
    void toggleMaximised() override;
    void minimiseWindow() override;
    void beginWindowDrag() override;
    void beginWindowResize (const juce::String& direction) override;
    const juce::Component& pageArea() const override;
    void noteInAppModal (bool modal) override;
    void setPageBackground (juce::Colour) override;
    bool hasSystemClipboard() const override;

private:
    MainWindow& window;
    std::unique_ptr<juce::AlertWindow> activeMessageBox;

    JUCE_DECLARE_NON_COPYABLE (DesktopFront)
};

} // namespace ostrevane
