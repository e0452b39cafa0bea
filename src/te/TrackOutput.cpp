/*
 * Keeps an audio track's routing in its tree node and follows it from track to track. The setters
 * create the device node when needed and remove the competing property before writing their own,
 * so a route is held as either a name or a target id. The getters create nothing: a missing node
 * reads as empty properties, which means the default output. Destinations are looked up by id at
 * each call, so a deleted track drops out of the route without any clean-up here.
 */
#include "te/TrackOutput.h"

#include "te/AudioTrack.h"
#include "te/DeviceManager.h"
#include "te/Edit.h"
#include "te/Identifiers.h"

namespace te
{

TrackOutput::TrackOutput (AudioTrack& t) : owner (t)
{
}

juce::ValueTree TrackOutput::getDeviceState() const
{
    return owner.state.getChildWithName (IDs::OUTPUTDEVICES).getChildWithName (IDs::DEVICE);
}

juce::ValueTree TrackOutput::getOrCreateDeviceState()
{
    auto outputs = owner.state.getOrCreateChildWithName (IDs::OUTPUTDEVICES, nullptr);
    return outputs.getOrCreateChildWithName (IDs::DEVICE, nullptr);
}

void TrackOutput::setOutputToDefaultDevice (bool isMidi)
{
    if (! isMidi)
        setOutputToDeviceID (DeviceManager::defaultAudioOutputName);
}

void TrackOutput::setOutputToDeviceID (const juce::String& deviceName)
{
    auto device = getOrCreateDeviceState();
    // A target id left behind would win over the name, since the getters look at it first.
    device.removeProperty (IDs::targetID, nullptr);
    device.setProperty (IDs::name, deviceName.isEmpty() ? juce::String (DeviceManager::defaultAudioOutputName) : deviceName, nullptr);
}

bool TrackOutput::setOutputToTrack (AudioTrack* destination)
{
    if (destination == nullptr)
    {
        setOutputToDefaultDevice();
        return true;
    }

    // The lookup confirms that this very object is still the Edit's track for its id. The last
    // test stops longer loops: if A already feeds B, routing B to A is refused.
    if (destination == &owner
         || &destination->edit != &owner.edit
         || findAudioTrackForID (owner.edit, destination->itemID) != destination
         || destination->getOutput().outputsToDestTrack (owner))
        return false;

    auto device = getOrCreateDeviceState();
    device.removeProperty (IDs::name, nullptr);
    device.setProperty (IDs::targetID, destination->itemID.toString(), nullptr);
    return true;
}

AudioTrack* TrackOutput::getDestinationTrack() const
{
    const auto target = EditItemID::fromProperty (getDeviceState(), IDs::targetID);

    // A loaded track that targets itself counts as having no destination, and so uses the default
    // output.
    if (! target.isValid() || target == owner.itemID)
        return nullptr;

    return findAudioTrackForID (owner.edit, target);
}

bool TrackOutput::outputsToDestTrack (const AudioTrack& track) const
{
    // Limits the walk when a loaded state holds a loop that does not pass through the sought
    // track.
    auto stepsLeft = owner.edit.getNumTracksIncludingMaster();

    for (auto* t = getDestinationTrack(); t != nullptr && stepsLeft-- > 0; t = t->getOutput().getDestinationTrack())
        if (t == &track)
            return true;

    return false;
}

juce::String TrackOutput::getOutputName() const
{
    if (auto* destination = getDestinationTrack())
        return destination->getName();

    if (usesDefaultAudioOut())
        return DeviceManager::defaultAudioOutputName;

    return getDeviceState()[IDs::name].toString();
}

bool TrackOutput::usesDefaultAudioOut() const
{
    const auto device = getDeviceState();

    if (device.hasProperty (IDs::targetID))
        return getDestinationTrack() == nullptr;   // a destination that has gone

    const auto name = device[IDs::name].toString();
    return name.isEmpty() || name == DeviceManager::defaultAudioOutputName;
}

bool TrackOutput::isDisconnected() const
{
    return ! getDeviceState().hasProperty (IDs::targetID)
        && getDeviceState()[IDs::name].toString() == DeviceManager::noOutputName;
}

} // namespace te
