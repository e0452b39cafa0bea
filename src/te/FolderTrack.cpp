/*
 * Finds a folder's sub-tracks by filtering the Edit's whole track list against the state tree, so
 * the folder keeps no list that could go stale.
 */
#include "te/FolderTrack.h"

#include "te/Edit.h"
#include "te/Identifiers.h"

namespace te
{

FolderTrack::FolderTrack (Edit& e, const juce::ValueTree& v) : Track (e, v)
{
}

FolderTrack::~FolderTrack() = default;

juce::Array<Track*> FolderTrack::getAllSubTracks (bool recursive) const
{
    juce::Array<Track*> result;

    for (auto* t : getAllTracks (edit))
    {
        if (t->isMasterTrack())
            continue;

        // Recursion accepts a track at any depth below this node; otherwise its parent must be
        // this very node.
        if (recursive ? t->state.isAChildOf (state) : t->state.getParent() == state)
            result.add (t);
    }

    return result;
}

} // namespace te
