#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <memory>

namespace te
{

/** An LV2 plug-in's own UI, loaded through suil as a GTK 3 widget in a top-level GTK
    window of its own, the way LV2 hosts on this desktop show it: suil wraps an X11 UI
    (the OpenGL ones among them) in GTK and runs the UI's idle interface on GLib's main
    context. GTK sizes the window to the UI before it maps, and follows the sizes the UI
    asks for; the editor component itself takes the UI's size and draws nothing.

    The window shows on present(). Closing it asks onWindowClosed, on a later message;
    the window stays until the editor leaves its place or is deleted: then the UI goes
    first, while its windows are still there, then its window, and neither is called
    again.

    Values move both ways by port: what the UI writes sets the parameter of that port
    (inside a gesture), and what the parameters become reaches the UI on the editor's next
    tick. Message thread; GLib's default main context must be dispatched on it while an
    editor lives (`wakeMainLoop` asks for a round after GTK was touched from outside it).
*/
class Lv2SuilEditor final : public juce::AudioProcessorEditor,
                            private juce::Timer
{
public:
    /** The UI of `instance` (an LV2 plug-in) in an editor; null when it has none this host
        shows this way (`hasUi` false), or, with the reason, when the UI does not start
        (`hasUi` true). Without a GTK display, or when suil is not installed, nothing is
        tried and `hasUi` is false. */
    static std::unique_ptr<juce::AudioProcessorEditor> create (juce::AudioPluginInstance& instance,
                                                               std::function<void()> wakeMainLoop,
                                                               bool& hasUi, juce::String& reason);

    /** True when suil can be loaded and GTK has a display. */
    static bool canShowUis();

    ~Lv2SuilEditor() override;

    /** What the UI does when it writes a float to a control port (the port-write path). */
    void writePort (uint32_t portIndex, float value);

    /** What the UI does when it grabs or lets go of a control. */
    void touchPort (uint32_t portIndex, bool grabbed);

    /** The value last told to the UI for that port; NaN when none. */
    float getValueSentToUi (uint32_t portIndex) const;

    /** The parameter of that control input port; null when there is none. */
    juce::AudioProcessorParameter* getParameterForPort (uint32_t portIndex) const;

    /** Shows the UI's window (the first time) and brings it to the front. */
    void present();

    /** The title of the UI's window (the plug-in's name until it is set). */
    void setWindowTitle (const juce::String& title);

    /** Called on the message thread, after the user asked the window to close. */
    std::function<void()> onWindowClosed;

    /** The UI's window on the X display; 0 before it first shows and after it has gone. */
    unsigned long getUiWindowId() const;

    void parentHierarchyChanged() override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;

    Lv2SuilEditor (juce::AudioPluginInstance&, std::unique_ptr<Impl>);
    void timerCallback() override;
    void sendChangedValues();
    void followUiSize();

    bool placed = false;

    JUCE_DECLARE_NON_COPYABLE (Lv2SuilEditor)
};

} // namespace te
