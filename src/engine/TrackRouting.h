#pragma once

#include <juce_core/juce_core.h>

namespace ostrevane::engine::routing
{

/** Output routing types as the setter treats them. */
enum class OutputKind { defaultOutput, track, none, unknown };
OutputKind classifyOutputType (const juce::String& type);

/** A stored output routing the applying pass may change: empty, "master" or "device".
    Tracks routed into a track or to nothing keep what their setter did. */
bool followsDefaultOutput (const juce::var& outputRouting);

} // namespace ostrevane::engine::routing
