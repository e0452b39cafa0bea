#pragma once

#include "bridge/commands/RegionCommands.h"

namespace ostrevane::bridge
{

/** The MIDI region commands ("regions.createMidi", notes, controllers, playback MIDI,
    takes, real-time properties); nothing for another method. */
std::optional<juce::var> dispatchMidiRegionCommand (RegionCommandContext&, const juce::String& method, const juce::var& params);

} // namespace ostrevane::bridge
