#pragma once

#include "te/ClipTrack.h"

namespace ostrevane::regions
{

/** Two clips of one track touch when the end of the earlier lies strictly less than this
    many seconds from the start of the later. */
constexpr double touchToleranceSeconds = 0.01;

bool touches (double endSeconds, double startSeconds) noexcept;

/** True while the clip is still one of its track's clips. */
bool isOnClipTrack (const te::Clip*);

/** Places a freshly made clip: switches off pitch and tempo following of an audio clip,
    then sets the position only when start, end or offset differs. */
void setClipPositionIfChanged (te::Clip&, te::ClipPosition);

/** The first other clip of the clip's track whose end touches its start / whose start
    touches its end; null when none or when the clip is on no clip track. */
te::Clip* findLeftNeighbour (te::Clip&);
te::Clip* findRightNeighbour (te::Clip&);

// Crossfade upkeep on one clip. A crossfade lives on both clips or on neither: the later
// one's `ostrevaneCrossfadeInMs` and fade-in, the earlier one's `ostrevaneCrossfadeOutMs`
// and fade-out.
void mirrorCrossfadeToLeftNeighbour (te::Clip&);
void clampCrossfadeIn (te::Clip&);
void applyPendingCrossfade (te::Clip&);
void dropStaleCrossfadeIn (te::Clip&, te::Clip* oldLeft);
void dropStaleCrossfadeOut (te::Clip&);

/** Sets a clip's fade-in / fade-out when it is an audio clip. */
void setFadeInSeconds (te::Clip&, double seconds);
void setFadeOutSeconds (te::Clip&, double seconds);

/** Removes a crossfade-in (fade-in 0) or crossfade-out (fade-out 0) and its property,
    when the clip has the property. */
void removeCrossfadeIn (te::Clip&);
void removeCrossfadeOut (te::Clip&);

/** Cuts `range` out of one clip of a track: removed when covered, shortened at either
    end, or split in two. Returns the new right piece of a split, or null. */
te::Clip* deleteRangeOfClip (te::ClipTrack&, te::Clip&, te::TimeRange range);

/** A recorded take's position moved earlier by `shiftSeconds` (later for a negative
    shift), so that what it holds plays where it was played. A take too near the start
    of the timeline to move back by the whole shift keeps its start at 0 and loses its
    first moments instead: its offset grows and its length shrinks by the part that
    would have gone before 0. */
te::ClipPosition shiftedTakePosition (te::ClipPosition, double shiftSeconds);

/** Moves a clip to another track; false when that track can take no more clips. */
te::Clip* moveClipToTrack (te::Clip&, te::ClipTrack& target);

} // namespace ostrevane::regions
