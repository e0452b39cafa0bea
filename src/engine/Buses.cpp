/*
 * Creates and lists buses and reorders tracks in the open Edit. A bus is an audio track marked
 * twice: its key in the track index and its type in the track's state. Both kinds of move take a
 * track's new place from the track before it, whose parent it also takes on.
 */
#include "engine/Buses.h"
#include "engine/EngineErrors.h"

#include "engine/EngineManager.h"
#include "engine/Tracks.h"
#include "engine/FeedbackChecks.h"
#include "engine/ProgramIdentifiers.h"
#include "engine/TrackIdentity.h"
#include "engine/TrackMixer.h"
#include "engine/TrackRouting.h"

namespace ostrevane::engine
{

// A refused ID gives an error value, while a missing Edit or a failed insertion gives void. Both
// ID checks come before the insertion, so a refusal leaves the Edit unchanged.
juce::var EngineManager::createBus (const juce::String& name, const juce::String& requestedId, int channelCount)
{
    if (edit == nullptr)
        return {};

    const auto id = requestedId.isNotEmpty() ? requestedId : generateAppTrackId();

    if (! isAcceptableNewTrackId (id))
        return makeEngineError ("VALIDATION", "Invalid bus ID");

    const auto tracks = te::getAudioTracks (*edit);

    for (auto* track : tracks)
        if (getAppTrackId (*track) == id)
            return makeEngineError ("VALIDATION", "Duplicate bus ID: " + id);

    te::TrackInsertPoint point;

    // The bus goes after the last audio track, under the same parent; with no tracks the insert
    // point stays empty.
    if (auto* last = tracks.getLast())
    {
        point.parent = last->getParentTrack();
        point.precedingTrack = last;
    }

    auto track = edit->insertNewAudioTrack (point, nullptr, true);
    if (track == nullptr)
        return {};

    const auto key = keyFor (*track);
    trackIndex->markBus (key);

    auto& state = track->state;
    state.setProperty (ids::ovAppTrackId, id, nullptr);
    state.setProperty (ids::ovTrackType, "bus", nullptr);
    state.setProperty (ids::ovTimeBase, "linear", nullptr);
    state.setProperty (ids::ovChannelCount, busChannelCount (channelCount), nullptr);

    // Buses keep sounding when other tracks are soloed.
    if (! track->isSoloIsolate (false))
        track->setSoloIsolate (true);

    if (name.isNotEmpty())
    {
        track->setName (name);
    }
    else
    {
        // The new bus is already marked and counts itself, so with two buses present it becomes
        // "Bus 3".
        int buses = 0;
        for (auto* t : te::getAudioTracks (*edit))
            if (trackIndex->isInBusSet (keyFor (*t)))
                ++buses;

        track->setName ("Bus " + juce::String (buses));
    }

    mixer::addLevelMeter (*track);

    noteStateChanged();
    return trackToVar (*track);
}

bool EngineManager::isBusTrack (const juce::String& appTrackId)
{
    auto* track = findTrackById (appTrackId);
    return track != nullptr && isBusTrack (*track);
}

juce::var EngineManager::getBusesVar()
{
    juce::Array<juce::var> list;

    if (edit != nullptr)
        for (auto* track : te::getAudioTracks (*edit))
            if (isBusTrack (*track))
                list.add (trackToVar (*track));

    return list;
}

juce::var EngineManager::reorderTrack (const juce::String& id, int newIndex)
{
    if (edit == nullptr)
        return {};

    auto* track = findTrackById (id);
    if (track == nullptr)
        return {};

    // With the track taken out, an index into the others is also its final index. Moving A in A B
    // C to target 2 leaves B C, puts A after C and gives B C A; a target equal to the old position
    // needs no move.
    auto others = te::getAudioTracks (*edit);
    const auto position = others.indexOf (track);
    others.remove (position);

    const auto target = reorderTargetIndex (newIndex, others.size());

    if (target != position)
    {
        te::TrackInsertPoint point;

        if (target > 0)
        {
            auto* preceding = others[target - 1];
            point.parent = preceding->getParentTrack();
            point.precedingTrack = preceding;
        }

        edit->moveTrack (track, point);
    }

    return trackToVar (*track);
}

void EngineManager::reorderTracks (const juce::StringArray& ids)
{
    if (edit == nullptr)
        return;

    const routing::TrackIdIndex index (*this);
    juce::Array<te::AudioTrack*> listed;

    for (const auto& id : ids)
        if (id.isNotEmpty() && ! namesMasterTrack (id))
            if (auto* track = index.find (id))
                listed.add (track);

    // Moving each track to the end in turn leaves the listed ones last, in list order: A B C D
    // with the list C, A becomes A B D C, then B D C A. The last track is read again each time
    // because every move changes it.
    for (auto* track : listed)
    {
        auto* last = te::getAudioTracks (*edit).getLast();
        if (last == nullptr || last == track)
            continue;

        edit->moveTrack (track, te::TrackInsertPoint { last->getParentTrack(), last });
    }
}

} // namespace ostrevane::engine
