#pragma once

#include "platform/webview/WebView.h"

#include <memory>

typedef struct _WebKitWebContext WebKitWebContext;

namespace ostrevane::platform
{

class GlibMainContextPump;

/** Makes the desktop pages of a process (WebKitGtkWebView).

    All views share one web context: its data under "<local app data>/Ostrevane Pro/WebKit",
    its cache under "<cache>/Ostrevane Pro/WebKit", the "ostrevane" scheme, and WebKit's
    bubblewrap sandbox. The first create() (on the message thread, with GTK initialised)
    starts pumping GLib's main context in JUCE's event loop and sets the context up.

    create() returns nullptr, after a console error, when the engine cannot run here:
    GLib's context belongs to another thread, or bubblewrap cannot start a sandbox.

    A process has one factory: it pumps GLib's main context. Destroy it (and its views)
    before JUCE shuts down.
*/
class WebKitGtkWebViewFactory final : public WebViewFactory
{
public:
    WebKitGtkWebViewFactory();
    ~WebKitGtkWebViewFactory() override;

    std::unique_ptr<WebView> create (const juce::String& originTag) override;

    /** Whether bubblewrap can set up a sandbox on this machine (runs it once). */
    static bool sandboxCanRun();

private:
    bool prepare();

    std::shared_ptr<GlibMainContextPump> pump;
    WebKitWebContext* context = nullptr;
    bool failed = false;

    JUCE_DECLARE_NON_COPYABLE (WebKitGtkWebViewFactory)
};

} // namespace ostrevane::platform
