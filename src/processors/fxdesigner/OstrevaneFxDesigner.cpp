#include "processors/fxdesigner/OstrevaneFxDesigner.h"

namespace ostrevane
{

OstrevaneFxDesigner::OstrevaneFxDesigner (te::PluginCreationInfo info) : OstrevanePlugin (info)
{
    // A restored designer keeps its stored chain; a new one starts empty.
    if (! state.hasProperty ("chainJson"))
        setStateString ("chainJson", "[]");
}

OstrevaneFxDesigner::~OstrevaneFxDesigner() = default;

} // namespace ostrevane
