#pragma once

#include "support/ScratchFolder.h"
#include "support/Waiting.h"
#include "te/Edit.h"
#include "te/Engine.h"
#include "te/Identifiers.h"

#include <gtest/gtest.h>

namespace te::test
{

/** An Edit on a fresh engine whose limits a test can change. */
struct LimitedBehaviour : EngineBehaviour
{
    EditLimits getEditLimits() override    { return limits; }
    EditLimits limits;
};

struct PluginFixture : testing::Test
{
    ostrevane::test::ScopedScratchHome home;
    juce::ScopedJuceInitialiser_GUI juce;
    LimitedBehaviour* behaviour = new LimitedBehaviour();
    Engine engine { nullptr, nullptr, std::unique_ptr<EngineBehaviour> (behaviour) };
    std::unique_ptr<Edit> edit = Edit::createEmptyEdit ({ engine, {}, {} });

    AudioTrack::Ptr appendTrack()
    {
        return edit->insertNewAudioTrack ({ nullptr, getAudioTracks (*edit).getLast() });
    }

    static juce::StringArray typesOf (const PluginList& list)
    {
        juce::StringArray types;
        for (auto* p : list)
            types.add (p->getPluginType());
        return types;
    }

    /** Delivers every message posted so far (change messages, asynchronous updates). */
    static void deliverPosted()     { ASSERT_TRUE (ostrevane::test::pumpMessagesPostedSoFar()); }
};

} // namespace te::test
