#pragma once

#include "inserts/InsertManager.h"
#include "platform/window/InAppOverlay.h"

#include <atomic>
#include <vector>

namespace ostrevane::inserts
{

/** The floating window of one insert: a page of the front end on top and, for a hosted
    plug-in, its native editor below. The insert manager keeps one per insert id and
    drives it through this interface; the window itself (a desktop window with a web
    view, or its headless double) is made by the editor window host.

    It is made fully transparent and shown only once its page is ready and, for a hosted
    plug-in, an editor is attached, an error is shown or the crash notice asks for "Open
    Anyway". Message thread. */
class InsertManager::PluginEditorWindow
{
public:
    PluginEditorWindow (const juce::String& id, bool external) : insertId (id), isExternal (external) {}
    virtual ~PluginEditorWindow() = default;

    const juce::String insertId;
    const bool isExternal;

    /** The editor crashed the program before: the page asks whether to open it anyway. */
    bool awaitingOpenApproval = false;
    bool openAnywayApproved = false;
    bool editorFailed = false;
    bool webSurfaceReady = false;
    bool presentReady = false;

    /** The state last sent to the page ("loading", "ready", "error", "editorCrashed"). */
    juce::String status, message;

    /** Asks the manager to close this window; asks it to open and attach the editor. */
    std::function<void (PluginEditorWindow*)> onClose;
    std::function<void()> onOpenEditor;
    std::function<void (const juce::var&)> onWindowKey;

    /** Stores the state and pushes "pluginWindowState" {insertId, status, [message]}. */
    void sendWindowState (const juce::String& newStatus, const juce::String& newMessage);

    /** Delivers {"event", "data"} to the window's page; an envelope above 16384 bytes of
        UTF-8 is dropped. */
    virtual void pushEvent (const juce::String& event, const juce::var& data) = 0;

    /** Navigates the web view to the window's page; shows the still transparent window. */
    virtual void loadPage() = 0;
    virtual void showTransparent() = 0;

    /** Takes the editor into the window (sized, limits set, laid out); false and error
        text when it cannot. The editor is deleted when the window does not keep it. */
    virtual bool attachNativeEditor (std::unique_ptr<juce::AudioProcessorEditor> editor, juce::String& error) = 0;
    virtual bool hasNativeEditor() const = 0;
    virtual bool isEditorResizable() const = 0;

    /** Gives up the native editor (out of the window), or null when there is none. */
    virtual std::unique_ptr<juce::AudioProcessorEditor> takeNativeEditor() = 0;

    virtual void markWebSurfaceReady() = 0;
    virtual void requestPresent() = 0;
    virtual void approveOpenAnyway() = 0;
    virtual void showEditorError (const juce::String& text) = 0;
    virtual void presentWhenReady() = 0;
    virtual void applyContentSize (int width, int height, int minHeight, bool fixedSize) = 0;

    virtual void startEditorTimer() = 0;
    virtual void stopEditorTimer() = 0;

    virtual void setInAppOverlays (std::vector<platform::InAppOverlay> overlays) = 0;
    virtual void acknowledgeOverlays() = 0;
    virtual void present() = 0;

    /** Cloaks and hides the window, bringing the main window forward when it had focus. */
    virtual void hideForClosing() = 0;
    virtual void beginDrag() = 0;
    virtual void beginResize (const juce::String& direction) = 0;

    virtual juce::Rectangle<int> getWindowBounds() const = 0;

    static constexpr int maxEnvelopeBytes = 16384;

    JUCE_DECLARE_WEAK_REFERENCEABLE (PluginEditorWindow)
};

/** Tells the change watch when a hosted processor last reported a change. Its callbacks
    come from whatever thread the processor notifies on, the audio thread included, so
    the stamp is an atomic read on the message thread without a lock. */
struct InsertManager::EditorStateProbe final : public juce::AudioProcessorListener
{
    EditorStateProbe (te::Plugin::Ptr plugin, juce::AudioProcessor& processor);
    ~EditorStateProbe() override;

    /** Stops listening and releases the plug-in. */
    void detach();

    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override   { stamp(); }
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override  { stamp(); }
    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int) override { stamp(); }

    double getLastChangeMs() const noexcept     { return lastChangeMs.load (std::memory_order_relaxed); }

    /** Milliseconds of the monotonic clock; -1 until a change is seen. */
    std::atomic<double> lastChangeMs { -1.0 };

private:
    void stamp() noexcept   { lastChangeMs.store (juce::Time::getMillisecondCounterHiRes(), std::memory_order_relaxed); }

    te::Plugin::Ptr plugin;
    juce::AudioProcessor* processor = nullptr;
};

/** What an editor window needs from the program: made by the main window. */
struct InsertManager::EditorWindowHost
{
    /** A new window for the insert (title, hosted or built-in); null when none can be
        made. */
    std::function<std::unique_ptr<PluginEditorWindow> (const juce::String& insertId, const juce::String& title, bool isExternal)> makeWindow;
};

/** "pluginWindowState" data: {"insertId", "status", "message" (only when not empty)}. */
juce::var makePluginWindowState (const juce::String& insertId, const juce::String& status, const juce::String& message);

} // namespace ostrevane::inserts
