#pragma once

#include <juce_core/juce_core.h>

namespace ostrevane
{

/** Writes one line to standard output (which prefixes it). */
void consoleLine (const juce::String& text);

/** Writes one line to standard error (which prefixes it). */
void consoleErrorLine (const juce::String& text);

/** A lifecycle notice of the main window, written three ways: standard output, the
    session log when it is JUCE's current logger, and the diagnostics' recent events
    while their hook is installed. */
void lifecycleLine (const juce::String& text);

} // namespace ostrevane
