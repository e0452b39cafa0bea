#pragma once

#include <juce_data_structures/juce_data_structures.h>

namespace te
{

class AudioTrack;

/** Where an audio track's sound goes: to the master (the default), to a named device,
    nowhere, or into another audio track.

    Kept in the track's `OUTPUTDEVICES` node, whose first `DEVICE` child holds either
    `name` (a device name, DeviceManager::defaultAudioOutputName or
    DeviceManager::noOutputName) or `targetID` (the destination track's item id).
    A track without the node, or whose destination track no longer exists, feeds the
    master. Message thread only.
*/
class TrackOutput
{
public:
    explicit TrackOutput (AudioTrack& owner);

    AudioTrack& owner;

    /** Feeds the master. MIDI outputs do not exist; `isMidi` true changes nothing. */
    void setOutputToDefaultDevice (bool isMidi = false);

    /** A device by name; DeviceManager::noOutputName disconnects the track, and
        DeviceManager::defaultAudioOutputName (or an empty name) feeds the master. */
    void setOutputToDeviceID (const juce::String& deviceName);

    /** Feeds another audio track of the same Edit; null feeds the master. A
        destination that would make a loop (itself, or a track whose output already
        leads here) is refused: false, and nothing changes. */
    bool setOutputToTrack (AudioTrack* destination);

    /** The audio track fed directly, or null. */
    AudioTrack* getDestinationTrack() const;

    /** True when the sound reaches `track`, directly or through other tracks. */
    bool outputsToDestTrack (const AudioTrack& track) const;

    /** "(default audio output)", a device name, "(no output)", or the destination
        track's name. */
    juce::String getOutputName() const;

    bool usesDefaultAudioOut() const;
    bool isDisconnected() const;

    /** Routing is written when set, so there is nothing to flush. */
    void flushStateToValueTree() {}

private:
    juce::ValueTree getDeviceState() const;
    juce::ValueTree getOrCreateDeviceState();

    JUCE_DECLARE_NON_COPYABLE (TrackOutput)
};

} // namespace te
