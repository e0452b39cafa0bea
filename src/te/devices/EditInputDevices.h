#pragma once

#include "te/EditItemID.h"

#include <juce_data_structures/juce_data_structures.h>

namespace te
{

class AudioTrack;
class Edit;
class InputDevice;
class InputDeviceInstance;

/** The input assignment of one Edit, kept in its state: `INPUTDEVICES` holds one
    `INPUTDEVICE` (`deviceID`) per device used, each with an `INPUTDEVICEDESTINATION`
    (`targetID`, `armed`, `monitoring`, `index`) per target track.

    A light view over the Edit; make one wherever needed. Message thread only.
*/
class EditInputDevices
{
public:
    explicit EditInputDevices (Edit&);

    /** The device's node, made (with `INPUTDEVICES`) when missing. */
    juce::ValueTree getInstanceStateForInputDevice (const InputDevice&);

    /** The live instances (of this Edit) that target the track. */
    juce::Array<InputDeviceInstance*> getDevicesForTargetTrack (const AudioTrack&) const;

    /** Removes the track from every input's targets. */
    void clearAllInputs (AudioTrack&, juce::UndoManager*);

    /** Whether some input is record-enabled on the track or monitors into it by its
        switch (read from the state, so it holds with or without live instances). */
    bool isTrackArmedOrMonitored (EditItemID track) const;

    /** The low-latency monitoring rule for a plug-in with latency on a track: bypass
        it in live playback while the Edit's low-latency monitoring is on, the track is
        armed or monitored, and the plug-in is not exempt. Renders never bypass. */
    bool shouldBypassForLowLatencyMonitoring (EditItemID track, EditItemID plugin) const;

private:
    Edit& edit;
};

} // namespace te
