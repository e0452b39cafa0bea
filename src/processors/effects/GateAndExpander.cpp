#include "processors/effects/GateAndExpander.h"

#include "te/Edit.h"

#include <cmath>

namespace ostrevane
{

OstrevaneGate::OstrevaneGate (te::PluginCreationInfo info) : OstrevanePlugin (info)
{
    addParameters ({
        { "threshold", "Threshold", -80.0f, 0.0f, -40.0f, 0.5f },
        { "range", "Range", -80.0f, 0.0f, -80.0f, 0.5f },
        { "attack", "Attack", 0.01f, 50.0f, 0.5f, 0.01f },
        { "hold", "Hold", 0.0f, 500.0f, 50.0f, 1.0f },
        { "release", "Release", 5.0f, 2000.0f, 100.0f, 1.0f }
    });
    addExternalKeyParameter();
}

OstrevaneGate::~OstrevaneGate() = default;

OstrevaneExpander::OstrevaneExpander (te::PluginCreationInfo info) : OstrevanePlugin (info)
{
    addParameters ({
        { "threshold", "Threshold", -60.0f, 0.0f, -40.0f, 0.5f },
        { "ratio", "Ratio", 1.0f, 10.0f, 2.0f, 0.1f },
        { "attack", "Attack", 0.1f, 100.0f, 5.0f, 0.1f },
        { "release", "Release", 10.0f, 1000.0f, 100.0f, 1.0f },
        { "range", "Range", -80.0f, 0.0f, -40.0f, 0.5f },
        { "mix", "Mix", 0.0f, 100.0f, 100.0f, 1.0f }
    });
    addExternalKeyParameter();
}

OstrevaneExpander::~OstrevaneExpander() = default;

} // namespace ostrevane
