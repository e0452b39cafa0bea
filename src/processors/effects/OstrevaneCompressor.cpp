#include "processors/effects/OstrevaneCompressor.h"

#include "te/Edit.h"

#include <cmath>

namespace ostrevane
{

OstrevaneCompressor::OstrevaneCompressor (te::PluginCreationInfo info) : OstrevanePlugin (info)
{
    addParameters ({
        { "threshold", "Threshold", -60.0f, 0.0f, -24.0f, 0.5f },
        { "ratio", "Ratio", 1.0f, 20.0f, 4.0f, 0.1f },
        { "knee", "Knee", 0.0f, 40.0f, 6.0f, 0.5f },
        { "attack", "Attack", 0.0f, 1000.0f, 10.0f, 1.0f },
        { "release", "Release", 10.0f, 3000.0f, 100.0f, 1.0f },
        { "makeupGain", "Makeup Gain", -12.0f, 24.0f, 0.0f, 0.5f },
        { "mix", "Mix", 0.0f, 100.0f, 100.0f, 1.0f }
    });
    addExternalKeyParameter();
}

OstrevaneCompressor::~OstrevaneCompressor() = default;

} // namespace ostrevane
