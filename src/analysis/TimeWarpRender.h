#pragma once

#include "analysis/FileAnalysis.h"

#include <functional>

/** "tempo.renderTimeWarp": a local audio file rendered to a new 24-bit WAV whose timing
    follows keyframes (source seconds -> output seconds), optionally pitch-shifted, by
    the offline Rubber Band stretcher with a key-frame map. A render never overwrites a
    file: it writes a hidden temporary file beside the output and moves it into place
    with a rename that refuses an existing name. */
namespace ostrevane::analysis
{

struct TimeWarpKeyframe
{
    double sourceSec = 0.0;
    double targetSec = 0.0;
};

/** Called after the rendered file is complete and before it is moved into place; tests
    use it to create the output file at that moment. */
using TimeWarpBeforeMove = std::function<void()>;

/** True when the test exists and answers true. */
bool cancelRequested (const FileAnalysisCancelTest&);

/** The key-frame map from the interior keyframes: each rounded to frames, kept only
    when it moves forward on both sides and lies inside both lengths. */
std::vector<std::pair<size_t, size_t>> timeWarpKeyFrameMap (const std::vector<TimeWarpKeyframe>&, double sampleRate,
                                                            juce::int64 sourceFrames, juce::int64 outputFrames);

/** {"durationSec", "contentType", "filePath"} or a bridge error object. */
juce::var renderTimeWarp (const juce::var& params, juce::AudioFormatManager&, const FileAnalysisCancelTest&,
                          const TimeWarpBeforeMove& beforeMove = nullptr);

} // namespace ostrevane::analysis
