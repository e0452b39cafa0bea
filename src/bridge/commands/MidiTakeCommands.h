#pragma once

#include "bridge/MethodRegistry.h"

namespace ostrevane::bridge
{

/** The recording family's rows for the MIDI take options and for putting MIDI played
    while nothing recorded onto a track. */
std::span<const MethodRow> midiTakeRows();

} // namespace ostrevane::bridge
