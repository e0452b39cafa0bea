#pragma once

namespace ostrevane::devices
{

/** Connects the audio device's dropout counters to the diagnostics service, once per
    process, so that a report can say how often the audio stream broke. */
void installAudioDropoutReporting();

bool isAudioDropoutReportingInstalled() noexcept;

} // namespace ostrevane::devices
