#pragma once

namespace ostrevane
{

class EngineManager;
class MeasurementPluginGuard;

/** Measures the loudness and spectrum of tracks on a copy of the edit. Measurements
    come with the metering commands; until then no job runs, so the renderer is idle and
    cancelling has nothing to stop. */
class LoudnessRenderer
{
public:
    explicit LoudnessRenderer (EngineManager& engineManager) : engine (engineManager) {}

    /** The guard that keeps crashing plug-ins out of measurements. */
    void setMeasurementGuard (MeasurementPluginGuard* guardToUse) noexcept { guard = guardToUse; }
    MeasurementPluginGuard* getMeasurementGuard() const noexcept          { return guard; }

    void cancel (bool notify)                { (void) notify; }

    /** No job and no finished worker thread waiting to be joined. */
    bool isIdle() const noexcept             { return true; }

    EngineManager& getEngineManager() noexcept { return engine; }

private:
    EngineManager& engine;
    MeasurementPluginGuard* guard = nullptr;
};

} // namespace ostrevane
