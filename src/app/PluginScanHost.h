#pragma once

#include "bridge/commands/PluginCommands.h"

namespace ostrevane::app
{

class Workstation;

/** The plug-in commands' host: the scanner, the catalogue's key, the measurement
    block list and the lifecycle diagnostics. */
class PluginScanHost final : public bridge::PluginCommandHost
{
public:
    explicit PluginScanHost (Workstation& owner) : workstation (owner) {}

    pluginscan::PluginScanner& scanner() override;
    void emitPluginEvent (const juce::String& event, const juce::var& data) override;
    void resetPluginCatalogueKey() override;
    void pushInsertList() override;
    void activateUnavailableInserts() override;
    std::vector<juce::StringArray> measurementBlockedPlugins() override;
    void unblockMeasurement (const juce::String& identifier) override;
    juce::String lifecycleDiagnosticsText() override;

private:
    Workstation& workstation;
};

} // namespace ostrevane::app
