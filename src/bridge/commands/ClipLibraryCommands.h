#pragma once

#include "bridge/commands/RegionCommands.h"

namespace ostrevane::bridge
{

/** The clip library ("clips.import", "clips.getAll", "clips.remove") and the region
    list reads ("regions.getCount", "regions.getAll", "regions.resyncList",
    "regions.getSome", "regions.cancelJob") are rows of the regions family, kept in
    ClipLibraryCommands.cpp (clipLibraryRows in CommandFamilies.h). */

/** The text forms of an array's elements, in order; empty for anything but an array. */
juce::StringArray textsOfArray (const juce::var&);

} // namespace ostrevane::bridge
