#include "platform/PlatformServices.h"

#include "platform/process/LinuxSingleInstanceGate.h"

namespace ostrevane::platform
{

PlatformServices PlatformServices::createForThisMachine()
{
    PlatformServices services;
    services.singleInstance = std::make_unique<LinuxSingleInstanceGate>();
    return services;
}

} // namespace ostrevane::platform
