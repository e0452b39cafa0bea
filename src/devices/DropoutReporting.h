#pragma once

#include <juce_core/juce_core.h>
#include <functional>

namespace ostrevane::devices
{

/** Connects the audio device's dropout counters to the diagnostics service, once per
    process, so that a report can say how often the audio stream broke. */
void installAudioDropoutReporting();

bool isAudioDropoutReportingInstalled() noexcept;

/** Raises a "slow_audio_device" incident with the dropout monitor's details; the report
    is built off the calling thread, with the environment summary under
    "summary"."environment", and the run record is not rewritten. False (and onWritten
    (false) at once) before reporting is installed or diagnostics have started. */
bool reportAudioDropout (const juce::var& details, std::function<void (bool)> onWritten);

} // namespace ostrevane::devices
