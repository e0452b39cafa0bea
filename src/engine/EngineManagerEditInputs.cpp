/*
 * Replaces the Edit with an empty one, and prepares the Edit and the input devices for recording:
 * level meters, take file names, enabled inputs and MIDI record flags. replaceWithEmptyEdit
 * detaches the helpers from the old Edit, makes the new one, attaches them again and clears the
 * state that belonged to the old one. reattachAfterDeviceChange repeats the device part after an
 * audio device change and ends in syncInputs, which gives the tracks their inputs. While the holds
 * are held, both leave the playback context for later through contextAllocationPending.
 */
#include "engine/EngineManager.h"
#include "engine/AutomationState.h"
#include "engine/TrackSwitches.h"
#include "engine/SessionAudio.h"
#include "engine/EngineHolds.h"

#include "engine/FeedbackChecks.h"
#include "engine/LiveMidi.h"
#include "engine/Tracks.h"
#include "engine/Transport.h"
#include "engine/OstrevaneEngineBehaviour.h"
#include "engine/TransportAppStateFollower.h"
#include "te/AutomationRecordManager.h"
#include "te/plugins/LevelMeterPlugin.h"
#include "te/plugins/VolumeAndPanPlugin.h"

namespace ostrevane::engine
{

namespace
{
    constexpr const char* virtualKeyboardName = "Ostrevane Virtual Keyboard";
    constexpr float defaultClickVolume = 0.7f;

    bool hasLevelMeter (const te::PluginList& list)
    {
        for (auto* plugin : list)
            if (dynamic_cast<te::LevelMeterPlugin*> (plugin) != nullptr)
                return true;

        return false;
    }

    // A list that has a meter already is left alone, so repeated calls do not stack meters. Index
    // -1 appends the meter behind the plug-ins present at that moment.
    void addLevelMeterTo (te::Edit& edit, te::PluginList& list)
    {
        if (hasLevelMeter (list))
            return;

        if (auto meter = edit.getPluginCache().createNewPlugin (te::LevelMeterPlugin::xmlTypeName, {}))
            list.insertPlugin (meter, -1);
    }

    /** Every input channel the wave input reads is open on the device. */
    bool channelsAreActive (const te::WaveInputDevice& device, const juce::BigInteger& active)
    {
        // Bits outside the set read as false: an input on channels 2 and 3 fails against an active
        // set of 0 and 1.
        for (auto channel : device.getChannelList())
            if (! active[channel])
                return false;

        return true;
    }
}

//==============================================================================
void EngineManager::replaceWithEmptyEdit()
{
    auto* behaviour = dynamic_cast<OstrevaneEngineBehaviour*> (&engine->getEngineBehaviour());

    if (edit != nullptr)
    {
        // The bulk edit was begun on the old Edit, so it has to end while that Edit still exists.
        endBulkEdit();
        releaseBulkEditHold ("edit replaced");
        liveMidi->resetForNewEdit();

        if (edit->getLowLatencyMonitoring())
            edit->setLowLatencyMonitoring (false, {});

        auto& transport = edit->getTransport();
        // The first argument keeps what was being recorded: the stop does not discard it.
        if (transport.isPlaying())
            transport.stop (false, false, true);

        // From here to the reset, everything that was given a reference to the old Edit lets go of
        // it. A helper left attached would point at a deleted Edit.
        transport.freePlaybackContext();

        transportFollower->detach();
        if (behaviour != nullptr)
            behaviour->getMidiPlaybackSequenceCache().setEdit (nullptr);

        trackIndex->unwatch (*edit);
        edit.reset();
    }

    te::Edit::Options options { *engine, juce::ValueTree(), te::ProjectItemID::createNewID() };
    options.role = te::Edit::EditRole::forEditing;
    options.numUndoLevelsToStore = 30;
    // Evaluated when the engine asks, so a later change of editFile is seen without telling the
    // Edit. It captures this manager, which therefore has to outlive the Edit.
    options.editFileRetriever = [this] { return editFile; };
    edit = te::Edit::createEmptyEdit (options);

    if (edit == nullptr)
        return;

    // Mirrors the detaching above: the track index, the MIDI sequence cache and the transport
    // follower now go with the new Edit.
    trackIndex->watch (*edit);
    if (behaviour != nullptr)
        behaviour->getMidiPlaybackSequenceCache().setEdit (edit.get());
    transportFollower->attach (edit->getTransport());

    // A new Edit starts without tracks of its own.
    for (auto* track : te::getAudioTracks (*edit))
        edit->deleteTrack (track);

    liveMidi->resetRecordSettings();
    takeMidiRecordSettings.reset();

    if (auto master = edit->getMasterVolumePlugin())
        master->setVolumeDb (0.0);

    edit->setClickTrackEmphasiseBars (true);
    edit->setClickTrackGain (defaultClickVolume);

    // Item ids start again in a new Edit: state keyed by the old ids would land on the
    // wrong tracks.
    ++editGeneration;
    noteStateChanged();
    switches->clear();
    routes.clear();
    inputSubstitutes.clear();
    lastTrackInputNotice.clear();
    trackIndex->clearBuses();
    laneStore.clear();
    automationState->resetForNewEdit();
    transportState->clearCountIn();
    transportState->clearSelectionRange();
    // reattachAfterDeviceChange moves the transport to this position, which belonged to the old
    // Edit.
    rememberedTransportPosition.reset();

    ensureLevelMeters();
    configureRecordingFolder();
    prepareInputDevices();

    // Without a device nothing plays, and plug-ins would be prepared for a rate no device
    // runs at: the context then comes with the first input run or play that needs it.
    if (holds->isHeld())
        contextAllocationPending = true;
    else if (engine->getDeviceManager().getCurrentAudioDevice() != nullptr)
        edit->getTransport().ensureContextAllocated();

    auto& automation = edit->getAutomationRecordManager();
    automation.setReadingAutomation (true);
    if (automation.isWritingAutomation())
        automation.setWritingAutomation (false);
}

//==============================================================================
void EngineManager::ensureLevelMeters()
{
    if (edit == nullptr)
        return;

    // Calling this again after tracks were added gives a meter to the new ones and leaves the
    // others as they are.
    for (auto* track : te::getAudioTracks (*edit))
        addLevelMeterTo (*edit, track->pluginList);

    addLevelMeterTo (*edit, edit->getMasterPluginList());
}

// Gives each wave input the file name pattern for takes, and enables the inputs that can be used.
// With a device open, a hardware input is usable when all its channels are active; inputs of other
// kinds, such as a track's own wave device, stay usable. With no device open, all of them count as
// usable.
void EngineManager::configureRecordingFolder()
{
    juce::String takeTemplate;

    // An Edit saved as /songs/demo/demo.edit records into /songs/demo/audio-files, and the engine
    // fills in the names between percent signs for each take. Without a file the pattern stays
    // empty.
    if (editFile != juce::File())
        takeTemplate = editFile.getParentDirectory().getChildFile ("audio-files").getChildFile ("%edit%_%track%_Take_%take%").getFullPathName();

    auto& devices = engine->getDeviceManager();
    auto* device = devices.getCurrentAudioDevice();
    const auto active = device != nullptr ? device->getActiveInputChannels() : juce::BigInteger();

    for (int i = 0; i < devices.getNumWaveInDevices(); ++i)
    {
        auto* wave = devices.getWaveInDevice (i);
        if (wave == nullptr)
            continue;

        wave->setFilenameTemplate (takeTemplate);

        const auto usable = device == nullptr || wave->getDeviceType() != te::InputDevice::waveDevice
                             || channelsAreActive (*wave, active);

        if (wave->isEnabled() != usable)
            wave->setEnabled (usable);
    }
}

// Inputs that isHardwareMidiSource rejects keep their enabled state but still get the record
// flags. The listener is attached last, when the hardware inputs have been enabled.
void EngineManager::prepareInputDevices()
{
    auto& devices = engine->getDeviceManager();

    for (int i = 0; i < devices.getNumMidiInDevices(); ++i)
    {
        if (auto device = devices.getMidiInDevice (i))
        {
            if (isHardwareMidiSource (*device) && ! device->isEnabled())
                device->setEnabled (true);

            applyMidiRecordFlags (*device);
        }
    }

    attachHardwareMidiListener();
}

// Ignores a device that is no MIDI input. syncInputs calls this again whenever it assigns a MIDI
// input, so the flags then follow the current merge setting.
void EngineManager::applyMidiRecordFlags (te::InputDevice& device)
{
    auto* midi = dynamic_cast<te::MidiInputDevice*> (&device);
    if (midi == nullptr)
        return;

    // Takes reach the regions through the recording manager's own commits, never the
    // engine's clip merging; only whether the track stays audible follows "merge".
    midi->setMergeRecordings (false);
    midi->setReplaceExistingClips (false);
    midi->setKeepTrackContentsAudible (getEffectiveMidiRecordSettings().merge);
}

void EngineManager::removeVirtualKeyboardDevice()
{
    auto& devices = engine->getDeviceManager();
    // Deleting a device changes the engine's list, so the search walks a copy. The shared pointers
    // also keep the device alive during its own deletion.
    std::vector<std::shared_ptr<te::MidiInputDevice>> copy;

    for (int i = 0; i < devices.getNumMidiInDevices(); ++i)
        if (auto device = devices.getMidiInDevice (i))
            copy.push_back (std::move (device));

    for (auto& device : copy)
    {
        if (device->getName() != virtualKeyboardName)
            continue;

        // A device that has the name but is not virtual is passed over.
        if (auto* keyboard = dynamic_cast<te::VirtualMidiInputDevice*> (device.get()))
        {
            devices.deleteVirtualMidiDevice (*keyboard);
            return;
        }
    }
}

//==============================================================================
void EngineManager::reattachAfterDeviceChange()
{
    runMidiScanNow();
    // A lambda, so that each call looks at the devices as they are then. The session counts as
    // ready with working audio and at least one MIDI input in the list.
    const auto readyNow = [this] { return audioReady() && engine->getDeviceManager().getNumMidiInDevices() > 0; };

    if (! audioReady() || edit == nullptr)
    {
        sessionAudio->setSessionReady (readyNow());
        return;
    }

    // Lets the device manager handle its waiting changes first, so that the next two calls walk
    // the current device list.
    engine->getDeviceManager().dispatchPendingUpdates();
    configureRecordingFolder();
    prepareInputDevices();

    if (holds->isHeld())
        contextAllocationPending = true;
    else
        edit->getTransport().ensureContextAllocated();

    {
        // While this is set, assignInput does not reuse an assignment it finds but makes it again.
        // The flag goes back to its old value at the end of the block.
        const juce::ScopedValueSetter<bool> reattaching (reattachingInputs, true);
        syncInputs (false);
    }

    if (rememberedTransportPosition && edit != nullptr)
        edit->getTransport().setPosition (te::TimePosition::fromSeconds (*rememberedTransportPosition));

    sessionAudio->setSessionReady (readyNow());
}

} // namespace ostrevane::engine
