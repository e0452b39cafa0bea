#pragma once

#include "inserts/PluginEditorWindow.h"
#include "midieditorwindow/FloatingPluginWindow.h"
#include "midieditorwindow/SecondaryWindowServices.h"
#include "platform/webview/WebView.h"

#include <deque>

namespace te { class Lv2SuilEditor; }

namespace ostrevane::midieditorwindow
{

/** The content of a plug-in window: the page on top (at most 76 pixels high when a
    native editor sits below it, else all of it) and the editor with a 12-pixel margin.
    The editor is deleted before the page. */
class PluginWindowContent final : public juce::Component
{
public:
    PluginWindowContent (juce::Component* pageComponent, bool external);
    ~PluginWindowContent() override;

    void setNativeEditor (std::unique_ptr<juce::AudioProcessorEditor>);
    std::unique_ptr<juce::AudioProcessorEditor> takeNativeEditor();
    juce::AudioProcessorEditor* getNativeEditor() const noexcept     { return nativeEditor.get(); }
    void resized() override;

    std::function<void (const juce::String&)> onEditorError;

    static constexpr int maxChromeHeight = 76, editorMargin = 12;

private:
    juce::Component placeholder;   // stands for a page that shows nothing (a headless page)
    juce::Component* page;
    std::unique_ptr<juce::AudioProcessorEditor> nativeEditor;
    const bool isExternal;
};

/** The floating window of one insert (see InsertManager::PluginEditorWindow): a
    FloatingPluginWindow kept above the main window, whose page draws the frame, title
    and status, and, for a hosted plug-in, the native editor below it. It follows its
    editor's size every 100 ms, keeps it inside the work area of its display (asking a
    too large editor once to shrink, then once to scale) and reloads a page whose web
    process died at most three times within two minutes. Message thread. */
class PluginEditorFloatingWindow final : public FloatingPluginWindow,
                                         public inserts::InsertManager::PluginEditorWindow
{
public:
    using WindowPointer = juce::Component::SafePointer<juce::Component>;
    using ViewFactory = std::function<std::unique_ptr<platform::WebView> (WindowPointer window)>;

    static constexpr juce::uint32 backgroundColour = 0xff191919;
    static constexpr int chromeWidth = 24, chromeHeight = 100;

    PluginEditorFloatingWindow (const juce::String& insertId, const juce::String& title, bool isExternal,
                                const ViewFactory& viewFactory, juce::String pageUrl, WindowPointer owner,
                                const SecondaryWindowServices& services);
    ~PluginEditorFloatingWindow() override;

    // InsertManager::PluginEditorWindow
    void pushEvent (const juce::String& event, const juce::var& data) override;
    void loadPage() override;
    void showTransparent() override;
    bool attachNativeEditor (std::unique_ptr<juce::AudioProcessorEditor>, juce::String& error) override;
    bool hasNativeEditor() const override           { return content != nullptr && content->getNativeEditor() != nullptr; }
    bool isEditorResizable() const override         { return editorResizable; }
    std::unique_ptr<juce::AudioProcessorEditor> takeNativeEditor() override;
    void markWebSurfaceReady() override;
    void requestPresent() override;
    void approveOpenAnyway() override;
    void showEditorError (const juce::String& text) override;
    void presentWhenReady() override;
    void applyContentSize (int width, int height, int minHeight, bool fixedSize) override;
    void startEditorTimer() override;
    void stopEditorTimer() override;
    void setInAppOverlays (std::vector<platform::InAppOverlay> rects) override      { FloatingPluginWindow::setInAppOverlays (std::move (rects)); }
    void acknowledgeOverlays() override             { FloatingPluginWindow::acknowledgeOverlays(); }
    void present() override;
    void hideForClosing() override;
    void beginDrag() override;
    void beginResize (const juce::String& direction) override;
    juce::Rectangle<int> getWindowBounds() const override   { return getBounds(); }

    /** Keeps a native editor inside the work area of the window's display. */
    void fitIntoWorkArea (bool centre);

    /** The window timer's step: asks for the editor, follows its size. */
    void tick();

    /** The web process of the page ended with this reason. */
    void webProcessTerminated (const juce::String& reason);

    bool isRevealed() const noexcept                { return revealed; }
    const juce::String& getPageUrl() const noexcept { return pageUrl; }
    juce::AudioProcessorEditor* getNativeEditor() const  { return content != nullptr ? content->getNativeEditor() : nullptr; }

    juce::BorderSize<int> getBorderThickness() override     { return {}; }
    void closeButtonPressed() override;
    void resized() override;

    bool fitPending = false, resizeTried = false, scaleRequested = false;
    int lastEditorWidth = 0, lastEditorHeight = 0;

private:
    std::optional<juce::Rectangle<int>> workArea() const;

    /** The native editor when it shows the plug-in's UI in a window of its own. */
    te::Lv2SuilEditor* ownWindowEditor() const;
    void setEditorLimits (bool resizable);

    std::unique_ptr<platform::WebView> webView;
    std::unique_ptr<PluginWindowContent> content;
    const juce::String pageUrl;
    SecondaryWindowServices services;
    std::unique_ptr<WindowTicks> ticks;
    std::deque<juce::int64> rendererDeathTimes;
    bool editorResizable = false;
    bool revealed = false;
    juce::Point<int> lastReportedSize;
    int statePushTarget = 0;

    JUCE_DECLARE_NON_COPYABLE (PluginEditorFloatingWindow)
};

/** The scale a too large editor is asked for: the smaller of the two quotients, rounded
    down to thousandths, within 0.25 .. 1 (1 for an editor without a size). */
double editorScaleForWorkArea (int availableWidth, int availableHeight, int editorWidth, int editorHeight);

/** The largest size of the editor's aspect within the available size (the editor's own
    when any of them is not above 0). */
juce::Point<int> shrunkenEditorSize (int availableWidth, int availableHeight, int editorWidth, int editorHeight);

} // namespace ostrevane::midieditorwindow
