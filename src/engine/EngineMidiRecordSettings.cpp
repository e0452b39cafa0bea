/*
 * Stores changed MIDI recording settings in the live MIDI object and pushes the record flags to
 * each MIDI input device the engine lists; readers get a take's own settings in place of the
 * stored ones while a take has them.
 */
#include "engine/EngineManager.h"
#include "engine/LiveMidi.h"

#include "te/DeviceManager.h"
#include "te/devices/MidiInputDevice.h"

namespace ostrevane::engine
{

juce::var EngineManager::setMidiRecordSettings (const juce::var& params)
{
    auto& settings = liveMidi->getRecordSettings();
    settings = parseMidiRecordSettings (settings, params);
    applyMidiRecordSettingsToInputs();

    auto* result = new juce::DynamicObject();
    result->setProperty ("success", true);
    return juce::var (result);
}

const MidiRecordSettings& EngineManager::getEffectiveMidiRecordSettings() const noexcept
{
    // The reference points into whichever object holds the settings, so don't keep it beyond a
    // reset of the take's settings.
    return takeMidiRecordSettings.has_value() ? *takeMidiRecordSettings : liveMidi->getRecordSettings();
}

void EngineManager::applyMidiRecordSettingsToInputs()
{
    // Without an engine the new settings stay stored, but no device is touched.
    if (engine == nullptr)
        return;

    auto& devices = engine->getDeviceManager();
    for (int i = 0; i < devices.getNumMidiInDevices(); ++i)
        if (auto device = devices.getMidiInDevice (i))
            applyMidiRecordFlags (*device);
}

} // namespace ostrevane::engine
