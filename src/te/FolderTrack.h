#pragma once

#include "te/Track.h"

namespace te
{

/** A container of other tracks: a `FOLDERTRACK` node whose track children are its
    sub-tracks. It has no audio of its own, but its mute, solo and solo-isolate apply
    to everything inside it. */
class FolderTrack : public Track
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<FolderTrack>;

    FolderTrack (Edit&, const juce::ValueTree&);
    ~FolderTrack() override;

    bool isFolderTrack() const noexcept override    { return true; }

    /** The tracks inside, in order; with `recursive`, depth-first through nested
        folders (each folder before its contents). */
    juce::Array<Track*> getAllSubTracks (bool recursive) const;

    /** Folders never mix their contents into a bus of their own. */
    bool isSubmixFolder() const noexcept            { return false; }

    /** What is inside ends up at the master, so a muted master silences the folder. */
    bool reachesMaster() const override             { return true; }

private:
    JUCE_DECLARE_NON_COPYABLE (FolderTrack)
};

} // namespace te
