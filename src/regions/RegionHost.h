#pragma once

#include "engine/MidiRecordSettings.h"
#include "engine/TrackIdentity.h"
#include "te/Edit.h"
#include "te/Engine.h"

namespace ostrevane::regions
{

/** What the region code needs of the engine manager: the current Edit, the number that
    every Edit replacement raises, and the engine's audio readers. Kept to these three so
    that tests can run the region code over an Edit of their own. */
class RegionHost
{
public:
    virtual ~RegionHost() = default;

    /** The current Edit, or null when none is open. */
    virtual te::Edit* getEdit() const = 0;

    /** Raised by every Edit replacement. */
    virtual int getEditGeneration() const = 0;

    virtual juce::AudioFormatManager& getAudioFormatManager() = 0;

    /** Track identity. The defaults read the program's ids straight off the engine's
        tracks; the engine manager answers with its own lookup. */
    virtual te::AudioTrack* findTrackById (const juce::String& id);
    virtual juce::String getAppTrackId (te::Track&);
    virtual juce::String getTrackType (const te::Track&);

    /** The MIDI record settings in force: a running or last take's copy, else the
        current ones. The default answers the defaults. */
    virtual engine::MidiRecordSettings getMidiRecordSettingsInForce() const     { return {}; }
};

/** The engine manager as the region code's host. */
class EngineRegionHost;

//==============================================================================
// Track identity as the page sees it. These read the program's ids straight off the
// engine's tracks.

/** The app-level id of a track (`ovAppTrackId`); the master answers "999". A track
    without one is given one, as every lookup does. */
juce::String appTrackIdOf (te::Track&);

/** The audio track whose app-level id is exactly `id`; null when none, when two share
    it, or without an Edit. The master is never found here. */
te::AudioTrack* findTrackByAppId (te::Edit*, const juce::String& id);

/** True when `id`, read as a C-library integer, is 999. */
bool namesMasterTrack (const juce::String& id);

/** The page's kind of a track: `ovTrackType` ("audio" when absent). */
juce::String trackTypeOf (const te::Track&);

/** `ovChannelCount` limited to 1 or 2 (absent: 1). */
int trackChannelCountOf (const te::Track&);

/** The page's colour text ("#RRGGBB", "AARRGGBB", ...) as a colour: the tracks' reading. */
using ostrevane::engine::colourFromFrontendString;

//==============================================================================
// Ticks (960 per quarter note) and seconds through the Edit's tempo map; 0 without an Edit.
double ticksToSeconds (const te::Edit*, double ticks);
double secondsToTicks (const te::Edit*, double seconds);

/** A C-library reading of a decimal integer: leading blanks and a sign, then digits up
    to the first other character; 0 when there are none. */
juce::int64 readLeadingInt64 (const juce::String&);

} // namespace ostrevane::regions
