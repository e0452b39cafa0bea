#pragma once

#include "te/plugins/Plugin.h"

namespace ostrevane::processors
{

/** Stands in the chain for an insert whose plug-in cannot be loaded (or whose type
    this version does not know), keeping its place and its saved description so that
    the real plug-in can take over later. Passes audio through untouched.

    Its state holds `ovUnavailableSavedInsert` (one-line JSON: {"identity", "parameters",
    "externalStateRef", "automationEnabledParams"}), `ovUnavailableReason` and
    `ovUnavailableDetail`. Its name is the saved identity's "pluginName", else its
    "pluginType", else the type string. */
class UnavailableInsertPlugin final : public te::Plugin
{
public:
    static constexpr const char* xmlTypeName = "ovUnavailableInsert";

    explicit UnavailableInsertPlugin (te::PluginCreationInfo info) : te::Plugin (info) {}
    ~UnavailableInsertPlugin() override                     { notifyListenersOfDeletion(); }

    juce::String getName() const override;
    juce::String getPluginType() override                   { return xmlTypeName; }

    /** The saved description as a JSON value (void when none). */
    juce::var getSavedInsert() const;

    /** The saved identity (an object; older saves keep it at the top level). */
    juce::var getSavedIdentity() const;
};

} // namespace ostrevane::processors
