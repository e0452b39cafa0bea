#pragma once

namespace ostrevane
{

class EngineManager;

/** Taps every track's level measurer for the page's meters, before or after the
    fader. The taps come with the metering commands; until then there are none, metering
    is after the fader and detaching has nothing to remove. */
class TrackMeterService
{
public:
    explicit TrackMeterService (EngineManager& engineManager) : engine (engineManager) {}

    bool isPreFader() const noexcept    { return preFader; }

    /** Removes every measurer client from its level measurer. */
    void detachAll()                    {}

    EngineManager& getEngineManager() noexcept { return engine; }

private:
    EngineManager& engine;
    bool preFader = false;
};

} // namespace ostrevane
