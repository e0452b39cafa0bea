#pragma once

#include "te/plugins/Plugin.h"

namespace ostrevane
{

/** The measurement tap the loudness render places on the master; it never counts as
    an insert. Passes audio through. */
class LoudnessTapPlugin final : public te::Plugin
{
public:
    static constexpr const char* xmlTypeName = "ovLoudnessTap";

    explicit LoudnessTapPlugin (te::PluginCreationInfo info) : te::Plugin (info) {}
    ~LoudnessTapPlugin() override                           { notifyListenersOfDeletion(); }

    juce::String getName() const override                   { return "Loudness Tap"; }
    juce::String getPluginType() override                   { return xmlTypeName; }
};

} // namespace ostrevane
