#pragma once

#include "bridge/MethodRegistry.h"

namespace ostrevane::bridge
{

/** The measurement rows of the metering and render family: track loudness and
    spectrum, listening captures and the mastering measurement of an audio file. */
std::span<const MethodRow> measurementRows();

} // namespace ostrevane::bridge
