#pragma once

#include "processors/LoudnessTapPlugin.h"

namespace ostrevane::render
{

/** One requested track of a measurement and what its tap collected. */
struct TrackTap
{
    juce::String trackId;
    juce::ReferenceCountedObjectPtr<processors::LoudnessTapPlugin> tap;
    bool audible = true, found = false;
};

/** The range and interval a loudness answer describes. */
struct LoudnessRange
{
    double startSeconds = 0, endSeconds = 0, intervalMs = 500.0;
    int blockCount = 0;
};

/** Number of 100 ms blocks in a range. */
int loudnessBlockCount (double startSeconds, double endSeconds);

/** The interval reported: whole 100 ms blocks, at most 600 intervals. */
int blocksPerInterval (double intervalMs, int blockCount);

/** The loudness answer {"success", "intervalMs", "startSeconds", "endSeconds", "tracks"}:
    RMS and peak per interval, integrated RMS, largest peak and clipped samples per
    track, levels in dB no lower than -100. A block's expected count is its length in
    the range at 44.1 kHz times the channels its tap saw (two when none arrived), so a
    mono track reads its true level. "mastering" goes on the master ("999") when given. */
juce::var buildLoudnessResult (const LoudnessRange&, const std::vector<TrackTap>&, const juce::var* mastering);

} // namespace ostrevane::render
