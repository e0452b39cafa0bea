#pragma once

#include "processors/BuiltInProcessorTypes.h"

#include "te/Edit.h"
#include "te/Engine.h"

#include <cstdlib>

namespace ostrevane::bench
{

/** An engine with the built-in processor types and an empty Edit, in a private home: the
    place where the built-in processor benchmarks make their plug-ins. One per program. */
struct BuiltInEdit
{
    BuiltInEdit()
    {
        const auto home = juce::File::createTempFile ("ov-bench-home");
        home.createDirectory();
        ::setenv ("XDG_CONFIG_HOME", home.getFullPathName().toRawUTF8(), 1);

        engine = std::make_unique<te::Engine> (nullptr, nullptr, nullptr);
        processors::registerBuiltInPluginTypes (engine->getPluginManager());
        edit = te::Edit::createEmptyEdit ({ *engine, {}, {} });
    }

    juce::ScopedJuceInitialiser_GUI juceInit;
    std::unique_ptr<te::Engine> engine;
    std::unique_ptr<te::Edit> edit;
};

inline BuiltInEdit& sharedBuiltInEdit()
{
    static BuiltInEdit edit;
    return edit;
}

} // namespace ostrevane::bench
