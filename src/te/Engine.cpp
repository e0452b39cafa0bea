/*
 * Builds the engine's shared services, making a default for each null argument, and writes the
 * settings out when it is destroyed.
 */
#include "te/Engine.h"

#include "base/PrivateTemp.h"

namespace te
{

Engine::Engine (std::unique_ptr<PropertyStorage> s, std::unique_ptr<UIBehaviour> ui, std::unique_ptr<EngineBehaviour> eb)
    : storage (s != nullptr ? std::move (s) : std::make_unique<PropertyStorage> ("Ostrevane Pro")),
      uiBehaviour (ui != nullptr ? std::move (ui) : std::make_unique<UIBehaviour>()),
      engineBehaviour (eb != nullptr ? std::move (eb) : std::make_unique<EngineBehaviour>()),
      deviceManager (std::make_unique<DeviceManager> (*this))
{
    // By the body every member is constructed, so the plug-in manager is handed an engine whose
    // storage and behaviours already exist.
    pluginManager = std::make_unique<PluginManager> (*this);
    audioFileFormatManager.registerBasicFormats();
}

Engine::~Engine()
{
    // An Edit holds a reference to its engine; one outliving it would dangle.
    jassert (activeEdits.isEmpty());

    storage->flushSettingsToDisk();
}

juce::File Engine::getTemporaryFolder() const
{
    return ostrevane::PrivateTemp::folder();
}

} // namespace te
