#include "te/Engine.h"

#include "te/JackMessages.h"

namespace te
{

DeviceManager::DeviceManager()
{
    routeJackMessagesToConsole();
}

Engine::Engine (std::unique_ptr<PropertyStorage> s, std::unique_ptr<UIBehaviour> ui, std::unique_ptr<EngineBehaviour> eb)
    : storage (s != nullptr ? std::move (s) : std::make_unique<PropertyStorage> ("Ostrevane Pro")),
      uiBehaviour (ui != nullptr ? std::move (ui) : std::make_unique<UIBehaviour>()),
      engineBehaviour (eb != nullptr ? std::move (eb) : std::make_unique<EngineBehaviour>()),
      deviceManager (std::make_unique<DeviceManager>())
{
}

Engine::~Engine() = default;

} // namespace te
