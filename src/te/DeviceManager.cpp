/*
 * Opens the audio device, with a headless device as fallback, and keeps the lists of wave and MIDI
 * inputs that reach the audio callback through inputFeed. initialise() applies the saved set-up,
 * then scans the MIDI ports and builds the wave inputs; later change messages from JUCE rebuild
 * the wave inputs through changeListenerCallback(). Both lists are handed to inputFeed as bare
 * pointers by publishInputDevices(), so a device taken off a list must stay alive until the new
 * list is published. midiLock guards the MIDI list alone.
 */
#include "te/DeviceManager.h"

#include "te/Edit.h"
#include "te/Engine.h"
#include "te/JackMessages.h"
#include "te/devices/AlsaDefaultDevice.h"
#include "te/devices/DeviceTypesInAdvance.h"
#include "te/devices/JackPortNames.h"
#include "te/devices/ScannedAhead.h"
#include "te/devices/SimulatedAudioDescription.h"

#include <cstdlib>
#include <cstring>

namespace te
{

//==============================================================================
bool DeviceManager::installsPlatformDeviceTypes (const char* headlessOnlyValue) noexcept
{
    // An unset variable arrives as null and keeps the platform types. The match is exact: "1"
    // turns them off, while "0" or "true" leaves them on.
    return headlessOnlyValue == nullptr || std::strcmp (headlessOnlyValue, "1") != 0;
}

// Fills `created` in order of preference, and the caller owns the results. With `scannedAhead`,
// each platform type is put inside a ScannedAheadType before the ALSA and JACK wrappers go round
// it.
void DeviceManager::makeDeviceTypes (juce::OwnedArray<juce::AudioIODeviceType>& created, bool scannedAhead)
{
    // A described set of simulated types replaces every other, the real hardware included.
    if (auto describedTypes = getDescribedAudioTypes())
    {
        for (auto& spec : *describedTypes)
            created.add (new HeadlessAudioIODeviceType (spec));

        return;
    }

    // When this is false, the headless type added at the end is the one type in the list.
    if (installsPlatformDeviceTypes (std::getenv (headlessOnlyVariable)))
    {
        // The platform's types, in the order juce::AudioDeviceManager makes them.
        for (auto* type : { juce::AudioIODeviceType::createAudioIODeviceType_WASAPI (juce::WASAPIDeviceMode::shared),
                            juce::AudioIODeviceType::createAudioIODeviceType_WASAPI (juce::WASAPIDeviceMode::exclusive),
                            juce::AudioIODeviceType::createAudioIODeviceType_WASAPI (juce::WASAPIDeviceMode::sharedLowLatency),
                            juce::AudioIODeviceType::createAudioIODeviceType_DirectSound(),
                            juce::AudioIODeviceType::createAudioIODeviceType_ASIO(),
                            juce::AudioIODeviceType::createAudioIODeviceType_CoreAudio(),
                            juce::AudioIODeviceType::createAudioIODeviceType_iOSAudio(),
                            juce::AudioIODeviceType::createAudioIODeviceType_Bela(),
                            juce::AudioIODeviceType::createAudioIODeviceType_ALSA(),
                            juce::AudioIODeviceType::createAudioIODeviceType_JACK(),
                            juce::AudioIODeviceType::createAudioIODeviceType_Oboe(),
                            juce::AudioIODeviceType::createAudioIODeviceType_OpenSLES(),
                            juce::AudioIODeviceType::createAudioIODeviceType_Android() })
        {
            // The factory functions return null for drivers that this platform or build lacks.
            if (type == nullptr)
                continue;

            if (scannedAhead)
                type = new ScannedAheadType (std::unique_ptr<juce::AudioIODeviceType> (type));

            // ALSA's default must be a device that keeps time; JACK's ports are named
            // after what they carry.
            created.add (JackPortNamingType::wrapIfJack (TimekeepingAlsaType::wrapIfAlsa (type)));
        }
    }

    // Last, so the platform's own type stays the default wherever it has devices.
    created.add (new HeadlessAudioIODeviceType());
}

void DeviceManager::AudioDevicesWithEngineTypes::createAudioDeviceTypes (juce::OwnedArray<juce::AudioIODeviceType>& types)
{
    // Types are gathered here first because each one still has to pass through wrapDeviceType()
    // before JUCE gets it.
    juce::OwnedArray<juce::AudioIODeviceType> created;

    auto* advance = DeviceTypesInAdvance::forProcess();

    // Types prepared in advance are used when there are some to take; otherwise they are made
    // here, without the scanned-ahead wrapper.
    if (advance == nullptr || ! advance->take (created))
        makeDeviceTypes (created, false);

    // Taking from the front keeps the order, which matters because JUCE prefers earlier types.
    // removeAndReturn() gives up ownership, so a type is never owned by both arrays.
    while (! created.isEmpty())
        types.add (wrapDeviceType (created.removeAndReturn (0)));
}

//==============================================================================
DeviceManager::DeviceManager (Engine& e)
    : engine (e), callback (std::make_unique<DeviceCallback>())
{
    routeJackMessagesToConsole();
    routeAlsaMessagesToConsole();
    // The callback gets its feed before initialise() or openHeadlessDeviceIfNoneOpen() registers
    // it, so it never runs without one.
    callback->setInputFeed (&inputFeed);
}

DeviceManager::~DeviceManager()
{
    // The listener goes first, so that closing the device cannot set off a rebuild of the wave
    // inputs during teardown.
    deviceManager.removeChangeListener (this);
    closeDevices();
    deviceManager.removeAudioCallback (callback.get());

    // Emptied before the devices are destroyed, since the feed holds bare pointers to them.
    inputFeed.setDevices ({});

    {
        const juce::ScopedWriteLock sl (midiLock);

        // Physical ports are disabled before the list is cleared, because each was given a bare
        // pointer to the merged input, which lives in the same list.
        for (auto& d : midiDevices)
            if (auto* physical = dynamic_cast<PhysicalMidiInputDevice*> (d.get()))
                physical->setEnabled (false);

        midiDevices.clear();
    }

    waveDevices.clear();
}

//==============================================================================
void DeviceManager::initialise (int defaultNumInputs, int defaultNumOutputs)
{
    auto saved = engine.getPropertyStorage().getXmlProperty (SettingID::deviceSetup);
    juce::String error;

    // The lambda is true when no available type has the saved name. A missing set-up, or one that
    // names no type, skips this branch and lets JUCE choose from the defaults.
    if (saved != nullptr && saved->hasTagName ("DEVICESETUP") && saved->getStringAttribute ("deviceType").isNotEmpty()
         && [&]
            {
                for (auto* type : deviceManager.getAvailableDeviceTypes())
                    if (type->getTypeName() == saved->getStringAttribute ("deviceType"))
                        return false;

                return true;
            }())
    {
        // JUCE would quietly open whatever type comes first; a set-up saved for a
        // driver this machine lacks is the user's choice, so open nothing instead.
        error = "No such device type: " + saved->getStringAttribute ("deviceType");
    }
    else
    {
        error = deviceManager.initialise (defaultNumInputs, defaultNumOutputs, saved.get(), true);
    }

    if (error.isNotEmpty())
        juce::Logger::writeToLog ("AudioDeviceManager init: " + error);

    // Removing first makes a repeated call start the callback afresh: addAudioCallback() ignores
    // one that is already registered, and otherwise calls audioDeviceAboutToStart() at once if a
    // device is open.
    deviceManager.removeAudioCallback (callback.get());
    deviceManager.addAudioCallback (callback.get());
    deviceManager.addChangeListener (this);

    // Runs even when no audio device opened: MIDI ports and track inputs do not depend on one.
    scanMidiDevicesNow();
    rebuildWaveDevices();
}

// Returns true when some device is open at the end. Needs no earlier initialise(), but does not
// add the change listener or scan MIDI, which initialise() does.
bool DeviceManager::openHeadlessDeviceIfNoneOpen (int numInputs, int numOutputs)
{
    // A device open with inputs alone does not count, since nothing could be played through it.
    if (auto* device = deviceManager.getCurrentAudioDevice(); device != nullptr && device->getActiveOutputChannels().countNumberOfSetBits() > 0)
        return true;

    auto* type = getHeadlessDeviceType();

    // There is no headless type of the standard name when a described set of simulated types
    // without one has replaced the usual list.
    if (type == nullptr || type->getDeviceNames().isEmpty())
        return false;

    juce::AudioDeviceManager::AudioDeviceSetup setup;
    setup.outputDeviceName = setup.inputDeviceName = type->getDeviceNames()[type->getDefaultDeviceIndex (false)];

    if (auto saved = engine.getPropertyStorage().getXmlProperty (SettingID::deviceSetup))
    {
        // Missing attributes give 0, which leaves the choice of rate or block size to JUCE.
        setup.sampleRate = saved->getDoubleAttribute ("audioDeviceRate", 0.0);
        setup.bufferSize = saved->getIntAttribute ("audioDeviceBufferSize", 0);
    }

    // With the defaults off, the channel masks below are what gets opened: numOutputs = 2 sets
    // bits 0 and 1.
    setup.useDefaultInputChannels = setup.useDefaultOutputChannels = false;
    setup.inputChannels.setRange (0, numInputs, true);
    setup.outputChannels.setRange (0, numOutputs, true);

    deviceManager.setCurrentAudioDeviceType (HeadlessAudioIODeviceType::typeName, false);
    // False means this is not treated as the user's choice, so createStateXml() goes on returning
    // the set-up that was chosen explicitly and saveSettings() does not replace it with the
    // fallback.
    auto error = deviceManager.setAudioDeviceSetup (setup, false);

    if (error.isNotEmpty() && (setup.sampleRate > 0 || setup.bufferSize > 0))
    {
        // The saved rate or block size belonged to another device.
        setup.sampleRate = 0;
        setup.bufferSize = 0;
        error = deviceManager.setAudioDeviceSetup (setup, false);
    }

    if (error.isNotEmpty())
        juce::Logger::writeToLog ("AudioDeviceManager init: " + error);

    deviceManager.removeAudioCallback (callback.get());
    deviceManager.addAudioCallback (callback.get());
    rebuildWaveDevices();
    return deviceManager.getCurrentAudioDevice() != nullptr;
}

bool DeviceManager::initialiseWithHeadlessFallback (int numInputs, int numOutputs)
{
    initialise (numInputs, numOutputs);
    return openHeadlessDeviceIfNoneOpen (numInputs, numOutputs);
}

void DeviceManager::closeDevices()
{
    deviceManager.closeAudioDevice();
}

// createStateXml() returns null when no set-up was ever chosen explicitly; what is already stored
// is then left alone.
void DeviceManager::saveSettings()
{
    if (auto xml = deviceManager.createStateXml())
        engine.getPropertyStorage().setXmlProperty (SettingID::deviceSetup, *xml);
}

void DeviceManager::dispatchPendingUpdates()
{
    // Delivers a waiting change message now instead of from the message loop. That may already
    // rebuild the wave inputs; the second rebuild finds them all matching and keeps the same
    // objects.
    deviceManager.dispatchPendingMessages();
    rebuildWaveDevices();
}

void DeviceManager::changeListenerCallback (juce::ChangeBroadcaster*)
{
    rebuildWaveDevices();
}

//==============================================================================
double DeviceManager::getSampleRate() const
{
    // A device reporting a rate of 0 is treated like no device, so callers can divide by the
    // result.
    if (auto* d = getCurrentAudioDevice())
        if (auto rate = d->getCurrentSampleRate(); rate > 0)
            return rate;

    return 44100.0;
}

int DeviceManager::getBlockSize() const
{
    if (auto* d = getCurrentAudioDevice())
        if (auto size = d->getCurrentBufferSizeSamples(); size > 0)
            return size;

    return 256;
}

int DeviceManager::getXRunCount() const noexcept
{
    auto* d = getCurrentAudioDevice();
    return d != nullptr ? d->getXRunCount() : 0;
}

int DeviceManager::getInputLatencySamples() const
{
    auto* d = getCurrentAudioDevice();
    return d != nullptr ? d->getInputLatencyInSamples() : 0;
}

int DeviceManager::getOutputLatencySamples() const
{
    auto* d = getCurrentAudioDevice();
    return d != nullptr ? d->getOutputLatencyInSamples() : 0;
}

HeadlessAudioIODeviceType* DeviceManager::getHeadlessDeviceType()
{
    // The list holds wrapped types, so each is unwrapped before the cast. Simulated types made
    // from a description are of the same class, hence the check on the name as well.
    for (auto* type : deviceManager.getAvailableDeviceTypes())
        if (auto* headless = dynamic_cast<HeadlessAudioIODeviceType*> (unwrapDeviceType (type));
             headless != nullptr && type->getTypeName() == HeadlessAudioIODeviceType::typeName)
            return headless;

    return nullptr;
}

//==============================================================================
double DeviceManager::getRecordAdjustmentMs() const
{
    return static_cast<double> (engine.getPropertyStorage().getProperty (SettingID::recordAdjustmentMs, 0.0));
}

void DeviceManager::setRecordAdjustmentMs (double ms)
{
    // NaN and infinity are ignored and the stored value stays; negative values are accepted.
    if (std::isfinite (ms))
        engine.getPropertyStorage().setProperty (SettingID::recordAdjustmentMs, ms);
}

//==============================================================================
void DeviceManager::scanMidiDevicesNow()
{
    // Compares the ports present now with the current list. If the list held ports A and B and the
    // virtual input V, and A and C are present now, A and V are kept, B is removed and C is added;
    // the new list is A, C, the merged input, V.
    const auto available = juce::MidiInput::getAvailableDevices();

    std::vector<std::shared_ptr<MidiInputDevice>> kept, added, removed;
    std::shared_ptr<MidiInputDevice> allMidiIn;

    {
        const juce::ScopedReadLock sl (midiLock);

        for (auto& d : midiDevices)
        {
            if (d->getDeviceID() == allMidiInID)
                allMidiIn = d;
            else if (d->getDeviceType() == InputDevice::virtualMidiDevice)
                kept.push_back (d);
            else if (std::any_of (available.begin(), available.end(), [&] (auto& info) { return info.identifier == d->getDeviceID(); }))
                kept.push_back (d);
            else
                removed.push_back (d);
        }
    }

    // Made on the first scan and reused by later ones, because the physical devices that are kept
    // still point at it.
    if (allMidiIn == nullptr)
        allMidiIn = std::make_shared<VirtualMidiInputDevice> (inputFeed.getEpoch(), allMidiInID, allMidiInID);

    for (auto& info : available)
    {
        if (std::none_of (kept.begin(), kept.end(), [&] (auto& d) { return d->getDeviceID() == info.identifier; }))
        {
            auto device = std::make_shared<PhysicalMidiInputDevice> (inputFeed.getEpoch(), info);
            // The target is set before the port is enabled, so the first messages already have
            // somewhere to be merged.
            device->setMergeTarget (allMidiIn.get());
            device->setEnabled (true);
            added.push_back (device);
        }
    }

    // The order is physical ports, then the merged input, then the other virtual inputs. Kept
    // ports come before new ones, so a port plugged in later does not move in front of them.
    std::vector<std::shared_ptr<MidiInputDevice>> next;

    for (auto* list : { &kept, &added })
        for (auto& d : *list)
            if (d->getDeviceType() == InputDevice::physicalMidiDevice)
                next.push_back (d);

    next.push_back (allMidiIn);

    for (auto& d : kept)
        if (d->getDeviceType() == InputDevice::virtualMidiDevice)
            next.push_back (d);

    {
        // The write lock covers just the swap. No device is destroyed under it, since `kept`,
        // `removed` and `allMidiIn` still hold references to the old entries.
        const juce::ScopedWriteLock sl (midiLock);
        midiDevices = std::move (next);
    }

    midiScanned = true;

    // Closing joins each port's thread: nothing reaches "all_midi_in" from them after.
    for (auto& d : removed)
        if (auto* physical = dynamic_cast<PhysicalMidiInputDevice*> (d.get()))
            physical->setEnabled (false);

    // `removed` keeps the dropped devices alive until the function returns, by which time the feed
    // no longer lists them.
    publishInputDevices();
}

int DeviceManager::getNumMidiInDevices() const
{
    const juce::ScopedReadLock sl (midiLock);
    return (int) midiDevices.size();
}

std::shared_ptr<MidiInputDevice> DeviceManager::getMidiInDevice (int index) const
{
    const juce::ScopedReadLock sl (midiLock);
    // The shared pointer keeps the device alive for the caller even if a scan drops it from the
    // list. An index out of range gives null.
    return juce::isPositiveAndBelow (index, (int) midiDevices.size()) ? midiDevices[(size_t) index] : nullptr;
}

std::shared_ptr<MidiInputDevice> DeviceManager::findMidiInputDeviceForID (const juce::String& id) const
{
    const juce::ScopedReadLock sl (midiLock);

    for (auto& d : midiDevices)
        if (d->getDeviceID() == id)
            return d;

    return nullptr;
}

void DeviceManager::setDefaultMidiInDevice (const juce::String& id)
{
    // The id is stored without checking that such a device exists, so it may name a port that is
    // unplugged at the moment.
    engine.getPropertyStorage().setProperty (SettingID::defaultMidiInDevice, id);
}

juce::String DeviceManager::getDefaultMidiInDevice() const
{
    return engine.getPropertyStorage().getProperty (SettingID::defaultMidiInDevice).toString();
}

void DeviceManager::setDefaultWaveInDevice (const juce::String& id)
{
    engine.getPropertyStorage().setProperty (SettingID::defaultWaveInDevice, id);
}

juce::String DeviceManager::getDefaultWaveInDevice() const
{
    return engine.getPropertyStorage().getProperty (SettingID::defaultWaveInDevice).toString();
}

juce::Result DeviceManager::createVirtualMidiDevice (const juce::String& name)
{
    // Trimming is for this test alone: the name is stored as given, and serves as the device's id
    // too.
    if (name.trim().isEmpty())
        return juce::Result::fail ("A virtual MIDI input needs a name");

    // Compared with the ids of all MIDI inputs, so after a scan the merged input's id is refused
    // as well.
    if (findMidiInputDeviceForID (name) != nullptr)
        return juce::Result::fail ("A MIDI input called \"" + name + "\" already exists");

    {
        const juce::ScopedWriteLock sl (midiLock);
        midiDevices.push_back (std::make_shared<VirtualMidiInputDevice> (inputFeed.getEpoch(), name, name));
    }

    publishInputDevices();
    return juce::Result::ok();
}

void DeviceManager::deleteVirtualMidiDevice (VirtualMidiInputDevice& device)
{
    // The engine's merged input is part of every scan; it is not the caller's to delete.
    if (device.getDeviceID() == allMidiInID)
        return;

    std::shared_ptr<MidiInputDevice> removed;

    {
        const juce::ScopedWriteLock sl (midiLock);

        for (auto it = midiDevices.begin(); it != midiDevices.end(); ++it)
        {
            if (it->get() == &device)
            {
                // Takes a reference before the erase; otherwise the list's own might be the last,
                // and the feed would be left with a dangling pointer.
                removed = *it;
                midiDevices.erase (it);
                break;
            }
        }
    }

    // Unpublish before the last reference may go.
    publishInputDevices();
}

//==============================================================================
WaveInputDevice* DeviceManager::getWaveInDevice (int index) const
{
    // The device stays owned by waveDevices, so the pointer is good until a rebuild retires it.
    return juce::isPositiveAndBelow (index, (int) waveDevices.size()) ? waveDevices[(size_t) index].get() : nullptr;
}

// Wave inputs first, then MIDI inputs in list order. The pointers are bare and keep nothing alive.
juce::Array<InputDevice*> DeviceManager::getAllInputDevices() const
{
    juce::Array<InputDevice*> result;

    for (auto& d : waveDevices)
        result.add (d.get());

    const juce::ScopedReadLock sl (midiLock);

    for (auto& d : midiDevices)
        result.add (d.get());

    return result;
}

// Works out which inputs should exist, reuses the devices that match, makes the others and retires
// what is left over. Reuse matters because Edit instances and other holders of a device pointer
// must survive a rebuild that changes nothing for them.
void DeviceManager::rebuildWaveDevices()
{
    struct Wanted
    {
        juce::String name, id;
        juce::Array<int> channels;
        Edit* edit = nullptr;
        EditItemID track;
    };

    std::vector<Wanted> wanted;

    if (auto* device = getCurrentAudioDevice())
    {
        const auto names = device->getInputChannelNames();

        // Channels are paired, with an odd last one left mono: five channels give 0 + 1, 2 + 3 and
        // 4 alone.
        for (int ch = 0; ch < names.size(); ch += 2)
        {
            if (ch + 1 < names.size())
            {
                const auto name = names[ch] + " + " + names[ch + 1];
                wanted.push_back ({ name, name, { ch, ch + 1 }, nullptr, {} });
            }
            else
            {
                wanted.push_back ({ names[ch], names[ch], { ch }, nullptr, {} });
            }
        }
    }

    // Each audio track of an Edit open for editing is offered as an input too. It has no hardware
    // channels; its Edit and track id say where the signal comes from.
    for (auto* edit : engine.getActiveEdits())
        if (edit->getEditRole() == Edit::EditRole::forEditing)
            for (auto* track : getAudioTracks (*edit))
                wanted.push_back ({ track->getName(), "track_" + track->itemID.toString(), {}, edit, track->itemID });

    std::vector<std::unique_ptr<WaveInputDevice>> next, retired;

    for (auto& w : wanted)
    {
        auto match = std::find_if (waveDevices.begin(), waveDevices.end(), [&] (auto& d)
        {
            // Entries already moved into `next` are null, hence the first test. The Edit is
            // compared because track ids may repeat between Edits, and the name because a renamed
            // track or channel needs a new device.
            return d != nullptr && d->getDeviceID() == w.id && d->getChannelList() == w.channels
                    && d->getSourceEdit() == w.edit && d->getName() == w.name;
        });

        if (match != waveDevices.end())
            next.push_back (std::move (*match));
        else if (w.edit != nullptr)
            next.push_back (std::make_unique<WaveInputDevice> (inputFeed.getEpoch(), w.name, w.id, *w.edit, w.track));
        else
            next.push_back (std::make_unique<WaveInputDevice> (inputFeed.getEpoch(), w.name, w.id, w.channels));
    }

    for (auto& old : waveDevices)
    {
        if (old == nullptr)
            continue;

        // A device still used by an Edit's instance stays until the instance lets go.
        if (old->getNumInstances() > 0)
            next.push_back (std::move (old));
        else
            retired.push_back (std::move (old));
    }

    waveDevices = std::move (next);
    publishInputDevices();
    // Destroyed after publishing, so the feed never lists a device that is gone.
    retired.clear();
}

void DeviceManager::publishInputDevices()
{
    inputFeed.setDevices (getAllInputDevices());
}

} // namespace te
