#include "processors/effects/OstrevaneDeEsser.h"

#include "te/Edit.h"

#include <cmath>

namespace ostrevane
{

OstrevaneDeEsser::OstrevaneDeEsser (te::PluginCreationInfo info) : OstrevanePlugin (info)
{
    addParameters ({
        { "frequency", "Frequency", 2000.0f, 12000.0f, 6000.0f, 100.0f },
        { "range", "Width", 500.0f, 6000.0f, 2000.0f, 100.0f },
        { "threshold", "Threshold", -40.0f, 0.0f, -20.0f, 0.5f },
        { "reduction", "Range", 0.0f, 24.0f, 6.0f, 0.5f },
        { "mode", "Mode", 0.0f, 1.0f, 0.0f, 1.0f },
        { "listen", "Listen", 0.0f, 1.0f, 0.0f, 1.0f }
    });
    addExternalKeyParameter();
}

OstrevaneDeEsser::~OstrevaneDeEsser() = default;

} // namespace ostrevane
