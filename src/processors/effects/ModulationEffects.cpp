#include "processors/effects/ModulationEffects.h"

#include "te/Edit.h"

#include <cmath>

namespace ostrevane
{

OstrevaneChorus::OstrevaneChorus (te::PluginCreationInfo info) : OstrevanePlugin (info)
{
    addParameters ({
        { "rate", "Rate", 0.1f, 5.0f, 1.0f, 0.1f },
        { "depth", "Depth", 0.0f, 100.0f, 40.0f, 1.0f },
        { "delay", "Delay", 5.0f, 50.0f, 20.0f, 0.1f },
        { "voices", "Voices", 0.0f, 3.0f, 1.0f, 1.0f },
        { "spread", "Spread", 0.0f, 100.0f, 100.0f, 1.0f },
        { "mix", "Mix", 0.0f, 100.0f, 50.0f, 1.0f }
    });
}

OstrevaneChorus::~OstrevaneChorus() = default;

OstrevanePhaser::OstrevanePhaser (te::PluginCreationInfo info) : OstrevanePlugin (info)
{
    addParameters ({
        { "mode", "Mode", 0.0f, 2.0f, 0.0f, 1.0f },
        { "rate", "Rate", 0.01f, 10.0f, 0.5f, 0.01f },
        { "depth", "Depth", 0.0f, 100.0f, 50.0f, 1.0f },
        { "sensitivity", "Sensitivity", 0.0f, 100.0f, 50.0f, 1.0f },
        { "centerFreq", "Center Freq", 100.0f, 4000.0f, 1000.0f, 1.0f },
        { "stages", "Stages", 0.0f, 4.0f, 2.0f, 1.0f },
        { "feedback", "Feedback", 0.0f, 95.0f, 30.0f, 1.0f },
        { "mix", "Mix", 0.0f, 100.0f, 50.0f, 1.0f }
    });
}

OstrevanePhaser::~OstrevanePhaser() = default;

OstrevaneFlanger::OstrevaneFlanger (te::PluginCreationInfo info) : OstrevanePlugin (info)
{
    addParameters ({
        { "rate", "Rate", 0.01f, 10.0f, 0.5f, 0.01f },
        { "depth", "Depth", 0.0f, 100.0f, 50.0f, 1.0f },
        { "delay", "Manual", 0.5f, 20.0f, 5.0f, 0.1f },
        { "feedback", "Feedback", 0.0f, 95.0f, 50.0f, 1.0f },
        { "mix", "Mix", 0.0f, 100.0f, 50.0f, 1.0f }
    });
}

OstrevaneFlanger::~OstrevaneFlanger() = default;

OstrevaneVibrato::OstrevaneVibrato (te::PluginCreationInfo info) : OstrevanePlugin (info)
{
    addParameters ({
        { "rate", "Rate", 0.1f, 15.0f, 5.0f, 0.1f },
        { "depth", "Depth", 0.0f, 100.0f, 30.0f, 1.0f },
        { "waveform", "Waveform", 0.0f, 1.0f, 0.0f, 1.0f },
        { "mix", "Mix", 0.0f, 100.0f, 100.0f, 1.0f }
    });
}

OstrevaneVibrato::~OstrevaneVibrato() = default;

} // namespace ostrevane
