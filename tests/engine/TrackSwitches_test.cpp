/*
 * Checks the arm and monitor switches kept for each track id, where a switch never made differs
 * from one turned off. isArmed and isMonitoring give false for both; for monitoring,
 * hasMonitoringSetting tells them apart. The second test runs each way of removing switches on the
 * same starting state.
 */
#include "engine/TrackSwitches.h"

#include <gtest/gtest.h>

using namespace ostrevane;
using ostrevane::engine::TrackSwitches;

TEST (TrackSwitches, EachSwitchIsItsOwnAndATrackWithoutOneHasNone)
{
    TrackSwitches switches;
    EXPECT_FALSE (switches.isArmed ("1"));
    EXPECT_FALSE (switches.isMonitoring ("1"));
    EXPECT_FALSE (switches.hasMonitoringSetting ("1"));

    switches.setArmed ("1", true);
    switches.setMonitoring ("2", false);
    EXPECT_TRUE (switches.isArmed ("1"));
    EXPECT_FALSE (switches.isMonitoring ("1")) << "arming does not monitor";
    EXPECT_FALSE (switches.hasMonitoringSetting ("1"));
    EXPECT_FALSE (switches.isMonitoring ("2"));
    EXPECT_TRUE (switches.hasMonitoringSetting ("2")) << "monitoring switched off is still a setting the page made";
}

TEST (TrackSwitches, DisarmingForgettingAndClearing)
{
    // A plain function pointer, so the lambdas below cannot capture and get the switches as their
    // argument. The four flags are the state expected afterwards.
    struct Case { const char* name; void (*act) (TrackSwitches&); bool armed1, monitoring1, setting1, armed2; };

    const Case cases[] {
        { "disarm turns an arming switch off", [] (TrackSwitches& s) { s.disarm ("1"); }, false, true, true, true },
        { "disarm leaves a track without a switch alone", [] (TrackSwitches& s) { s.disarm ("3"); }, true, true, true, true },
        { "forget drops both of one track's switches", [] (TrackSwitches& s) { s.forget ("1"); }, false, false, false, true },
        { "clear drops every switch", [] (TrackSwitches& s) { s.clear(); }, false, false, false, false },
    };

    for (const auto& c : cases)
    {
        // Made anew for each case, since the action changes it. Track "2" is armed to show whether
        // an action on "1" reaches further.
        TrackSwitches switches;
        switches.setArmed ("1", true);
        switches.setMonitoring ("1", true);
        switches.setArmed ("2", true);

        c.act (switches);
        EXPECT_EQ (switches.isArmed ("1"), c.armed1) << c.name;
        EXPECT_EQ (switches.isMonitoring ("1"), c.monitoring1) << c.name;
        EXPECT_EQ (switches.hasMonitoringSetting ("1"), c.setting1) << c.name;
        EXPECT_EQ (switches.isArmed ("2"), c.armed2) << c.name;
        EXPECT_FALSE (switches.isArmed ("3")) << c.name << ": disarming creates no switch";
    }
}
