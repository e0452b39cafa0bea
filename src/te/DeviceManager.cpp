#include "te/DeviceManager.h"

#include "te/JackMessages.h"

namespace te
{

DeviceManager::DeviceManager()
{
    routeJackMessagesToConsole();
}

DeviceManager::~DeviceManager()
{
    deviceManager.closeAudioDevice();
}

} // namespace te
