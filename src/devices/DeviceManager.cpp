/*
 * Reports audio devices, MIDI inputs, latency and driver settings, and changes the input, output,
 * driver type and buffer size. A change starts in an Async method, which describes it as a device
 * action and hands it to the engine; the action's apply step then calls the matching Now method.
 * Results travel as an object with success, error and value, which the completions unpack for the
 * caller. After touching the device, the Now methods bring the playback context, the inputs and
 * the sample rate check back in line with it. switchDriverType leaves its error in
 * lastTypeSwitchError, which applyDriverTypeNow must read before it switches again.
 */
#include "devices/DeviceManager.h"
#include "base/ValueReading.h"

#include "base/AppSettings.h"
#include "engine/DeviceLogLine.h"
#include "engine/DeviceTexts.h"
#include "engine/DriverNames.h"
#include "engine/EngineManager.h"
#include "engine/SessionAudio.h"
#include "engine/DriverChoice.h"

namespace ostrevane::devices
{
using engine::DeviceAction, engine::DriverChoice, engine::EngineManager, engine::SessionAudio, engine::defaultEndpointName, engine::deviceLogLine, engine::formatElapsedMs, engine::isGenericAsioDriver, engine::noInputDeviceName;

namespace
{
    // The var takes over the new DynamicObject by reference count, so nothing has to delete it. If
    // a key is given twice, the later value stays.
    juce::var object (std::initializer_list<std::pair<const char*, juce::var>> members)
    {
        auto* o = new juce::DynamicObject();

        for (auto& [key, value] : members)
            o->setProperty (key, value);

        return juce::var (o);
    }

    // 480 samples at 48000 Hz give 10 ms. With no device open the rate is 0, and the result is 0
    // instead of a division by zero.
    double toMs (int samples, double rate)
    {
        return rate > 0 ? samples / rate * 1000.0 : 0.0;
    }

    juce::String quoted (const juce::String& s)   { return "\"" + s + "\""; }


    // Only the difference between two readings means anything; applyBufferSizeNow uses it to time
    // its steps.
    double monotonicMs()                          { return juce::Time::getMillisecondCounterHiRes(); }
} // namespace

// The time is read through a stored function, which getAudioDevices uses to space out its rescans.
DeviceManager::DeviceManager (EngineManager& engineManager)
    : engine (engineManager), clock ([] { return juce::Time::currentTimeMillis(); })
{
}

// The JUCE manager held inside Tracktion's own device manager. Saving settings and dispatching
// pending updates belong to the outer one, so methods that need those go through the engine
// instead.
juce::AudioDeviceManager& DeviceManager::audioDevices()
{
    return engine.getEngine().getDeviceManager().deviceManager;
}

//==============================================================================
juce::var DeviceManager::getAudioDevices()
{
    // Lists inputs, then outputs, of a single driver type. Without any type the list comes back
    // empty.
    auto& devices = audioDevices();
    auto* type = devices.getCurrentDeviceTypeObject();

    // Before anything opened, the framework's "current" type is merely the first it
    // installed; the list shows the devices of the driver a session would open.
    if (devices.getCurrentAudioDevice() == nullptr)
        if (auto* effective = engine.getSessionAudio().getDriverChoice().findDeviceType (engine.effectiveDriverTypeName()))
            type = effective;

    if (type == nullptr && ! devices.getAvailableDeviceTypes().isEmpty())
        type = devices.getAvailableDeviceTypes().getFirst();

    juce::Array<juce::var> list;

    if (type == nullptr)
        return list;

    // Rescans only when rescanIntervalMs has passed since the last scan; calls in between list the
    // names found then.
    if (const auto now = clock(); now - lastDeviceScanMillis >= rescanIntervalMs)
    {
        type->scanForDevices();
        lastDeviceScanMillis = now;
    }

    // The channel counts come from the open device and stay 0 without one, which keeps the
    // "channels" member out of the entries.
    const auto setup = devices.getAudioDeviceSetup();
    int inputChannels = 0, outputChannels = 0;

    if (auto* device = devices.getCurrentAudioDevice())
    {
        inputChannels = device->getInputChannelNames().size();
        outputChannels = device->getOutputChannelNames().size();
    }

    // The name doubles as the id. "isDefault" marks the device named in the present setup, not the
    // system's default.
    auto addEntries = [&] (bool isInput, const juce::String& current, int channels)
    {
        for (auto& name : type->getDeviceNames (isInput))
        {
            auto entry = object ({ { "id", name }, { "name", name }, { "isInput", isInput }, { "isDefault", name == current } });

            // Channel counts are known only for the device that is open, so other entries carry
            // none.
            if (name == current && channels > 0)
                entry.getDynamicObject()->setProperty ("channels", channels);

            list.add (entry);
        }
    };

    addEntries (true, setup.inputDeviceName, inputChannels);
    addEntries (false, setup.outputDeviceName, outputChannels);
    return list;
}

// A null device gives a void var, not an empty object.
juce::var DeviceManager::midiInputToVar (const te::MidiInputDevice* device)
{
    if (device == nullptr)
        return {};

    return object ({ { "id", device->getDeviceID() }, { "name", device->getName() }, { "isInput", true },
                     { "isEnabled", device->isEnabled() } });
}

juce::var DeviceManager::getMidiDevices()
{
    // Lists physical MIDI inputs plus the combined "all MIDI" input, which is matched by its id
    // because its type is not the physical one. Other kinds of MIDI input are left out.
    auto& devices = engine.getEngine().getDeviceManager();
    juce::Array<juce::var> list;

    // One element at a time: the list may change between two reads.
    for (int i = 0; i < devices.getNumMidiInDevices(); ++i)
    {
        if (auto device = devices.getMidiInDevice (i))
            if (device->getDeviceType() == te::InputDevice::physicalMidiDevice
                 || device->getDeviceID() == te::DeviceManager::allMidiInID)
                list.add (midiInputToVar (device.get()));
    }

    return list;
}

// The round trip is input plus output latency, with the buffer reported on its own and not added:
// 240 and 480 samples at 48000 Hz give 5 + 10 = 15 ms. Without an open device every value is 0.
juce::var DeviceManager::getLatencyInfo()
{
    int in = 0, out = 0, buffer = 0;
    double rate = 0;

    if (auto* device = audioDevices().getCurrentAudioDevice())
    {
        in = device->getInputLatencyInSamples();
        out = device->getOutputLatencyInSamples();
        buffer = device->getCurrentBufferSizeSamples();
        rate = device->getCurrentSampleRate();
    }

    return object ({ { "inputLatencyMs", toMs (in, rate) }, { "outputLatencyMs", toMs (out, rate) },
                     { "bufferMs", toMs (buffer, rate) }, { "roundTripMs", toMs (in, rate) + toMs (out, rate) },
                     { "sampleRate", (double) rate }, { "bufferSize", buffer } });
}

// An empty id selects the combined "all MIDI" input. The chosen device is enabled and made the
// default, and the inputs are then synchronised; other devices are not disabled. An id that
// matches no device changes nothing.
void DeviceManager::setPreferredMidiInput (const juce::String& deviceId)
{
    const auto target = deviceId.isNotEmpty() ? deviceId : juce::String (te::DeviceManager::allMidiInID);
    auto& devices = engine.getEngine().getDeviceManager();

    for (int i = 0; i < devices.getNumMidiInDevices(); ++i)
    {
        if (auto device = devices.getMidiInDevice (i); device != nullptr && device->getDeviceID() == target)
        {
            device->setEnabled (true);
            devices.setDefaultMidiInDevice (target);
            engine.syncInputs (false);
            return;
        }
    }
}

// Turns a choice into a device name. The "no input" choice gives an empty name, an explicit name
// comes back without a check that it exists, and an empty name becomes the current type's default.
// Since an empty result can mean either "no input" or "nothing found", callers that care must also
// look at the name they passed in.
juce::String DeviceManager::resolvePreferredDeviceName (bool forInput, const juce::String& name)
{
    if (forInput && name == noInputDeviceName)
        return {};

    if (name.isNotEmpty())
        return name;

    auto* type = audioDevices().getCurrentDeviceTypeObject();
    return type != nullptr ? defaultEndpointName (*type, forInput) : juce::String();
}

//==============================================================================
juce::var DeviceManager::getDriverSettings()
{
    auto& devices = audioDevices();
    // Until audio is ready, the framework's current type is not the one a session would open, so
    // the effective type is reported instead.
    const auto current = engine.audioReady() ? devices.getCurrentAudioDeviceType() : engine.effectiveDriverTypeName();
    const auto& types = devices.getAvailableDeviceTypes();

    juce::Array<juce::var> typeNames, asioDrivers, bufferSizes;
    juce::AudioIODeviceType* currentType = nullptr;

    for (auto* type : types)
    {
        // A type without devices in either direction is left out, unless it is the current one, so
        // the current type isn't dropped from the list for having no devices.
        if (type->getTypeName() == current || ! type->getDeviceNames (false).isEmpty() || ! type->getDeviceNames (true).isEmpty())
            typeNames.add (type->getTypeName());

        if (type->getTypeName() == current)
            currentType = type;
    }

    // Reached when no installed type bears the reported name; the framework's own current type
    // then decides whether inputs and outputs are separate.
    if (currentType == nullptr)
        currentType = devices.getCurrentDeviceTypeObject();

    // ASIO drivers are listed only while another type is in use, and the generic ones are filtered
    // out.
    if (current != DriverChoice::asioTypeName)
        if (auto* asio = engine.getSessionAudio().getDriverChoice().findDeviceType (DriverChoice::asioTypeName))
            for (auto& name : asio->getDeviceNames (false))
                if (! isGenericAsioDriver (name))
                    asioDrivers.add (name);

    int currentBufferSize = 0;
    double rate = 0;
    int inLatency = 0, outLatency = 0;
    bool hasPanel = false;

    // These values exist only for an open device. Without one the buffer size list is empty and
    // the numbers stay 0.
    if (auto* device = devices.getCurrentAudioDevice())
    {
        for (auto size : device->getAvailableBufferSizes())
            bufferSizes.add (size);

        currentBufferSize = device->getCurrentBufferSizeSamples();
        rate = device->getCurrentSampleRate();
        inLatency = device->getInputLatencyInSamples();
        outLatency = device->getOutputLatencyInSamples();
        hasPanel = device->hasControlPanel();
    }

    // With no type at all, "supportsNoInput" is false while "separateInputOutput" is true, so the
    // two members can differ although both come from this value.
    const auto separate = currentType != nullptr && currentType->hasSeparateInputsAndOutputs();

    return object ({ { "driverTypes", typeNames }, { "currentDriverType", current }, { "supportsNoInput", separate },
                     { "asioDrivers", asioDrivers }, { "bufferSizes", bufferSizes }, { "currentBufferSize", currentBufferSize },
                     { "sampleRate", rate }, { "separateInputOutput", currentType == nullptr || separate },
                     { "inputLatencyMs", toMs (inLatency, rate) }, { "outputLatencyMs", toMs (outLatency, rate) },
                     { "autoLowLatencyMonitoring", engine.settingsFile()->getBoolValue ("autoLowLatencyMonitoring", false) },
                     { "hasControlPanel", hasPanel } });
}

// Returns the driver settings on every path; a failure is reported only through the error pointer,
// which may be null.
juce::var DeviceManager::showDriverControlPanel (juce::String* error)
{
    auto& devices = audioDevices();
    auto* device = devices.getCurrentAudioDevice();
    auto fail = [&] (const juce::String& text)
    {
        if (error != nullptr)
            *error = text;

        return getDriverSettings();
    };

    if (device == nullptr || ! device->hasControlPanel())
        return fail ("This audio driver has no settings window of its own.");

    // Changed settings make the device close and reopen below, which would cut a running recording
    // short.
    if (engine.getSessionAudio().isEditRecording())
        return fail ("The driver's settings can't be opened while recording. Stop recording first.");

    deviceLogLine ("[driver] Opening the '" + device->getName() + "' control panel");

    // False means there are no changes to take over, so the device and the playback context are
    // left running.
    if (! device->showControlPanel())
        return getDriverSettings();

    auto* edit = engine.getEdit();
    // Noted before the context is freed and the device closed, because the decision to resume
    // falls after both.
    const auto wasPlaying = edit != nullptr && edit->getTransport().isPlaying();

    if (edit != nullptr)
        edit->getTransport().freePlaybackContext();

    devices.closeAudioDevice();
    devices.restartLastAudioDevice();

    const juce::String text = devices.getCurrentAudioDevice() == nullptr ? "The audio device didn't reopen after its settings changed." : "";
    engine.getEngine().getDeviceManager().saveSettings();
    // Pending device updates are delivered now and not later, so the playback context that follows
    // is made for the device as it reopened.
    engine.getEngine().getDeviceManager().dispatchPendingUpdates();
    engine.ensurePlaybackContext();
    engine.syncInputs (false);
    engine.evaluateSampleRateMismatch (true);
    deviceLogLine ("[driver] Control panel closed with changes; device reopened" + (text.isNotEmpty() ? ": " + text : juce::String()));

    // The edit may have been replaced in the meantime. The stored pointer is compared with the
    // engine's present edit before it is used, and playback starts only if it isn't running
    // already.
    if (wasPlaying && engine.getEdit() == edit && edit != nullptr && ! edit->getTransport().isPlaying())
        engine.play();

    if (text.isNotEmpty())
        return fail (text);

    return getDriverSettings();
}

//==============================================================================
juce::var DeviceManager::makeActionResult (const juce::String& error, const juce::var& value)
{
    // An empty error text is what makes a result a success; there is no separate flag to pass.
    return object ({ { "success", error.isEmpty() }, { "error", error }, { "value", value } });
}

// An empty return means success. A failure without a text of its own gets a fixed sentence, so a
// caller that tests for an empty string can't take it for a success. A result without a "success"
// member counts as failed.
juce::String DeviceManager::actionErrorText (const juce::var& result)
{
    if ((bool) result.getProperty ("success", false))
        return {};

    const auto text = json::textOf (result.getProperty ("error", {}));
    return text.isNotEmpty() ? text : juce::String ("The audio device action failed");
}

namespace
{
    // Hands over the value along with the error even after a failure, so the caller of a failed
    // driver switch still receives the settings now in force. An empty completion is allowed.
    DeviceAction::Completion valueCompletion (DeviceManager::ValueCompletion done)
    {
        return [done = std::move (done)] (const juce::var& result)
        {
            if (done != nullptr)
                done (result.getProperty ("value", {}), DeviceManager::actionErrorText (result));
        };
    }
} // namespace

void DeviceManager::setPreferredDeviceAsync (bool input, const juce::String& name, ErrorCompletion done, int leaseToken)
{
    // The functions stored in the action hold this, so the manager must outlive the action.
    // Direction and name are copied into them.
    DeviceAction action;
    action.kind = input ? "preferredInput" : "preferredOutput";
    (input ? action.inputName : action.outputName) = name;
    action.apply = [this, input, name]
    {
        return makeActionResult (input ? applyPreferredInputNow (name) : applyPreferredOutputNow (name), {});
    };
    // Says whether the choice would change the device. The name is resolved first, so asking for
    // the default while the default is already in use counts as no change.
    action.options.recordingCheck = [this, input, name]
    {
        const auto setup = audioDevices().getAudioDeviceSetup();
        const auto resolved = resolvePreferredDeviceName (input, name);
        return resolved != (input ? setup.inputDeviceName : setup.outputDeviceName);
    };
    // The plan is made when the engine calls this, so it starts from the setup of that moment and
    // not from the one at the time of the request.
    action.planBuilder = [this, input, name] { return planPreferredDeviceChange (input, name); };
    action.options.rememberOnly = [] { return makeActionResult ({}, {}); };
    action.options.leaseToken = leaseToken;
    action.completions.push_back ([done = std::move (done)] (const juce::var& result)
    {
        if (done != nullptr)
            done (actionErrorText (result));
    });

    engine.runDeviceAction (std::move (action));
}

void DeviceManager::setAudioDriverTypeAsync (const juce::String& name, ValueCompletion done)
{
    DeviceAction action;
    action.kind = "driverType";
    action.inputName = name;
    // The settings are returned beside the error, since applyDriverTypeNow gives the state after
    // the switch whether it succeeded or went back to the previous type.
    action.apply = [this, name]
    {
        juce::String error;
        auto settings = applyDriverTypeNow (name, &error);
        return makeActionResult (error, settings);
    };
    action.planBuilder = [this, name] { return planDriverTypeChange (name); };
    // An empty name or the type in use changes nothing, matching the early return in
    // applyDriverTypeNow.
    action.options.recordingCheck = [this, name] { return name.isNotEmpty() && name != audioDevices().getCurrentAudioDeviceType(); };
    action.options.rememberOnly = [this, name] { return keepDriverTypeReply (name); };
    action.completions.push_back (valueCompletion (std::move (done)));
    engine.runDeviceAction (std::move (action));
}

// Answers a driver choice that is only kept for the next open; the device that is open stays as it
// is. A name the engine can't keep gives an error and no settings.
juce::var DeviceManager::keepDriverTypeReply (const juce::String& name)
{
    if (name.isNotEmpty() && ! engine.keepDriverTypeForNextOpen (name))
        return makeActionResult ("The audio driver " + quoted (name) + " isn't available on this computer.", {});

    auto settings = getDriverSettings();

    // getDriverSettings reports the type in use, so the kept choice is written over it in the
    // reply.
    if (name.isNotEmpty())
        settings.getDynamicObject()->setProperty ("currentDriverType", name);

    return makeActionResult ({}, settings);
}

void DeviceManager::setAudioBufferSizeAsync (int size, ValueCompletion done)
{
    DeviceAction action;
    action.kind = "bufferSize";
    action.inputName = juce::String (size);
    action.apply = [this, size] { return makeActionResult ({}, applyBufferSizeNow (size)); };
    action.options.recordingCheck = [this, size] { return size > 0 && size != audioDevices().getAudioDeviceSetup().bufferSize; };
    // Stores the size for a later open instead of reopening the device. A size below 1 stores
    // nothing, and the reply is then the plain settings.
    action.options.rememberOnly = [this, size]
    {
        if (size >= 1)
        {
            // Before anything was ever opened, the type and output are those the next
            // open will use.
            auto& devices = audioDevices();
            // The type is looked for in order: the requested one, the one in use, then the
            // effective one if both are empty.
            const auto requested = engine.getSessionAudio().getDriverChoice().getRequestedDriverType();
            auto type = requested.isNotEmpty() ? requested : devices.getCurrentAudioDeviceType();
            auto output = devices.getAudioDeviceSetup().outputDeviceName;

            if (type.isEmpty())
                type = engine.effectiveDriverTypeName();

            // The setup's output belongs to the type in use. If that is A with output X while B is
            // requested, X would be the wrong key, so B's default output is taken. The same
            // happens when the setup names no output.
            if (auto* t = engine.getSessionAudio().getDriverChoice().findDeviceType (type); t != nullptr && (output.isEmpty() || type != devices.getCurrentAudioDeviceType()))
                output = defaultEndpointName (*t, false);
            // The size is kept together with the type and output it was chosen for, both as the
            // pending choice in the session and in the saved settings.
            engine.getSessionAudio().pendingBufferSizeChoice = SessionAudio::PendingBufferSize { size, type, output };
            engine.saveBufferSize (type, output, size);
        }

        auto settings = getDriverSettings();

        // The open device still runs at its old size, so the reply shows the chosen size in its
        // place.
        if (size > 0)
            settings.getDynamicObject()->setProperty ("currentBufferSize", size);

        return makeActionResult ({}, settings);
    };
    action.completions.push_back (valueCompletion (std::move (done)));
    engine.runDeviceAction (std::move (action));
}

void DeviceManager::setAutoLowLatencyMonitoringAsync (bool enabled, ValueCompletion done)
{
    // The setting is written before the engine applies it, because applyAutoLowLatencyMonitoring
    // is given no value of its own.
    engine.queueDeviceAction ("autoLowLatency", enabled ? "on" : "off", [this, enabled]
    {
        writeAppSetting ("autoLowLatencyMonitoring", enabled);
        engine.applyAutoLowLatencyMonitoring();
        return makeActionResult ({}, getDriverSettings());
    }, valueCompletion (std::move (done)));
}

//==============================================================================
void DeviceManager::afterDeviceChange (double position)
{
    // The position must have been read before the device changed; it is what the reattach returns
    // the transport to. Without an edit there is no transport, so only the inputs and the sample
    // rate check are brought up to date.
    if (auto* edit = engine.getEdit())
    {
        edit->getTransport().freePlaybackContext();
        engine.ensurePlaybackContext();
        engine.syncInputs (false);
        engine.evaluateSampleRateMismatch (true);
        engine.scheduleDeviceReattach (position);
    }
    else
    {
        engine.syncInputs (false);
        engine.evaluateSampleRateMismatch (true);
    }
}

// Switches the input and checks that it really runs. An empty return means success; otherwise the
// text says what failed, after an attempt to put the previous setup back.
juce::String DeviceManager::applyPreferredInputNow (const juce::String& name)
{
    auto& devices = audioDevices();
    auto setup = devices.getAudioDeviceSetup();
    auto* edit = engine.getEdit();
    const auto position = edit != nullptr ? edit->getTransport().getPosition().inSeconds() : 0.0;
    auto* type = devices.getCurrentDeviceTypeObject();

    // A type that runs both directions on one device has no way to drop only the input, so the
    // choice is refused before anything is touched.
    if (name == noInputDeviceName && (type == nullptr || ! type->hasSeparateInputsAndOutputs()))
        return "The audio driver " + quoted (devices.getCurrentAudioDeviceType()) + " can't run without an input. Choose an input device";

    const auto resolved = resolvePreferredDeviceName (true, name);

    // An empty name is expected for the "no input" choice; for any other choice it means no
    // default input was found.
    if (resolved.isEmpty() && name != noInputDeviceName)
        return "No audio input devices are available";

    // The device stays open; only the inputs are attached again.
    if (resolved == setup.inputDeviceName)
    {
        engine.reattachAfterDeviceChange();
        return {};
    }

    // Copied before the first change to setup, because the failure path below opens exactly this
    // state again.
    const auto previous = setup;
    setup.inputDeviceName = resolved;

    // Coming from "no input", the channel mask is empty, and the new device would open without
    // channels. Asking for the default channels avoids that.
    if (resolved.isNotEmpty() && setup.inputChannels.isZero())
        setup.useDefaultInputChannels = true;

    if (engine.getSessionAudio().getSessionSampleRate() > 0)
        setup.sampleRate = engine.getSessionAudio().getSessionSampleRate();

    // One device serves both directions here, so the output has to follow the input.
    if (type != nullptr && ! type->hasSeparateInputsAndOutputs())
        setup.outputDeviceName = resolved;

    // The true marks the setup as the user's choice, which JUCE then keeps in its saved state.
    auto failure = devices.setAudioDeviceSetup (setup, true);

    // An empty error text is not taken as proof. The device must carry the requested name, be
    // open, be playing, report no error and, unless no input was wanted, have at least one active
    // input channel; the first test that fails supplies the text.
    if (failure.isEmpty())
    {
        auto* device = devices.getCurrentAudioDevice();

        if (devices.getAudioDeviceSetup().inputDeviceName != resolved)
            failure = "CoreAudio kept input '" + devices.getAudioDeviceSetup().inputDeviceName + "' instead of selecting '" + resolved + "'";
        else if (device == nullptr || ! device->isOpen())
            failure = "CoreAudio did not open the selected input device";
        else if (! device->isPlaying())
            failure = device->getLastError().isNotEmpty() ? device->getLastError() : juce::String ("CoreAudio opened the selected input but did not start it");
        else if (device->getLastError().isNotEmpty())
            failure = device->getLastError();
        else if (resolved.isNotEmpty() && device->getActiveInputChannels().isZero())
            failure = quoted (resolved) + " opened with no input channels. Another app may be using it.";
    }

    if (failure.isNotEmpty())
    {
        // The false keeps this restore from being recorded as the user's own choice. If it fails
        // too, both texts are returned together and nothing is reattached.
        const auto restoreError = devices.setAudioDeviceSetup (previous, false);

        if (restoreError.isNotEmpty())
            return failure + " (previous audio setup could not be restored: " + restoreError + ")";

        engine.reattachAfterDeviceChange();
        engine.evaluateSampleRateMismatch (true);

        if (edit != nullptr)
            engine.scheduleDeviceReattach (position);

        return failure;
    }

    // The old playback context is dropped and a new one made before the inputs are attached, so
    // they attach to the context that will run on the new device.
    if (edit != nullptr)
    {
        edit->getTransport().freePlaybackContext();
        engine.ensurePlaybackContext();
        engine.reattachAfterDeviceChange();
        engine.evaluateSampleRateMismatch (true);
        engine.scheduleDeviceReattach (position);
    }
    else
    {
        engine.reattachAfterDeviceChange();
        engine.evaluateSampleRateMismatch (true);
    }

    return {};
}

// Switches the output. An empty return means no error; after a failure the previous setup is tried
// again and the first error is what the caller gets.
juce::String DeviceManager::applyPreferredOutputNow (const juce::String& name)
{
    auto& devices = audioDevices();
    auto setup = devices.getAudioDeviceSetup();
    auto* edit = engine.getEdit();
    const auto position = edit != nullptr ? edit->getTransport().getPosition().inSeconds() : 0.0;
    const auto resolved = resolvePreferredDeviceName (false, name);

    if (resolved.isEmpty())
        return {};

    // Stores the device only if it was named explicitly. Asking for the default writes a void
    // value, so the default isn't pinned to the device it stands for today.
    engine.writeSetting ("ostrevaneRequestedOutputDevice", name.isNotEmpty() ? juce::var (resolved) : juce::var());

    if (resolved == setup.outputDeviceName)
    {
        engine.syncInputs (false);
        return {};
    }

    const auto previous = setup;
    setup.outputDeviceName = resolved;

    if (engine.getSessionAudio().getSessionSampleRate() > 0)
        setup.sampleRate = engine.getSessionAudio().getSessionSampleRate();

    if (auto* type = devices.getCurrentDeviceTypeObject(); type != nullptr && ! type->hasSeparateInputsAndOutputs())
        setup.inputDeviceName = resolved;

    auto error = devices.setAudioDeviceSetup (setup, true);

    // JUCE can report no error and still have no device open, for instance when the setup names
    // none, so the device itself is checked as well.
    if (error.isEmpty() && devices.getCurrentAudioDevice() == nullptr)
        error = "No audio device could be opened (output '" + resolved + "').";

    if (error.isNotEmpty())
    {
        deviceLogLine ("[devices] Output '" + resolved + "' did not open: " + error + "; opening '" + previous.inputDeviceName
                       + "' / '" + previous.outputDeviceName + "' again");

        if (const auto restoreError = devices.setAudioDeviceSetup (previous, false); restoreError.isNotEmpty())
            deviceLogLine ("[devices] The previous audio setup did not open again either: " + restoreError);
    }

    // Runs after success and failure alike, because in both cases the device has been through a
    // reopen and the playback context must be made anew.
    afterDeviceChange (position);
    return error;
}

// Closes the open device, selects the type and opens its endpoints, leaving any error in
// lastTypeSwitchError. An unknown type or the one already selected returns early with that text
// empty, so callers must also check whether a device is open.
void DeviceManager::switchDriverType (const juce::String& name, double preferredRate)
{
    auto& devices = audioDevices();
    lastTypeSwitchError.clear();

    if (engine.getSessionAudio().getDriverChoice().findDeviceType (name) == nullptr || devices.getCurrentAudioDeviceType() == name)
        return;

    if (devices.getCurrentAudioDevice() != nullptr)
    {
        devices.closeAudioDevice();

        // Some drivers need a moment before another type may open the same hardware.
        // Only a switch that had no plan gets here with a device open: a plan closes it
        // and waits off the message thread, a shared-mode switch closes it at once.
        if (typeSwitchSettleMs > 0 && settleWait != nullptr)
            settleWait (typeSwitchSettleMs);
    }

    devices.setCurrentAudioDeviceType (name, false);
    auto setup = devices.getAudioDeviceSetup();

    // Defaults are filled in only if both names are empty. A setup with an output and no input is
    // kept, so a choice to run without input is not undone.
    if (setup.outputDeviceName.isEmpty() && setup.inputDeviceName.isEmpty())
        if (auto* type = devices.getCurrentDeviceTypeObject())
        {
            setup.outputDeviceName = defaultEndpointName (*type, false);
            setup.inputDeviceName = defaultEndpointName (*type, true);
        }

    // The default channels are asked for so that a channel mask from the setup doesn't restrict a
    // different device.
    setup.useDefaultInputChannels = setup.useDefaultOutputChannels = true;
    const auto ownRate = setup.sampleRate;

    if (preferredRate > 0)
        setup.sampleRate = preferredRate;

    lastTypeSwitchError = devices.setAudioDeviceSetup (setup, true);

    // The session's rate is tried first, then the setup's own. With 48000 preferred and 44100 as
    // its own, a failure leads to a second try at 44100; rates less than 1 Hz apart count as
    // equal, and a retry would only repeat the first attempt.
    if (lastTypeSwitchError.isNotEmpty() && preferredRate > 0 && std::abs (preferredRate - ownRate) >= 1.0)
    {
        setup.sampleRate = ownRate;
        lastTypeSwitchError = devices.setAudioDeviceSetup (setup, true);
    }

    devices.sendChangeMessage();
}

// Switches the driver type and goes back to the previous one if a working session would otherwise
// lose its device. Returns the settings after the outcome; the error goes through the pointer,
// which may be null.
juce::var DeviceManager::applyDriverTypeNow (const juce::String& name, juce::String* error)
{
    auto& devices = audioDevices();

    if (name.isEmpty() || name == devices.getCurrentAudioDeviceType())
        return getDriverSettings();

    const auto previousType = devices.getCurrentAudioDeviceType();

    // Only for the wording of a failure: the devices the switch meant to open.
    const auto plan = planDriverTypeChange (name);

    // A plan may have closed the session's device already, to let it settle.
    const auto wasReady = engine.getSessionAudio().isSessionDeviceOpen();

    if (auto* edit = engine.getEdit())
        edit->getTransport().freePlaybackContext();

    // Done before the switch, while the setup still belongs to the old type, so that a later
    // change back can find its endpoints.
    engine.rememberSetupForType();

    // Two shared-mode types let go of the endpoints at once: no settling is needed, and
    // the worker has already built the new device.
    if (isSharedModeSwitch (previousType, name))
        devices.closeAudioDevice();

    switchDriverType (name, engine.getSessionAudio().getSessionSampleRate());

    // The choice is kept if a device opened, or if the session had none open before and so has
    // nothing to lose. Only a session that had a device and now has none takes the way back.
    if (! wasReady || devices.getCurrentAudioDevice() != nullptr)
    {
        engine.persistChosenDriverType (name);
    }
    else
    {
        // Composed before switching back, because that call clears lastTypeSwitchError. The
        // driver's own text comes first; without one, the message names the endpoints, or only the
        // driver when the plan is missing or settle-only and so has no names.
        const auto text = lastTypeSwitchError.isNotEmpty() ? lastTypeSwitchError
                          : ! plan || plan->settleOnly ? "No audio device could be opened with the " + quoted (name) + " driver."
                                                       : "No audio device could be opened (input '" + plan->inputDeviceName
                                                           + "', output '" + plan->outputDeviceName + "').";
        deviceLogLine ("[session-audio] The '" + name + "' device did not open: " + text + "; opening '" + previousType + "' again");
        switchDriverType (previousType, engine.getSessionAudio().getSessionSampleRate());

        // By now lastTypeSwitchError holds the outcome of going back, not the failure already
        // stored in text.
        if (devices.getCurrentAudioDevice() == nullptr)
            deviceLogLine ("[session-audio] '" + previousType + "' did not open again either: " + lastTypeSwitchError);

        if (error != nullptr)
            *error = text;
    }

    // Shared by both outcomes: whichever type is selected now is saved and gets its playback
    // context and inputs.
    engine.getEngine().getDeviceManager().saveSettings();
    engine.ensurePlaybackContext();
    engine.syncInputs (false);
    engine.evaluateSampleRateMismatch (true);
    return getDriverSettings();
}

juce::var DeviceManager::applyBufferSizeNow (int size)
{
    auto& devices = audioDevices();
    auto* edit = engine.getEdit();
    // Playback is resumed only if it was plain playback; a transport that was recording is not
    // started again.
    const auto resumeAfter = edit != nullptr && edit->getTransport().isPlaying() && ! edit->getTransport().isRecording();
    bool redecideLowLatency = false;

    // Low latency monitoring is switched off before the size changes and decided afresh
    // afterwards, so the decision is made against the new buffer size. A busy engine is left as it
    // is.
    if (edit != nullptr && edit->getLowLatencyMonitoring() && ! engine.isEngineBusy())
    {
        edit->setLowLatencyMonitoring (false, {});
        redecideLowLatency = true;
    }

    auto setup = devices.getAudioDeviceSetup();

    // A size of 0 or less, or the one already set, skips the reopen; the method then still returns
    // the settings.
    if (size > 0 && size != setup.bufferSize)
    {
        setup.bufferSize = size;
        auto start = monotonicMs();

        if (edit != nullptr)
            edit->getTransport().freePlaybackContext();

        // The start time is reset after each step, so every figure in the log line covers one step
        // and not the total so far.
        const auto freeMs = monotonicMs() - start;
        start = monotonicMs();
        devices.setAudioDeviceSetup (setup, true);
        engine.getEngine().getDeviceManager().saveSettings();
        // The size is saved under the type and output in use after the reopen, the same kind of
        // key the remember-only path uses.
        engine.saveBufferSize (devices.getCurrentAudioDeviceType(), devices.getAudioDeviceSetup().outputDeviceName, size);
        const auto reopenMs = monotonicMs() - start;
        start = monotonicMs();
        engine.getEngine().getDeviceManager().dispatchPendingUpdates();
        const auto prepareMs = monotonicMs() - start;
        start = monotonicMs();
        engine.ensurePlaybackContext();
        const auto allocateMs = monotonicMs() - start;

        deviceLogLine ("[driver] Buffer size " + juce::String (size) + ": free playback context " + formatElapsedMs (freeMs)
                       + ", device reopen " + formatElapsedMs (reopenMs) + ", Tracktion prepareToStart " + formatElapsedMs (prepareMs)
                       + ", allocate playback context " + formatElapsedMs (allocateMs));
    }

    if (redecideLowLatency)
        engine.applyAutoLowLatencyMonitoring();

    // Dispatching updates may have replaced the edit, so the pointer is compared first.
    // resumeAfter is true only with a non-null edit, which makes the access behind it valid.
    if (resumeAfter && engine.getEdit() == edit && ! edit->getTransport().isPlaying())
        engine.play();

    return getDriverSettings();
}

} // namespace ostrevane::devices
