#pragma once

#include "te/devices/DeviceIoStats.h"

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>

namespace ostrevane::engine
{

/** A plain copy of the exported fields of one side of a device's I/O statistics, taken
    once a poll. The empty copy has opened false, the stream group -1 and counters 0. */
struct IoSideSnapshot
{
    bool opened = false;
    std::int64_t mixRate = -1, mixChannels = -1, rate = -1, channels = -1, bits = -1, floatFormat = -1, defaultPeriodFrames = -1,
                 minPeriodFrames = -1, clientBufferFrames = -1, streamLatencyFrames = -1, streamFlags = -1,
                 reservoirCapacityFrames = -1, callbackBufferFrames = -1;
    std::int64_t opens = 0, starts = 0;
    std::int64_t drains = 0, emptyDrains = 0, drainsOutputLoop = 0, drainsInputOnly = 0, drainsExclusive = 0, packets = 0, frames = 0,
                 discontinuityPackets = 0, firstPacketDiscontinuities = 0, silentPackets = 0, timestampErrorPackets = 0,
                 positionGaps = 0, positionGapFrames = 0, positionRewinds = 0, burstsWithoutGap = 0, bursts = 0;
    std::array<std::int64_t, 8> burstSizes {}, packetsPerDrain {}, framesPerPacket {}, intervals {}, packetAges {},
                                drainAfterRenderWrite {}, burstAfterRenderWrite {};
    std::int64_t packetsWithAge = 0, reservoirFullSkips = 0, reservoirDeferredFrames = 0;
    std::array<std::int64_t, 6> reservoirFill {}, paddingFill {};
    std::int64_t callbackReads = 0, shortCallbackReads = 0, shortCallbackFrames = 0;
    std::int64_t framesPerPacketMin = 0, framesPerPacketMax = 0, intervalMaxUs = 0, packetAgeMaxUs = 0;
    std::int64_t renderWrites = 0, renderFrames = 0, starvedWrites = 0, waitTimeouts = 0;

    static IoSideSnapshot of (const te::deviceio::DeviceIoStats::Side&) noexcept;

    /** The side's stream description behind `prefix` ("c_" or "r_") into `o`. */
    void describe (juce::DynamicObject& o, const char* prefix) const;
};

/** The "ioStats" object of a dropout report: the current descriptions and the changes
    since `baseline` over `windowSeconds`; a mode outside the enumeration (-1: the device
    never said) is "unknown". */
juce::var makeIoStatsReport (te::deviceio::DeviceIoStatsRecorder::Mode mode, double windowSeconds, const IoSideSnapshot& captureNow, const IoSideSnapshot& renderNow,
                             const IoSideSnapshot& captureBaseline, const IoSideSnapshot& renderBaseline);

} // namespace ostrevane::engine
