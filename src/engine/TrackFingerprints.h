#pragma once

#include <juce_core/juce_core.h>

namespace ostrevane::engine
{

/** What makes the track list what it is, read without building it. Equal fingerprints
    mean an equal list, so the push can skip the build. */
struct TrackListFingerprint
{
    int editGeneration = -1;
    juce::uint64 editStateRevision = 0, managerRevision = 0;
    double mixerChecksum = 0;
    bool audioInputMissing = false;

    bool operator== (const TrackListFingerprint&) const = default;
};

/** What the entries of the track list are made from, read without building them. The
    shared part may touch every entry; a track's own part (and the master's) touches
    that entry only. While both stay equal, the entry's text stays the same. */
struct TrackEntryFingerprint
{
    juce::uint64 revision = 0;
    float sliderPos = 0, pan = 0;

    bool operator== (const TrackEntryFingerprint&) const = default;
};

struct SharedEntryFingerprint
{
    int editGeneration = -1;
    juce::uint64 revision = 0;
    bool audioInputMissing = false;

    bool operator== (const SharedEntryFingerprint&) const = default;
};

} // namespace ostrevane::engine
