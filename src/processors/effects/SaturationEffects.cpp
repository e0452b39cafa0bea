#include "processors/effects/SaturationEffects.h"

#include "te/Edit.h"

#include <cmath>

namespace ostrevane
{

OstrevaneOverdrive::OstrevaneOverdrive (te::PluginCreationInfo info) : OstrevanePlugin (info)
{
    addParameters ({
        { "drive", "Drive", 0.0f, 100.0f, 50.0f, 1.0f },
        { "tone", "Tone", 500.0f, 12000.0f, 5000.0f, 1.0f },
        { "character", "Character", 0.0f, 3.0f, 1.0f, 1.0f },
        { "output", "Output", -12.0f, 12.0f, 0.0f, 0.5f },
        { "mix", "Mix", 0.0f, 100.0f, 100.0f, 1.0f }
    });
}

OstrevaneOverdrive::~OstrevaneOverdrive() = default;

OstrevaneBitcrusher::OstrevaneBitcrusher (te::PluginCreationInfo info) : OstrevanePlugin (info)
{
    addParameters ({
        { "bitDepth", "Bit Depth", 1.0f, 16.0f, 8.0f, 1.0f },
        { "sampleRateReduction", "Rate Reduction", 1.0f, 50.0f, 1.0f, 1.0f },
        { "mix", "Mix", 0.0f, 100.0f, 100.0f, 1.0f }
    });
}

OstrevaneBitcrusher::~OstrevaneBitcrusher() = default;

OstrevaneTapeSaturation::OstrevaneTapeSaturation (te::PluginCreationInfo info) : OstrevanePlugin (info)
{
    addParameters ({
        { "drive", "Drive", 0.0f, 100.0f, 30.0f, 1.0f },
        { "character", "Character", 0.0f, 3.0f, 1.0f, 1.0f },
        { "warmth", "Warmth", 0.0f, 100.0f, 50.0f, 1.0f },
        { "output", "Output", -12.0f, 12.0f, 0.0f, 0.5f },
        { "mix", "Mix", 0.0f, 100.0f, 100.0f, 1.0f }
    });
}

OstrevaneTapeSaturation::~OstrevaneTapeSaturation() = default;

} // namespace ostrevane
