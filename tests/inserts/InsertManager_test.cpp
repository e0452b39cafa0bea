/*
 * Checks the rules for what counts as an insert, which slot it gets, where it goes in the chain
 * and how it is found by id. Some plug-ins are put straight into the track's list to get states
 * InsertManager did not prepare; others go through createInsert. The free functions work on the
 * track itself, while findInsert answers from the manager, so the tests change the first and ask
 * the second.
 */
#include "engine/EngineManager.h"
#include "engine/OstrevanePropertyStorage.h"
#include "inserts/InsertManager.h"
#include "processors/BuiltInProcessors.h"
#include "support/ScratchFolder.h"

#include "te/AudioTrack.h"
#include "te/plugins/AuxReturnPlugin.h"
#include "te/plugins/PluginCache.h"
#include "te/plugins/PluginList.h"

#include <gtest/gtest.h>

using namespace ostrevane;
using namespace ostrevane::inserts;
using ostrevane::engine::EngineManager;

namespace
{
    struct InsertRules : ::testing::Test
    {
        juce::ScopedJuceInitialiser_GUI juceInit;
        test::ScopedScratchHome home;
        std::unique_ptr<EngineManager> engine;
        std::unique_ptr<InsertManager> inserts;

        InsertRules()
        {
            // The empty Edit has to exist before the track is created in it. The manager is
            // declared after the engine, so it is also destroyed first.
            engine = std::make_unique<EngineManager> (std::make_unique<settings::OstrevanePropertyStorage> (false));
            engine->replaceWithEmptyEdit();
            inserts = std::make_unique<InsertManager> (*engine);
            engine->createTrack ("audio", "A", 0, "1", {}, {}, 2);
        }

        te::AudioTrack& track()     { return *engine->findTrackById ("1"); }

        // Bypasses InsertManager, so the plug-in starts with no slot or id set by it. An index of
        // -1 appends. The raw pointer is good only while something else, here the list, holds the
        // plug-in.
        te::Plugin* add (const juce::String& type, int index = -1)
        {
            return track().getPluginList().insertPlugin (engine->getEdit()->getPluginCache().createNewPlugin (type, {}), index).get();
        }
    };
}

TEST_F (InsertRules, OnlyUserProcessorsCountAsInserts)
{
    // Compared as a difference, so the test does not depend on what a new track already holds.
    const int before = countTrackInserts (track());
    auto* pan = add ("channelpan");
    auto* tap = add ("ovLoudnessTap");
    auto* eq = add ("EQ");

    EXPECT_FALSE (isInsertPlugin (*pan));
    EXPECT_FALSE (isInsertPlugin (*tap));
    EXPECT_TRUE (isInsertPlugin (*eq));
    EXPECT_EQ (countTrackInserts (track()), before + 1);
    EXPECT_EQ (inserts->findInsert (getInsertId (*pan)), nullptr);

    // The first look stores the item id; it stays the id from then on.
    const auto id = getInsertId (*eq);
    EXPECT_EQ (id, eq->itemID.toString());
    EXPECT_EQ (eq->state["ovAppInsertId"].toString(), id);
    EXPECT_EQ (inserts->findInsert (id), eq);
}

TEST_F (InsertRules, SlotsAreNormalisedAndPlacedAfterTheReturns)
{
    struct Case { std::vector<int> stored; std::vector<int> listed; };
    // Slots are settled in list order: a free stored slot is kept, a taken or missing one becomes
    // the lowest free slot. For 3, 3, 0 the first keeps 3, the second gets 0, and the third finds
    // 0 taken and gets 1. The chain itself is not reordered, and a high slot such as 25 is not
    // closed up.
    const Case cases[] = {
        { { 3, 3, 0 }, { 3, 0, 1 } },
        { { -1 }, { 0 } },
        { { 3, 3 }, { 3, 0 } },
        { { 25, 0 }, { 25, 0 } },
    };

    for (const auto& c : cases)
    {
        // The cases share one track, and inserts left from the case before would occupy slots.
        for (auto* p : track().getPluginList().getPlugins())
            if (isInsertPlugin (*p))
                p->deleteFromParent();

        for (auto slot : c.stored)
        {
            auto* p = add ("EQ");
            // A negative number in the table means the property is never set, as for a plug-in
            // that has no slot yet.
            if (slot >= 0)
                p->state.setProperty ("ovSlotIndex", slot, nullptr);
        }

        normaliseInsertSlots (track());

        std::vector<int> listed;
        for (auto* p : track().getPluginList())
            if (isInsertPlugin (*p))
                listed.push_back ((int) p->state["ovSlotIndex"]);

        EXPECT_EQ (listed, c.listed);
    }

    // An insert placed for slot 0 never goes in front of the track's aux return.
    for (auto* p : track().getPluginList().getPlugins())
        if (isInsertPlugin (*p))
            p->deleteFromParent();

    // By slot alone the new insert could go in at index 0 or 1, but the return sits at 1, so the
    // first place allowed is 2.
    add ("EQ", 0)->state.setProperty ("ovSlotIndex", 0, nullptr);
    add ("auxreturn", 1);
    EXPECT_EQ (insertIndexForSlot (track(), 0, nullptr), 2);
}

TEST_F (InsertRules, AHostSetRestoresTheDepthWhenItThrows)
{
    inserts->createInsert ("1", "EQ", -1, "eq", {}, {}, nullptr, {});

    struct Thrower : te::AutomatableParameter::Listener
    {
        void parameterChanged (te::AutomatableParameter&, float) override   { throw std::runtime_error ("listener"); }
    } thrower;

    auto parameter = inserts->findInsert ("eq")->getAutomatableParameterByID ("band1Gain");
    parameter->addListener (&thrower);
    // The exception passes out through setParameter, so the depth can only be zero again if it is
    // restored during unwinding.
    EXPECT_THROW (inserts->setParameter ("eq", "band1Gain", 3.0), std::runtime_error);
    EXPECT_EQ (inserts->hostSetDepth, 0);
    // The plug-in outlives this local listener, so it must not keep a pointer to it.
    parameter->removeListener (&thrower);
}

TEST_F (InsertRules, TheIndexFollowsEveryChangeAndKeepsTheVisitingOrder)
{
    engine->createTrack ("audio", "B", 1, "2", {}, {}, 2);
    // The ids are taken from the visiting order itself, so the test does not assume which of "A"
    // and "B" comes first.
    const auto tracks = getInsertTracks (*engine->getEdit());
    const auto firstId = engine->getAppTrackId (*dynamic_cast<te::AudioTrack*> (tracks[0]));
    const auto secondId = engine->getAppTrackId (*dynamic_cast<te::AudioTrack*> (tracks[1]));

    // The later track gets its insert first. When the earlier track then gets the same id, its win
    // cannot come from the order of creation.
    inserts->createInsert (secondId, "EQ", -1, "same", {}, {}, nullptr, {});
    EXPECT_EQ (inserts->findInsert ("same")->getOwnerTrack(), tracks[1]);

    inserts->createInsert (firstId, "UTILITY", -1, "same", {}, {}, nullptr, {});
    EXPECT_EQ (inserts->findInsert ("same")->getOwnerTrack(), tracks[0]) << "the first in visiting order";

    EXPECT_TRUE (inserts->deleteInsert ("same"));
    EXPECT_EQ (inserts->findInsert ("same")->getOwnerTrack(), tracks[1]);

    // Renamed through the state, without telling the manager: the old id must stop answering and
    // the new one start.
    inserts->findInsert ("same")->state.setProperty ("ovAppInsertId", "renamed", nullptr);
    EXPECT_EQ (inserts->findInsert ("same"), nullptr);
    EXPECT_NE (inserts->findInsert ("renamed"), nullptr);

    engine->replaceWithEmptyEdit();
    EXPECT_EQ (inserts->findInsert ("renamed"), nullptr) << "a new session";
}
