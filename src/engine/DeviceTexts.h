#pragma once

#include <juce_core/juce_core.h>

namespace ostrevane::engine
{

/** The texts the device code writes into results, notices and log lines. Pure. */

/** "48000 Hz" for a positive rate (default decimal form), "the device's own rate" for 0. */
juce::String describeSampleRate (double rate);

/** A rate in default decimal form: 48000 gives "48000", 44100.5 gives "44100.5". */
juce::String formatRate (double rate);

/** Whole milliseconds, rounded to nearest, then " ms". */
juce::String formatElapsedMs (double ms);

/** "\"<input>\" opened with no input channels. Another app may be using it." */
juce::String describeInputWithoutChannels (const juce::String& input);

/** The notice of a session opened without the input it asked for. */
juce::String describeInputOpenFailure (const juce::String& input);

/** The notice of a driver that cannot be used, naming the one used instead. */
juce::String describeDriverUnavailable (const juce::String& wanted, const juce::String& used);

} // namespace ostrevane::engine
