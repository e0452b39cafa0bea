#pragma once

#include "engine/EngineManager.h"
#include "engine/OstrevanePropertyStorage.h"
#include "support/ScratchFolder.h"

#include <gtest/gtest.h>

namespace ostrevane::test
{

/** An empty Edit with one audio track "1", in a scratch home: what the inserts' own
    collaborators are tested on. */
struct InsertTestEdit : ::testing::Test
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    ScopedScratchHome home;
    std::unique_ptr<engine::EngineManager> engine;

    InsertTestEdit()
    {
        engine = std::make_unique<engine::EngineManager> (std::make_unique<settings::OstrevanePropertyStorage> (false));
        engine->replaceWithEmptyEdit();
        engine->createTrack ("audio", "A", 0, "1", {}, {}, 2);
    }
};

} // namespace ostrevane::test
