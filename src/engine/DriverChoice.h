#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <map>
#include <optional>
#include <utility>

namespace te { class Engine; }

namespace ostrevane::engine
{

class EngineManager;
class PrewarmAudioDeviceType;

//==============================================================================
/** Which driver type the session's devices open on, and what is kept per type.

    The choice, in order: a type asked for (once, by the next open), else while no
    session device is open the saved type when it lists an output (else the platform's,
    with a notice), else on a first run the ASIO driver that matches the platform's
    default output, else the platform's default type (the first that lists an output).
    Kept per type: the buffer size chosen for each device, and the endpoints last open
    with it, so that switching back finds them.

    Part of the session's audio (SessionAudio::getDriverChoice()). Message thread only.
*/
class DriverChoice
{
public:
    explicit DriverChoice (EngineManager&);

    /** The ASIO driver type's name, the one a first run may choose by its default output. */
    static constexpr const char* asioTypeName = "ASIO";

    juce::AudioIODeviceType* chooseDriverType();
    juce::String effectiveDriverTypeName();
    juce::AudioIODeviceType* platformDefaultDeviceType();
    juce::AudioIODeviceType* findDeviceType (const juce::String& name);

    /** A type asked for by name, used by the next open that finds it. */
    void setRequestedDriverType (const juce::String& name)    { requestedDriverType = name; }
    juce::String getRequestedDriverType() const               { return requestedDriverType; }

    /** The open that used the requested type spends the request. */
    void noteRequestMet (const juce::String& typeName)        { if (requestedDriverType == typeName) requestedDriverType.clear(); }

    /** The first run's ASIO driver: (type, driver) when one matches, computed once. */
    std::optional<std::pair<juce::String, juce::String>> firstRunAsioChoice();
    bool isFirstRunAsioInUse() const noexcept                 { return firstRunAsioInUse; }

    /** The first run's ASIO driver did not open: it is not chosen again this run. */
    void noteFirstRunAsioFailed() noexcept                    { firstRunAsioInUse = false; firstRunAsioFailed = true; }

    bool isSavedTypeInUse() const noexcept                    { return savedTypeInUse; }
    void noteSavedTypeFailed() noexcept                       { savedTypeInUse = false; }
    void noteSavedDriverUnavailable (const juce::String& savedName, const juce::String& usedName);
    void persistChosenDriverType (const juce::String& name);

    int savedBufferSize (const juce::String& typeName, const juce::String& deviceName) const;
    void saveBufferSize (const juce::String& typeName, const juce::String& deviceName, int size);

    /** The saved device set-up rewritten for a type's default endpoints, the type kept
        for the next open and persisted; false for a type this machine lacks. */
    bool resetSavedSetupForType (const juce::String& name);
    bool keepDriverTypeForNextOpen (const juce::String& name);

    /** The endpoints last open with each driver type, so switching back finds them. */
    void rememberSetupForType();
    const std::map<juce::String, std::pair<juce::String, juce::String>>& rememberedSetups() const noexcept { return setupsByType; }

    /** Makes every wrapped type's default device follow the ASIO rule (asioDefaultDeviceIndex). */
    void installAsioDefaultDeviceRule();

    /** On the type named "ASIO": the index of its driver that shares a word with the
        platform type's default output; -1 on every other type or without a match. */
    int asioDefaultDeviceIndex (const PrewarmAudioDeviceType&);

private:
    EngineManager& manager;
    te::Engine& engine() const noexcept;

    juce::String requestedDriverType, savedTypeReportedUnavailable;
    bool savedTypeInUse = false, firstRunAsioInUse = false, firstRunAsioFailed = false, firstRunAsioComputed = false;
    std::optional<std::pair<juce::String, juce::String>> firstRunAsioResult;
    std::map<juce::String, std::pair<juce::String, juce::String>> setupsByType;

    JUCE_DECLARE_NON_COPYABLE (DriverChoice)
};

} // namespace ostrevane::engine
