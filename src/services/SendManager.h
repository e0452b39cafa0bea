#pragma once

namespace ostrevane
{

class EngineManager;

/** The sends of the session's tracks (aux sends and their returns). The send commands
    come with the routing work; until then the manager only belongs to the window. */
class SendManager
{
public:
    explicit SendManager (EngineManager& engineManager) : engine (engineManager) {}

    EngineManager& getEngineManager() noexcept { return engine; }

private:
    EngineManager& engine;
};

} // namespace ostrevane
