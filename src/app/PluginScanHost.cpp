/*
 * Answers the plug-in commands by passing each request on to a service reached through the
 * workstation, or to the process-wide diagnostics. It keeps no state beyond the workstation
 * reference, so the workstation must outlive it.
 */
#include "app/PluginScanHost.h"

#include "app/Workstation.h"
#include "diagnostics/DiagnosticManager.h"

namespace ostrevane::app
{

using pluginscan::PluginScanner;

PluginScanner& PluginScanHost::scanner()                { return workstation.getPluginScanner(); }
void PluginScanHost::resetPluginCatalogueKey()          { workstation.resetPluginCatalogueKey(); }
void PluginScanHost::pushInsertList()                   { workstation.pushInsertList(); }

void PluginScanHost::emitPluginEvent (const juce::String& event, const juce::var& data)
{
    workstation.emitEvent (event, data);
}

void PluginScanHost::activateUnavailableInserts()
{
    workstation.getSessionHydration().activateUnavailableInserts (juce::StringArray());
}

std::vector<juce::StringArray> PluginScanHost::measurementBlockedPlugins()
{
    std::vector<juce::StringArray> entries;
    // Each row holds identifier, name and format, told apart by position alone, so the order must
    // stay. The first column is the value unblockMeasurement takes.
    for (auto& entry : workstation.getMeasurementGuard().getBlocklist())
        entries.push_back ({ entry.identifier, entry.name, entry.format });
    return entries;
}

void PluginScanHost::unblockMeasurement (const juce::String& identifier)
{
    workstation.getMeasurementGuard().unblock (identifier);
}

juce::String PluginScanHost::lifecycleDiagnosticsText()
{
    return diagnostics::DiagnosticManager::getInstance().describeState();
}

} // namespace ostrevane::app
