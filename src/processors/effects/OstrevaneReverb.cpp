#include "processors/effects/OstrevaneReverb.h"

#include "te/Edit.h"

#include <cmath>

namespace ostrevane
{

OstrevaneReverb::OstrevaneReverb (te::PluginCreationInfo info) : OstrevanePlugin (info)
{
    addParameters ({
        { "size", "Room Size", 0.0f, 100.0f, 50.0f, 1.0f },
        { "decay", "Decay", 0.1f, 10.0f, 2.0f, 0.1f },
        { "damping", "Damping", 0.0f, 100.0f, 50.0f, 1.0f },
        { "predelay", "Pre-Delay", 0.0f, 200.0f, 20.0f, 1.0f },
        { "mix", "Mix", 0.0f, 100.0f, 30.0f, 1.0f },
        { "tailLowCut", "Low Cut", 20.0f, 1000.0f, 20.0f, 1.0f },
        { "tailHighCut", "High Cut", 1000.0f, 20000.0f, 20000.0f, 10.0f }
    });
}

OstrevaneReverb::~OstrevaneReverb() = default;

double OstrevaneReverb::getTailLength() const
{
    return getParameterValue ("decay") * 70.0 / 60.0 + getParameterValue ("predelay") * 0.001;
}

} // namespace ostrevane
