/*
 * Builds the wording for device results, notices and log lines from plain values, keeping no
 * state. describeSampleRate() relies on formatRate() for its number, so a change of number format
 * there shows in both.
 */
#include "engine/DeviceTexts.h"

#include <cmath>
#include <sstream>

namespace ostrevane::engine
{

juce::String formatRate (double rate)
{
    // The stream's default is six significant digits: 44100.5 is kept whole, 44100.56 gives
    // "44100.6" and 1000000 gives "1e+06".
    std::ostringstream s;
    s << rate;
    return s.str();
}

juce::String describeSampleRate (double rate)
{
    // A negative rate gets the same words as 0.
    return rate > 0 ? formatRate (rate) + " Hz" : juce::String ("the device's own rate");
}

juce::String formatElapsedMs (double ms)
{
    // Halves round away from zero, so 12.5 gives "13 ms".
    return juce::String ((juce::int64) std::llround (ms)) + " ms";
}

juce::String describeInputWithoutChannels (const juce::String& input)
{
    return "\"" + input + "\" opened with no input channels. Another app may be using it.";
}

juce::String describeInputOpenFailure (const juce::String& input)
{
    // An empty name would leave a gap in the sentence, so a general phrase takes its place.
    const auto name = input.isNotEmpty() ? input : juce::String ("the audio input");

    // This platform has no per-app microphone switch: the advice is about other
    // programs holding the device and its capture settings.
    return "Ostrevane Pro couldn't open " + name + " as the audio input, so this session is open without an audio input. "
           "Playback works; armed tracks can't record. "
           "Close any other app that is using the device, and check the device's capture settings. "
           "Then choose the input again in File > Session Settings > Audio Input.";
}

juce::String describeDriverUnavailable (const juce::String& wanted, const juce::String& used)
{
    return "The audio driver \"" + wanted + "\" you chose isn't available on this computer. Ostrevane Pro uses \""
           + used + "\" instead. Choose another driver in File > Session Settings.";
}

} // namespace ostrevane::engine
