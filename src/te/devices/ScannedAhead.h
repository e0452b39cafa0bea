#pragma once

#include "te/devices/ForwardingDeviceType.h"

#include <atomic>
#include <functional>

namespace te
{

/** The first device scan of a driver type, run by a worker before the type's device
    manager asks for one, so that the driver is scanned once: the first scan request
    the type gets (before, during or after that scan) is answered by it.

    Worker: run(). The type's own scanForDevices: answersScanRequest(). Any thread. */
class AheadScan
{
public:
    /** Runs `scan` now, unless a scan request came first (the type then scans itself). */
    void run (const std::function<void()>& scan);

    /** True when this request is answered by the scan run ahead (the first request
        only); false when the type has to scan now. */
    bool answersScanRequest() noexcept;

    /** While the scan ahead writes the driver's lists, or has written them and no scan
        request took them yet: the type shows no devices, as one not scanned yet does. */
    bool hidesDevices() const noexcept;

private:
    enum class State { none, scanning, scanningAnswered, scanned, taken };
    std::atomic<State> state { State::none };
};

/** A driver type whose first scan can run ahead on a worker. */
class ScansAhead
{
public:
    virtual ~ScansAhead() = default;

    /** Worker: the type's first scan, ahead of its device manager's request. */
    virtual void runFirstScanAhead() = 0;
};

/** A platform driver type (ALSA's, JACK's) whose first scan runs ahead. Until a scan
    request takes that scan it lists no devices and makes none, so that nothing reads
    the driver's lists while the worker writes them, and the type looks as it does
    before its first scan. Everything else is the wrapped type's. */
class ScannedAheadType final : public ForwardingDeviceType,
                               public ScansAhead
{
public:
    explicit ScannedAheadType (std::unique_ptr<juce::AudioIODeviceType> type) : ForwardingDeviceType (std::move (type)) {}

    void runFirstScanAhead() override;

    void scanForDevices() override;
    juce::StringArray getDeviceNames (bool wantInputNames) const override;
    int getDefaultDeviceIndex (bool forInput) const override;
    int getIndexOfDevice (juce::AudioIODevice*, bool asInput) const override;
    juce::AudioIODevice* createDevice (const juce::String& output, const juce::String& input) override;

private:
    AheadScan ahead;
};

} // namespace te
