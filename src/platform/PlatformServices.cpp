#include "platform/PlatformServices.h"

#include "platform/process/LinuxSingleInstanceGate.h"
#include "platform/webview/HeadlessPage.h"

#include <unistd.h>

namespace ostrevane::platform
{

PlatformServices PlatformServices::createForThisMachine (std::function<void()> onPageClosedWindow)
{
    PlatformServices services;
    services.singleInstance = std::make_unique<LinuxSingleInstanceGate>();

    // Until the desktop web view exists every page is the headless one, driven by JSON
    // lines on standard input.
    services.webViews = std::make_unique<HeadlessPage> (STDIN_FILENO, HeadlessPage::standardOutput(), std::move (onPageClosedWindow));
    return services;
}

} // namespace ostrevane::platform
