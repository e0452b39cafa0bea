#pragma once

#include <juce_core/juce_core.h>

namespace ostrevane::engine
{

/** The notice that tracks asking for an audio input that is not open use the open one
    instead: names the requested input, the tracks (each quoted; "Track "X" uses" for
    one, "Tracks "A", "B" and "C" use" for several) and the open input. */
juce::String makeTrackInputReplacedMessage (const juce::String& requestedInput, const juce::String& openInput,
                                            const juce::StringArray& trackNames);

/** The log line of the same replacement. */
juce::String makeTrackInputReplacedLogLine (const juce::String& requestedInput, const juce::String& openInput,
                                            const juce::StringArray& trackNames);

} // namespace ostrevane::engine
