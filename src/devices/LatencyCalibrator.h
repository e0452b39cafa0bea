#pragma once

#include <atomic>
#include <memory>

namespace ostrevane
{

class EngineManager;

/** Measures the round-trip latency through a loopback and keeps the manual and legacy
    compensation. The loopback test comes with the calibration command; until then the
    calibrator stays idle. */
class LatencyCalibrator
{
public:
    explicit LatencyCalibrator (EngineManager& engineManager) : engine (engineManager) {}

    ~LatencyCalibrator()
    {
        // Work that outlives the calibrator (device completions) checks this flag.
        alive->store (false);
    }

    /** Whether a loopback measurement is running. */
    bool isRunning() const noexcept { return false; }

    /** Stops a running measurement; nothing runs yet. */
    void cancel() {}

    std::shared_ptr<std::atomic<bool>> aliveFlag() const { return alive; }
    EngineManager& getEngineManager() noexcept { return engine; }

private:
    EngineManager& engine;
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>> (true);
};

} // namespace ostrevane
