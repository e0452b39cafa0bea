#pragma once

#include <juce_core/juce_core.h>

namespace ostrevane::engine
{

/** Writes one line about the audio devices: to standard output, then to the framework's
    current logger (a device-initialisation capture while one is in scope, else the
    session log), then to the diagnostics' recent-event hook when one is installed.
    Message thread or any non-real-time thread. */
void deviceLogLine (const juce::String& text);

} // namespace ostrevane::engine
