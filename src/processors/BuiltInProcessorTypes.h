#pragma once

#include "te/plugins/PluginManager.h"

namespace ostrevane::processors
{

/** The program's own processor types, registered once with the engine (in this order)
    so that inserts of these types can be created, restored, copied and rendered like
    the engine's own plug-ins. Each type string is its class's getPluginType(); the
    factory only constructs the class from the creation info (parameters read their
    stored values as they are declared). Type texts are matched exactly, case included. */
void registerBuiltInPluginTypes (te::PluginManager&);

/** The registered type texts, in registration order. */
const juce::StringArray& getBuiltInProcessorTypeNames();

} // namespace ostrevane::processors
