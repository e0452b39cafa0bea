#pragma once

#include "te/render/Renderer.h"

namespace te { class AudioTrack; class Track; }

namespace ostrevane::render
{

/** How long a render may run past its range: 0 when tailSeconds <= 0 (no tail at
    all), else the larger of tailSeconds and every enabled plug-in's finite tail. */
double computeRenderTail (const te::Edit& edit, double tailSeconds);

/** With an end allowance, the silence a tail must keep before the render may stop:
    the longest tail of an enabled delay, so a delay's quiet gaps between repeats do
    not end the render early. */
void applyEffectTail (const te::Edit& edit, te::Renderer::Parameters& params);

/** A track's index in the edit's full track list, -1 when absent. */
int findTrackIndex (const te::Edit& edit, const te::Track& track);

/** An aux send on `from` whose bus a return on `to` takes. */
bool sendsTo (const te::AudioTrack& from, const te::AudioTrack& to, bool enabledOnly);

/** The track alone, or with its sends baked in: the buses it routes its output into
    and the tracks whose returns take its sends, and theirs in turn. */
juce::BigInteger makeTrackRenderSet (const te::Edit& edit, te::AudioTrack& track, bool bakeInAuxSends);

/** The audio tracks that feed a bus (output routed into it, or an enabled send to one
    of its enabled returns), feeders of feeders included, the bus itself left out. */
juce::Array<te::AudioTrack*> collectFeedingTracks (const te::Edit& edit, te::AudioTrack& bus);

/** A track without clips fed by a track with clips. */
bool isFedBusWithContent (const te::Edit& edit, te::AudioTrack& track);

/** Adds the side-chain sources of enabled plug-ins on rendered tracks (sources of
    sources included) to the track set and to the silenced source-only set. */
void addSidechainSources (const te::Edit& edit, te::Renderer::Parameters& params);

} // namespace ostrevane::render
