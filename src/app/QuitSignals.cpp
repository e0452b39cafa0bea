#include "app/QuitSignals.h"

#include "platform/crash/CrashHandlers.h"

namespace ostrevane
{

void installQuitSignalHandlers (std::function<void()> onQuit)
{
    // One place owns the process's signals: the crash handlers' layer.
    platform::CrashHandlers::installQuitSignals (std::move (onQuit));
}

} // namespace ostrevane
