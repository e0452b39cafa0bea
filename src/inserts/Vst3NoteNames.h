#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <optional>

namespace ostrevane::inserts
{

/** The name a hosted VST3 plug-in gives a MIDI note, asked through the unit information
    of its component (or of the edit controller that is the component itself): the pitch
    name of that note in the first program of the root unit's program list, as a drum
    instrument names its kit. None for another format, a plug-in that names no notes, or a
    note outside 0 to 127. Message thread (the controller's thread). */
std::optional<juce::String> vst3NoteName (juce::AudioPluginInstance& instance, int note);

} // namespace ostrevane::inserts
