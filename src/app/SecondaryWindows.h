#pragma once

#include "automationwindow/AutomationWindowBridge.h"
#include "midieditorwindow/MidiEditorWindowBridge.h"
#include "platform/webview/WebView.h"
#include "platform/window/WindowChrome.h"

#include <juce_gui_basics/juce_gui_basics.h>
#include <functional>
#include <memory>
#include <vector>

namespace ostrevane::app
{

class Workstation;

/** The windows beside the main page: the MIDI editor and its tools, the Automation
    window and the plug-in editor windows, each on a page of its own bound to the
    bridge. They keep above the main window where there is one; a front with no window
    (a headless start) has none, and the windows then float on their own. Message thread. */
class SecondaryWindows
{
public:
    using WindowPointer = juce::Component::SafePointer<juce::Component>;

    struct Setup
    {
        Workstation& workstation;
        platform::WindowChrome& chrome;

        /** False without a display: the windows keep their state and pages but never go
            on the desktop. */
        bool nativeWindows = false;

        /** The page factory; the headless page also hears of each plug-in window. */
        platform::WebViewFactory* webViews = nullptr;

        /** The main window, or null when nothing shows the main page in a window. */
        WindowPointer mainWindow;

        /** The page colour each new page view is cleared in. */
        std::function<juce::Colour()> pageBackground;

        /** The secondary pages' addresses. */
        std::function<juce::String (const juce::String& trackId)> midiEditorAddress;
        std::function<juce::String (const juce::String& tool, const juce::String& trackId)> midiToolAddress;
        juce::String automationAddress;
        std::function<juce::String (const juce::String& surface, const juce::String& insertId)> pluginWindowAddress;
    };

    explicit SecondaryWindows (Setup);

    /** The plug-in editor windows close first: their pages call through the bridge. */
    ~SecondaryWindows();

    bool isMidiEditorOpen() const;
    void pushToMidiEditorWindows (const juce::String& event, const juce::var& data);
    juce::StringArray midiEditorWindowTrackIds() const;
    void closeMidiEditorWindow();
    void closeAutomationWindow();

    /** The page's floating panels, in screen pixels, and whether its modal is open. */
    void setOverlays (const std::vector<platform::InAppOverlay>& overlays, bool modal);

    MidiEditorWindowBridge& getMidiEditorBridge() noexcept              { return *midiEditorBridge; }
    AutomationWindowBridge& getAutomationBridge() noexcept              { return *automationBridge; }

    /** A secondary page's view, bound to the bridge under its origin tag; null without a
        page factory. */
    std::unique_ptr<platform::WebView> makePageView (const juce::String& originTag, WindowPointer window);

private:
    void createMidiAndAutomationHosts (const SecondaryWindowServices&);
    void installEditorWindowHost (const SecondaryWindowServices&);

    Setup setup;
    std::unique_ptr<midieditorwindow::MidiEditorWindowHostImpl> midiEditorHost;
    std::unique_ptr<MidiEditorWindowBridge> midiEditorBridge;
    std::unique_ptr<automationwindow::AutomationWindowHostImpl> automationHost;
    std::unique_ptr<AutomationWindowBridge> automationBridge;

    JUCE_DECLARE_WEAK_REFERENCEABLE (SecondaryWindows)
    JUCE_DECLARE_NON_COPYABLE (SecondaryWindows)
};

} // namespace ostrevane::app
