/*
 * Applies timeline edits to engine clips that are looked up by region id through the manager, with
 * positions arriving in ticks and converted to seconds before they reach the engine. Edits that
 * shift a clip follow one order: note the old neighbours, set the new position, mend the
 * crossfades, and last cut away what the clip now covers. The page's own data (ids, loop and
 * crossfade lengths) lives as properties on the clip's state, beside the engine's settings. Where
 * an edit answers with the region, a void answer means that something was not found or the engine
 * refused, and a broken rule gives an error object.
 */
#include "regions/RegionEditor.h"
#include "regions/RegionManager.h"
#include "regions/ClipLibrary.h"
#include "base/ErrorObject.h"
#include "base/ValueReading.h"

#include "regions/ClipProperties.h"
#include "regions/RegionPlacement.h"

#include <cmath>
#include <sstream>

namespace ostrevane::regions
{
using engine::colourFromFrontendString;

namespace
{
te::TimePosition at (double seconds)    { return te::TimePosition::fromSeconds (seconds); }
te::TimeDuration span (double seconds)  { return te::TimeDuration::fromSeconds (seconds); }

te::ClipPosition clipPosition (double start, double end, double offset)
{
    return { { at (start), at (end) }, span (offset) };
}

// Uses the stream's default format, six significant digits without trailing zeros: 400.0 gives
// "400" and 1234.5678 gives "1234.57".
juce::String defaultNumberText (double value)
{
    std::ostringstream out;
    out << value;
    return out.str();
}

// For requests that break a rule, so that the caller gets a reason; a region or track that cannot
// be found is answered with a void value instead.
juce::var validationError (const juce::String& message)
{
    return makeErrorObject ("VALIDATION", message);
}

// For message text only: comparisons use the stored kind, so a refused MIDI region reads "from
// instrument track" while its kind stays "midi".
juce::String shownKind (const juce::String& kind)
{
    return kind == "midi" ? juce::String ("instrument") : kind;
}

/** What a region edit may have to put back when the engine refuses its second step. */
struct SavedClipState
{
    te::ClipPosition position;
    double fadeOut = 0.0;
    juce::var crossfadeIn, crossfadeOut;

    // Must be taken before the first change. An absent crossfade property is kept as a void var,
    // which restore relies on; fadeOut stays 0 for a clip that holds no audio.
    static SavedClipState of (te::Clip& c)
    {
        SavedClipState s;
        s.position = c.getPosition();

        if (auto* audio = dynamic_cast<te::AudioClipBase*> (&c))
            s.fadeOut = audio->getFadeOut().inSeconds();

        s.crossfadeIn = c.state.getProperty (props::ostrevaneCrossfadeInMs);
        s.crossfadeOut = c.state.getProperty (props::ostrevaneCrossfadeOutMs);
        return s;
    }

    void restore (te::Clip& c) const
    {
        c.setPosition (position);
        setFadeOutSeconds (c, fadeOut);

        for (const auto& [id, value] : { std::pair { &props::ostrevaneCrossfadeInMs, crossfadeIn },
                                         std::pair { &props::ostrevaneCrossfadeOutMs, crossfadeOut } })
        {
            // Void means the property did not exist. Writing it back as void would leave the
            // property present, and deleteRegion decides by hasProperty, not by the value.
            if (value.isVoid())
                c.state.removeProperty (*id, nullptr);
            else
                c.state.setProperty (*id, value, nullptr);
        }
    }
};
} // namespace

//==============================================================================
RegionEditor::RegionEditor (RegionHost& h, RegionManager& m) : host (h), manager (m) {}

// Inserts a wave clip even when the file for the clip id is not there: the clip then has an empty
// source and is marked as missing audio, so the region keeps its place on the timeline. Repeating
// a request whose region id already exists changes nothing and answers with the existing region.
juce::var RegionEditor::createRegion (const CreateRegionRequest& request)
{
    auto* edit = host.getEdit();
    auto* track = host.findTrackById (request.trackId);

    if (track == nullptr)
        return {};

    const auto start = ticksToSeconds (edit, request.startTicks);
    const auto end = ticksToSeconds (edit, request.endTicks);

    if (request.clipId.isEmpty())
        return {};

    juce::File source;
    bool missing = true;

    const auto& clipFiles = manager.getClipLibrary().getClipFiles();

    if (const auto it = clipFiles.find (request.clipId); it != clipFiles.end() && it->second.existsAsFile())
    {
        source = it->second;
        missing = false;
    }

    if (request.regionId.isNotEmpty())
        if (auto* existing = manager.findClip (request.regionId))
            return manager.regionToVar (*existing);

    const auto convertedOffset = ticksToSeconds (edit, request.clipStartOffsetTicks);
    // A negative offset becomes 0, and so does NaN, because it fails the comparison.
    const auto offset = convertedOffset > 0.0 ? convertedOffset : 0.0;

    te::Clip::Ptr clip (track->insertWaveClip ("Region", source, clipPosition (start, end, offset)).get());

    if (clip == nullptr)
        return {};

    auto* wave = dynamic_cast<te::WaveAudioClip*> (clip.get());
    setClipPositionIfChanged (*clip, clipPosition (start, end, offset));

    if (request.color.isNotEmpty())
        clip->setColour (colourFromFrontendString (request.color));

    if (request.regionId.isNotEmpty())
        clip->state.setProperty (props::ovAppRegionId, request.regionId, nullptr);

    clip->state.setProperty (props::ovAppClipId, request.clipId, nullptr);

    if (missing)
    {
        clip->state.setProperty (props::ostrevaneAudioMissing, true, nullptr);

        // With no file to measure, the clip's length can only come from the request; it is stored
        // in milliseconds.
        if (request.clipDurationTicks > 0.0)
            clip->state.setProperty (props::ostrevaneMissingClipDurationMs, ticksToSeconds (edit, request.clipDurationTicks) * 1000.0, nullptr);
    }

    // Stored even when looping is off, so that setRegionLoop can later switch the loop on without
    // being sent the length again.
    clip->state.setProperty (props::ostrevaneLoopEnabled, request.loopEnabled, nullptr);
    clip->state.setProperty (props::ostrevaneLoopLengthTicks, request.loopLengthTicks, nullptr);
    clip->state.setProperty (props::ostrevaneLoopLengthMillis, request.loopLengthMillis, nullptr);

    if (request.loopEnabled)
    {
        double length = 0.0;

        // A length in ticks wins over one in milliseconds. With an offset of 0.5 s, no ticks and
        // 2000 ms, the loop range runs from 0.5 s to 2.5 s; with neither length no range is set.
        if (request.loopLengthTicks > 0.0)
            length = ticksToSeconds (edit, request.loopLengthTicks);
        else if (request.loopLengthMillis > 0.0)
            length = request.loopLengthMillis / 1000.0;

        if (length > 0.0)
            clip->setLoopRange ({ at (offset), at (offset + length) });
    }

    if (wave != nullptr)
    {
        if (request.clipGain != 0.0)
            wave->setGainDB (static_cast<float> (request.clipGain));

        if (request.fadeInMs > 0.0)
            wave->setFadeIn (span (request.fadeInMs / 1000.0));

        if (request.fadeOutMs > 0.0)
            wave->setFadeOut (span (request.fadeOutMs / 1000.0));
    }

    // A crossfade needs a left neighbour, which may not exist yet while regions are created in
    // bulk. The wish is parked as a pending property and tried at once. It is then removed, unless
    // overlap edits are suspended, in which case it stays for a later createRegion to try again.
    if (request.crossfadeInMs > 0.0)
        clip->state.setProperty (props::crossfadePendingMs, request.crossfadeInMs, nullptr);

    applyPendingCrossfade (*clip);

    if (! overlapEditsSuspended)
        clip->state.removeProperty (props::crossfadePendingMs, nullptr);

    // The new clip may be the left neighbour that the clip to its right was waiting for, so that
    // clip's pending crossfade is tried now. If it already has a crossfade, the new clip has to be
    // given the matching side.
    if (auto* right = findRightNeighbour (*clip))
    {
        if (readDouble (right->state, props::crossfadePendingMs) > 0.0)
            applyPendingCrossfade (*right);
        else if (readDouble (right->state, props::ostrevaneCrossfadeInMs) > 0.0)
            mirrorCrossfadeToLeftNeighbour (*right);
    }

    if (request.muted)
        clip->setMuted (true);

    // Runs once position and crossfades are settled; the empty set protects no other region from
    // being cut.
    clearOverlapsUnder (*clip, {});
    return manager.regionToVar (*clip);
}

// A negative clipStartOffsetTicks means "keep the current offset"; 0 is a real offset and is
// applied.
juce::var RegionEditor::moveRegion (const juce::String& regionId, double startTicks, double endTicks, double clipStartOffsetTicks)
{
    te::Clip::Ptr clip (manager.findClip (regionId));

    if (clip == nullptr)
        return {};

    auto* edit = host.getEdit();
    const auto start = ticksToSeconds (edit, startTicks);
    const auto end = ticksToSeconds (edit, endTicks);
    const auto offset = clipStartOffsetTicks >= 0.0 ? ticksToSeconds (edit, clipStartOffsetTicks)
                                                    : clip->getPosition().getOffset().inSeconds();

    // Must be found before setPosition, because afterwards the search would start from the new
    // place. Holding them as Ptr keeps them alive through the upkeep.
    const te::Clip::Ptr oldLeft (findLeftNeighbour (*clip)), oldRight (findRightNeighbour (*clip));

    clip->setPosition (clipPosition (start, end, offset));
    updateCrossfadesAfterMove (*clip, oldLeft.get(), oldRight.get());
    clearOverlapsUnder (*clip, {});
    return manager.regionToVar (*clip, MidiContent::leftOut);
}

// Moves the regions as a group, in separate passes: moved one by one, later neighbour searches
// would see a half-moved track and the group could cut into itself. Unknown ids are skipped while
// the rest still move, and when an id occurs twice the later entry's position stands.
juce::var RegionEditor::moveRegions (const juce::var& moves)
{
    auto* edit = host.getEdit();
    const auto* list = moves.getArray();

    if (edit == nullptr || list == nullptr)
        return {};

    struct Entry
    {
        te::Clip::Ptr clip;
        double start = 0.0, end = 0.0;
        bool partnerStaysBehind = false;
        te::Clip::Ptr oldLeft, oldRight;
    };

    std::vector<Entry> entries;
    std::set<juce::String> moved;

    for (const auto& m : *list)
    {
        const auto id = json::textOf (m.getProperty ("regionId", {}));
        te::Clip::Ptr clip (manager.findClip (id));

        if (clip == nullptr)
            continue;

        Entry e;
        e.clip = clip;
        e.start = ticksToSeconds (edit, static_cast<double> (m.getProperty ("startTicks", 0.0)));
        e.end = ticksToSeconds (edit, static_cast<double> (m.getProperty ("endTicks", 0.0)));
        entries.push_back (e);
        moved.insert (manager.regionIdOf (*clip));
    }

    // A crossfade is kept only if its left partner moves along. This has to be decided before any
    // position changes, while the partners still lie side by side; a clip without a left neighbour
    // counts as parted too.
    for (auto& e : entries)
    {
        if (dynamic_cast<te::WaveAudioClip*> (e.clip.get()) == nullptr
            || ! (readDouble (e.clip->state, props::ostrevaneCrossfadeInMs) > 0.0))
            continue;

        auto* partner = findLeftNeighbour (*e.clip);
        e.partnerStaysBehind = partner == nullptr || moved.count (manager.regionIdOf (*partner)) == 0;
    }

    for (auto& e : entries)
    {
        e.oldLeft = findLeftNeighbour (*e.clip);
        e.oldRight = findRightNeighbour (*e.clip);
    }

    // All positions are set before any upkeep starts, since the upkeep depends on where the
    // neighbours are. The content offset is carried over unchanged.
    for (auto& e : entries)
        e.clip->setPosition (clipPosition (e.start, e.end, e.clip->getPosition().getOffset().inSeconds()));

    // Clears the fade and its property together, ahead of the general upkeep, so that the upkeep
    // no longer meets a crossfade whose partner was left behind.
    for (auto& e : entries)
    {
        if (! e.partnerStaysBehind)
            continue;

        setFadeInSeconds (*e.clip, 0.0);
        e.clip->state.removeProperty (props::ostrevaneCrossfadeInMs, nullptr);
    }

    for (auto& e : entries)
        updateCrossfadesAfterMove (*e.clip, e.oldLeft.get(), e.oldRight.get());

    // Passing the ids of the whole group as protected keeps moved regions from cutting one
    // another. The track check skips a clip that is no longer on a track when its turn comes.
    for (auto& e : entries)
        if (isOnClipTrack (e.clip.get()))
            clearOverlapsUnder (*e.clip, moved);

    return {};
}

bool RegionEditor::deleteRegion (const juce::String& regionId)
{
    te::Clip::Ptr clip (manager.findClip (regionId));

    if (clip == nullptr)
        return false;

    const bool hadCrossfadeIn = clip->state.hasProperty (props::ostrevaneCrossfadeInMs);

    // Two separate searches: a middle clip has neighbours on both sides, and the left one
    // must lose its crossfade-out even though a right neighbour was found.
    te::Clip::Ptr right (findRightNeighbour (*clip));
    // The left clip matters only if this one had a crossfade-in, because its crossfade-out is the
    // other half of that. Both searches need the clip still on its track, so they come before
    // removeFromParent.
    te::Clip::Ptr left (hadCrossfadeIn ? findLeftNeighbour (*clip) : nullptr);

    clip->removeFromParent();

    if (right != nullptr)
        clampCrossfadeIn (*right);

    if (left != nullptr)
        removeCrossfadeOut (*left);

    return true;
}

// Answers with the left and the right half, in that order. The original clip becomes the left
// half; for a wave region the right half is a new clip over the same file, while a MIDI region is
// divided by the engine.
juce::var RegionEditor::splitRegion (const juce::String& regionId, double splitTicks, const juce::String& leftId, const juce::String& rightId)
{
    te::Clip::Ptr clip (manager.findClip (regionId));

    if (clip == nullptr)
        return {};

    auto* edit = host.getEdit();
    const auto split = ticksToSeconds (edit, splitTicks);
    const auto pos = clip->getPosition();
    auto* track = dynamic_cast<te::AudioTrack*> (clip->getClipTrack());

    // The split point must lie strictly inside the region, so neither half can be empty; the
    // negated form also rejects NaN.
    if (! (pos.getStart().inSeconds() < split && split < pos.getEnd().inSeconds()) || track == nullptr)
        return {};

    if (auto* wave = dynamic_cast<te::WaveAudioClip*> (clip.get()))
    {
        // Read before the trim changes it: the fade-out belongs to the old end and goes to the
        // right half, and the right neighbour must be found while this clip still reaches it.
        const auto saved = SavedClipState::of (*wave);
        const auto fadeOut = wave->getFadeOut();
        const auto gain = wave->getGainDB();
        const te::Clip::Ptr oldRight (findRightNeighbour (*wave));

        wave->setPosition ({ { pos.getStart(), at (split) }, pos.getOffset() });
        wave->setFadeOut (span (0.0));

        // The right half starts further into the source by the length of the left half: a region
        // from 2 s to 6 s with offset 1 s, split at 3 s, gets a right offset of 1 + (3 - 2) = 2 s.
        const auto rightPosition = clipPosition (split, pos.getEnd().inSeconds(), pos.getOffset().inSeconds() + (split - pos.getStart().inSeconds()));
        te::Clip::Ptr right (track->insertWaveClip ("Region", wave->getSourceFile(), rightPosition).get());

        if (right == nullptr)
        {
            // The engine refused the right half: put the left one back as it was, so that
            // no audio goes missing from the timeline.
            saved.restore (*wave);
            return {};
        }

        auto* rightWave = dynamic_cast<te::WaveAudioClip*> (right.get());
        setClipPositionIfChanged (*right, rightPosition);

        if (wave->state.hasProperty (te::IDs::colour))
            right->setColour (wave->getColour());

        rightWave->setGainDB (gain);
        rightWave->setFadeOut (fadeOut);

        // The copy comes before the removals, so that only the outer edges keep a crossfade: the
        // left half its crossfade-in, the right half its crossfade-out. The cut itself has none on
        // either side.
        copyRegionProperties (*wave, *right, rightId.isNotEmpty() ? rightId : manager.newRegionId());
        right->state.removeProperty (props::ostrevaneCrossfadeInMs, nullptr);
        wave->state.removeProperty (props::ostrevaneCrossfadeOutMs, nullptr);

        // Without a leftId the left half keeps the region's former id.
        if (leftId.isNotEmpty())
            wave->state.setProperty (props::ovAppRegionId, leftId, nullptr);

        // Both halves are shorter than the whole, so a crossfade that used to fit may now be too
        // long: the left half's own, and that of the old right neighbour, which now meets the
        // right half.
        clampCrossfadeIn (*wave);

        if (isOnClipTrack (oldRight.get()))
            clampCrossfadeIn (*oldRight);

        return juce::Array<juce::var> { manager.regionToVar (*wave), manager.regionToVar (*right) };
    }

    if (dynamic_cast<te::MidiClip*> (clip.get()) != nullptr)
    {
        te::Clip::Ptr right (track->splitClip (*clip, at (split)));

        if (right == nullptr)
            return {};

        right->state.setProperty (props::ovAppRegionId, rightId.isNotEmpty() ? rightId : manager.newRegionId(), nullptr);

        if (leftId.isNotEmpty())
            clip->state.setProperty (props::ovAppRegionId, leftId, nullptr);

        // Both halves drop the link group id, so neither still counts as a member of the group the
        // whole region was in.
        clip->state.removeProperty (props::ostrevaneLinkGroupId, nullptr);
        right->state.removeProperty (props::ostrevaneLinkGroupId, nullptr);
        return juce::Array<juce::var> { manager.regionToVar (*clip), manager.regionToVar (*right) };
    }

    return {};
}

// The rule checks all come before the first change, so a validation error leaves the region
// untouched. The target must be of the region's own kind, and audio also needs an equal channel
// count. A MIDI clip is moved; a wave clip is rebuilt on the target and then removed from its old
// track.
juce::var RegionEditor::transferRegion (const juce::String& regionId, const juce::String& newTrackId, double startTicks, double endTicks)
{
    te::Clip::Ptr clip (manager.findClip (regionId));

    if (clip == nullptr)
        return {};

    auto* edit = host.getEdit();
    auto* target = host.findTrackById (newTrackId);

    if (target == nullptr)
    {
        // The default lookup searches audio tracks only, so the master is recognised by its id
        // here to give a reason instead of a void answer.
        if (edit != nullptr && namesMasterTrack (newTrackId))
            return validationError ("Cannot move regions to master tracks.");

        return {};
    }

    const auto start = ticksToSeconds (edit, startTicks);
    const auto end = ticksToSeconds (edit, endTicks);
    const auto offset = clip->getPosition().getOffset().inSeconds();
    const te::Clip::Ptr oldLeft (findLeftNeighbour (*clip)), oldRight (findRightNeighbour (*clip));
    const bool isMidi = dynamic_cast<te::MidiClip*> (clip.get()) != nullptr;
    const juce::String kind = isMidi ? "midi" : "audio";
    const auto type = host.getTrackType (*target);

    if (type == "aux" || type == "bus" || type == "master")
        return validationError ("Cannot move regions to " + type + " tracks.");

    if (type != kind)
        return validationError ("Cannot transfer region from " + shownKind (kind) + " track to " + shownKind (type) + " track.");

    if (! isMidi)
    {
        auto* current = clip->getTrack();

        if (current == nullptr || trackChannelCountOf (*current) != trackChannelCountOf (*target))
            return validationError ("Cannot transfer region between tracks with different channel configurations.");
    }

    if (isMidi)
    {
        // The clip gets its new position before it changes track, so it arrives in its final
        // place; the old position is kept for the case that the move is refused.
        const auto before = clip->getPosition();
        clip->setPosition (clipPosition (start, end, offset));

        te::Clip::Ptr moved (moveClipToTrack (*clip, *target));

        if (moved == nullptr)
        {
            // Refused: the region stays where it was rather than moving on its own track.
            clip->setPosition (before);
            return {};
        }

        updateCrossfadesAfterMove (*moved, oldLeft.get(), oldRight.get());
        clearOverlapsUnder (*moved, {});
        return manager.regionToVar (*moved);
    }

    auto* wave = dynamic_cast<te::WaveAudioClip*> (clip.get());

    if (wave == nullptr)
        return {};

    const auto position = clipPosition (start, end, offset);
    te::Clip::Ptr copy (target->insertWaveClip (wave->getName(), wave->getSourceFile(), position).get());

    if (copy == nullptr)
        return {};

    auto* copyWave = dynamic_cast<te::WaveAudioClip*> (copy.get());
    setClipPositionIfChanged (*copy, position);

    copyWaveRegionSettings (*wave, *copyWave);
    // The original goes only after its settings have been copied, and before the upkeep, so that
    // it can no longer turn up there as a neighbour. The Ptr in clip keeps it alive until the end
    // of the method.
    wave->removeFromParent();

    updateCrossfadesAfterMove (*copy, oldLeft.get(), oldRight.get());
    clearOverlapsUnder (*copy, {});
    return manager.regionToVar (*copy);
}

// The two "has" flags tell which values the request really carries. The others are read back from
// the state, so changing the switch alone keeps the length, and the other way round.
juce::var RegionEditor::setRegionLoop (const juce::String& regionId, bool loopEnabled, double loopLengthTicks, double loopLengthMillis,
                                       bool hasLoopEnabled, bool hasLoopLength)
{
    auto* clip = manager.findClip (regionId);

    if (clip == nullptr)
        return {};

    auto& state = clip->state;

    if (hasLoopEnabled)
        state.setProperty (props::ostrevaneLoopEnabled, loopEnabled, nullptr);
    else
        loopEnabled = json::boolOf (state.getProperty (props::ostrevaneLoopEnabled, false));

    if (hasLoopLength)
    {
        state.setProperty (props::ostrevaneLoopLengthTicks, loopLengthTicks, nullptr);
        state.setProperty (props::ostrevaneLoopLengthMillis, loopLengthMillis, nullptr);
    }
    else
    {
        loopLengthTicks = readDouble (state, props::ostrevaneLoopLengthTicks);
        loopLengthMillis = readDouble (state, props::ostrevaneLoopLengthMillis);
    }

    if (loopEnabled)
    {
        double length = 0.0;

        if (loopLengthTicks > 0.0)
            length = ticksToSeconds (host.getEdit(), loopLengthTicks);
        else if (loopLengthMillis > 0.0)
            length = loopLengthMillis / 1000.0;

        // A wave clip's loop begins at its offset into the source, that of any other clip at 0.
        const auto o = dynamic_cast<te::WaveAudioClip*> (clip) != nullptr ? clip->getPosition().getOffset().inSeconds() : 0.0;

        if (length > 0.0)
            clip->setLoopRange ({ at (o), at (o + length) });
        else
            clip->disableLooping();
    }
    else
    {
        clip->disableLooping();
    }

    return manager.regionToVar (*clip);
}

// A crossfade is kept as a pair: a fade-in on this region and an equal fade-out on the clips that
// end where it starts, each with its length stored as a property. A duration of 0 removes both
// sides.
juce::var RegionEditor::setRegionCrossfade (const juce::String& regionId, const juce::var& crossfade)
{
    auto* clip = manager.findClip (regionId);
    auto* wave = dynamic_cast<te::WaveAudioClip*> (clip);

    if (wave == nullptr || wave->getClipTrack() == nullptr)
        return {};

    // Only numbers are read. Text, booleans and void become NaN, which fails the next check, and
    // the message then shows the value as it was received.
    const auto duration = crossfade.isDouble() || crossfade.isInt() || crossfade.isInt64() ? static_cast<double> (crossfade)
                                                                                         : std::numeric_limits<double>::quiet_NaN();

    if (! std::isfinite (duration) || duration < 0.0)
        return validationError ("Invalid crossfade duration " + (std::isnan (duration) ? json::textOf (crossfade) : defaultNumberText (duration)) + " ms");

    // An explicit crossfade takes the place of one still waiting for a neighbour.
    wave->state.removeProperty (props::crossfadePendingMs, nullptr);

    const auto start = wave->getPosition().getStart().inSeconds();
    juce::Array<te::WaveAudioClip*> touchingLeft;

    for (auto* c : wave->getClipTrack()->getClips())
        if (auto* w = dynamic_cast<te::WaveAudioClip*> (c); w != nullptr && w != wave && touches (w->getPosition().getEnd().inSeconds(), start))
            touchingLeft.add (w);

    if (duration > 0.0)
    {
        if (touchingLeft.isEmpty())
            return validationError ("Cannot set a crossfade on region " + regionId + ": no region on the same track ends where it starts");

        // The limit is the shorter of this region and the first clip touching it, in milliseconds:
        // 1.5 s and 0.4 s allow 400 ms. The small margin below lets a request for exactly the
        // maximum pass despite rounding.
        const auto maximum = std::min (wave->getPosition().getLength().inSeconds(),
                                       touchingLeft.getFirst()->getPosition().getLength().inSeconds()) * 1000.0;

        if (duration > maximum + 1.0e-6)
            return validationError ("Crossfade duration (" + defaultNumberText (duration) + " ms) exceeds maximum allowed ("
                                    + defaultNumberText (maximum) + " ms)");

        wave->setFadeIn (span (duration / 1000.0));
        wave->state.setProperty (props::ostrevaneCrossfadeInMs, duration, nullptr);

        for (auto* w : touchingLeft)
        {
            w->setFadeOut (span (duration / 1000.0));
            w->state.setProperty (props::ostrevaneCrossfadeOutMs, duration, nullptr);
        }
    }
    else
    {
        // Unlike a positive duration, 0 is accepted without a left neighbour, so a leftover
        // fade-in can still be cleared.
        wave->setFadeIn (span (0.0));
        wave->state.removeProperty (props::ostrevaneCrossfadeInMs, nullptr);

        for (auto* w : touchingLeft)
            removeCrossfadeOut (*w);
    }

    return manager.regionToVar (*wave);
}

juce::var RegionEditor::setRegionClipId (const juce::String& regionId, const juce::String& clipId)
{
    te::Clip::Ptr clip (manager.findClip (regionId));
    auto* wave = dynamic_cast<te::WaveAudioClip*> (clip.get());
    auto* track = clip != nullptr ? dynamic_cast<te::AudioTrack*> (clip->getClipTrack()) : nullptr;
    const auto& clipFiles = manager.getClipLibrary().getClipFiles();
    const auto it = clipFiles.find (clipId);

    // Testing wave also covers an unknown region, since a dynamic_cast of null gives null. Nothing
    // has been changed up to here.
    if (wave == nullptr || track == nullptr || it == clipFiles.end() || ! it->second.existsAsFile())
        return {};

    // The region's audio is swapped by a new clip in its place, so the old clip's
    // cached lengths and playback state go with it.
    const auto pos = wave->getPosition();
    const auto position = clipPosition (pos.getStart().inSeconds(), pos.getEnd().inSeconds(), pos.getOffset().inSeconds());
    te::Clip::Ptr replacement (track->insertWaveClip ("Region", it->second, position, false).get());
    auto* replacementWave = dynamic_cast<te::WaveAudioClip*> (replacement.get());

    if (replacementWave == nullptr)
        return {};

    setClipPositionIfChanged (*replacement, position);

    if (wave->state.hasProperty (te::IDs::colour))
        replacement->setColour (wave->getColour());

    replacementWave->setGainDB (wave->getGainDB());
    replacementWave->setFadeIn (wave->getFadeIn());
    replacementWave->setFadeOut (wave->getFadeOut());
    copyRegionProperties (*wave, *replacement, {});

    // Written after the copy, so that the new clip id stands whatever was copied, and the
    // missing-audio marks go because the file was found to exist.
    replacement->state.setProperty (props::ovAppClipId, clipId, nullptr);
    replacement->state.removeProperty (props::ostrevaneAudioMissing, nullptr);
    replacement->state.removeProperty (props::ostrevaneMissingClipDurationMs, nullptr);

    // Comes last, because the settings above are read from the old clip; a refused insertion
    // therefore leaves it in place.
    wave->removeFromParent();
    return manager.regionToVar (*replacement);
}

} // namespace ostrevane::regions
