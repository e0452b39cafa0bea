#pragma once

#include "te/Clip.h"
#include "te/Identifiers.h"
#include "te/WaveAudioClip.h"

namespace ostrevane::regions
{

/** The program's settings on a clip that the engine has no notion of. They live on the
    clip's own state, so they follow it through moves, splits and undo, and none of them
    is written with undo. */
namespace props
{
    inline const juce::Identifier crossfadePendingMs ("ostrevaneCrossfadePendingMs");
    using te::IDs::ovAppRegionId;
    using te::IDs::ovAppClipId;
    using te::IDs::ostrevaneAudioMissing;
    using te::IDs::ostrevaneMissingClipDurationMs;
    using te::IDs::ostrevaneLinkGroupId;
    using te::IDs::ostrevaneRealTimeProperties;
    using te::IDs::ostrevaneLoopEnabled;
    using te::IDs::ostrevaneLoopLengthTicks;
    using te::IDs::ostrevaneLoopLengthMillis;
    using te::IDs::ostrevaneCrossfadeInMs;
    using te::IDs::ostrevaneCrossfadeOutMs;
}

/** The text of a random fraction in [0, 1) as ids carry it: six significant digits, no
    trailing zeros, scientific below 0.0001 ("1.5e-05"), "0" for zero. */
juce::String idFractionText (double fraction);

/** A fresh fraction from this thread's own generator. */
double nextIdFraction();

/** "region-"/"clip-", the epoch milliseconds plus the attempt index, "-", a fraction. */
juce::String makeIdCandidate (const juce::String& prefix, juce::int64 epochMs, int attempt);

/** Copies a region's identity and settings onto another clip (a split piece, a moved or
    re-made clip): the id (the one given, else the source's), loop and crossfade values
    the source has, its mute when muted, and the audio-missing facts when its audio is
    missing. Nothing the source lacks is removed from the destination. */
void copyRegionProperties (te::Clip& source, te::Clip& destination, const juce::String& regionId);

/** What an audio region that replaces another keeps of it: its colour (when it has one),
    gain, fades and region properties (the source's id). */
void copyWaveRegionSettings (te::WaveAudioClip& source, te::WaveAudioClip& destination);

/** Stores the page's real-time properties (an object or an array) as JSON text; any
    other value removes them. */
void applyRealTimeProperties (juce::ValueTree&, const juce::var&);

/** The stored real-time properties, or void when none or not valid JSON. */
juce::var realTimePropertiesToVar (const juce::ValueTree&);

double readDouble (const juce::ValueTree&, const juce::Identifier&);

} // namespace ostrevane::regions
