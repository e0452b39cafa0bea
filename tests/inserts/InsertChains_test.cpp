/*
 * Places, finds, removes and restores plug-ins through InsertChains on a track of a live Edit, and
 * checks the id lookup after changes made without it. Ids and slots are read back from the
 * plug-in's own state, under ovAppInsertId and ovSlotIndex. Every test gets a new Edit with audio
 * track "1" from the shared fixture, so no insert carries over from one test to the next.
 */
#include "InsertTestEdit.h"
#include "inserts/InsertChains.h"
#include "inserts/InsertManager.h"

#include "te/AudioTrack.h"
#include "te/MasterTrack.h"
#include "te/plugins/PluginCache.h"
#include "te/plugins/PluginList.h"

#include <gtest/gtest.h>

using namespace ostrevane;
using namespace ostrevane::inserts;

namespace
{
    struct InsertChainsOfAnEdit : test::InsertTestEdit
    {
        // Made after the base constructor has built the engine it is given, and destroyed before
        // it.
        std::unique_ptr<InsertChains> chains = std::make_unique<InsertChains> (*engine);

        te::AudioTrack& track()     { return *engine->findTrackById ("1"); }
        te::Plugin::Ptr make()      { return engine->getEdit()->getPluginCache().createNewPlugin ("EQ", {}); }
    };
}

TEST_F (InsertChainsOfAnEdit, APlacedInsertCarriesItsSlotAndIdAndIsFound)
{
    // The higher slot is placed first, so the order checked below can only come from the slot
    // numbers, not from the order of the calls.
    auto* named = chains->placeInsert (track(), make(), 4, "eq-a");
    auto* unnamed = chains->placeInsert (track(), make(), 2, {});
    ASSERT_NE (named, nullptr);
    ASSERT_NE (unnamed, nullptr);

    EXPECT_EQ ((int) named->state["ovSlotIndex"], 4);
    EXPECT_EQ (unnamed->state["ovAppInsertId"].toString(), unnamed->itemID.toString()) << "no id given: the Edit item id";

    const auto list = track().getPluginList().getPlugins();
    EXPECT_LT (list.indexOf (unnamed), list.indexOf (named)) << "slot 2 goes in front of slot 4";

    EXPECT_EQ (chains->findInsert ("eq-a"), named);
    EXPECT_EQ (chains->findTrackOfInsert ("eq-a"), &track());
    EXPECT_EQ (chains->recordOf (*named)["id"].toString(), "eq-a");
}

TEST_F (InsertChainsOfAnEdit, TracksAreNamedByRoutingIdWithTheMasterAs999)
{
    struct Case { const char* id; bool found; };
    for (const auto& c : { Case { "999", true }, Case { "", false }, Case { "12345", false } })
        EXPECT_EQ (chains->findTrack (c.id) != nullptr, c.found) << c.id;

    EXPECT_EQ (chains->findTrack ("999"), engine->getEdit()->getMasterTrack());
    EXPECT_EQ (chains->findTrack (engine->getRoutingTrackId (track())), &track());
}

// The index must never answer with a plug-in that went, nor miss one added behind its back.
TEST_F (InsertChainsOfAnEdit, TheIndexNeverAnswersFromAStaleChain)
{
    auto* placed = chains->placeInsert (track(), make(), 0, "eq-a");
    ASSERT_EQ (chains->findInsert ("eq-a"), placed);

    // Both are taken before the removal, since afterwards the list can no longer tell where the
    // plug-in stood.
    const auto copy = placed->state.createCopy();
    const auto listIndex = track().getPluginList().indexOf (placed);
    placed->deleteFromParent();
    EXPECT_EQ (chains->findInsert ("eq-a"), nullptr) << "removed from its chain";

    chains->restoreAt (track(), listIndex, copy);
    auto* restored = chains->findInsert ("eq-a");
    ASSERT_NE (restored, nullptr) << "put back as it was";
    EXPECT_EQ (track().getPluginList().indexOf (restored), listIndex);

    // The id is set only once the plug-in is in the list, so the lookup has to notice a changed
    // property as well as a new list entry.
    auto added = track().getPluginList().insertPlugin (make(), -1);
    added->state.setProperty ("ovAppInsertId", "behind", nullptr);
    EXPECT_EQ (chains->findInsert ("behind"), added.get()) << "added to the list directly";

    // The pointer in added still keeps the old plug-in alive, so being alive is not enough: the
    // lookup has to go by the current Edit.
    engine->replaceWithEmptyEdit();
    EXPECT_EQ (chains->findInsert ("behind"), nullptr) << "a new Edit";
    EXPECT_EQ (chains->findInsert ("eq-a"), nullptr);
}
