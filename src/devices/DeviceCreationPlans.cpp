/*
 * Works out what can be prepared before a driver type or a device is switched: which devices to
 * build ahead, what to close first and how long to let the hardware settle. The planning methods
 * read the present setup and the endpoints remembered per type; closing the open device is not
 * done here but stored in the plan as prepareStep. An empty result means there is nothing to
 * prepare. Types that are not created on a worker get a plan that only closes and settles.
 */
#include "devices/DeviceManager.h"

#include "engine/DeviceLogLine.h"
#include "engine/DriverNames.h"
#include "engine/EngineManager.h"
#include "engine/EngineManagerDeviceCallbacks.h"
#include "engine/SessionAudio.h"

namespace ostrevane::devices
{
using engine::DeviceCreationPlan, engine::DriverTypePolicy, engine::EngineManager, engine::deviceLogLine, engine::noInputDeviceName;

namespace
{
    /** The type's device names of one direction with its default device moved to the front. */
    juce::StringArray defaultFirst (juce::AudioIODeviceType& type, bool forInput)
    {
        // With the names A, B, C and default index 2 the result is C, A, B. An index outside the
        // list, such as -1, leaves the order as it was.
        auto names = type.getDeviceNames (forInput);
        const auto index = type.getDefaultDeviceIndex (forInput);

        if (juce::isPositiveAndBelow (index, names.size()))
            names.move (index, 0);

        return names;
    }

    // The loop runs on after a match, so with two types of the same name the later one wins.
    // Returns null when none matches.
    juce::AudioIODeviceType* lastTypeNamed (juce::AudioDeviceManager& devices, const juce::String& name)
    {
        juce::AudioIODeviceType* found = nullptr;

        for (auto* type : devices.getAvailableDeviceTypes())
            if (type->getTypeName() == name)
                found = type;

        return found;
    }

    /** What runs on the message thread before a switch: the endpoints remembered for the
        type in use, the playback context let go, then the open device closed. */
    std::function<void()> closeBeforeSwitch (EngineManager& engine, const juce::String& line)
    {
        // The engine is captured by reference and must outlive the returned function. The log line
        // is copied, because callers pass a temporary string.
        return [&engine, line]
        {
            engine.rememberSetupForType();

            if (auto* edit = engine.getEdit())
                edit->getTransport().freePlaybackContext();

            deviceLogLine (line);
            engine.getEngine().getDeviceManager().deviceManager.closeAudioDevice();
        };
    }
}

// True only if both types are created on a worker and neither is exclusive; one exclusive side,
// old or new, is enough to require closing and settling first.
bool DeviceManager::isSharedModeSwitch (const juce::String& from, const juce::String& to)
{
    const auto fromPolicy = DriverTypePolicy::forName (from), toPolicy = DriverTypePolicy::forName (to);
    return fromPolicy.createdOnWorker && toPolicy.createdOnWorker && ! fromPolicy.exclusive && ! toPolicy.exclusive;
}

// Chooses the endpoints the new type should open with: the remembered ones first, otherwise the
// type's defaults. An empty name or the type already in use gives no plan.
std::optional<DeviceCreationPlan> DeviceManager::planDriverTypeChange (const juce::String& name)
{
    auto& devices = audioDevices();
    const auto current = devices.getCurrentAudioDeviceType();

    if (name.isEmpty() || name == current)
        return std::nullopt;

    auto* type = lastTypeNamed (devices, name);

    // An unknown type takes this way too; the settle-only planner looks it up again and returns no
    // plan for it.
    if (type == nullptr || ! DriverTypePolicy::forType (*type).createdOnWorker)
        return planSettleOnlyDriverTypeChange (name);

    const auto& remembered = engine.rememberedSetups();
    const auto memory = remembered.find (name);
    // The remembered pair holds the input first and the output second. A type without an entry
    // gives two empty names, which select the defaults below.
    const auto rememberedInput = memory != remembered.end() ? memory->second.first : juce::String();
    const auto rememberedOutput = memory != remembered.end() ? memory->second.second : juce::String();

    // A remembered name becomes a list of one, otherwise the list holds the type's names. Default
    // inputs are taken only if the present setup has an input, so a session running without one
    // stays that way.
    const auto outputs = rememberedOutput.isNotEmpty() ? juce::StringArray (rememberedOutput) : defaultFirst (*type, false);
    const auto inputs = rememberedInput.isNotEmpty() ? juce::StringArray (rememberedInput)
                          : devices.getAudioDeviceSetup().inputDeviceName.isNotEmpty() ? defaultFirst (*type, true)
                                                                                       : juce::StringArray();

    DeviceCreationPlan plan;
    plan.audioDeviceType = type;
    // Indexing an empty StringArray gives an empty string, so a direction without devices simply
    // stays unnamed.
    plan.outputDeviceName = outputs[0];
    plan.inputDeviceName = inputs[0];
    plan.targetDeviceName = plan.outputDeviceName.isNotEmpty() ? plan.outputDeviceName : plan.inputDeviceName;

    // With two outputs and one remembered input the sizes are 2 and 1, so the output and the input
    // are each listed alone. With both remembered, the sizes are 1 and 1 and nothing is listed.
    if ((outputs.size() > 1 || inputs.size() > 1) && ! outputs.isEmpty() && ! inputs.isEmpty())
        plan.prebuildDevices = { { plan.outputDeviceName, {} }, { {}, plan.inputDeviceName } };

    // In a shared-mode switch the open device is left alone here;
    // DeviceManager::applyDriverTypeNow closes it just before switching.
    if (! isSharedModeSwitch (current, name) && devices.getCurrentAudioDevice() != nullptr)
    {
        plan.settleMs = typeSwitchSettleMs;
        plan.prepareStep = closeBeforeSwitch (engine, "[session-audio] Closing the '" + current + "' device before the '" + name
                                                          + "' device is built on a worker");
    }

    std::optional<DeviceCreationPlan> result (std::move (plan));
    engine.addSessionChannelsToPlan (result, engine.getSessionAudio().getSessionSampleRate());
    return result;
}

// Names no devices, only the closing and the wait. With no device open there is nothing to settle,
// so there is no plan.
std::optional<DeviceCreationPlan> DeviceManager::planSettleOnlyDriverTypeChange (const juce::String& name)
{
    auto& devices = audioDevices();

    if (devices.getCurrentAudioDevice() == nullptr)
        return std::nullopt;

    auto* type = lastTypeNamed (devices, name);

    if (type == nullptr)
        return std::nullopt;

    DeviceCreationPlan plan;
    plan.audioDeviceType = type;
    plan.settleMs = typeSwitchSettleMs;
    plan.settleOnly = true;
    plan.prepareStep = closeBeforeSwitch (engine, "[session-audio] Closing the '" + devices.getCurrentAudioDeviceType()
                                                      + "' device before switching to '" + name + "'");
    return plan;
}

std::optional<DeviceCreationPlan> DeviceManager::planPreferredDeviceChange (bool forInput, const juce::String& name)
{
    auto& devices = audioDevices();
    auto* type = devices.getCurrentDeviceTypeObject();
    const auto setup = devices.getAudioDeviceSetup();

    // Handled before the name is resolved, because resolving this choice gives an empty name,
    // which the test further down takes as nothing to do. The plan keeps the present output and
    // leaves the input unnamed.
    if (forInput && name == noInputDeviceName)
    {
        if (type == nullptr || ! type->hasSeparateInputsAndOutputs() || setup.inputDeviceName.isEmpty())
            return std::nullopt;

        DeviceCreationPlan plan;
        plan.audioDeviceType = type;
        plan.outputDeviceName = plan.targetDeviceName = setup.outputDeviceName;
        return plan;
    }

    const auto resolved = resolvePreferredDeviceName (forInput, name);

    if (type == nullptr || resolved.isEmpty() || resolved == (forInput ? setup.inputDeviceName : setup.outputDeviceName))
        return std::nullopt;

    DeviceCreationPlan plan;
    plan.audioDeviceType = type;
    plan.targetDeviceName = resolved;
    plan.inputDeviceName = forInput ? resolved : setup.inputDeviceName;
    plan.outputDeviceName = forInput ? setup.outputDeviceName : resolved;

    // Such a type runs both directions on one device. Choosing output B while the input is A
    // therefore plans B for both.
    if (! type->hasSeparateInputsAndOutputs())
        plan.inputDeviceName = plan.outputDeviceName = resolved;

    return plan;
}

} // namespace ostrevane::devices
