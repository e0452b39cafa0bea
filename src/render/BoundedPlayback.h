#pragma once

namespace ostrevane
{

class EngineManager;

/** Plays a range of the session once (an audition) and reports how it went. Auditions
    come with the audition command; until then none runs and cancelling does nothing. */
class BoundedPlayback
{
public:
    explicit BoundedPlayback (EngineManager& engineManager) : engine (engineManager) {}

    bool isRunning() const noexcept          { return false; }
    void cancel()                            {}

    EngineManager& getEngineManager() noexcept { return engine; }

private:
    EngineManager& engine;
};

} // namespace ostrevane
