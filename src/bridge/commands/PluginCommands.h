#pragma once

#include "pluginscan/PluginScanner.h"

namespace ostrevane::bridge
{

/** What the "plugins." family needs from the window that owns the scanner. The main
    window implements it; every call runs on the message thread. */
class PluginCommandHost
{
public:
    virtual ~PluginCommandHost() = default;

    virtual pluginscan::PluginScanner& scanner() = 0;
    virtual void emitPluginEvent (const juce::String& event, const juce::var& data) = 0;

    /** The next catalogue request rebuilds the plug-in catalogue. */
    virtual void resetPluginCatalogueKey() = 0;
    virtual void pushInsertList() = 0;

    /** Inserts whose plug-ins were missing or blocked are tried again. */
    virtual void activateUnavailableInserts() = 0;

    /** The plug-ins blocked from measurements: {identifier, name, format} each. */
    virtual std::vector<juce::StringArray> measurementBlockedPlugins() = 0;

    /** Releases the plug-in from the measurement block list. */
    virtual void unblockMeasurement (const juce::String& identifier) = 0;

    /** The text after "--- lifecycle diagnostics ---" in the rescan report. */
    virtual juce::String lifecycleDiagnosticsText() = 0;
};

/** "AU", "VST3", "VST" or "Unknown", from a plug-in's file or identifier. */
juce::String pluginFormatOfIdentifier (const juce::String& identifier);

/** The page's objects of blocked plug-ins: "id", "format", "reason", "name". */
juce::var blockedPluginRowsToVar (const pluginscan::PluginScanner::BlockedRows& rows);

} // namespace ostrevane::bridge
