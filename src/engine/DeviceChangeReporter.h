#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace ostrevane::engine
{

/** Why a device asks to be restarted. */
enum class DeviceInvalidation { restartRequested, formatChanged };

/** Implemented by a device that tells of changes made behind its back: a restart the
    driver asks for, or a sample rate another program set. Its reporters may be called on
    any of the device's threads; they only post to the message thread. */
struct DeviceChangeReporter
{
    virtual ~DeviceChangeReporter() = default;

    using InvalidationReporter = std::function<void (DeviceInvalidation, const juce::String& detail)>;
    using RateReporter = std::function<void (double rate, const juce::String& deviceName)>;

    virtual void setDeviceChangeReporters (InvalidationReporter, RateReporter) = 0;
};

} // namespace ostrevane::engine
