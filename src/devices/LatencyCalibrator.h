#pragma once

#include "devices/LoopbackTester.h"

#include <juce_core/juce_core.h>
#include <atomic>
#include <memory>
#include <optional>

namespace ostrevane::engine { class EngineManager; }

namespace ostrevane::devices
{

/** Keeps the recording-latency compensation: a manual adjustment (also written by a
    loopback calibration), a legacy value a session may carry that overrides it, and
    whether recorded regions are shifted by it. The values live in memory only: the
    page sets them again when it opens a session. Message thread only.
*/
class LatencyCalibrator
{
public:
    explicit LatencyCalibrator (engine::EngineManager& engineManager) : engine (engineManager) {}

    ~LatencyCalibrator()
    {
        // Work that outlives the calibrator (device completions) checks this flag.
        alive->store (false);
        tester.reset();
    }

    /** {"autoCompensationMs", "manualAdjustMs", "totalCompensationMs",
        "manualRegionShiftEnabled"[, "sampleRate", "bufferSize", "inputLatencySamples",
        "outputLatencySamples"]}; the last four only while a device is open. */
    juce::var getInfo() const;

    /** Removes the legacy override; clamps to ±500 ms; a value below 0.05 ms in
        magnitude switches the region shift off. */
    void setManualAdjustMs (double ms);

    /** With a value, the override (clamped to ±500 ms); without one, none. */
    void setLegacyCompensation (std::optional<double> ms);

    void setManualRegionShiftEnabled (bool enabled) noexcept  { regionShift = enabled; }

    /** A calibration's residual, kept as measured. */
    void storeCalibratedAdjustMs (double ms) noexcept         { manualAdjust = ms; }

    /** The legacy value when present, else the manual adjustment. */
    double getEffectiveCompensationMs() const noexcept        { return legacy.value_or (manualAdjust); }
    bool isManualRegionShiftEnabled() const noexcept          { return regionShift; }

    /** Plays the calibration signal through the open device and records its input;
        the result object reaches `completion` on the message thread (not after a
        cancel). Nothing happens while a measurement runs. */
    void startCalibration (std::function<void (const juce::var&)> completion);

    /** Whether a loopback measurement is running (a tester exists). */
    bool isRunning() const noexcept { return tester != nullptr; }

    /** Stops a running measurement; no result follows for it. */
    void cancel() { tester.reset(); }

    /** The result object of a run: its id, time, and the lag found or none. */
    juce::var makeResult (const juce::String& runId, std::optional<int> lagSamples);

    /** A run with no full recording after this long fails. */
    void setTimeoutMs (double ms) noexcept                    { timeoutMs = ms; }

    /** The device lease a calibration request holds while it prepares or measures, so
        that a cancel can end it. 0 when none. */
    int leaseToken = 0;
    std::shared_ptr<bool> preparing;

    static constexpr const char* detectionFailure = "Could not detect calibration signal. Make sure your output is routed to "
                                                    "your input (e.g. headphones near microphone) and try again.";

    static constexpr double limitMs = 500.0;

    std::shared_ptr<std::atomic<bool>> aliveFlag() const { return alive; }
    engine::EngineManager& getEngineManager() noexcept { return engine; }

private:
    engine::EngineManager& engine;
    double manualAdjust = 0.0;
    std::optional<double> legacy;
    bool regionShift = false;
    double timeoutMs = 8000.0;
    std::unique_ptr<LoopbackTester> tester;
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>> (true);
};

} // namespace ostrevane::devices
