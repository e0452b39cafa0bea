/*
 * Turns a JSON text into specifications of simulated audio types, and holds two process-wide
 * settings: the described types and the wrapping of driver types. Parsing is all or nothing, since
 * the first fault returns a result with an error and no types. Device values are looked up in the
 * device first, then in its type, then in a built-in default. Parsing stores nothing itself: a
 * caller passes the types to setDescribedAudioTypes(). Each setting has its own mutex, held for
 * every read and write.
 */
#include "te/devices/SimulatedAudioDescription.h"
#include "base/JsonReader.h"

#include <mutex>

namespace te
{

namespace
{
    using Spec = HeadlessAudioIODeviceType::DeviceSpec;
    using Signal = HeadlessAudioIODeviceType::Signal;

    std::mutex describedLock;
    std::optional<juce::Array<HeadlessAudioIODeviceType::TypeSpec>> described;

    // A key the device has wins even when its value is void or of the wrong kind; the type is not
    // consulted then. The pointer leads into the object's own properties, so it is good only while
    // that object lives unchanged.
    const juce::var* find (const juce::var& primary, const juce::var& fallback, const char* key)
    {
        if (auto* o = primary.getDynamicObject(); o != nullptr && o->hasProperty (key))
            return o->getProperties().getVarPointer (key);

        if (auto* o = fallback.getDynamicObject(); o != nullptr && o->hasProperty (key))
            return o->getProperties().getVarPointer (key);

        return nullptr;
    }

    // A void value gives the fallback, not the type's value: with "inputs" 2 in the type and void
    // in the device, the result is 0.
    int readInt (const juce::var& device, const juce::var& type, const char* key, int fallbackValue)
    {
        const auto* v = find (device, type, key);
        return v != nullptr && ! v->isVoid() ? (int) *v : fallbackValue;
    }

    juce::String readText (const juce::var& device, const juce::var& type, const char* key)
    {
        const auto* v = find (device, type, key);
        return v != nullptr && ! v->isVoid() ? v->toString() : juce::String();
    }

    // An empty array is a value and comes back empty; only a missing key or something other than
    // an array gives the fallback. Items pass through double, so 128.7 read as int becomes 128.
    template <typename T>
    juce::Array<T> readNumbers (const juce::var& device, const juce::var& type, const char* key, juce::Array<T> fallbackValue)
    {
        const auto* v = find (device, type, key);

        if (v == nullptr || ! v->isArray())
            return fallbackValue;

        juce::Array<T> result;

        for (auto& item : *v->getArray())
            result.add ((T) (double) item);

        return result;
    }

    // Anything but an object, the string "zeros" included, leaves the default signal. If several
    // kinds are given, constant goes before sine, and sine before loopback.
    Signal readSignal (const juce::var& device, const juce::var& type)
    {
        Signal signal;
        const auto* v = find (device, type, "signal");

        if (v == nullptr || ! v->isObject())
            return signal;

        if (v->hasProperty ("constant"))
        {
            signal.kind = Signal::Kind::constant;
            signal.value = (*v)["constant"];
        }
        else if (v->hasProperty ("sine"))
        {
            signal.kind = Signal::Kind::sine;
            signal.hz = (*v)["sine"]["hz"];
            signal.peak = (*v)["sine"]["peak"];
        }
        else if (v->hasProperty ("loopback"))
        {
            signal.kind = Signal::Kind::loopback;
            signal.delaySamples = std::max (0, (int) (*v)["loopback"]["delaySamples"]);
        }

        return signal;
    }

    Spec readDevice (const juce::var& device, const juce::var& type)
    {
        Spec spec;
        // Read from the device alone, so a device never inherits its type's name.
        spec.name = device["name"].toString();
        spec.numInputs = std::max (0, readInt (device, type, "inputs", 0));
        spec.numOutputs = std::max (0, readInt (device, type, "outputs", 0));
        spec.sampleRates = readNumbers<double> (device, type, "sampleRates", { 44100.0, 48000.0 });
        spec.bufferSizes = readNumbers<int> (device, type, "bufferSizes", { 128, 256, 512 });
        // Needs bufferSizes to be read already. Sizes {64, 128} give 64, {128, 256, 512} give 256,
        // and an empty list gives 256. A size given explicitly is taken without checking it
        // against the list.
        spec.defaultBufferSize = readInt (device, type, "defaultBufferSize",
                                          spec.bufferSizes.contains (256) || spec.bufferSizes.isEmpty() ? 256 : spec.bufferSizes.getFirst());
        spec.inputLatencySamples = readInt (device, type, "inputLatency", 0);
        spec.outputLatencySamples = readInt (device, type, "outputLatency", 0);
        spec.createDelayMs = std::max (0, readInt (device, type, "createDelayMs", 0));
        spec.openDelayMs = std::max (0, readInt (device, type, "openDelayMs", 0));
        spec.openError = readText (device, type, "openError");
        spec.controlPanel = readText (device, type, "controlPanel");
        spec.signal = readSignal (device, type);
        spec.dropEveryBlocks = std::max (0, readInt (device, type, "dropEveryBlocks", 0));
        spec.stallAfterBlocks = std::max (0, readInt (device, type, "stallAfterBlocks", 0));
        return spec;
    }

    bool readBool (const juce::var& object, const char* key, bool fallbackValue)
    {
        return object.hasProperty (key) ? (bool) object[key] : fallbackValue;
    }

    // Starts from a fresh result, so types read before the fault are dropped with it.
    SimulatedAudioDescription ignored (const juce::String& reason)
    {
        SimulatedAudioDescription result;
        result.error = reason;
        return result;
    }
} // namespace

SimulatedAudioDescription parseSimulatedAudioDescription (const juce::String& jsonText)
{
    const auto parsed = ostrevane::json::parse (jsonText);
    const auto& root = parsed.value;

    if (! parsed.ok())
        return ignored ("not JSON (" + parsed.error + ")");

    if (! root.isObject() || ! root["types"].isArray())
        return ignored ("no \"types\" array");

    SimulatedAudioDescription result;

    for (auto& type : *root["types"].getArray())
    {
        if (! type.isObject() || type["name"].toString().isEmpty())
            return ignored ("a type has no \"name\"");

        HeadlessAudioIODeviceType::TypeSpec spec;
        spec.name = type["name"].toString();
        spec.separateInputsAndOutputs = readBool (type, "separateInputsAndOutputs", true);
        spec.scanDelayMs = std::max (0, (int) type.getProperty ("scanDelayMs", 0));
        spec.workerBuilt = readBool (type, "workerBuilt", false);
        spec.openOnWorkerAtEnterDaw = readBool (type, "openOnWorkerAtEnterDaw", false);
        spec.exclusive = readBool (type, "exclusive", false);

        // A type whose "devices" is missing or not an array is kept, with no devices.
        if (auto* devices = type["devices"].getArray())
        {
            for (auto& device : *devices)
            {
                if (! device.isObject() || device["name"].toString().isEmpty())
                    return ignored ("a device of '" + spec.name + "' has no \"name\"");

                // Passing the type along makes its keys the defaults: "outputs" 2 there gives 2 to
                // each device that has no "outputs" of its own.
                spec.devices.add (readDevice (device, type));
            }
        }

        result.types.add (spec);
    }

    return result;
}

void setDescribedAudioTypes (std::optional<juce::Array<HeadlessAudioIODeviceType::TypeSpec>> types)
{
    const std::lock_guard lock (describedLock);
    described = std::move (types);
}

// The copy is made under the lock, so a caller can go through it while another thread sets new
// types. No value and an empty array stay distinct.
std::optional<juce::Array<HeadlessAudioIODeviceType::TypeSpec>> getDescribedAudioTypes()
{
    const std::lock_guard lock (describedLock);
    return described;
}

namespace
{
    std::mutex wrappingLock;
    DeviceTypeWrapping wrapping;
}

void setDeviceTypeWrapping (DeviceTypeWrapping w)
{
    const std::lock_guard lock (wrappingLock);
    wrapping = std::move (w);
}

// The wrap function runs with the lock held, and std::mutex is not recursive, so it must not call
// any of the three wrapping functions here. A null type is passed on to it.
juce::AudioIODeviceType* wrapDeviceType (juce::AudioIODeviceType* type)
{
    const std::lock_guard lock (wrappingLock);
    return wrapping.wrap != nullptr ? wrapping.wrap (type) : type;
}

// The unwrap function is under the same rule, but it is never given null: a null type comes
// straight back.
juce::AudioIODeviceType* unwrapDeviceType (juce::AudioIODeviceType* type)
{
    const std::lock_guard lock (wrappingLock);
    return wrapping.unwrap != nullptr && type != nullptr ? wrapping.unwrap (type) : type;
}

} // namespace te
