/*
 * Cuts away what lies under a placed clip and keeps the crossfades between touching clips
 * consistent. A crossfade is stored on the right clip, as a length in milliseconds beside its
 * fade-in, and mirrored as a fade-out and a property on the left clip. Neighbours are looked up by
 * position at each call, so a caller must note the old neighbours before a move and hand them to
 * updateCrossfadesAfterMove(), which drops, clamps and mirrors in that order. Properties set or
 * removed directly on a clip's state here pass no undo manager, so those changes are not undo
 * steps of their own.
 */
#include "regions/RegionPlacement.h"

#include "regions/ClipProperties.h"
#include "regions/RegionEditor.h"
#include "regions/RegionManager.h"
#include "te/Edit.h"

namespace ostrevane::regions
{

bool touches (double endSeconds, double startSeconds) noexcept
{
    return std::abs (endSeconds - startSeconds) < touchToleranceSeconds;
}

// The track's own list is asked as well, because a clip held by a reference can outlive its
// removal.
bool isOnClipTrack (const te::Clip* clip)
{
    if (clip == nullptr)
        return false;

    auto* track = clip->getClipTrack();
    return track != nullptr && track->getClips().contains (const_cast<te::Clip*> (clip));
}

namespace
{
// The bounds as getPosition() gives them, read from only the properties they need:
// the neighbour searches read them for every clip of a track.
double startOf (const te::Clip& c)   { return static_cast<double> (c.state[te::IDs::start]); }
// A negative length counts as 0, so the end never lies before the start.
double endOf (const te::Clip& c)     { return startOf (c) + std::max (0.0, static_cast<double> (c.state[te::IDs::length])); }
double lengthMs (const te::Clip& c)  { return c.getPosition().getLength().inSeconds() * 1000.0; }
bool isWave (const te::Clip* c)      { return dynamic_cast<const te::WaveAudioClip*> (c) != nullptr; }
} // namespace

void setFadeInSeconds (te::Clip& c, double seconds)
{
    if (auto* audio = dynamic_cast<te::AudioClipBase*> (&c))
        audio->setFadeIn (te::TimeDuration::fromSeconds (seconds));
}

void setFadeOutSeconds (te::Clip& c, double seconds)
{
    if (auto* audio = dynamic_cast<te::AudioClipBase*> (&c))
        audio->setFadeOut (te::TimeDuration::fromSeconds (seconds));
}

void removeCrossfadeIn (te::Clip& c)
{
    // Without the property the fade-in is not a crossfade, so it is left as it is.
    if (! c.state.hasProperty (props::ostrevaneCrossfadeInMs))
        return;

    setFadeInSeconds (c, 0.0);
    c.state.removeProperty (props::ostrevaneCrossfadeInMs, nullptr);
}

void removeCrossfadeOut (te::Clip& c)
{
    if (! c.state.hasProperty (props::ostrevaneCrossfadeOutMs))
        return;

    setFadeOutSeconds (c, 0.0);
    c.state.removeProperty (props::ostrevaneCrossfadeOutMs, nullptr);
}

void setClipPositionIfChanged (te::Clip& clip, te::ClipPosition p)
{
    // Auto pitch and auto tempo are switched off even when the position already matches; only
    // setPosition() is skipped then.
    if (auto* audio = dynamic_cast<te::AudioClipBase*> (&clip))
    {
        if (audio->getAutoPitch())
            audio->setAutoPitch (false);

        if (audio->getAutoTempo())
            audio->setAutoTempo (false);
    }

    const auto current = clip.getPosition();

    if (current.getStart() != p.getStart() || current.getEnd() != p.getEnd() || current.getOffset() != p.getOffset())
        clip.setPosition (p);
}

te::Clip* findLeftNeighbour (te::Clip& clip)
{
    auto* track = clip.getClipTrack();

    if (track == nullptr)
        return nullptr;

    return track->findFirstClipEndingNear (startOf (clip), touchToleranceSeconds, &clip);
}

te::Clip* findRightNeighbour (te::Clip& clip)
{
    auto* track = clip.getClipTrack();

    if (track == nullptr)
        return nullptr;

    return track->findFirstClipStartingNear (endOf (clip), touchToleranceSeconds, &clip);
}

void mirrorCrossfadeToLeftNeighbour (te::Clip& clip)
{
    const auto x = readDouble (clip.state, props::ostrevaneCrossfadeInMs);

    // Written as a negation so that NaN is turned away along with zero and negative values.
    if (! (x > 0.0))
        return;

    auto* left = findLeftNeighbour (clip);

    // isWave() is false for null, so this also covers a clip without a left neighbour.
    if (! isWave (left))
        return;

    setFadeOutSeconds (*left, x / 1000.0);
    left->state.setProperty (props::ostrevaneCrossfadeOutMs, x, nullptr);
}

// Limits a crossfade to the shorter of the two clips: 500 ms between clips of 2000 ms and 300 ms
// becomes 300 ms on both sides. A value within the limit returns early without touching the
// partner, so callers mirror it separately.
void clampCrossfadeIn (te::Clip& clip)
{
    const auto x = readDouble (clip.state, props::ostrevaneCrossfadeInMs);

    if (! isWave (&clip) || ! (x > 0.0))
        return;

    auto* partner = findLeftNeighbour (clip);

    // With nothing touching on the left there is nothing to fade from, so the crossfade goes
    // entirely.
    if (partner == nullptr)
    {
        setFadeInSeconds (clip, 0.0);
        clip.state.removeProperty (props::ostrevaneCrossfadeInMs, nullptr);
        return;
    }

    const auto limit = std::min (lengthMs (clip), lengthMs (*partner));

    if (x <= limit)
        return;

    setFadeInSeconds (clip, limit / 1000.0);
    clip.state.setProperty (props::ostrevaneCrossfadeInMs, limit, nullptr);

    if (isWave (partner))
    {
        setFadeOutSeconds (*partner, limit / 1000.0);
        partner->state.setProperty (props::ostrevaneCrossfadeOutMs, limit, nullptr);
    }
}

void applyPendingCrossfade (te::Clip& clip)
{
    const auto pending = readDouble (clip.state, props::crossfadePendingMs);

    if (! isWave (&clip) || ! (pending > 0.0))
        return;

    auto* left = findLeftNeighbour (clip);

    // The pending value stays on the clip here, so a later call can still apply it once a wave
    // clip touches on the left.
    if (! isWave (left))
        return;

    // A pending 400 ms between clips of 1000 ms and 250 ms is applied as 250 ms. The request is
    // used up even when a clip of zero length leaves nothing to apply.
    const auto m = std::min (pending, std::min (lengthMs (clip), lengthMs (*left)));
    clip.state.removeProperty (props::crossfadePendingMs, nullptr);

    if (m > 0.0)
    {
        setFadeInSeconds (clip, m / 1000.0);
        clip.state.setProperty (props::ostrevaneCrossfadeInMs, m, nullptr);
        setFadeOutSeconds (*left, m / 1000.0);
        left->state.setProperty (props::ostrevaneCrossfadeOutMs, m, nullptr);
    }
}

void dropStaleCrossfadeIn (te::Clip& clip, te::Clip* oldLeft)
{
    if (! (readDouble (clip.state, props::ostrevaneCrossfadeInMs) > 0.0))
        return;

    // Touching some clip is not enough: the crossfade survives only beside the same left clip as
    // before. A null oldLeft therefore drops it.
    if (oldLeft != nullptr && findLeftNeighbour (clip) == oldLeft)
        return;

    setFadeInSeconds (clip, 0.0);
    clip.state.removeProperty (props::ostrevaneCrossfadeInMs, nullptr);
}

void dropStaleCrossfadeOut (te::Clip& clip)
{
    if (! clip.state.hasProperty (props::ostrevaneCrossfadeOutMs))
        return;

    // The link must hold in both directions, since the search returns the first clip near an edge
    // and the right clip may find a different left neighbour.
    if (auto* right = findRightNeighbour (clip))
        if (readDouble (right->state, props::ostrevaneCrossfadeInMs) > 0.0 && findLeftNeighbour (*right) == &clip)
            return;

    setFadeOutSeconds (clip, 0.0);
    clip.state.removeProperty (props::ostrevaneCrossfadeOutMs, nullptr);
}

// Removes the range from the clip and returns a new clip only when the range lies strictly inside
// it. Clip 0-10 s with range 4-6 s is split at 6, its left part is shortened to 0-4, and the 6-10
// piece is returned. Null can thus mean untouched, trimmed or removed, and a caller that still
// needs the clip must hold a reference.
te::Clip* deleteRangeOfClip (te::ClipTrack& track, te::Clip& clip, te::TimeRange range)
{
    const auto pos = clip.getPosition();

    if (range.isEmpty() || ! pos.time.overlaps (range))
        return nullptr;

    if (range.contains (pos.time))
    {
        clip.removeFromParent();
        return nullptr;
    }

    if (pos.getStart() < range.getStart() && range.getEnd() < pos.getEnd())
    {
        // A full track keeps the clip whole rather than losing its right part.
        auto* right = track.splitClip (clip, range.getEnd());

        if (right != nullptr)
            clip.setPosition ({ { pos.getStart(), range.getStart() }, pos.getOffset() });

        return right;
    }

    if (pos.getStart() < range.getStart())
    {
        clip.setPosition ({ { pos.getStart(), range.getStart() }, pos.getOffset() });
        return nullptr;
    }

    // The offset grows by as much as the start moves, so the remaining material keeps its place on
    // the timeline. Clip 2-10 s at offset 1 with a range ending at 5 becomes 5-10 s at offset 4.
    const auto cut = range.getEnd() - pos.getStart();
    clip.setPosition ({ { range.getEnd(), pos.getEnd() }, pos.getOffset() + cut });
    return nullptr;
}

te::ClipPosition shiftedTakePosition (te::ClipPosition position, double shiftSeconds)
{
    const auto start = position.getStart().inSeconds() - shiftSeconds;
    const auto length = position.getLength().inSeconds();

    if (start >= 0.0)
        return { { te::TimePosition::fromSeconds (start), te::TimePosition::fromSeconds (start + length) }, position.getOffset() };

    // What would fall before zero is trimmed from the head. A start of 0.2 s, a shift of 0.5 s and
    // a length of 2 s give a trim of 0.3 s: the take runs from 0 to 1.7 s with its offset raised
    // by 0.3. A take wholly before zero ends up with length 0.
    const auto trim = std::min (-start, length);
    return { { te::TimePosition(), te::TimePosition::fromSeconds (length - trim) },
             position.getOffset() + te::TimeDuration::fromSeconds (trim) };
}

te::Clip* moveClipToTrack (te::Clip& clip, te::ClipTrack& target)
{
    if (clip.getClipTrack() == &target)
        return &clip;

    // Checked before the clip leaves its track, so a full target returns null with the clip still
    // in place.
    if (target.getNumClips() >= target.edit.engine.getEngineBehaviour().getEditLimits().maxClipsInTrack)
        return nullptr;

    // The reference and the copied id are needed because the clip is removed from its parent
    // before it is added again.
    const te::Clip::Ptr keepAlive (&clip);
    const auto id = clip.itemID;
    auto node = clip.state;
    const auto start = startOf (clip);

    // Among the target's clips by start time, as new clips are placed.
    int index = -1;

    for (auto* c : target.getClips())
    {
        if (startOf (*c) > start)
        {
            // The index counts children of the track's state, not clips, as addChild() expects; -1
            // appends when no clip starts later.
            index = target.state.indexOf (c->state);
            break;
        }
    }

    clip.removeFromParent();
    target.state.addChild (node, index, nullptr);

    // Callers must go on with the returned pointer, which need not be the object they passed in.
    if (auto* moved = target.findClipForID (te::EditItemID::fromID (node)))
        return moved;

    return target.findClipForID (id);
}

//==============================================================================
void RegionEditor::updateCrossfadesAfterMove (te::Clip& clip, te::Clip* oldLeft, te::Clip* oldRight)
{
    const te::Clip::Ptr keepLeft (oldLeft), keepRight (oldRight);

    clip.state.removeProperty (props::crossfadePendingMs, nullptr);
    // Dropping comes first so that a crossfade with the old neighbour is not clamped to fit a new
    // one; mirroring comes last so that the left clip receives the final length.
    dropStaleCrossfadeIn (clip, oldLeft);
    clampCrossfadeIn (clip);
    mirrorCrossfadeToLeftNeighbour (clip);

    if (isOnClipTrack (oldLeft))
        dropStaleCrossfadeOut (*oldLeft);

    if (isOnClipTrack (oldRight))
    {
        dropStaleCrossfadeIn (*oldRight, &clip);
        clampCrossfadeIn (*oldRight);
        mirrorCrossfadeToLeftNeighbour (*oldRight);
    }

    // This depends on the right neighbour's crossfade-in, which the steps above may just have
    // dropped, so it runs last.
    dropStaleCrossfadeOut (clip);
}

void RegionEditor::clearOverlapsUnder (te::Clip& clip, const std::set<juce::String>& protectedIds)
{
    auto* track = clip.getClipTrack();

    if (overlapEditsSuspended || track == nullptr)
        return;

    const auto a = startOf (clip), b = endOf (clip);

    if (! (a < b))
        return;

    // Only clips under this one are cut; they are taken before any cut changes the track.
    juce::ReferenceCountedArray<te::Clip> candidates;

    for (const auto i : track->getClipIndex().overlapping (a, b))
    {
        auto* c = track->getClips().getUnchecked (i);

        if (c != &clip && protectedIds.count (manager.regionIdOf (*c)) == 0)
            candidates.add (c);
    }

    const te::Clip::Ptr keepClip (&clip);

    for (auto* candidate : candidates)
    {
        if (! track->getClips().contains (candidate))
            continue;

        const auto v = startOf (*candidate), w = endOf (*candidate);

        // Bounds are read again for each candidate. Clips that merely meet the edge, and those of
        // zero length, are left alone.
        if (! (v < w && v < b && a < w))
            continue;

        // For a clip at 4-8 s, a candidate at 5-7 is covered whole and one at 6-10 loses its head.
        // One at 2-5 loses its tail and one at 2-10 its middle; both of these go the neither-flag
        // way.
        const bool coveredWhole = a <= v && b >= w;
        const bool headCovered = a <= v && b < w;

        te::Clip::Ptr rightOfCandidate;

        // Looked up before the cut, while the candidate's end is still where its right neighbour
        // touches it.
        if (! headCovered)
            rightOfCandidate = track->findFirstClipStartingNear (w, touchToleranceSeconds, candidate, &clip);

        if (auto* piece = deleteRangeOfClip (*track, *candidate, { te::TimePosition::fromSeconds (a), te::TimePosition::fromSeconds (b) }))
        {
            // The split-off piece becomes a region of its own, so it needs an id that differs from
            // the candidate's.
            piece->state.setProperty (props::ovAppRegionId, manager.newRegionId(), nullptr);
            piece->state.removeProperty (props::ostrevaneCrossfadeInMs, nullptr);
            piece->state.removeProperty (props::crossfadePendingMs, nullptr);
            removeCrossfadeOut (*piece);
        }

        if (! coveredWhole && track->getClips().contains (candidate))
        {
            // Only the edge made by the cut loses its crossfade: the start when the head was
            // covered, otherwise the end.
            if (headCovered)
            {
                candidate->state.removeProperty (props::crossfadePendingMs, nullptr);
                removeCrossfadeIn (*candidate);
            }
            else
            {
                removeCrossfadeOut (*candidate);
            }
        }

        // This neighbour's left partner was removed, shortened or replaced by a new piece, so its
        // crossfade-in no longer has a counterpart.
        if (rightOfCandidate != nullptr && track->getClips().contains (rightOfCandidate.get()))
        {
            rightOfCandidate->state.removeProperty (props::crossfadePendingMs, nullptr);
            removeCrossfadeIn (*rightOfCandidate);
        }
    }
}

// While suspended, clearOverlapsUnder() cuts nothing. Resuming discards the pending crossfades on
// every clip track, so one that found no partner meanwhile can't be applied to a clip placed
// later.
void RegionEditor::setOverlapEditsSuspended (bool on)
{
    overlapEditsSuspended = on;

    if (on)
        return;

    if (auto* edit = host.getEdit())
        for (auto* t : te::getClipTracks (*edit))
            for (auto* c : t->getClips())
                c->state.removeProperty (props::crossfadePendingMs, nullptr);
}

} // namespace ostrevane::regions
