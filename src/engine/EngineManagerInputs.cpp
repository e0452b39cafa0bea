/*
 * Points each audio track at the input it asks for and sets its record and monitoring switches.
 * syncInputs works out the default inputs, the open input and the gates once, then
 * TrackInputPass::syncTrack sends each track to its MIDI, device or track-source step. Assigning
 * needs a playback context, so while the holds are held a run is noted for later instead. Findings
 * gather in a SyncRun and are compared after the loop, so onTrackListChanged is called only when
 * the substitutes changed. Low-latency monitoring is brought up to date at the end.
 */
#include "engine/EngineManager.h"
#include "engine/TrackSwitches.h"
#include "engine/EngineHolds.h"
#include "engine/TrackInputReport.h"
#include "base/ValueReading.h"

#include "engine/FeedbackChecks.h"
#include "engine/ProgramIdentifiers.h"
#include "engine/TrackIdentity.h"
#include "engine/TrackInputTexts.h"
#include "te/devices/EditInputDevices.h"
#include "te/devices/InputDeviceInstance.h"
#include "te/playback/EditPlaybackContext.h"

#include <iostream>

namespace ostrevane::engine
{

namespace
{
    bool isMidiTrackType (const te::AudioTrack& track)
    {
        return json::textOf (track.state[ids::ovTrackType]) == "midi";
    }

    // The filter assignAudioInput hands to assignInput: it keeps a track's own wave device from
    // being taken for a hardware input of the same name.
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

    // Disabled inputs are found too, so a requested input that exists but is disabled is not
    // replaced by another.
    te::WaveInputDevice* findWaveInputNamed (te::DeviceManager& devices, const juce::String& name)
    {
        for (int i = 0; i < devices.getNumWaveInDevices(); ++i)
            if (auto* wave = devices.getWaveInDevice (i); wave != nullptr && wave->getName() == name)
                return wave;

        return nullptr;
    }

    // Compares the Edit as well as the track id, because item ids start again in each new Edit and
    // an id alone could match a track of another one.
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
        // Keyed by the requested input that was not found; each entry holds the open input used
        // instead and the names of the armed or monitored tracks that asked for it.
        std::map<juce::String, TrackInputReplacement> replacements;
        // Track key to the open input that replaces the requested one. It includes tracks that are
        // neither armed nor monitored.
        std::unordered_map<std::string, juce::String> substitutes;
        bool attemptedAssignment = false;
    };

    bool substitutesDiffer (const std::unordered_map<std::string, juce::String>& a,
                            const std::unordered_map<std::string, juce::String>& b)
    {
        if (a.size() != b.size())
            return true;

        // With equal sizes, finding each pair of `a` in `b` is enough: keys are unique, so `b` has
        // no room for another.
        for (const auto& [key, input] : a)
            if (const auto found = b.find (key); found == b.end() || found->second != input)
                return true;

        return false;
    }
}

//==============================================================================
juce::String EngineManager::defaultAudioInputName() const
{
    // Prefers the engine's default wave input if it is enabled, then the first enabled input that
    // is not a track's own device. An empty name means no input is enabled yet, or none exists;
    // syncInputs then configures the inputs and asks once more.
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

// Follows the same order as the audio default: the engine's default if it is an enabled hardware
// source, then the first such device in the list, else an empty name.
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
    // Points the track at the input with this name among those `passes` accepts, and returns its
    // instance. The result is null without an Edit or playback context, when no such input is
    // found, or when the engine refuses the target. From the clearing step on, a failure leaves
    // the track without any input, so callers must not expect the earlier assignment to survive.
    te::InputDeviceInstance* assignInput (EngineManager& manager, te::AudioTrack& track, const juce::String& inputName,
                                          bool reattaching, bool (*passes) (const te::InputDevice&))
    {
        auto* edit = manager.getEdit();
        if (edit == nullptr)
            return nullptr;

        te::EditInputDevices inputs (*edit);

        // An input that feeds the track already is returned untouched, so a run without changes
        // does not interrupt it. When reattaching, the assignment is made again on the current
        // context.
        if (! reattaching)
            for (auto* instance : inputs.getDevicesForTargetTrack (track))
                if (passes (instance->owner) && instance->owner.getName() == inputName)
                    return instance;

        // Instances live in the playback context, so it has to exist before the pointer to it is
        // fetched.
        if (! manager.ensurePlaybackContext())
            return nullptr;

        auto* context = edit->getTransport().getCurrentPlaybackContext();
        if (context == nullptr)
            return nullptr;

        // The null is the undo manager: input assignments do not enter the undo history.
        inputs.clearAllInputs (track, nullptr);

        const auto findIn = [&] () -> te::InputDeviceInstance*
        {
            // Both lists are searched, and `passes` decides which kind may match, since a wave
            // input and a MIDI input can share a name.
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

        // The first false leaves the input's other targets in place, so several tracks can record
        // from one input.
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

// Tells the page about a problem once: a code equal to the track's last one is dropped, because
// runs repeat often. syncMidiTrack erases the entry when the problem is over, so the same code is
// raised again if it comes back. The code is remembered even when no callback is set.
void EngineManager::raiseTrackInputNotice (te::AudioTrack& track, const std::string& key, const juce::String& code, const juce::String& message)
{
    if (const auto found = lastTrackInputNotice.find (key); found != lastTrackInputNotice.end() && found->second == code)
        return;

    lastTrackInputNotice[key] = code;

    if (onTrackNotice != nullptr)
        onTrackNotice (getAppTrackId (track), code, message);
}

//==============================================================================
namespace
{
    /** One run of the input synchronisation over the Edit's audio tracks: what the run
        decided once (the default inputs, the open input, the gates) and the steps that
        point one track at its input. */
    struct TrackInputPass
    {
        EngineManager& manager;
        te::DeviceManager& devices;
        te::EditInputDevices& inputs;
        // The manager's own map, not a copy: erasing an entry here lets raiseTrackInputNotice
        // report that problem again.
        std::unordered_map<std::string, juce::String>& lastNotice;
        SyncRun& run;
        bool startingToRecord = false;
        // openInput is the device name from the audio set-up, while audioDefault is the name of
        // one wave input. The two may differ although they belong to the same device.
        juce::String audioDefault, midiDefault, openInput;
        // A device input records onto its track while stopped, while recording, or when
        // a take starts; arming during playback waits for one of those.
        bool recordGate = false, liveGate = false;

        /** What one track asks for. */
        struct Request
        {
            te::AudioTrack& track;
            std::string key;
            bool armed = false, monitored = false;
            // Type and source are empty for a track without input routing.
            juce::String type, source, name;
        };

        // The first problem of a run is kept and later ones are dropped, so the order of the calls
        // decides which text is reported.
        void noteProblem (bool applies, const juce::String& text)
        {
            if (applies && manager.recordInputProblem.isEmpty())
                manager.recordInputProblem = text;
        }

        // The track's own type is checked before its routing, so a MIDI track goes to the MIDI
        // step whatever its routing says. An audio track without routing is treated like one
        // routed to "device", and a type not named here leaves the track without inputs.
        void syncTrack (te::AudioTrack& track, const RoutingTable& routes)
        {
            Request request { track, EngineManager::keyFor (track) };
            request.armed = manager.isTrackArmed (request.key);
            request.monitored = manager.isInputMonitoring (request.key);
            const auto* routing = routes.findInputRouting (request.key);
            request.type = routing != nullptr ? routingType (*routing) : juce::String();
            request.source = routing != nullptr ? routingSourceId (*routing) : juce::String();
            request.name = track.getName();

            if (isMidiTrackType (track))
                syncMidiTrack (request);
            else if (request.type.isEmpty() || request.type == "device")
                syncDeviceInput (request);
            else if (request.type == "track" || request.type == "bus")
                syncTrackSource (request);
            else
                inputs.clearAllInputs (track, nullptr);
        }

        // Handles three cases: an input that is wanted is assigned, one that nobody needs now is
        // cleared, and with no input at all the track is cleared and an armed or monitored track
        // raises a notice. Routing of another type, or without a source, falls back to the default
        // MIDI input.
        void syncMidiTrack (const Request& r)
        {
            auto& track = r.track;
            const auto thru = manager.isMidiThruTrack (track);
            auto requested = r.type == "midi" ? r.source : juce::String();
            if (requested.isEmpty())
                requested = midiDefault;

            if (requested.isNotEmpty() && (r.armed || r.monitored || thru))
            {
                run.attemptedAssignment = true;

                if (auto* instance = manager.assignMidiInput (track, requested))
                {
                    manager.applyMidiRecordFlags (instance->owner);
                    // A thru track is heard through the thru rule only while it is disarmed.
                    // Disarmed and unmonitored, it gets false || (true && true), so it is
                    // monitored; once armed, it gets false || (true && false), and monitoring
                    // follows its own switch.
                    setSwitches (*instance, track.itemID, r.armed && recordGate, r.monitored || (thru && ! r.armed));
                    lastNotice.erase (r.key);
                }
                else
                {
                    const auto message = "Track '" + r.name + "' could not use MIDI input '" + requested + "'";
                    // Noted for an armed track even when no take is starting, unlike the audio
                    // steps, which also ask for startingToRecord.
                    noteProblem (r.armed, message);
                    manager.raiseTrackInputNotice (track, r.key, "midi-input-assignment-failed", message);
                }
            }
            else if (requested.isNotEmpty())
            {
                lastNotice.erase (r.key);
                inputs.clearAllInputs (track, nullptr);
            }
            else
            {
                if (r.armed || r.monitored)
                    manager.raiseTrackInputNotice (track, r.key, "midi-no-input-device",
                                                   "No MIDI input device found for track '" + r.name + "'. Connect a MIDI controller, then re-arm the track.");
                else
                    lastNotice.erase (r.key);

                inputs.clearAllInputs (track, nullptr);
            }
        }

        // Chooses the input, then assigns or clears it. No source, or a source equal to the open
        // input's name, means the default input; a source naming an existing wave input means that
        // one. Any other source falls back to the default if there is one, and the replacement is
        // recorded.
        void syncDeviceInput (const Request& r)
        {
            auto& track = r.track;
            auto chosen = audioDefault;

            if (r.source.isNotEmpty() && r.source != openInput)
            {
                if (findWaveInputNamed (devices, r.source) != nullptr)
                {
                    chosen = r.source;
                }
                else if (openInput.isNotEmpty() && audioDefault.isNotEmpty())
                {
                    // Say a track asks for "Mic A", which no wave input is called, while
                    // "Interface B" is open. The replacement for "Mic A" then names "Interface B",
                    // the track's substitute is "Interface B", and `chosen` stays the default
                    // input.
                    auto& entry = run.replacements[r.source];
                    entry.openInput = openInput;

                    if (r.armed || r.monitored)
                        entry.trackNames.addIfNotAlreadyThere (r.name);

                    run.substitutes[r.key] = openInput;
                }
                else
                {
                    // Emptying `chosen` leads into the next branch as well. Its more general text
                    // does not replace this one, because noteProblem keeps the first.
                    chosen = {};
                    noteProblem (startingToRecord && r.armed, "Track '" + r.name + "' requests input '" + r.source
                                                                 + "', but the active input is '" + openInput + "'");
                }
            }

            if (chosen.isEmpty())
            {
                noteProblem (startingToRecord && r.armed, "Track '" + r.name + "' has no available audio input");
            }
            else if (r.armed || r.monitored)
            {
                run.attemptedAssignment = true;

                if (auto* instance = manager.assignAudioInput (track, chosen))
                    setSwitches (*instance, track.itemID, r.armed && recordGate, r.monitored);
                else
                    noteProblem (startingToRecord && r.armed, "Track '" + r.name + "' could not use audio input '" + chosen + "'");
            }
            else
            {
                inputs.clearAllInputs (track, nullptr);
            }
        }

        /** The instance of the source track's own wave device feeding `track`, made and
            targeted when the track has another one; null when there is none. */
        te::InputDeviceInstance* trackSourceInstance (te::AudioTrack& track, te::WaveInputDevice* device)
        {
            const auto current = inputs.getDevicesForTargetTrack (track);

            // Kept as it is only when this device is the track's sole input; with a second one,
            // everything is cleared and assigned again.
            if (current.size() == 1 && device != nullptr && &current.getFirst()->owner == device)
                return current.getFirst();

            if (! manager.ensurePlaybackContext())
                return nullptr;

            inputs.clearAllInputs (track, nullptr);

            if (device == nullptr)
                return nullptr;

            // Called for its effect on the Edit's state, and before the context is asked for an
            // instance of this device; the result is not used.
            inputs.getInstanceStateForInputDevice (*device);
            te::InputDeviceInstance* instance = nullptr;

            if (auto* context = track.edit.getTransport().getCurrentPlaybackContext())
            {
                instance = context->getInputFor (*device);

                if (instance == nullptr)
                {
                    context->syncInputInstances();
                    instance = context->getInputFor (*device);
                }
            }

            if (instance != nullptr && instance->setTarget (track.itemID, false, nullptr).failed())
                return nullptr;

            return instance;
        }

        // Serves both "track" and "bus" routing. The track must be armed or monitored, and the
        // source must exist and be another track, as a track fed by itself would be a loop.
        // Otherwise its inputs are cleared.
        void syncTrackSource (const Request& r)
        {
            auto& track = r.track;
            auto* sourceTrack = manager.findTrackById (r.source);

            if (! ((r.armed || r.monitored) && sourceTrack != nullptr && sourceTrack != &track))
            {
                inputs.clearAllInputs (track, nullptr);
                return;
            }

            auto* device = findTrackWaveDevice (devices, *sourceTrack);

            if (device != nullptr && device->getMonitorMode() != te::InputDevice::MonitorMode::off)
                device->setMonitorMode (te::InputDevice::MonitorMode::off);

            // Recording follows the arm switch without recordGate, unlike a device input. During
            // plain playback an armed, unmonitored track gets record true and monitor false ||
            // (true && false), so it does not sound its source a second time.
            if (auto* instance = trackSourceInstance (track, device))
                setSwitches (*instance, track.itemID, r.armed, r.monitored || (r.armed && liveGate));
            else
                noteProblem (startingToRecord && r.armed, "Track '" + r.name + "' could not record '" + sourceTrack->getName() + "'");
        }
    };
}

// Brings the inputs of all audio tracks in line with their routing, arming and monitoring. With
// startingToRecord set, the record gate is open and an armed track's failing audio input is kept
// in recordInputProblem. Does nothing without an Edit.
void EngineManager::syncInputs (bool startingToRecord)
{
    if (edit == nullptr)
        return;

    // Comes before the loop, which reads each track's arm state.
    disarmTracksWithoutAudioInput (startingToRecord);
    // Cleared ahead of the hold check, so a deferred run does not leave the text of an earlier one
    // behind.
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
    // Taken before the context is ensured and inputs are assigned, since either may move a stopped
    // transport; the last step puts it back.
    const auto position = transport.getPosition();

    ensurePlaybackContext();

    auto& devices = engine->getDeviceManager();
    te::EditInputDevices inputs (*edit);
    SyncRun run;
    // Values are matched to the fields by their order of declaration, so a field added before
    // startingToRecord needs its value here too.
    TrackInputPass pass { *this, devices, inputs, lastTrackInputNotice, run, startingToRecord };

    pass.audioDefault = defaultAudioInputName();
    pass.midiDefault = defaultMidiInputName();

    // Wave inputs exist but none is enabled: configureRecordingFolder enables those the open
    // device can serve, and the default is looked up again. The MIDI case below works the same way
    // through prepareInputDevices.
    if (pass.audioDefault.isEmpty() && devices.getNumWaveInDevices() > 0)
    {
        configureRecordingFolder();
        pass.audioDefault = defaultAudioInputName();
    }

    if (pass.midiDefault.isEmpty() && devices.getNumMidiInDevices() > 0)
    {
        prepareInputDevices();
        pass.midiDefault = defaultMidiInputName();
    }

    pass.openInput = openInputName (devices);
    // In plain playback both gates are closed, and while recording or starting a take both are
    // open. They differ when play is starting but the transport does not run yet: recordGate is
    // open through ! playing, while playStarting keeps liveGate closed.
    pass.recordGate = startingToRecord || ! playing || recording;
    pass.liveGate = recording || startingToRecord || (! playing && ! playStarting);

    for (auto* track : te::getAudioTracks (*edit))
        pass.syncTrack (*track, routes);

    // Told only on a difference, so repeated runs with the same missing input do not make the page
    // rebuild its track list each time.
    if (substitutesDiffer (run.substitutes, inputSubstitutes))
    {
        inputSubstitutes = std::move (run.substitutes);
        noteStateChanged();

        if (onTrackListChanged != nullptr)
            onTrackListChanged();
    }

    inputReport->note (run.replacements);
    applyTrackInputGating();

    if (run.attemptedAssignment && edit != nullptr)
        for (auto* device : devices.getAllInputDevices())
            if (! device->isMidi() && device->isEnabled() && device->getMonitorMode() != te::InputDevice::MonitorMode::automatic)
                device->setMonitorMode (te::InputDevice::MonitorMode::automatic);

    attachHardwareMidiListener();
    applyAutoLowLatencyMonitoring();

    // Only for a transport that was stopped at the start: a playing one has moved on meanwhile,
    // and going back would make it jump.
    if (stopped && edit != nullptr && edit->getTransport().getPosition() != position)
        edit->getTransport().setPosition (position);
}

// Turns low-latency monitoring on while a track is heard live and the user's setting allows it,
// and off otherwise. It compares with the Edit's present state, so a call that changes nothing
// does not touch the Edit.
void EngineManager::applyAutoLowLatencyMonitoring()
{
    if (edit == nullptr)
        return;

    auto& transport = edit->getTransport();
    // Arming alone counts as being heard when the transport is idle or recording. In plain
    // playback an armed track without monitoring does not ask for low latency.
    const auto idleOrRecording = (! transport.isPlaying() && ! playStarting) || transport.isRecording();

    // Only tracks the page has told about monitoring count.
    const auto wanted = [&]
    {
        for (auto* track : te::getAudioTracks (*edit))
        {
            // Passes over tracks that could take audio but do not use a device input; a track that
            // cannot take audio goes on to the checks below.
            if (canTakeAudioInput (*track) && ! usesDeviceAudioInput (*track))
                continue;

            const auto key = keyFor (*track);
            if (! switches->hasMonitoringSetting (key))
                continue;

            if (switches->isMonitoring (key) || (isTrackArmed (key) && idleOrRecording))
                return true;
        }

        return false;
    }();

    // The setting is read only when it can matter, so a run with nothing monitored
    // touches no file.
    const auto enabled = wanted && settingsFile()->getBoolValue ("autoLowLatencyMonitoring", false);

    if (enabled != edit->getLowLatencyMonitoring())
    {
        // The Edit keeps its present mode during a hold. The difference remains, so the next call
        // outside the hold makes the switch.
        if (holds->isHeld())
            contextAllocationPending = true;
        else
            edit->setLowLatencyMonitoring (enabled, {});
    }
}

//==============================================================================
void EngineManager::resetTrackInputReport()   { inputReport->reset(); }

// Runs once, until resetTrackInputReport allows another run. The report gets all input names the
// current driver type lists, not just the open one, or an empty list when no type is current.
void EngineManager::reportTrackInputChanges()
{
    if (inputReport->hasRun())
        return;

    juce::StringArray present;
    if (auto* type = engine->getDeviceManager().deviceManager.getCurrentDeviceTypeObject())
        present = type->getDeviceNames (true);

    inputReport->run (present);
}

} // namespace ostrevane::engine
