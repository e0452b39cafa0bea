#pragma once

#include "midieditorwindow/SecondaryWindowServices.h"
#include "platform/webview/WebView.h"
#include "platform/window/InAppOverlay.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace ostrevane::midieditorwindow
{

class MidiEditorWindow;
class DisposedWindows;

/** Creates, places, raises, focuses and closes the MIDI editor window of a track and
    its tool windows. It knows nothing of the bridge: the MIDI editor bridge calls it,
    and it reports closures and settled bounds through its owner's callbacks. At most
    one editor window and one window per tool. Message thread. */
class MidiEditorWindowHost
{
public:
    virtual ~MidiEditorWindowHost() = default;

    virtual void openWindow (const juce::String& trackId, const juce::String& title,
                             std::optional<juce::Rectangle<int>> requestedBounds, bool focus) = 0;
    virtual void raise (const juce::String& trackId, const juce::String& title, bool focus) = 0;
    virtual void closeWindow() = 0;
    virtual void pushToEditor (const juce::String& event, const juce::var& data) = 0;
    virtual void focusEditor (bool focus) = 0;
    virtual void beginEditorDrag() = 0;
    virtual void beginEditorResize (const juce::String& edge) = 0;
    virtual void setKeepOnTop (bool keepOnTop) = 0;
    virtual bool isFrontmost() const = 0;
    virtual void openToolWindow (const juce::String& toolId, const juce::String& trackId) = 0;
    virtual void closeToolWindow (const juce::String& toolId) = 0;
    virtual void pushToToolWindow (const juce::String& toolId, const juce::String& event, const juce::var& data) = 0;
    virtual void focusToolWindow (const juce::String& toolId) = 0;
    virtual void beginToolDrag (const juce::String& toolId) = 0;
    virtual void beginToolResize (const juce::String& toolId, const juce::String& edge) = 0;
};

/** One MIDI tool window's title, default and minimum size. */
struct MidiToolSpec
{
    const char* id;
    const char* title;
    juce::Point<int> defaultSize, minimumSize;
};

/** The tool table; null for an unknown id. */
const MidiToolSpec* findMidiTool (const juce::String& toolId);

/** Where a new editor window goes on these displays: centred in the primary work area
    at 960 × 600, or at the requested bounds on the display they overlap most, at least
    640 × 400 and clamped into its work area. */
juce::Rectangle<int> placeEditorWindow (const std::vector<DisplayArea>& displays,
                                        std::optional<juce::Rectangle<int>> requested);

/** A tool window centred on the editor window, within the work area of the editor's
    display, at most its default size (and no less than the area allows). */
juce::Rectangle<int> placeToolWindow (const std::vector<DisplayArea>& displays, juce::Rectangle<int> editorBounds,
                                      juce::Point<int> defaultSize);

/** The user area of the main display (else the first; the fallback without displays). */
juce::Rectangle<int> primaryWorkArea (const std::vector<DisplayArea>& displays, juce::Rectangle<int> fallback);

/** The user area of the display the rectangle lies on most (else the primary one). */
juce::Rectangle<int> workAreaFor (const std::vector<DisplayArea>& displays, juce::Rectangle<int> rect,
                                  juce::Rectangle<int> fallback);

/** Keeps a window of that size inside the area, its position as near as it can. */
juce::Point<int> clampInto (juce::Rectangle<int> area, juce::Point<int> position, juce::Point<int> size);

class MidiEditorWindowHostImpl final : public MidiEditorWindowHost
{
public:
    using WindowPointer = juce::Component::SafePointer<juce::Component>;
    using EditorViewFactory = std::function<std::unique_ptr<platform::WebView> (WindowPointer editorWindow)>;
    using EditorAddressBuilder = std::function<juce::String (const juce::String& trackId)>;
    using ToolViewFactory = std::function<std::unique_ptr<platform::WebView> (const juce::String& originTag, WindowPointer toolWindow)>;
    using ToolAddressBuilder = std::function<juce::String (const juce::String& tool, const juce::String& trackId)>;

    MidiEditorWindowHostImpl (EditorViewFactory editorOptionsFactory, EditorAddressBuilder editorUrlBuilder, WindowPointer owner,
                              ToolViewFactory toolOptionsFactory, ToolAddressBuilder toolUrlBuilder,
                              SecondaryWindowServices services);
    ~MidiEditorWindowHostImpl() override;

    void openWindow (const juce::String& trackId, const juce::String& title,
                     std::optional<juce::Rectangle<int>> requestedBounds, bool focus) override;
    void raise (const juce::String& trackId, const juce::String& title, bool focus) override;
    void closeWindow() override;
    void pushToEditor (const juce::String& event, const juce::var& data) override;
    void focusEditor (bool focus) override;
    void beginEditorDrag() override;
    void beginEditorResize (const juce::String& edge) override;
    void setKeepOnTop (bool keepOnTop) override;
    bool isFrontmost() const override;
    void openToolWindow (const juce::String& toolId, const juce::String& trackId) override;
    void closeToolWindow (const juce::String& toolId) override;
    void pushToToolWindow (const juce::String& toolId, const juce::String& event, const juce::var& data) override;
    void focusToolWindow (const juce::String& toolId) override;
    void beginToolDrag (const juce::String& toolId) override;
    void beginToolResize (const juce::String& toolId, const juce::String& edge) override;

    /** The main page's floating panels in screen pixels, kept clear of the editor. */
    void setOverlayRects (std::vector<platform::InAppOverlay> overlays);
    const std::vector<platform::InAppOverlay>& getOverlayRects() const  { return overlayRects; }

    /** A modal of the main page opened (true) or closed (false). */
    void setInAppModalActive (bool modal);

    MidiEditorWindow* getEditorWindow() const noexcept        { return editorWindow.get(); }
    MidiEditorWindow* getToolWindow (const juce::String& toolId) const;

    std::function<void()> onEditorClosed;
    std::function<void (const juce::String& toolId)> onToolWindowClosed;
    std::function<void (juce::Rectangle<int>)> onEditorBoundsChanged;

private:
    void disposeToolWindows();
    void editorCloseRequested (juce::Component::SafePointer<MidiEditorWindow> window);
    void toolCloseRequested (const juce::String& toolId, juce::Component::SafePointer<MidiEditorWindow> window);
    void editorBoundsChanged (juce::Component::SafePointer<MidiEditorWindow> window, juce::Rectangle<int> bounds);

    EditorViewFactory editorOptionsFactory;
    EditorAddressBuilder editorUrlBuilder;
    ToolViewFactory toolOptionsFactory;
    ToolAddressBuilder toolUrlBuilder;
    std::map<juce::String, std::unique_ptr<MidiEditorWindow>> toolWindows;
    WindowPointer owner;
    std::unique_ptr<MidiEditorWindow> editorWindow;
    std::vector<platform::InAppOverlay> overlayRects;
    bool keepOnTop = false;
    SecondaryWindowServices services;
    std::unique_ptr<DisposedWindows> pendingDeletion;

    JUCE_DECLARE_WEAK_REFERENCEABLE (MidiEditorWindowHostImpl)
};

} // namespace ostrevane::midieditorwindow
