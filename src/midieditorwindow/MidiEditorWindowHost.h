#pragma once

#include "platform/webview/WebView.h"

#include <functional>
#include <memory>
#include <vector>

namespace ostrevane
{

/** A floating panel of the main page that native windows must not cover: its id and
    its rectangle in screen pixels. */
struct InAppOverlay
{
    juce::String id;
    juce::Rectangle<int> area;
};

} // namespace ostrevane

namespace ostrevane::midieditorwindow
{

/** Creates and owns the floating MIDI editor window and its tool windows, each showing
    its own page. The windows are made on demand by the editor commands; until those
    exist no window is ever open. Message thread. */
class MidiEditorWindowHost
{
public:
    virtual ~MidiEditorWindowHost() = default;

    virtual bool isWindowOpen() const = 0;
    virtual void closeWindow() = 0;
    virtual void closeToolWindow (const juce::String& tool) = 0;
    virtual juce::StringArray getOpenToolWindows() const = 0;

    /** The editor window was closed from its own close button (posted). */
    std::function<void()> onWindowClosed;

    /** A tool window was closed from the window itself. */
    std::function<void (const juce::String& tool)> onToolWindowClosed;

    /** The editor window moved or was resized. */
    std::function<void (juce::Rectangle<int>)> onBoundsChanged;
};

class MidiEditorWindowHostImpl final : public MidiEditorWindowHost
{
public:
    using WindowPointer = juce::Component::SafePointer<juce::Component>;
    using EditorViewFactory = std::function<std::unique_ptr<platform::WebView> (WindowPointer editorWindow)>;
    using EditorAddressBuilder = std::function<juce::String (const juce::String& trackId)>;
    using ToolViewFactory = std::function<std::unique_ptr<platform::WebView> (const juce::String& originTag, WindowPointer toolWindow)>;
    using ToolAddressBuilder = std::function<juce::String (const juce::String& tool, const juce::String& trackId)>;

    MidiEditorWindowHostImpl (EditorViewFactory editorViews, EditorAddressBuilder editorAddress, WindowPointer mainWindow,
                              ToolViewFactory toolViews, ToolAddressBuilder toolAddress)
        : makeEditorView (std::move (editorViews)), editorPageAddress (std::move (editorAddress)),
          owner (mainWindow), makeToolView (std::move (toolViews)), toolPageAddress (std::move (toolAddress)) {}

    bool isWindowOpen() const override                      { return false; }
    void closeWindow() override                             {}
    void closeToolWindow (const juce::String&) override     {}
    juce::StringArray getOpenToolWindows() const override   { return {}; }

    juce::String editorAddressFor (const juce::String& trackId) const
    {
        return editorPageAddress != nullptr ? editorPageAddress (trackId) : juce::String();
    }

    juce::String toolAddressFor (const juce::String& tool, const juce::String& trackId) const
    {
        return toolPageAddress != nullptr ? toolPageAddress (tool, trackId) : juce::String();
    }

    WindowPointer getOwner() const                          { return owner; }

    /** The main page's floating panels, kept clear of the editor window. */
    void setOverlayRects (std::vector<InAppOverlay> overlays) { overlayRects = std::move (overlays); }
    const std::vector<InAppOverlay>& getOverlayRects() const  { return overlayRects; }

    /** A modal on the main page opened (true) or closed (false). */
    void setInAppModalActive (bool active)                  { inAppModalActive = active; }
    bool isInAppModalActive() const noexcept                { return inAppModalActive; }

private:
    EditorViewFactory makeEditorView;
    EditorAddressBuilder editorPageAddress;
    WindowPointer owner;
    ToolViewFactory makeToolView;
    ToolAddressBuilder toolPageAddress;
    std::vector<InAppOverlay> overlayRects;
    bool inAppModalActive = false;
};

} // namespace ostrevane::midieditorwindow
