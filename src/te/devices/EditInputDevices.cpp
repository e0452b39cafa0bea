/*
 * Reads and edits which tracks each input device feeds, as kept in the Edit's state tree, and
 * builds the low-latency bypass rule on that. Clearing a track and testing whether it is armed
 * walk the same two levels, devices and then their destinations, while the search for live
 * instances goes through the device manager. Nothing is cached, so a call sees the state as it is
 * at that moment.
 */
#include "te/devices/EditInputDevices.h"

#include "te/DeviceManager.h"
#include "te/Edit.h"
#include "te/Engine.h"
#include "te/Identifiers.h"
#include "te/devices/InputDeviceInstance.h"

namespace te
{

EditInputDevices::EditInputDevices (Edit& e) : edit (e) {}

juce::ValueTree EditInputDevices::getInstanceStateForInputDevice (const InputDevice& device)
{
    // No undo manager is passed here or below, so undoing an edit does not take these nodes away
    // again.
    auto devices = edit.state.getOrCreateChildWithName (IDs::INPUTDEVICES, nullptr);

    for (const auto& child : devices)
        if (child.hasType (IDs::INPUTDEVICE) && child[IDs::deviceID].toString() == device.getDeviceID())
            return child;

    juce::ValueTree node (IDs::INPUTDEVICE);
    node.setProperty (IDs::deviceID, device.getDeviceID(), nullptr);
    devices.appendChild (node, nullptr);
    return node;
}

juce::Array<InputDeviceInstance*> EditInputDevices::getDevicesForTargetTrack (const AudioTrack& track) const
{
    juce::Array<InputDeviceInstance*> result;
    const auto trackID = track.itemID;

    // The devices belong to the engine, so their instances may serve other Edits; those are told
    // apart by address. A device may also have no instance list.
    for (auto* device : edit.engine.getDeviceManager().getAllInputDevices())
        if (const auto* instances = device->getInstancesForAudioThread())
            for (auto* instance : *instances)
                if (&instance->edit == &edit && instance->getTargets().contains (trackID))
                    result.add (instance);

    return result;
}

void EditInputDevices::clearAllInputs (AudioTrack& track, juce::UndoManager* um)
{
    auto devices = edit.state.getChildWithName (IDs::INPUTDEVICES);

    // Destinations are walked backwards because removing one shifts those after it.
    for (auto device : devices)
        for (int i = device.getNumChildren(); --i >= 0;)
            if (EditItemID::fromProperty (device.getChild (i), IDs::targetID) == track.itemID)
                device.removeChild (i, um);
}

bool EditInputDevices::isTrackArmedOrMonitored (EditItemID track) const
{
    const auto devices = edit.state.getChildWithName (IDs::INPUTDEVICES);

    for (const auto& device : devices)
        for (const auto& dest : device)
            if (EditItemID::fromProperty (dest, IDs::targetID) == track
                 && (static_cast<bool> (dest[IDs::armed]) || static_cast<bool> (dest[IDs::monitoring])))
                return true;

    return false;
}

bool EditInputDevices::shouldBypassForLowLatencyMonitoring (EditItemID track, EditItemID plugin) const
{
    // The walk over the state comes last, so it is skipped when the mode is off or the plug-in is
    // exempt.
    return edit.getLowLatencyMonitoring()
            && ! edit.getLowLatencyMonitoringExemptPlugins().contains (plugin)
            && isTrackArmedOrMonitored (track);
}

} // namespace te
