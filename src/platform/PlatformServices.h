#pragma once

#include "platform/process/SingleInstanceGate.h"
#include "platform/update/UpdateLibrary.h"
#include "platform/webview/WebView.h"

#include <memory>

namespace ostrevane::platform
{

/** Everything the program takes from the desktop platform, in one record. The
    application builds it with the real implementations for this machine; test
    harnesses build it with doubles. Code above the platform layer sees only these
    interfaces. */
struct PlatformServices
{
    std::unique_ptr<SingleInstanceGate> singleInstance;
    std::unique_ptr<WebViewFactory> webViews;
    std::unique_ptr<UpdateLibrary> updateLibrary;
    std::unique_ptr<UpdateFeed> updateFeed;

    /** The real implementations. With a desktop (GTK initialised on an X display) the
        pages are WebKitGTK views; without one they are the headless page, driven by JSON
        lines on standard input. onPageClosedWindow runs on the message thread when the
        user closes the main window from the headless page (its quit line), onPageGone
        when its input ends. */
    static PlatformServices createForThisMachine (bool desktop, std::function<void()> onPageClosedWindow,
                                                  std::function<void()> onPageGone = nullptr);
};

} // namespace ostrevane::platform
