/*
 * Holds the table that turns a type string into a plug-in object, and sets up the services for
 * hosted plug-ins. The constructor fills the format manager, installs default functions for making
 * and releasing hosted instances, registers the engine's own types and hands the scanner to the
 * known plug-in list. Later, createNewPlugin() reads the type from a node and asks the matching
 * table entry to build the object.
 */
#include "te/plugins/PluginManager.h"

#include "te/Engine.h"
#include "te/Identifiers.h"
#include "te/plugins/AuxReturnPlugin.h"
#include "te/plugins/AuxSendPlugin.h"
#include "te/plugins/FormatsInAdvance.h"
#include "te/plugins/LevelMeterPlugin.h"
#include "te/plugins/VolumeAndPanPlugin.h"
#include "te/hosting/ExternalPlugin.h"
#include "te/hosting/OutOfProcessScanner.h"

namespace te
{

PluginManager::PluginManager (Engine& e) : engine (e)
{
    // Formats made in advance, when the program started making them, else made now.
    if (auto formats = formatsinadvance::take(); ! formats.empty())
    {
        // addFormat() takes ownership of the raw pointer, hence release().
        for (auto& format : formats)
            pluginFormatManager.addFormat (format.release());
    }
    else
    {
        pluginFormatManager.addDefaultFormats();
    }

    // The default captures this, so a copy of the function kept by a wrapper must not be called
    // after the manager has gone.
    createPluginInstance = [this] (const juce::PluginDescription& desc, double rate, int block, juce::String& error)
    {
        return pluginFormatManager.createPluginInstance (desc, rate, block, error);
    };

    releasePluginInstance = [] (std::unique_ptr<juce::AudioPluginInstance> instance)
    {
        if (instance == nullptr)
            return;

        if (juce::MessageManager::existsAndIsCurrentThread())
            return instance.reset();

        // Instances are made and unmade on the message thread.
        std::shared_ptr<juce::AudioPluginInstance> holder (std::move (instance));
        // callAsync() stores a std::function, whose target must be copyable; a unique_ptr capture
        // is not, so a shared_ptr carries the instance. The instance is deleted when the message
        // loop runs the call.
        juce::MessageManager::callAsync ([holder]() mutable { holder.reset(); });
    };

    createBuiltInType<VolumeAndPanPlugin>();
    createBuiltInType<LevelMeterPlugin>();
    createBuiltInType<AuxSendPlugin>();
    createBuiltInType<AuxReturnPlugin>();
    createBuiltInType<ExternalPlugin>();

    // Examines files in a worker process while usesSeparateProcessForScanning() holds,
    // in this process otherwise.
    knownPluginList.setCustomScanner (std::make_unique<OutOfProcessScanner> (*this));
}

PluginManager::~PluginManager() = default;

bool PluginManager::createBuiltInType (std::unique_ptr<BuiltInType> type)
{
    if (type == nullptr || type->type.isEmpty())
        return false;

    // The first registration wins. The constructor's types are already in the table when a program
    // adds its own, so their strings cannot be taken over.
    for (const auto& existing : builtInTypes)
        if (existing->type == type->type)     // exact, case-sensitive
            return false;

    builtInTypes.push_back (std::move (type));
    return true;
}

juce::StringArray PluginManager::getBuiltInTypeNames() const
{
    juce::StringArray names;

    for (const auto& t : builtInTypes)
        names.add (t->type);

    return names;
}

Plugin::Ptr PluginManager::createNewPlugin (Edit& edit, const juce::ValueTree& state, bool isNew)
{
    if (! state.hasType (IDs::PLUGIN))
        return {};

    const auto type = state[IDs::type].toString();

    for (const auto& t : builtInTypes)
        if (t->type == type)
            return t->create (PluginCreationInfo { edit, state, isNew });

    return {};
}

bool PluginManager::usesSeparateProcessForScanning() const
{
    // The behaviour is asked first and can rule a separate process out whatever the setting says;
    // a setting never stored counts as on.
    return engine.getEngineBehaviour().canScanPluginsOutOfProcess()
        && static_cast<bool> (engine.getPropertyStorage().getProperty (SettingID::useSeparateProcessForScanning, true));
}

} // namespace te
