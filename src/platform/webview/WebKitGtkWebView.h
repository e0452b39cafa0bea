#pragma once

#include "platform/webview/WebView.h"

#include <memory>

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace ostrevane::platform
{

class GlibMainContextPump;

/** The desktop page: a WebKitGTK view in a GtkPlug, shown by a juce::XEmbedComponent.

    - Resources come from the provider under "ostrevane://app/". The page and its frames
      may only navigate there (or to an empty frame), and cannot open windows.
    - The page reaches the native function through window.__JUCE__ (see BridgeShim.js).
      The message handler lives in a private script world of the top frame, so frames
      inside the page cannot post to it.
    - Pushes run "window.__ostrevane_push__(<envelope>)" in the page, in call order;
      envelopes over maxPushBytes UTF-8 bytes are dropped.
    - The page loads and runs while hidden; it lives until this object is destroyed.

    Make views with WebKitGtkWebViewFactory; everything happens on the message thread.
    Destroy the view before the window that shows its component.
*/
class WebKitGtkWebView final : public WebView
{
public:
    /** The largest envelope pushEvent() sends, in UTF-8 bytes. */
    static constexpr size_t maxPushBytes = 16384;

    WebKitGtkWebView (const juce::String& originTag, WebKitWebContext* context,
                      std::shared_ptr<GlibMainContextPump> pump);
    ~WebKitGtkWebView() override;

    void setNativeFunction (NativeFunction) override;
    void setResourceProvider (ResourceProvider) override;
    void setEvents (Events) override;
    void setBackgroundColour (juce::Colour) override;
    void loadPage (const juce::String& path) override;
    void pushEvent (const juce::String& envelopeText) override;
    juce::String resourceProviderRoot() const override;
    void grabWebKeyboardFocus() override;
    juce::Component* getComponent() noexcept override;
    juce::String getOriginTag() const override;

    /** The engine's view, for tests and diagnostics. */
    WebKitWebView* getWebKitView() const noexcept;

    /** Answers a request of the "ostrevane" scheme from the provider of the view that
        made it (the factory registers the scheme once per context). */
    static void answerSchemeRequest (void* webKitSchemeRequest);

private:
    class Pimpl;
    std::unique_ptr<Pimpl> pimpl;

    JUCE_DECLARE_NON_COPYABLE (WebKitGtkWebView)
};

} // namespace ostrevane::platform
