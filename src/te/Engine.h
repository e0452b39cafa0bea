#pragma once

#include <juce_audio_devices/juce_audio_devices.h>
#include <memory>

namespace te
{

/** Where the engine keeps its settings. */
class PropertyStorage
{
public:
    explicit PropertyStorage (juce::String appName) : applicationName (std::move (appName)) {}
    virtual ~PropertyStorage() = default;

    const juce::String& getApplicationName() const noexcept { return applicationName; }

private:
    juce::String applicationName;
};

/** The program's answers to the engine's behavioural questions. */
class EngineBehaviour
{
public:
    virtual ~EngineBehaviour() = default;
    virtual bool autoInitialiseDeviceManager() { return false; }
};

/** The program's user-interface hooks for the engine. */
class UIBehaviour
{
public:
    virtual ~UIBehaviour() = default;
};

/** Owns the audio and MIDI devices the engine plays through. */
class DeviceManager
{
public:
    DeviceManager();
    ~DeviceManager() { deviceManager.closeAudioDevice(); }

    juce::AudioDeviceManager deviceManager;
};

/** The audio engine: settings, behaviours and devices. Edits are created against it. */
class Engine
{
public:
    Engine (std::unique_ptr<PropertyStorage>, std::unique_ptr<UIBehaviour>, std::unique_ptr<EngineBehaviour>);
    ~Engine();

    PropertyStorage& getPropertyStorage() const noexcept   { return *storage; }
    EngineBehaviour& getEngineBehaviour() const noexcept   { return *engineBehaviour; }
    UIBehaviour& getUIBehaviour() const noexcept           { return *uiBehaviour; }
    DeviceManager& getDeviceManager() const noexcept       { return *deviceManager; }

private:
    std::unique_ptr<PropertyStorage> storage;
    std::unique_ptr<UIBehaviour> uiBehaviour;
    std::unique_ptr<EngineBehaviour> engineBehaviour;
    std::unique_ptr<DeviceManager> deviceManager;

    JUCE_DECLARE_NON_COPYABLE (Engine)
};

} // namespace te
