#pragma once

#include <juce_gui_basics/juce_gui_basics.h>
#include <functional>
#include <optional>

namespace ostrevane::platform
{

/** One page of the front end, as a window sees it.

    The page calls the native function `ostrevaneBridge` with its arguments; the window
    answers through the completion, at most once, with the reply text. The window pushes
    events into the page (the page's `window.__ostrevane_push__` receives the envelope)
    and serves the page's resources through its resource provider.

    Thread contract: every call into a WebView, and every callback it makes, happens on
    the message thread.
*/
class WebView
{
public:
    using Completion = std::function<void (const juce::var& reply)>;

    /** The native function. origin is the tag of the window whose page made the call
        ("" for the main window). */
    using NativeFunction = std::function<void (const juce::Array<juce::var>& args, Completion completion,
                                               const juce::String& origin)>;

    struct Resource
    {
        juce::MemoryBlock data;
        juce::String mimeType;
        int status = 200;
    };

    /** Answers a resource path (without the origin's scheme and host), or nothing when
        the path is unknown. */
    using ResourceProvider = std::function<std::optional<Resource> (const juce::String& path)>;

    /** What the page's life reports to its owner; all on the message thread. */
    struct Events
    {
        std::function<void (const juce::String& url)> pageFinishedLoading;

        /** Answers true to show the engine's own error page instead of retrying. */
        std::function<bool (const juce::String& errorText)> pageLoadHadNetworkError;

        /** "render_process_exited" or "render_process_unresponsive". */
        std::function<void (const juce::String& reason)> webProcessTerminated;

        /** A native file drag over the page: phase ("enter", "over", "leave", "drop"),
            the dropped files' native paths (only for "drop"), and the page position. */
        std::function<void (const juce::String& phase, const juce::StringArray& paths, int x, int y)> nativeFileDrag;
    };

    virtual ~WebView() = default;

    virtual void setNativeFunction (NativeFunction) = 0;
    virtual void setResourceProvider (ResourceProvider) = 0;
    virtual void setEvents (Events) = 0;
    virtual void setBackgroundColour (juce::Colour) = 0;

    /** Loads a page by its resource path under the provider root ("index.html",
        "plugin-window.html?…"). */
    virtual void loadPage (const juce::String& path) = 0;

    /** Pushes one event envelope (its one-line JSON text) into the page, in call order.
        The page's window.__ostrevane_push__ receives it when the page defines it. */
    virtual void pushEvent (const juce::String& envelopeText) = 0;

    /** The address under which the resource provider serves ("ostrevane://app/"). */
    virtual juce::String resourceProviderRoot() const = 0;

    /** Gives the page the keyboard focus. */
    virtual void grabWebKeyboardFocus() = 0;

    /** The component that shows the page; nullptr when nothing is shown. */
    virtual juce::Component* getComponent() noexcept = 0;

    /** The origin tag this page's calls carry. */
    virtual juce::String getOriginTag() const = 0;
};

/** Makes the web views of a process: the real one on a desktop, the headless one
    without a display. */
class WebViewFactory
{
public:
    virtual ~WebViewFactory() = default;
    virtual std::unique_ptr<WebView> create (const juce::String& originTag) = 0;
};

} // namespace ostrevane::platform
