#pragma once

#include "te/DeviceManager.h"
#include "te/EngineBehaviour.h"
#include "te/PropertyStorage.h"
#include "te/UIBehaviour.h"
#include "te/plugins/PluginManager.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <memory>

namespace te
{

class Edit;

/** The audio engine: settings, behaviours, devices and file formats. Edits are made
    against it, and must all be gone before it is.

    Constructing it opens nothing: no device, no Edit. Message thread only.
*/
class Engine
{
public:
    /** Any null argument is replaced by the default: storage for "Ostrevane Pro", and
        the base behaviours. */
    Engine (std::unique_ptr<PropertyStorage>, std::unique_ptr<UIBehaviour>, std::unique_ptr<EngineBehaviour>);

    /** Saves the settings. */
    ~Engine();

    PropertyStorage& getPropertyStorage() const noexcept   { return *storage; }
    EngineBehaviour& getEngineBehaviour() const noexcept   { return *engineBehaviour; }
    UIBehaviour& getUIBehaviour() const noexcept           { return *uiBehaviour; }
    DeviceManager& getDeviceManager() const noexcept       { return *deviceManager; }

    /** Plug-in types, formats, the known-plug-in list and instance hooks. */
    PluginManager& getPluginManager() const noexcept       { return *pluginManager; }

    /** Readers for clip sources: WAV, AIFF, FLAC, Ogg Vorbis and MP3. */
    juce::AudioFormatManager& getAudioFileFormatManager() noexcept   { return audioFileFormatManager; }

    /** Every Edit that currently exists for this engine, oldest first. */
    juce::Array<Edit*> getActiveEdits() const               { return activeEdits; }

    /** The user's private temporary folder (mode 0700, not a shared /tmp name) once
        the program has chosen it at start-up. */
    juce::File getTemporaryFolder() const;

private:
    friend class Edit;

    std::unique_ptr<PropertyStorage> storage;
    std::unique_ptr<UIBehaviour> uiBehaviour;
    std::unique_ptr<EngineBehaviour> engineBehaviour;
    std::unique_ptr<DeviceManager> deviceManager;
    std::unique_ptr<PluginManager> pluginManager;
    juce::AudioFormatManager audioFileFormatManager;
    juce::Array<Edit*> activeEdits;

    JUCE_DECLARE_NON_COPYABLE (Engine)
};

} // namespace te
