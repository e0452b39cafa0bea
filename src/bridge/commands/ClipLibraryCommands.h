#pragma once

#include "bridge/commands/RegionCommands.h"

namespace ostrevane::bridge
{

/** "clips.import", "clips.getAll", "clips.remove" and the region list reads
    ("regions.getCount", "regions.getAll", "regions.resyncList", "regions.getSome",
    "regions.cancelJob"); nothing for another method. */
std::optional<juce::var> dispatchClipLibraryCommand (RegionCommandContext&, const juce::String& method, const juce::var& params);

/** The text forms of an array's elements, in order; empty for anything but an array. */
juce::StringArray textsOfArray (const juce::var&);

} // namespace ostrevane::bridge
