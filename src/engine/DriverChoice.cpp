/*
 * Decides which audio driver type a session opens on and keeps that choice, with buffer sizes per
 * device, in the application settings. chooseDriverType() tries an explicit request first, then,
 * with no session device open, the saved type, a matching ASIO driver on a first run and the
 * platform default. effectiveDriverTypeName() answers a similar question without consuming the
 * request or raising a notice. resetSavedSetupForType() sets the request and rewrites the stored
 * device setup, so that the next choice and the next open agree. The remembered flags and names
 * keep a failed choice from being reported again and again.
 */
#include "engine/DriverChoice.h"
#include "engine/EngineManagerDeviceCallbacks.h"
#include "engine/SessionAudio.h"
#include "base/JsonReader.h"
#include "base/ValueReading.h"

#include "base/AppSettings.h"
#include "engine/DeviceLogLine.h"
#include "engine/DeviceTexts.h"
#include "engine/DriverNames.h"

namespace ostrevane::engine
{

namespace
{
    // These keys name values already in users' settings; renaming one loses the stored choice.
    constexpr const char* chosenDriverTypeKey = "ostrevaneChosenDriverType";
    // The value is JSON text: one object with a property for each type and device pair, named by
    // bufferSizeKey().
    constexpr const char* chosenBufferSizesKey = "ostrevaneChosenBufferSizes";

    bool listsAnOutput (juce::AudioIODeviceType& type)
    {
        return type.getDeviceNames (false).size() > 0;
    }

    juce::var parseBufferSizes (const juce::String& text)
    {
        // Empty text is read as an empty object. Text that parses to something other than an
        // object gives void, which callers treat as no sizes saved.
        const auto parsed = json::parseOrVoid (text.isNotEmpty() ? text : juce::String ("{}"));
        return json::isObject (parsed) ? parsed : juce::var();
    }
} // namespace

DriverChoice::DriverChoice (EngineManager& owner) : manager (owner) {}

te::Engine& DriverChoice::engine() const noexcept   { return manager.getEngine(); }

std::unique_ptr<juce::PropertiesFile> EngineManager::settingsFile() const
{
    return openAppSettings();
}

void EngineManager::writeSetting (const juce::String& key, const juce::var& value)
{
    writeAppSetting (key, value);
}

juce::AudioIODeviceType* DriverChoice::findDeviceType (const juce::String& name)
{
    auto& devices = engine().getDeviceManager().deviceManager;

    // The comparison is exact, including case. The returned type still belongs to the device
    // manager.
    for (auto* type : devices.getAvailableDeviceTypes())
        if (type->getTypeName() == name)
            return type;

    return nullptr;
}

juce::AudioIODeviceType* DriverChoice::platformDefaultDeviceType()
{
    // The first type that lists an output, so a machine without sound hardware still
    // opens its session on the headless type; else simply the first.
    const auto& types = engine().getDeviceManager().deviceManager.getAvailableDeviceTypes();

    for (auto* type : types)
        if (listsAnOutput (*type))
            return type;

    return types.isEmpty() ? nullptr : types.getFirst();
}

void DriverChoice::installAsioDefaultDeviceRule()
{
    // The rule captures this object, so it must not be called once the object is gone.
    PrewarmAudioDeviceType::setDefaultDeviceRule ([this] (const PrewarmAudioDeviceType& wrapper) { return asioDefaultDeviceIndex (wrapper); });
}

int DriverChoice::asioDefaultDeviceIndex (const PrewarmAudioDeviceType& wrapper)
{
    // A result of -1 means this rule has no driver to offer: another type is asking, there is no
    // separate platform default to compare with, or no driver matches its output.
    if (wrapper.getTypeName() != asioTypeName)
        return -1;

    auto* platformType = platformDefaultDeviceType();

    if (platformType == nullptr || platformType == &wrapper)
        return -1;

    const auto outputs = platformType->getDeviceNames (false);
    const auto index = platformType->getDefaultDeviceIndex (false);
    // The default index can be -1 or out of step with the list. With three outputs, index 1 gives
    // the second name and index -1 gives an empty one.
    const auto defaultOutput = juce::isPositiveAndBelow (index, outputs.size()) ? outputs[index] : juce::String();
    // The caller needs a position in the wrapped type's own list, so the names to match are taken
    // from there.
    const auto drivers = const_cast<PrewarmAudioDeviceType&> (wrapper).getWrappedType().getDeviceNames (false);
    const auto match = findMatchingAsioDriver (drivers, defaultOutput);
    return match.isNotEmpty() ? drivers.indexOf (match) : -1;
}

std::optional<std::pair<juce::String, juce::String>> DriverChoice::firstRunAsioChoice()
{
    if (firstRunAsioComputed)
        return firstRunAsioResult;

    // Set before the early return below, so that "no choice" is remembered as well. The drivers
    // are compared and logged at most once for this object, and one that appears later does not
    // change the answer.
    firstRunAsioComputed = true;
    auto* platformType = platformDefaultDeviceType();
    auto* asio = findDeviceType (asioTypeName);

    // With ASIO as the platform default there is no other type whose default output could point to
    // a driver.
    if (platformType == nullptr || asio == nullptr || platformType == asio)
        return firstRunAsioResult;

    const auto outputs = platformType->getDeviceNames (false);
    const auto index = platformType->getDefaultDeviceIndex (false);
    const auto defaultOutput = juce::isPositiveAndBelow (index, outputs.size()) ? outputs[index] : juce::String();
    const auto asioDrivers = asio->getDeviceNames (false);
    const auto match = findMatchingAsioDriver (asioDrivers, defaultOutput);

    deviceLogLine ("[session-audio] First run: default output '" + defaultOutput + "', ASIO drivers '"
                   + asioDrivers.joinIntoString ("', '") + "': "
                   + (match.isNotEmpty() ? "opening '" + match + "' on ASIO"
                                         : "no match, staying on '" + platformType->getTypeName() + "'"));

    if (match.isNotEmpty())
        firstRunAsioResult = std::make_pair (juce::String (asioTypeName), match);

    return firstRunAsioResult;
}

juce::AudioIODeviceType* DriverChoice::chooseDriverType()
{
    auto& devices = engine().getDeviceManager().deviceManager;
    const auto& types = devices.getAvailableDeviceTypes();

    // A request that is found stays set, so later calls return the same type, and the two "in use"
    // flags below keep their values.
    if (requestedDriverType.isNotEmpty())
        if (auto* requested = findDeviceType (requestedDriverType))
            return requested;

    savedTypeInUse = false;
    firstRunAsioInUse = false;
    juce::String candidate;

    auto platformName = [this]
    {
        auto* p = platformDefaultDeviceType();
        return p != nullptr ? p->getTypeName() : juce::String();
    };

    // While a session device is open the saved choice is not consulted. The candidate stays empty
    // and the current type is used further down.
    if (! manager.getSessionAudio().isSessionDeviceOpen())
    {
        auto saved = manager.settingsFile()->getValue (chosenDriverTypeKey);
        const auto setup = engine().getPropertyStorage().getXmlProperty (te::SettingID::deviceSetup);

        // With nothing under the settings key, the type named in the engine's stored setup counts
        // as the saved one.
        if (saved.isEmpty() && setup != nullptr)
            saved = setup->getStringAttribute ("deviceType");

        // A type already reported unavailable is not scanned or announced again; it falls through
        // to the platform default.
        if (saved.isNotEmpty() && saved != savedTypeReportedUnavailable)
        {
            auto* type = findDeviceType (saved);

            // The names have to be fresh before listsAnOutput() reads them, or a device plugged in
            // since the last scan would be missed.
            if (type != nullptr)
                type->scanForDevices();

            if (type != nullptr && listsAnOutput (*type))
            {
                candidate = saved;
                savedTypeInUse = true;
            }
            else
            {
                // Reached when the type is absent or lists no output. This also records the name,
                // so the next call takes the quiet branch.
                noteSavedDriverUnavailable (saved, platformName());
                candidate = platformName();
            }
        }
        else if (saved.isNotEmpty())
        {
            // The failure has been announced already, so the fallback is used without a notice.
            candidate = platformName();
        }
        else if (setup == nullptr)
        {
            // A first run means neither a saved type nor a stored setup. If a setup exists but
            // names no type, the candidate stays empty and the current type is kept.
            if (auto choice = firstRunAsioChoice(); choice && ! firstRunAsioFailed)
            {
                candidate = choice->first;
                firstRunAsioInUse = true;
            }
            else
            {
                candidate = platformName();
            }
        }
    }

    if (candidate.isEmpty())
        candidate = devices.getCurrentAudioDeviceType();

    auto* result = findDeviceType (candidate);

    // Null is returned when there are no types at all, so callers have to expect it.
    if (result == nullptr && ! types.isEmpty())
        result = types.getFirst();

    if (requestedDriverType.isNotEmpty())
    {
        // Getting here with a request means its type was not found. Taking it out of the member
        // limits the log line and notice to one per request.
        const auto requested = std::exchange (requestedDriverType, {});
        const auto used = result != nullptr ? result->getTypeName() : juce::String();
        deviceLogLine ("[session-audio] The chosen audio driver '" + requested + "' is not available; using '" + used + "'");

        if (manager.onNotice != nullptr)
            manager.onNotice ("audio-driver-unavailable", "Audio driver not available", describeDriverUnavailable (requested, used));
    }

    return result;
}

juce::String DriverChoice::effectiveDriverTypeName()
{
    // A request for a missing type is passed over here but left set, so chooseDriverType() can
    // still report it.
    if (requestedDriverType.isNotEmpty() && findDeviceType (requestedDriverType) != nullptr)
        return requestedDriverType;

    auto& devices = engine().getDeviceManager().deviceManager;

    if (manager.getSessionAudio().isSessionDeviceOpen() && devices.getCurrentAudioDeviceType().isNotEmpty())
        return devices.getCurrentAudioDeviceType();

    auto saved = manager.settingsFile()->getValue (chosenDriverTypeKey);
    const auto setup = engine().getPropertyStorage().getXmlProperty (te::SettingID::deviceSetup);

    if (saved.isEmpty() && setup != nullptr)
        saved = setup->getStringAttribute ("deviceType");

    // Nothing is rescanned here, so the answer rests on the names from the latest scan.
    if (saved.isNotEmpty() && saved != savedTypeReportedUnavailable)
        if (auto* type = findDeviceType (saved); type != nullptr && listsAnOutput (*type))
            return saved;

    // The first call to firstRunAsioChoice() does the matching and writes its log line, even when
    // it comes from this query.
    if (saved.isEmpty() && setup == nullptr && ! firstRunAsioFailed)
        if (auto choice = firstRunAsioChoice())
            return choice->first;

    auto* platformType = platformDefaultDeviceType();
    return platformType != nullptr ? platformType->getTypeName() : juce::String();
}

void DriverChoice::noteSavedDriverUnavailable (const juce::String& savedName, const juce::String& usedName)
{
    // The name may have come from the engine's stored setup alone. Storing it under its own key
    // keeps the user's choice even if that setup later names the fallback type.
    if (manager.settingsFile()->getValue (chosenDriverTypeKey).isEmpty())
        persistChosenDriverType (savedName);

    // Held by name, so a different saved type is still tried and reported in its own right.
    savedTypeReportedUnavailable = savedName;
    deviceLogLine ("[session-audio] The saved audio driver '" + savedName + "' is not used; using '" + usedName + "'");

    if (manager.onNotice != nullptr)
        manager.onNotice ("audio-driver-unavailable", "Audio driver not available", describeDriverUnavailable (savedName, usedName));
}

void DriverChoice::persistChosenDriverType (const juce::String& name)
{
    // An empty name is written as a void value, not as empty text.
    manager.writeSetting (chosenDriverTypeKey, name.isNotEmpty() ? juce::var (name) : juce::var());
}

int DriverChoice::savedBufferSize (const juce::String& typeName, const juce::String& deviceName) const
{
    if (typeName.isEmpty() || deviceName.isEmpty())
        return 0;

    const auto sizes = parseBufferSizes (manager.settingsFile()->getValue (chosenBufferSizesKey, "{}"));
    const auto key = bufferSizeKey (typeName, deviceName);
    // 0 means that no size is saved for this pair.
    return sizes.hasProperty (key) ? (int) sizes[juce::Identifier (key)] : 0;
}

void DriverChoice::saveBufferSize (const juce::String& typeName, const juce::String& deviceName, int size)
{
    if (typeName.isEmpty() || deviceName.isEmpty() || size < 1)
        return;

    // The whole object is read, changed and written back, so sizes saved for other devices
    // survive: adding 512 for one device leaves another's 256 in place.
    auto sizes = parseBufferSizes (manager.settingsFile()->getValue (chosenBufferSizesKey, "{}"));

    // Stored text that is not an object is replaced by a fresh one, because the next line needs an
    // object to write into.
    if (! json::isObject (sizes))
        sizes = juce::var (new juce::DynamicObject());

    sizes.getDynamicObject()->setProperty (bufferSizeKey (typeName, deviceName), size);
    // Written on a single line.
    manager.writeSetting (chosenBufferSizesKey, juce::JSON::toString (sizes, true));
}

} // namespace ostrevane::engine

namespace ostrevane::engine
{

juce::String defaultEndpointName (juce::AudioIODeviceType& type, bool forInput)
{
    const auto names = type.getDeviceNames (forInput);
    const auto index = type.getDefaultDeviceIndex (forInput);
    // Empty when the type has no default or its index lies outside the list.
    return juce::isPositiveAndBelow (index, names.size()) ? names[index] : juce::String();
}

bool DriverChoice::resetSavedSetupForType (const juce::String& name)
{
    juce::AudioIODeviceType* type = nullptr;

    for (auto* t : engine().getDeviceManager().deviceManager.getAvailableDeviceTypes())
        if (t->getTypeName() == name)
            type = t;

    // An unknown type leaves the request, the saved choice and the stored setup untouched.
    if (type == nullptr)
        return false;

    // Makes the next chooseDriverType() return this type even while a session device is open.
    requestedDriverType = name;
    persistChosenDriverType (name);

    auto& store = engine().getPropertyStorage();
    auto setup = store.getXmlProperty (te::SettingID::deviceSetup);

    // Without a stored setup a new one is made, so a first run can keep a choice too.
    if (setup == nullptr)
        setup = std::make_unique<juce::XmlElement> ("DEVICESETUP");

    setup->setAttribute ("deviceType", name);

    // Channels and buffer size belonged to the previous device. JUCE reads audioDeviceName as both
    // the input and the output, so left in place it would override the two names set below.
    for (auto* attribute : { "audioDeviceName", "audioDeviceInChans", "audioDeviceOutChans", "audioDeviceBufferSize" })
        setup->removeAttribute (attribute);

    // A type without a default endpoint gets an empty name here.
    setup->setAttribute ("audioOutputDeviceName", defaultEndpointName (*type, false));
    setup->setAttribute ("audioInputDeviceName", defaultEndpointName (*type, true));
    store.setXmlProperty (te::SettingID::deviceSetup, *setup);
    return true;
}

void DriverChoice::rememberSetupForType()
{
    auto& devices = engine().getDeviceManager().deviceManager;

    // With no open device the names could be empty and would overwrite the pair remembered for
    // this type.
    if (auto* device = devices.getCurrentAudioDevice(); device != nullptr && device->isOpen())
    {
        const auto setup = devices.getAudioDeviceSetup();
        // One pair is kept per type, the latest replacing the one before.
        setupsByType[devices.getCurrentAudioDeviceType()] = { setup.inputDeviceName, setup.outputDeviceName };
    }
}

bool DriverChoice::keepDriverTypeForNextOpen (const juce::String& name)
{
    // resetSavedSetupForType sets the request and persists the choice as well.
    return resetSavedSetupForType (name);
}

} // namespace ostrevane::engine
