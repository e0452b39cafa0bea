#pragma once

#include <juce_core/juce_core.h>

namespace ostrevane::regions
{

/** A new audio region, as a command reads it once from its parameters. Positions are
    ticks of the Edit's tempo map; times that a command may give in ticks or in
    milliseconds arrive here already as milliseconds. */
struct CreateRegionRequest
{
    juce::String trackId;
    double startTicks = 0.0, endTicks = 0.0;
    juce::String clipId;
    juce::String color;                     ///< empty: the track's colour
    double clipStartOffsetTicks = 0.0;      ///< where in the file the region starts; never below 0
    double clipDurationTicks = 0.0;         ///< kept for a missing file, so it can be drawn
    juce::String regionId;                  ///< empty: the clip gets none; an existing one answers as it is
    bool loopEnabled = false;
    double loopLengthTicks = 0.0, loopLengthMillis = 0.0;     ///< ticks win when above 0
    double clipGain = 0.0;                  ///< dB
    double fadeInMs = 0.0, fadeOutMs = 0.0, crossfadeInMs = 0.0;
    bool muted = false;
};

/** A new MIDI region, as a command reads it once from its parameters. */
struct CreateMidiRegionRequest
{
    juce::String trackId;
    double startTicks = 0.0, endTicks = 0.0;
    juce::String color;
    juce::var midiNotes;                    ///< array of note objects; unused when there are takes
    juce::String regionId;
    bool loopEnabled = false;
    double loopLengthTicks = 0.0, loopLengthMillis = 0.0;
    juce::var midiControllers;
    juce::String linkGroupId;
    juce::var midiTakes;
    int activeMidiTake = -1;                ///< below 0: the last take
    juce::var realTimeProperties;
    bool muted = false;
    double clipStartOffsetTicks = 0.0;
    bool omitMidiContentInResult = false;
};

/** What of a region a job's snapshot must still match for the job's result to apply. */
enum class SnapshotCompare
{
    placement,          ///< the source span, the start and the track: a new clip goes in the region's place
    sourceSpan,         ///< the source span only: what was read is still what plays
    sourceSpanAndLoop   ///< the source span and the loop: a measurement of how it plays
};

} // namespace ostrevane::regions
