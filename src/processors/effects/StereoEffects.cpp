#include "processors/effects/StereoEffects.h"

#include "te/Edit.h"

#include <cmath>

namespace ostrevane
{

OstrevaneUtility::OstrevaneUtility (te::PluginCreationInfo info) : OstrevanePlugin (info)
{
    addParameters ({
        { "gain", "Gain", -24.0f, 24.0f, 0.0f, 0.5f },
        { "pan", "Pan", -100.0f, 100.0f, 0.0f, 1.0f },
        { "phaseInvertL", "Phase Invert L", 0.0f, 1.0f, 0.0f, 1.0f },
        { "phaseInvertR", "Phase Invert R", 0.0f, 1.0f, 0.0f, 1.0f },
        { "width", "Width", 0.0f, 200.0f, 100.0f, 1.0f },
        { "mono", "Mono", 0.0f, 1.0f, 0.0f, 1.0f }
    });
}

OstrevaneUtility::~OstrevaneUtility() = default;

OstrevaneChannelPan::OstrevaneChannelPan (te::PluginCreationInfo info) : OstrevanePlugin (info)
{
    panL = addParameter ("panL", "Left Pan", -1.0f, 1.0f, -1.0f, 0.0f);
    panR = addParameter ("panR", "Right Pan", -1.0f, 1.0f, 1.0f, 0.0f);
    depth = addParameter ("depth", "Pan Depth", -6.0f, -2.5f, -3.0f, 0.0f);
    trackMute = addParameter ("trackMute", "Mute", 0.0f, 1.0f, 0.0f, 1.0f);
}

OstrevaneChannelPan::~OstrevaneChannelPan() = default;

OstrevaneStereoImager::OstrevaneStereoImager (te::PluginCreationInfo info) : OstrevanePlugin (info)
{
    addParameters ({
        { "width", "Width", 0.0f, 200.0f, 100.0f, 1.0f },
        { "midGain", "Mid Gain", -12.0f, 12.0f, 0.0f, 0.5f },
        { "sideGain", "Side Gain", -12.0f, 12.0f, 0.0f, 0.5f },
        { "balance", "Balance", -100.0f, 100.0f, 0.0f, 1.0f }
    });
}

OstrevaneStereoImager::~OstrevaneStereoImager() = default;

OstrevaneStereoSpreader::OstrevaneStereoSpreader (te::PluginCreationInfo info) : OstrevanePlugin (info)
{
    addParameters ({
        { "spread", "Spread", 0.0f, 100.0f, 50.0f, 1.0f },
        { "delay", "Delay", 1.0f, 100.0f, 15.0f, 0.1f },
        { "freqSpread", "Freq Spread", 0.0f, 100.0f, 0.0f, 1.0f },
        { "mix", "Mix", 0.0f, 100.0f, 100.0f, 1.0f }
    });
}

OstrevaneStereoSpreader::~OstrevaneStereoSpreader() = default;

} // namespace ostrevane
