/*
 * Assembles the platform record for this machine, where only the choice of web views depends on
 * whether there is a desktop; the caller receives sole ownership of every service.
 */
#include "platform/PlatformServices.h"

#include "platform/process/LinuxSingleInstanceGate.h"
#include "platform/webview/HeadlessPage.h"
#include "platform/webview/WebKitGtkWebViewFactory.h"

#include <unistd.h>

namespace ostrevane::platform
{

PlatformServices PlatformServices::createForThisMachine (bool desktop, std::function<void()> onPageClosedWindow,
                                                         std::function<void()> onPageGone)
{
    PlatformServices services;
    services.singleInstance = std::make_unique<LinuxSingleInstanceGate>();
    services.updateLibrary = std::make_unique<NoInstallUpdateLibrary>();
    services.updateFeed = std::make_unique<HttpUpdateFeed>();

    // With a desktop both callbacks are dropped without being called, since only the headless
    // page, which reads standard input, takes them over.
    if (desktop)
        services.webViews = std::make_unique<WebKitGtkWebViewFactory>();
    else
        services.webViews = std::make_unique<HeadlessPage> (STDIN_FILENO, HeadlessPage::standardOutput(), std::move (onPageClosedWindow),
                                                           std::move (onPageGone));

    return services;
}

} // namespace ostrevane::platform
