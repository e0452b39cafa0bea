/*
 * Ties an Edit's stored choice of tracks for one input device to the live blocks that device
 * delivers. Target changes are written to the Edit's state tree, and refreshTargetTable then
 * flattens this device's destinations into a fixed-size table published through an atomic pointer.
 * shouldMonitorInto and isArmedOrMonitoring read that table instead of the tree, while the plain
 * getters search the tree. deliverAudio keeps the current block for addMonitoredAudio and passes
 * it to the consumers, so a block has to be delivered before it can be mixed in the same callback.
 */
#include "te/devices/InputDeviceInstance.h"

#include "te/DeviceManager.h"
#include "te/Edit.h"
#include "te/Engine.h"
#include "te/Identifiers.h"
#include "te/devices/EditInputDevices.h"
#include "te/devices/WaveInputDevice.h"

namespace te
{

// The table is built and the listener attached before the device learns of the instance, so the
// first block delivered already finds its targets.
InputDeviceInstance::InputDeviceInstance (InputDevice& d, Edit& e)
    : owner (d), edit (e), consumers (d.getEpoch())
{
    refreshTargetTable();
    edit.state.addListener (this);
    owner.addInstance (this);
}

// Leaving the device comes first, because it ends delivery before the consumers and the table go.
// The listener is detached before the table is deleted, since a later state change would publish a
// new table that nobody frees.
InputDeviceInstance::~InputDeviceInstance()
{
    owner.removeInstance (this);
    edit.state.removeListener (this);
    consumers.clear();
    delete targetTable.exchange (nullptr);
}

//==============================================================================
juce::ValueTree InputDeviceInstance::getState() const
{
    return EditInputDevices (edit).getInstanceStateForInputDevice (owner);
}

// Searches by device ID and then by target ID, and returns the first match. With no match the
// result is an invalid tree, whose properties read as void, so isRecordingEnabled and
// isMonitoringEnabled give false for a track that is not a target.
juce::ValueTree InputDeviceInstance::findDestination (EditItemID track) const
{
    const auto devices = edit.state.getChildWithName (IDs::INPUTDEVICES);

    for (const auto& device : devices)
        if (device.hasType (IDs::INPUTDEVICE) && device[IDs::deviceID].toString() == owner.getDeviceID())
            for (const auto& dest : device)
                if (dest.hasType (IDs::INPUTDEVICEDESTINATION) && EditItemID::fromProperty (dest, IDs::targetID) == track)
                    return dest;

    return {};
}

// A destination whose ID is not valid is skipped, and a track listed twice is returned once, in
// the place of its first entry.
juce::Array<EditItemID> InputDeviceInstance::getTargets() const
{
    juce::Array<EditItemID> result;
    const auto devices = edit.state.getChildWithName (IDs::INPUTDEVICES);

    for (const auto& device : devices)
        if (device.hasType (IDs::INPUTDEVICE) && device[IDs::deviceID].toString() == owner.getDeviceID())
            for (const auto& dest : device)
                if (dest.hasType (IDs::INPUTDEVICEDESTINATION))
                    if (auto id = EditItemID::fromProperty (dest, IDs::targetID); id.isValid())
                        result.addIfNotAlreadyThere (id);

    return result;
}

juce::Result InputDeviceInstance::setTarget (EditItemID track, bool move, juce::UndoManager* um, std::optional<int> index)
{
    if (findAudioTrackForID (edit, track) == nullptr)
        return juce::Result::fail ("Unknown track");

    if (owner.getDeviceType() == InputDevice::trackWaveDevice)
        if (auto* wave = dynamic_cast<WaveInputDevice*> (&owner); wave != nullptr && wave->getSourceTrackID() == track)
            return juce::Result::fail ("A track cannot record its own output");

    auto state = getState();

    // Runs from the last child down because each removal shifts the later indexes. An existing
    // destination for the track itself is kept, so its armed and monitoring switches survive a
    // move.
    if (move)
        for (int i = state.getNumChildren(); --i >= 0;)
            if (EditItemID::fromProperty (state.getChild (i), IDs::targetID) != track)
                state.removeChild (i, um);

    auto dest = findDestination (track);

    if (! dest.isValid())
    {
        dest = juce::ValueTree (IDs::INPUTDEVICEDESTINATION);
        // The new node is not in the Edit's tree yet, so these properties need no undo steps of
        // their own: undoing the append below takes the whole node away.
        dest.setProperty (IDs::targetID, track.toString(), nullptr);
        dest.setProperty (IDs::armed, false, nullptr);
        dest.setProperty (IDs::monitoring, false, nullptr);
        state.appendChild (dest, um);
    }

    // Without an explicit index the destination takes its position among its siblings, which is
    // why this follows the append: a third destination gets 2.
    dest.setProperty (IDs::index, index.value_or (state.indexOf (dest)), um);
    refreshTargetTable();
    return juce::Result::ok();
}

juce::Result InputDeviceInstance::removeTarget (EditItemID track, juce::UndoManager* um)
{
    auto dest = findDestination (track);

    if (! dest.isValid())
        return juce::Result::fail ("Not a target of this input");

    dest.getParent().removeChild (dest, um);
    refreshTargetTable();
    return juce::Result::ok();
}

bool InputDeviceInstance::isRecordingEnabled (EditItemID track) const
{
    return static_cast<bool> (findDestination (track)[IDs::armed]);
}

// The switch is written without an undo manager, so arming a track is not an undo step. A track
// that is not a target is ignored and gains no destination.
void InputDeviceInstance::setRecordingEnabled (EditItemID track, bool b)
{
    if (auto dest = findDestination (track); dest.isValid())
        dest.setProperty (IDs::armed, b, nullptr);

    refreshTargetTable();
}

bool InputDeviceInstance::isMonitoringEnabled (EditItemID track) const
{
    return static_cast<bool> (findDestination (track)[IDs::monitoring]);
}

void InputDeviceInstance::setMonitoringEnabled (EditItemID track, bool b)
{
    if (auto dest = findDestination (track); dest.isValid())
        dest.setProperty (IDs::monitoring, b, nullptr);

    refreshTargetTable();
}

// The flag covers the whole instance, so the track's own armed switch decides which targets count
// as recording.
bool InputDeviceInstance::isRecordingActive (EditItemID track) const
{
    return recordingActive.load() && isRecordingEnabled (track);
}

double InputDeviceInstance::getRecordAdjustmentSeconds() const
{
    auto& dm = edit.engine.getDeviceManager();
    const auto rate = dm.getSampleRate();
    const auto latency = rate > 0 ? dm.getInputLatencySamples() / rate : 0.0;
    return dm.getRecordAdjustmentMs() / 1000.0 + latency;
}

// With 480 samples of latency each way at 48000 Hz and a 5 ms adjustment, a device input gives
// 0.005 + 960 / 48000 = 0.025 s, and a track's output gives 0.005 s. A rate of zero leaves just
// the adjustment instead of dividing by it.
double InputDeviceInstance::getAudioTakeOffsetSeconds() const
{
    auto& dm = edit.engine.getDeviceManager();
    const auto rate = dm.getSampleRate();
    const auto roundTrip = rate > 0 && owner.getDeviceType() != InputDevice::trackWaveDevice
                             ? (dm.getInputLatencySamples() + dm.getOutputLatencySamples()) / rate
                             : 0.0;
    return dm.getRecordAdjustmentMs() / 1000.0 + roundTrip;
}

//==============================================================================
std::vector<InputDeviceInstance::CommittedPass> InputDeviceInstance::commitLoopPasses (EditItemID track, TimeRange loop, int passDue)
{
    // Takes are null until the recording code sets them. One set can hold takes of several
    // instances and tracks, so both must match, and the pass times are worked out against the
    // set's shared clock.
    if (takes != nullptr)
        for (auto& take : takes->midi)
            if (take->instance == this && take->track == track)
                return take->commitLoopPasses (takes->clock, loop, passDue);

    return {};
}

juce::MidiMessageSequence InputDeviceInstance::getPassSequenceSoFar (EditItemID track, int pass) const
{
    if (takes != nullptr)
        for (auto& take : takes->midi)
            if (take->instance == this && take->track == track)
                return take->getPassSequenceSoFar (takes->clock, pass);

    return {};
}

//==============================================================================
bool InputDeviceInstance::addConsumer (Consumer* c)
{
    return c != nullptr && consumers.add (c);
}

void InputDeviceInstance::removeConsumer (Consumer* c)
{
    consumers.remove (c);
}

void InputDeviceInstance::deliverAudio (const AudioBlockView& block) noexcept
{
    // The view's pointer array belongs to the caller: keep our own copy of it.
    currentBlock = block;
    // The kept copy holds at most two channels, the size of currentChannels, while consumers get
    // the caller's view with its full channel count. Only the pointers are copied, so the samples
    // still belong to the caller.
    currentBlock.numChannels = std::min (block.numChannels, (int) currentChannels.size());

    for (int i = 0; i < currentBlock.numChannels; ++i)
        currentChannels[(size_t) i] = block.channels[i];

    currentBlock.channels = currentChannels.data();

    if (auto* set = consumers.read())
        for (auto* c : *set)
            c->acceptInputBuffer (block);
}

void InputDeviceInstance::deliverMidi (const juce::MidiMessage& m) noexcept
{
    if (auto* set = consumers.read())
        for (auto* c : *set)
            c->handleIncomingMidiMessage (m);
}

void InputDeviceInstance::deliverRecordedAudio (EditItemID track, const AudioBlockView& block) noexcept
{
    // Called from the playback side, after the input pass has ended: a pass of its own
    // keeps a consumer being removed from going while it is called.
    const AudioThreadEpoch::ScopedPass pass (owner.getEpoch());

    if (auto* set = consumers.read())
        for (auto* c : *set)
            c->acceptRecordedAudio (track, block);
}

//==============================================================================
const InputDeviceInstance::Target* InputDeviceInstance::TargetTable::find (EditItemID id) const noexcept
{
    for (int i = 0; i < size; ++i)
        if (targets[(size_t) i].track == id.getRawID())
            return &targets[(size_t) i];

    return nullptr;
}

// A track with no table entry is not monitored, whatever the device's monitor mode says.
bool InputDeviceInstance::shouldMonitorInto (EditItemID track, bool transportStoppedOrRecording) const noexcept
{
    const auto* table = targetTable.load (std::memory_order_seq_cst);
    const auto* target = table != nullptr ? table->find (track) : nullptr;

    if (target == nullptr)
        return false;

    return shouldMonitorTarget (owner.getMonitorMode(), target->monitoring, target->armed, transportStoppedOrRecording);
}

void InputDeviceInstance::addMonitoredAudio (EditItemID track, bool transportStoppedOrRecording, juce::AudioBuffer<float>& dest,
                                             int destStart, int inputOffset, int numSamples) const noexcept
{
    const auto& block = currentBlock;

    // The requested part must lie inside the delivered block: in a block of 512 frames, offset 256
    // with 256 samples passes, but offset 300 with 256 samples would end at 556 and adds nothing.
    // An invalidated block has null channels and stops here too.
    if (block.channels == nullptr || block.numChannels <= 0 || inputOffset + numSamples > block.numFrames
         || ! shouldMonitorInto (track, transportStoppedOrRecording))
        return;

    // A mono input is heard on both sides.
    for (int ch = 0; ch < juce::jmin (2, dest.getNumChannels()); ++ch)
        if (const auto* src = block.channels[juce::jmin (ch, block.numChannels - 1)])
            dest.addFrom (ch, destStart, src + block.startOffset + inputOffset, numSamples);
}

// Looks at the given track's entry alone; switches on other targets do not count.
bool InputDeviceInstance::isArmedOrMonitoring (EditItemID track) const noexcept
{
    const auto* table = targetTable.load (std::memory_order_seq_cst);
    const auto* target = table != nullptr ? table->find (track) : nullptr;
    return target != nullptr && (target->armed || target->monitoring);
}

// Builds a complete new table rather than editing the published one, so a reader sees either the
// old targets or the new ones, never a mixture. Destinations beyond maxTargets get no entry, and
// the live checks then treat those tracks as if they were not targets.
void InputDeviceInstance::refreshTargetTable()
{
    auto next = std::make_unique<TargetTable>();
    const auto devices = edit.state.getChildWithName (IDs::INPUTDEVICES);

    for (const auto& device : devices)
        if (device.hasType (IDs::INPUTDEVICE) && device[IDs::deviceID].toString() == owner.getDeviceID())
            for (const auto& dest : device)
                if (dest.hasType (IDs::INPUTDEVICEDESTINATION) && next->size < maxTargets)
                    next->targets[(size_t) next->size++] = { EditItemID::fromProperty (dest, IDs::targetID).getRawID(),
                                                             static_cast<bool> (dest[IDs::armed]),
                                                             static_cast<bool> (dest[IDs::monitoring]) };

    // The order matters: swap, wait, then delete. A pass that began before the swap may still hold
    // the old pointer, so deleting it before the wait could free memory in use. The wait also
    // means this must not be called from inside a pass of the same epoch.
    auto* old = targetTable.exchange (next.release(), std::memory_order_seq_cst);
    owner.getEpoch().waitForReaders();
    delete old;
}

void InputDeviceInstance::valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier&)
{
    // A change on the device node counts as well as one on a destination, because its deviceID
    // decides whether the destinations below it belong to this instance.
    if (tree.hasType (IDs::INPUTDEVICEDESTINATION) || tree.hasType (IDs::INPUTDEVICE))
        refreshTargetTable();
}

// Also catches changes made by undo or redo, and a whole INPUTDEVICES branch arriving at once,
// neither of which goes through setTarget.
void InputDeviceInstance::valueTreeChildAdded (juce::ValueTree& parent, juce::ValueTree& child)
{
    if (child.hasType (IDs::INPUTDEVICEDESTINATION) || child.hasType (IDs::INPUTDEVICE) || child.hasType (IDs::INPUTDEVICES)
         || parent.hasType (IDs::INPUTDEVICE))
        refreshTargetTable();
}

void InputDeviceInstance::valueTreeChildRemoved (juce::ValueTree& parent, juce::ValueTree& child, int)
{
    valueTreeChildAdded (parent, child);
}

} // namespace te
