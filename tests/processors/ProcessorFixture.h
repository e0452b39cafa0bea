/*
 * Test base that builds an engine, registers the built-in processor types and opens an empty Edit,
 * from which tests create plugins by type name.
 */
#pragma once

#include "processors/BuiltInProcessorTypes.h"
#include "processors/BuiltInProcessors.h"
#include "support/ScratchFolder.h"
#include "te/Edit.h"
#include "te/Engine.h"
#include "te/plugins/PluginCache.h"

#include <gtest/gtest.h>

namespace ostrevane::test
{

/** An engine with the built-in processor types and an empty Edit. */
struct ProcessorFixture : ::testing::Test
{
    // Members are destroyed in reverse order: the Edit goes before its engine, the engine before
    // JUCE, and the scratch home last.
    ScopedScratchHome home;
    juce::ScopedJuceInitialiser_GUI juce;
    te::Engine engine { nullptr, nullptr, nullptr };
    std::unique_ptr<te::Edit> edit;

    ProcessorFixture()
    {
        processors::registerBuiltInPluginTypes (engine.getPluginManager());
        edit = te::Edit::createEmptyEdit ({ engine, {}, {} });
    }

    te::Plugin::Ptr create (const juce::String& type)
    {
        return edit->getPluginCache().createNewPlugin (type, {});
    }

    template <class T>
    juce::ReferenceCountedObjectPtr<T> createAs (const juce::String& type)
    {
        // Null when the type can't be created or isn't a T. The returned pointer takes its own
        // reference before the temporary one is dropped.
        return dynamic_cast<T*> (create (type).get());
    }
};

} // namespace ostrevane::test
