#pragma once

#include <juce_graphics/juce_graphics.h>

/** Small rules by which the page's track texts meet engine values. Pure functions, any
    thread. */
namespace ostrevane::engine
{

/** The id the master track always answers to on the bridge. */
inline constexpr const char* masterTrackId = "999";

/** Reads text the way the C library reads a 64-bit integer: leading white space, an
    optional sign, then decimal digits up to the first other character; no digits read
    as 0, and values past the 64-bit range stop at its ends. */
juce::int64 readLeadingInt64 (const juce::String& text);

/** True when the id names the master track: its leading integer is 999 (so " 999",
    "+999" and "999abc" do as well). */
bool namesMasterTrack (const juce::String& id);

/** Whether a track or bus may be created with this id: any non-empty text that does not
    name the master track. Ids are stored as given; only the track object's numeric
    "id" reads them as a number. An id whose leading integer is 999 ("0999", "999a")
    would act on the master wherever a routing reads it, so it is refused. */
bool isAcceptableNewTrackId (const juce::String& id);

/** The page's colour text: leading "#" removed, six digits made opaque, then read as
    hexadecimal ARGB skipping other characters (only the last eight digits count). */
juce::Colour colourFromFrontendString (const juce::String& text);

/** The track object's "color": null for a colour with alpha 0, else "RRGGBB". */
juce::var colourToFrontendValue (juce::Colour);

/** "midi" (for "instrument" and "midi", any case), "aux", "bus", "master" or "audio". */
juce::String normaliseTrackType (const juce::String& requested);

/** "linear" for "time"/"linear", "musical" for "ticks"/"musical" (any case); otherwise
    "musical" for a "midi" type and "linear" for the others. */
juce::String normaliseTimeBase (const juce::String& requested, const juce::String& normalisedType);

/** Field readers of routing objects: the empty text for a value that is not an object
    (arrays included) or a missing field; other values as their text. */
juce::String routingType (const juce::var& routing);
juce::String getIdText (const juce::var& object);
juce::String getTrackIdText (const juce::var& object);
juce::String routingTargetId (const juce::var& routing);
juce::String routingSourceId (const juce::var& routing);

/** A routing whose type is empty or "device" (a missing routing included). */
bool isDeviceRouting (const juce::var& routing);

/** A two-channel track's per-channel pans from their stored text: element i is token i
    as a number (non-numeric tokens read as 0); missing tokens are -1 then +1. */
juce::Array<juce::var> channelPansFromText (const juce::String& storedText);

} // namespace ostrevane::engine
