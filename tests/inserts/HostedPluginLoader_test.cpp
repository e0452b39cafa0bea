/*
 * Checks what the plug-in loader answers when no hosted plug-in is involved, and what becomes of
 * its pedal file when it is destroyed. The fixture puts an InsertManager on the engine it inherits
 * and reaches the loader through that manager, so resetting the manager is how a test ends the
 * loader.
 */
#include "InsertTestEdit.h"
#include "inserts/HostedPluginLoader.h"
#include "inserts/InsertManager.h"
#include "pluginscan/ScanStateFolder.h"

#include <gtest/gtest.h>

using namespace ostrevane;
using namespace ostrevane::inserts;

namespace
{
    struct LoaderOfInserts : test::InsertTestEdit
    {
        std::unique_ptr<InsertManager> inserts = std::make_unique<InsertManager> (*engine);

        HostedPluginLoader& loader()   { return inserts->hostedPlugins(); }
    };
}

TEST_F (LoaderOfInserts, WhatNeedsNoHostedPluginIsAnsweredAtOnce)
{
    inserts->createInsert ("1", "EQ", -1, "eq", {}, {}, nullptr, {});

    for (const auto* id : { "eq", "unknown", "" })
    {
        // Starts without a value, so the check fails both when the callback has not run by the
        // time whenInsertLoaded returns and when it ran with false.
        std::optional<bool> ended;
        loader().whenInsertLoaded (id, [&ended] (bool e) { ended = e; });
        EXPECT_EQ (ended, std::optional<bool> (true)) << id;
    }

    EXPECT_FALSE (loader().resolvePluginDescription ("EQ", {}).has_value()) << "the program's own type";

    const auto [reason, detail] = loader().reasonForMissingPlugin ("/nowhere/Gone.vst3", {}, {});
    EXPECT_EQ (reason, "not_installed") << "without a scanner nothing is known to be blocked";
    EXPECT_TRUE (detail.isEmpty());
}

// A pedal this run wrote is no crash once the loader goes; one it never wrote is the last
// run's, which the next start must still see.
TEST_F (LoaderOfInserts, OnlyThePedalOfThisRunGoesWithTheLoader)
{
    struct Case { const char* what; juce::int64 writes; bool remains; };

    for (const auto& c : { Case { "written in this run", 1, false }, Case { "left by the last run", 0, true } })
    {
        // The first case ends by destroying the manager, so the second has to build its own.
        if (inserts == nullptr)
            inserts = std::make_unique<InsertManager> (*engine);

        const auto pedal = pluginscan::instantiatePedalFile();
        ASSERT_TRUE (pedal.getParentDirectory().createDirectory());
        ASSERT_TRUE (pedal.replaceWithText ("/plugins/Some.vst3"));

        *loader().instantiatePedalClock = c.writes;
        inserts.reset();
        EXPECT_EQ (pedal.existsAsFile(), c.remains) << c.what;
    }
}
