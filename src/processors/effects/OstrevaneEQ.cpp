#include "processors/effects/OstrevaneEQ.h"

#include "te/Edit.h"

#include <cmath>

namespace ostrevane
{

OstrevaneEQ::OstrevaneEQ (te::PluginCreationInfo info) : OstrevanePlugin (info)
{
    addParameters ({
        { "phaseInvert", "Phase Invert", 0.0f, 1.0f, 0.0f, 1.0f },
        { "band0Enabled", "band0 Enabled", 0.0f, 1.0f, 0.0f, 1.0f },
        { "band0Freq", "band0 Frequency", 20.0f, 20000.0f, 80.0f, 1.0f },
        { "band0Q", "band0 Q", 0.1f, 2.0f, 0.707f, 0.01f },
        { "band1Enabled", "band1 Enabled", 0.0f, 1.0f, 1.0f, 1.0f },
        { "band1Freq", "band1 Frequency", 20.0f, 20000.0f, 200.0f, 1.0f },
        { "band1Gain", "band1 Gain", -24.0f, 24.0f, 0.0f, 0.1f },
        { "band1Q", "band1 Q", 0.1f, 18.0f, 1.0f, 0.01f },
        { "band1Type", "band1 Type", 0.0f, 1.0f, 0.0f, 1.0f },
        { "band2Enabled", "band2 Enabled", 0.0f, 1.0f, 1.0f, 1.0f },
        { "band2Freq", "band2 Frequency", 20.0f, 20000.0f, 500.0f, 1.0f },
        { "band2Gain", "band2 Gain", -24.0f, 24.0f, 0.0f, 0.1f },
        { "band2Q", "band2 Q", 0.1f, 18.0f, 1.0f, 0.01f },
        { "band3Enabled", "band3 Enabled", 0.0f, 1.0f, 1.0f, 1.0f },
        { "band3Freq", "band3 Frequency", 20.0f, 20000.0f, 1000.0f, 1.0f },
        { "band3Gain", "band3 Gain", -24.0f, 24.0f, 0.0f, 0.1f },
        { "band3Q", "band3 Q", 0.1f, 18.0f, 1.0f, 0.01f },
        { "band4Enabled", "band4 Enabled", 0.0f, 1.0f, 1.0f, 1.0f },
        { "band4Freq", "band4 Frequency", 20.0f, 20000.0f, 3000.0f, 1.0f },
        { "band4Gain", "band4 Gain", -24.0f, 24.0f, 0.0f, 0.1f },
        { "band4Q", "band4 Q", 0.1f, 18.0f, 1.0f, 0.01f },
        { "band5Enabled", "band5 Enabled", 0.0f, 1.0f, 1.0f, 1.0f },
        { "band5Freq", "band5 Frequency", 20.0f, 20000.0f, 8000.0f, 1.0f },
        { "band5Gain", "band5 Gain", -24.0f, 24.0f, 0.0f, 0.1f },
        { "band5Q", "band5 Q", 0.1f, 18.0f, 1.0f, 0.01f },
        { "band5Type", "band5 Type", 0.0f, 1.0f, 0.0f, 1.0f },
        { "band6Enabled", "band6 Enabled", 0.0f, 1.0f, 0.0f, 1.0f },
        { "band6Freq", "band6 Frequency", 20.0f, 20000.0f, 16000.0f, 1.0f },
        { "band6Q", "band6 Q", 0.1f, 2.0f, 0.707f, 0.01f },
        { "band0Slope", "band0 Slope", 0.0f, 3.0f, 1.0f, 1.0f },
        { "band6Slope", "band6 Slope", 0.0f, 3.0f, 1.0f, 1.0f },
        { "band0Type", "band0 Type", 0.0f, 1.0f, 0.0f, 1.0f },
        { "band6Type", "band6 Type", 0.0f, 1.0f, 0.0f, 1.0f },
        { "band0NotchQ", "band0 Notch Q", 0.1f, 10.0f, 1.0f, 0.01f },
        { "band6NotchQ", "band6 Notch Q", 0.1f, 10.0f, 1.0f, 0.01f }
    });
}

OstrevaneEQ::~OstrevaneEQ() = default;

} // namespace ostrevane
