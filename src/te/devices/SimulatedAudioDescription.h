#pragma once

#include "te/devices/HeadlessAudioIODeviceType.h"

#include <functional>
#include <optional>

namespace te
{

/** Simulated audio device types described from outside the process, so that a script
    can drive every device path on a machine without sound hardware.

    The description is a JSON object {"types": [type, ...]}. A type has "name"
    (required), "devices" ([]), "separateInputsAndOutputs" (true), "scanDelayMs" (0),
    "workerBuilt", "openOnWorkerAtEnterDaw" and "exclusive" (false), and any device key
    as the default for its devices. A device has "name" (required), "inputs" and
    "outputs" (0), "sampleRates" ([44100, 48000]), "bufferSizes" ([128, 256, 512]),
    "defaultBufferSize" (256 when listed, else the first size), "inputLatency" and
    "outputLatency" (samples, 0), "createDelayMs" and "openDelayMs" (0), "openError",
    "controlPanel" ("unchanged" or "changed"), "signal" ("zeros", {"constant": x},
    {"sine": {"hz": f, "peak": a}} or {"loopback": {"delaySamples": n}}), and the
    faults of a driver that keeps bad time: "dropEveryBlocks" and "stallAfterBlocks" (0).
*/
struct SimulatedAudioDescription
{
    juce::Array<HeadlessAudioIODeviceType::TypeSpec> types;

    /** Why the description was ignored; empty when it was read. */
    juce::String error;
};

/** Reads a description; on any fault the result has no types and says why. */
SimulatedAudioDescription parseSimulatedAudioDescription (const juce::String& jsonText);

/** The described types the engine's device manager installs in place of the platform's,
    set once at start-up (before the engine lists its types) by a headless run. */
void setDescribedAudioTypes (std::optional<juce::Array<HeadlessAudioIODeviceType::TypeSpec>>);
std::optional<juce::Array<HeadlessAudioIODeviceType::TypeSpec>> getDescribedAudioTypes();

/** How the program wraps every driver type the engine's device manager installs, and
    how it finds the type inside a wrapper. Set once at start-up, before the engine
    lists its types; without it the types are installed as they are. */
struct DeviceTypeWrapping
{
    std::function<juce::AudioIODeviceType* (juce::AudioIODeviceType*)> wrap;
    std::function<juce::AudioIODeviceType* (juce::AudioIODeviceType*)> unwrap;
};

void setDeviceTypeWrapping (DeviceTypeWrapping);
juce::AudioIODeviceType* wrapDeviceType (juce::AudioIODeviceType*);
juce::AudioIODeviceType* unwrapDeviceType (juce::AudioIODeviceType*);

/** The names of the variables a headless run reads. */
inline constexpr const char* testAudioVariable = "OSTREVANE_TEST_AUDIO";
inline constexpr const char* testAudioCaptureVariable = "OSTREVANE_TEST_AUDIO_CAPTURE";

} // namespace te
