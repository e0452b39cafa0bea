#include "processors/effects/LfoEffects.h"

#include "te/Edit.h"

#include <cmath>

namespace ostrevane
{

OstrevaneTremolo::OstrevaneTremolo (te::PluginCreationInfo info) : OstrevanePlugin (info)
{
    addParameters ({
        { "rate", "Rate", 0.1f, 20.0f, 4.0f, 0.1f },
        { "depth", "Depth", 0.0f, 100.0f, 50.0f, 1.0f },
        { "waveform", "Waveform", 0.0f, 3.0f, 0.0f, 1.0f },
        { "stereoPhase", "Stereo Phase", 0.0f, 180.0f, 0.0f, 1.0f },
        { "tempoSync", "Sync", 0.0f, 1.0f, 0.0f, 1.0f },
        { "noteValue", "Note", 0.0f, 15.0f, 2.0f, 1.0f }
    });
}

OstrevaneTremolo::~OstrevaneTremolo() = default;

OstrevaneAutoPan::OstrevaneAutoPan (te::PluginCreationInfo info) : OstrevanePlugin (info)
{
    addParameters ({
        { "rate", "Rate", 0.1f, 10.0f, 2.0f, 0.1f },
        { "depth", "Depth", 0.0f, 100.0f, 50.0f, 1.0f },
        { "waveform", "Waveform", 0.0f, 3.0f, 0.0f, 1.0f },
        { "phase", "Phase", 0.0f, 360.0f, 180.0f, 1.0f },
        { "tempoSync", "Sync", 0.0f, 1.0f, 0.0f, 1.0f },
        { "noteValue", "Note", 0.0f, 15.0f, 2.0f, 1.0f }
    });
}

OstrevaneAutoPan::~OstrevaneAutoPan() = default;

OstrevaneAutoFilter::OstrevaneAutoFilter (te::PluginCreationInfo info) : OstrevanePlugin (info)
{
    addParameters ({
        { "frequency", "Frequency", 20.0f, 20000.0f, 1000.0f, 1.0f },
        { "resonance", "Resonance", 0.1f, 20.0f, 5.0f, 0.1f },
        { "filterType", "Type", 0.0f, 2.0f, 0.0f, 1.0f },
        { "lfoRate", "LFO Rate", 0.01f, 20.0f, 1.0f, 0.01f },
        { "lfoDepth", "LFO Depth", 0.0f, 100.0f, 50.0f, 1.0f },
        { "lfoWaveform", "LFO Wave", 0.0f, 3.0f, 0.0f, 1.0f },
        { "mix", "Mix", 0.0f, 100.0f, 100.0f, 1.0f },
        { "tempoSync", "Sync", 0.0f, 1.0f, 0.0f, 1.0f },
        { "noteValue", "Note", 0.0f, 15.0f, 2.0f, 1.0f }
    });
}

OstrevaneAutoFilter::~OstrevaneAutoFilter() = default;

} // namespace ostrevane
