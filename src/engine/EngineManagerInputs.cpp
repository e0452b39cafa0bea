#include "engine/EngineManager.h"
#include "engine/EngineHolds.h"
#include "base/ValueReading.h"

#include "engine/FeedbackChecks.h"
#include "engine/ProgramIdentifiers.h"
#include "engine/TrackIdentity.h"
#include "engine/TrackInputTexts.h"
#include "te/devices/EditInputDevices.h"
#include "te/devices/InputDeviceInstance.h"
#include "te/playback/EditPlaybackContext.h"

#include <iostream>

namespace ostrevane
{

namespace
{
    bool isMidiTrackType (const te::AudioTrack& track)
    {
        return json::textOf (track.state[ids::ovTrackType]) == "midi";
    }

    bool isDeviceChannelInput (const te::InputDevice& device)
    {
        return device.getDeviceType() == te::InputDevice::waveDevice;
    }

    /** The name of the input device the open audio device's set-up uses; empty for none. */
    juce::String openInputName (te::DeviceManager& devices)
    {
        if (devices.getCurrentAudioDevice() == nullptr)
            return {};

        return devices.deviceManager.getAudioDeviceSetup().inputDeviceName;
    }

    te::WaveInputDevice* findWaveInputNamed (te::DeviceManager& devices, const juce::String& name)
    {
        for (int i = 0; i < devices.getNumWaveInDevices(); ++i)
            if (auto* wave = devices.getWaveInDevice (i); wave != nullptr && wave->getName() == name)
                return wave;

        return nullptr;
    }

    te::WaveInputDevice* findTrackWaveDevice (te::DeviceManager& devices, const te::AudioTrack& source)
    {
        for (int i = 0; i < devices.getNumWaveInDevices(); ++i)
            if (auto* wave = devices.getWaveInDevice (i))
                if (wave->getDeviceType() == te::InputDevice::trackWaveDevice && wave->getSourceEdit() == &source.edit
                     && wave->getSourceTrackID() == source.itemID)
                    return wave;

        return nullptr;
    }

    /** Record and monitoring switches, written only when they differ, so a run that
        changes nothing touches nothing. */
    void setSwitches (te::InputDeviceInstance& instance, te::EditItemID track, bool record, bool monitor)
    {
        if (instance.isRecordingEnabled (track) != record)
            instance.setRecordingEnabled (track, record);

        if (instance.isMonitoringEnabled (track) != monitor)
            instance.setMonitoringEnabled (track, monitor);
    }

    /** What one run found, compared and reported after the track loop. */
    struct SyncRun
    {
        std::map<juce::String, EngineManager::TrackInputReplacement> replacements;
        std::unordered_map<std::string, juce::String> substitutes;
        bool attemptedAssignment = false;
    };

    bool substitutesDiffer (const std::unordered_map<std::string, juce::String>& a,
                            const std::unordered_map<std::string, juce::String>& b)
    {
        if (a.size() != b.size())
            return true;

        for (const auto& [key, input] : a)
            if (const auto found = b.find (key); found == b.end() || found->second != input)
                return true;

        return false;
    }

    void mergeReplacement (EngineManager::TrackInputReplacement& into, const EngineManager::TrackInputReplacement& from)
    {
        into.openInput = from.openInput;

        for (const auto& name : from.trackNames)
            into.trackNames.addIfNotAlreadyThere (name);
    }
}

//==============================================================================
juce::String EngineManager::defaultAudioInputName() const
{
    auto& devices = engine->getDeviceManager();
    const auto defaultId = devices.getDefaultWaveInDevice();

    if (defaultId.isNotEmpty())
        for (int i = 0; i < devices.getNumWaveInDevices(); ++i)
            if (auto* wave = devices.getWaveInDevice (i); wave != nullptr && wave->getDeviceID() == defaultId && wave->isEnabled())
                return wave->getName();

    for (int i = 0; i < devices.getNumWaveInDevices(); ++i)
        if (auto* wave = devices.getWaveInDevice (i))
            if (wave->isEnabled() && wave->getDeviceType() != te::InputDevice::trackWaveDevice
                 && wave->getDeviceType() != te::InputDevice::trackMidiDevice)
                return wave->getName();

    return {};
}

juce::String EngineManager::defaultMidiInputName() const
{
    auto& devices = engine->getDeviceManager();

    if (const auto defaultId = devices.getDefaultMidiInDevice(); defaultId.isNotEmpty())
        if (auto device = devices.findMidiInputDeviceForID (defaultId))
            if (device->isEnabled() && isHardwareMidiSource (*device))
                return device->getName();

    // One index at a time under the list's shared lock; the pointer keeps the device
    // alive while it is looked at.
    for (int i = 0; i < devices.getNumMidiInDevices(); ++i)
        if (auto device = devices.getMidiInDevice (i))
            if (device->isEnabled() && isHardwareMidiSource (*device))
                return device->getName();

    return {};
}

//==============================================================================
namespace
{
    te::InputDeviceInstance* assignInput (EngineManager& manager, te::AudioTrack& track, const juce::String& inputName,
                                          bool reattaching, bool (*passes) (const te::InputDevice&))
    {
        auto* edit = manager.getEdit();
        if (edit == nullptr)
            return nullptr;

        te::EditInputDevices inputs (*edit);

        if (! reattaching)
            for (auto* instance : inputs.getDevicesForTargetTrack (track))
                if (passes (instance->owner) && instance->owner.getName() == inputName)
                    return instance;

        if (! manager.ensurePlaybackContext())
            return nullptr;

        auto* context = edit->getTransport().getCurrentPlaybackContext();
        if (context == nullptr)
            return nullptr;

        inputs.clearAllInputs (track, nullptr);

        const auto findIn = [&] () -> te::InputDeviceInstance*
        {
            for (const auto& list : { context->getWaveInputs(), context->getMidiInputs() })
                for (auto* instance : list)
                    if (passes (instance->owner) && instance->owner.getName() == inputName)
                        return instance;

            return nullptr;
        };

        auto* found = findIn();

        // A device that appeared since the context last looked has no instance yet.
        if (found == nullptr)
        {
            context->syncInputInstances();
            found = findIn();
        }

        if (found == nullptr || found->setTarget (track.itemID, false, nullptr, 0).failed())
            return nullptr;

        return found;
    }
}

te::InputDeviceInstance* EngineManager::assignAudioInput (te::AudioTrack& track, const juce::String& inputName)
{
    return assignInput (*this, track, inputName, reattachingInputs, isDeviceChannelInput);
}

te::InputDeviceInstance* EngineManager::assignMidiInput (te::AudioTrack& track, const juce::String& inputName)
{
    return assignInput (*this, track, inputName, reattachingInputs, isHardwareMidiSource);
}

void EngineManager::raiseTrackInputNotice (te::AudioTrack& track, const std::string& key, const juce::String& code, const juce::String& message)
{
    if (const auto found = lastTrackInputNotice.find (key); found != lastTrackInputNotice.end() && found->second == code)
        return;

    lastTrackInputNotice[key] = code;

    if (onTrackNotice != nullptr)
        onTrackNotice (getAppTrackId (track), code, message);
}

//==============================================================================
//==============================================================================
void EngineManager::syncInputs (bool startingToRecord)
{
    if (edit == nullptr)
        return;

    disarmTracksWithoutAudioInput (startingToRecord);
    recordInputProblem.clear();

    // While a render or a device change holds the playback context, nothing can be
    // assigned: the next run (the reattachment, or the end of the render) does it.
    if (holds->isHeld())
    {
        contextAllocationPending = true;
        holds->noteDeferredInputSync();
        return;
    }

    ++inputSyncCount;

    auto& transport = edit->getTransport();
    const auto playing = transport.isPlaying(), recording = transport.isRecording();
    const auto stopped = ! playing && ! recording;
    const auto position = transport.getPosition();

    ensurePlaybackContext();

    auto& devices = engine->getDeviceManager();
    auto audioDefault = defaultAudioInputName();
    auto midiDefault = defaultMidiInputName();

    if (audioDefault.isEmpty() && devices.getNumWaveInDevices() > 0)
    {
        configureRecordingFolder();
        audioDefault = defaultAudioInputName();
    }

    if (midiDefault.isEmpty() && devices.getNumMidiInDevices() > 0)
    {
        prepareInputDevices();
        midiDefault = defaultMidiInputName();
    }

    const auto openInput = openInputName (devices);

    // A device input records onto its track while stopped, while recording, or when a
    // take starts; arming during playback waits for one of those.
    const auto recordGate = startingToRecord || ! playing || recording;
    const auto liveGate = recording || startingToRecord || (! playing && ! playStarting);

    const auto noteProblem = [this] (bool applies, const juce::String& text)
    {
        if (applies && recordInputProblem.isEmpty())
            recordInputProblem = text;
    };

    te::EditInputDevices inputs (*edit);
    SyncRun run;

    for (auto* track : te::getAudioTracks (*edit))
    {
        const auto key = keyFor (*track);
        const auto isArmed = isTrackArmed (key);
        const auto monitored = isInputMonitoring (key);
        const auto* routing = routes.findInputRouting (key);
        const auto type = routing != nullptr ? routingType (*routing) : juce::String();
        const auto source = routing != nullptr ? routingSourceId (*routing) : juce::String();
        const auto name = track->getName();

        if (isMidiTrackType (*track))
        {
            const auto thru = isMidiThruTrack (*track);
            auto requested = type == "midi" ? source : juce::String();
            if (requested.isEmpty())
                requested = midiDefault;

            if (requested.isNotEmpty() && (isArmed || monitored || thru))
            {
                run.attemptedAssignment = true;

                if (auto* instance = assignMidiInput (*track, requested))
                {
                    applyMidiRecordFlags (instance->owner);
                    setSwitches (*instance, track->itemID, isArmed && recordGate, monitored || (thru && ! isArmed));
                    lastTrackInputNotice.erase (key);
                }
                else
                {
                    const auto message = "Track '" + name + "' could not use MIDI input '" + requested + "'";
                    noteProblem (isArmed, message);
                    raiseTrackInputNotice (*track, key, "midi-input-assignment-failed", message);
                }
            }
            else if (requested.isNotEmpty())
            {
                lastTrackInputNotice.erase (key);
                inputs.clearAllInputs (*track, nullptr);
            }
            else
            {
                if (isArmed || monitored)
                    raiseTrackInputNotice (*track, key, "midi-no-input-device",
                                           "No MIDI input device found for track '" + name + "'. Connect a MIDI controller, then re-arm the track.");
                else
                    lastTrackInputNotice.erase (key);

                inputs.clearAllInputs (*track, nullptr);
            }
        }
        else if (type.isEmpty() || type == "device")
        {
            auto chosen = audioDefault;

            if (source.isNotEmpty() && source != openInput)
            {
                if (findWaveInputNamed (devices, source) != nullptr)
                {
                    chosen = source;
                }
                else if (openInput.isNotEmpty() && audioDefault.isNotEmpty())
                {
                    auto& entry = run.replacements[source];
                    entry.openInput = openInput;

                    if (isArmed || monitored)
                        entry.trackNames.addIfNotAlreadyThere (name);

                    run.substitutes[key] = openInput;
                }
                else
                {
                    chosen = {};
                    noteProblem (startingToRecord && isArmed, "Track '" + name + "' requests input '" + source
                                                               + "', but the active input is '" + openInput + "'");
                }
            }

            if (chosen.isEmpty())
            {
                noteProblem (startingToRecord && isArmed, "Track '" + name + "' has no available audio input");
            }
            else if (isArmed || monitored)
            {
                run.attemptedAssignment = true;

                if (auto* instance = assignAudioInput (*track, chosen))
                    setSwitches (*instance, track->itemID, isArmed && recordGate, monitored);
                else
                    noteProblem (startingToRecord && isArmed, "Track '" + name + "' could not use audio input '" + chosen + "'");
            }
            else
            {
                inputs.clearAllInputs (*track, nullptr);
            }
        }
        else if (type == "track" || type == "bus")
        {
            auto* sourceTrack = findTrackById (source);

            if ((isArmed || monitored) && sourceTrack != nullptr && sourceTrack != track)
            {
                auto* device = findTrackWaveDevice (devices, *sourceTrack);

                if (device != nullptr && device->getMonitorMode() != te::InputDevice::MonitorMode::off)
                    device->setMonitorMode (te::InputDevice::MonitorMode::off);

                te::InputDeviceInstance* instance = nullptr;
                const auto current = inputs.getDevicesForTargetTrack (*track);

                if (current.size() == 1 && device != nullptr && &current.getFirst()->owner == device)
                {
                    instance = current.getFirst();
                }
                else if (ensurePlaybackContext())
                {
                    inputs.clearAllInputs (*track, nullptr);

                    if (device != nullptr)
                    {
                        inputs.getInstanceStateForInputDevice (*device);

                        if (auto* context = transport.getCurrentPlaybackContext())
                        {
                            instance = context->getInputFor (*device);

                            if (instance == nullptr)
                            {
                                context->syncInputInstances();
                                instance = context->getInputFor (*device);
                            }
                        }

                        if (instance != nullptr && instance->setTarget (track->itemID, false, nullptr).failed())
                            instance = nullptr;
                    }
                }

                if (instance != nullptr)
                    setSwitches (*instance, track->itemID, isArmed, monitored || (isArmed && liveGate));
                else
                    noteProblem (startingToRecord && isArmed, "Track '" + name + "' could not record '" + sourceTrack->getName() + "'");
            }
            else
            {
                inputs.clearAllInputs (*track, nullptr);
            }
        }
        else
        {
            inputs.clearAllInputs (*track, nullptr);
        }
    }

    if (substitutesDiffer (run.substitutes, inputSubstitutes))
    {
        inputSubstitutes = std::move (run.substitutes);
        noteStateChanged();

        if (onTrackListChanged != nullptr)
            onTrackListChanged();
    }

    reportInputReplacements (run.replacements);
    applyTrackInputGating();

    if (run.attemptedAssignment && edit != nullptr)
        for (auto* device : devices.getAllInputDevices())
            if (! device->isMidi() && device->isEnabled() && device->getMonitorMode() != te::InputDevice::MonitorMode::automatic)
                device->setMonitorMode (te::InputDevice::MonitorMode::automatic);

    attachHardwareMidiListener();
    applyAutoLowLatencyMonitoring();

    if (stopped && edit != nullptr && edit->getTransport().getPosition() != position)
        edit->getTransport().setPosition (position);
}

void EngineManager::applyAutoLowLatencyMonitoring()
{
    if (edit == nullptr)
        return;

    auto& transport = edit->getTransport();
    const auto idleOrRecording = (! transport.isPlaying() && ! playStarting) || transport.isRecording();

    // Only tracks the page has told about monitoring count.
    const auto wanted = [&]
    {
        for (auto* track : te::getAudioTracks (*edit))
        {
            if (canTakeAudioInput (*track) && ! usesDeviceAudioInput (*track))
                continue;

            const auto key = keyFor (*track);
            const auto monitor = inputMonitoring.find (key);
            if (monitor == inputMonitoring.end())
                continue;

            if (monitor->second || (isTrackArmed (key) && idleOrRecording))
                return true;
        }

        return false;
    }();

    // The setting is read only when it can matter, so a run with nothing monitored
    // touches no file.
    const auto enabled = wanted && settingsFile()->getBoolValue ("autoLowLatencyMonitoring", false);

    if (enabled != edit->getLowLatencyMonitoring())
    {
        if (holds->isHeld())
            contextAllocationPending = true;
        else
            edit->setLowLatencyMonitoring (enabled, {});
    }
}

//==============================================================================
void EngineManager::reportInputReplacements (const std::map<juce::String, TrackInputReplacement>& replacements)
{
    for (const auto& [requested, entry] : replacements)
    {
        if (entry.trackNames.isEmpty() || reportedInputReplacements.count (requested) > 0)
            continue;

        if (! trackInputReportDone)
        {
            mergeReplacement (pendingInputReplacements[requested], entry);
            continue;
        }

        reportedInputReplacements.insert (requested);

        const auto line = makeTrackInputReplacedLogLine (requested, entry.openInput, entry.trackNames);
        std::cout << line << std::endl;
        juce::Logger::writeToLog (line);

        announceInputReplacement (requested, entry);
    }
}

void EngineManager::announceInputReplacement (const juce::String& requested, const TrackInputReplacement& entry)
{
    if (onNotice != nullptr)
        onNotice ("track-input-replaced", "Track input not available",
                  makeTrackInputReplacedMessage (requested, entry.openInput, entry.trackNames));
}

void EngineManager::resetTrackInputReport()
{
    trackInputReportDone = false;
    reportedInputReplacements.clear();
    pendingInputReplacements.clear();
}

void EngineManager::reportTrackInputChanges()
{
    if (trackInputReportDone)
        return;

    trackInputReportDone = true;

    juce::StringArray present;
    if (auto* type = engine->getDeviceManager().deviceManager.getCurrentDeviceTypeObject())
        present = type->getDeviceNames (true);

    const auto pending = std::exchange (pendingInputReplacements, {});

    for (const auto& [requested, entry] : pending)
    {
        reportedInputReplacements.insert (requested);

        // A device that is not on the system at all is nobody's news.
        if (present.contains (requested))
            announceInputReplacement (requested, entry);
    }
}

} // namespace ostrevane
