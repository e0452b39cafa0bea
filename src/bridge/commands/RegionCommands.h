#pragma once

#include "regions/RegionListPush.h"
#include "regions/RegionManager.h"

#include <functional>
#include <optional>

namespace ostrevane::bridge
{

/** What the region commands work on: the region manager, the list pusher (which also
    stores snapshots) and the window's hydration flag. */
struct RegionCommandContext
{
    regions::RegionManager& regions;
    regions::RegionListPusher& pusher;
    std::function<juce::var (std::string)> storeSnapshot;
    std::function<bool()> isHydrating;

    const te::TempoSequence* tempo() const;
};

/** Every "regions." and "clips." method that reaches the command dispatcher: the
    operation, the region-list push and the answer (the result, an error object, or
    "error: unknown regions method: " and the method). The family's rows live in three
    files: the region edits here, the clip library and list reads in
    ClipLibraryCommands.cpp, the MIDI regions in MidiRegionCommands.cpp. Message thread
    only. */
juce::var dispatchRegionCommand (RegionCommandContext&, const juce::String& method, const juce::var& params);

} // namespace ostrevane::bridge
