#pragma once

#include "te/Edit.h"

namespace te { class Plugin; }

/** The mixer stages of tracks as the track object and commands see them: the volume
    and pan of each track's volume-and-pan stage, the master's, the channel-pan insert
    and the level meter added to new tracks. Message thread only. */
namespace ostrevane::engine::mixer
{

/** dB of the track's volume-and-pan stage (20 ln(position) + 6, -100 at position 0,
    and exactly the dB last set while the fader stands where that put it); 0 without
    a stage. */
double getTrackGainDb (te::AudioTrack&);
double getTrackPan (te::AudioTrack&);
void setTrackGainDb (te::AudioTrack&, double db);
void setTrackPan (te::AudioTrack&, double pan);
void setTrackPanLaw (te::AudioTrack&, int panLaw);

double getMasterGainDb (te::Edit&);
double getMasterPan (te::Edit&);
void setMasterGainDb (te::Edit&, double db);

/** The track's first "channelpan" insert, or null. */
te::Plugin* findChannelPanInsert (te::AudioTrack&);

/** Sets a parameter of a plug-in by id, when it has one. */
void setPluginParameter (te::Plugin&, const juce::String& paramId, double value);

/** A "channelpan" insert placed after the volume-and-pan stage (at the end when there
    is none), its depth set; null when it cannot be made. */
te::Plugin* addChannelPanInsert (te::AudioTrack&, double depthDb);

/** Appends a new level meter to the track's chain. */
void addLevelMeter (te::AudioTrack&);

/** Removes this track as key input from every plug-in of the Edit. */
void removeSidechainSourcesFrom (te::Edit&, te::EditItemID track);

/** A sum of the values that the track list reads from plug-in parameters, so that a
    push can tell whether any of them moved without building the list. */
double mixerChecksum (te::Edit&);

/** The engine's pan-law value for a centre attenuation: 1, 2, 3, 4 for -2.5, -3,
    -4.5, -6 dB (anything else 2). */
int panLawForDepth (double depthDb);

} // namespace ostrevane::engine::mixer
