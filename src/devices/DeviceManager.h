#pragma once

namespace ostrevane
{

class EngineManager;

/** The device commands' view of the engine's audio and MIDI devices (lists, latency,
    driver settings, preferred devices). The commands come with the device work; until
    then the manager only belongs to the window. */
class DeviceManager
{
public:
    explicit DeviceManager (EngineManager& engineManager) : engine (engineManager) {}

    EngineManager& getEngineManager() noexcept { return engine; }

private:
    EngineManager& engine;
};

} // namespace ostrevane
