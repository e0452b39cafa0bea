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

    virtual ~WebView() = default;

    virtual void setNativeFunction (NativeFunction) = 0;
    virtual void setResourceProvider (ResourceProvider) = 0;

    /** Loads a page by its resource path ("index.html"). */
    virtual void loadPage (const juce::String& path) = 0;

    /** Pushes one event envelope (its JSON text) into the page. */
    virtual void pushEvent (const juce::String& envelopeText) = 0;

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
