#include "support/SessionBridge.h"

using ostrevane::test::SessionBridge;

struct MarkerCommands : SessionBridge
{
    juce::StringArray ids()
    {
        juce::StringArray list;
        const auto all = call ("markers.getAll");
        for (const auto& m : *all.getArray())
            list.add (m["id"].toString());
        return list;
    }
};

TEST_F (MarkerCommands, IdsCountOnAcrossASessionReset)
{
    EXPECT_EQ (call ("markers.add", json (R"({"name":"Intro"})"))["id"].toString(), "marker-1");
    EXPECT_EQ (call ("markers.add")["id"].toString(), "marker-2");

    EXPECT_TRUE (call ("session.reset")["success"]);
    EXPECT_EQ (call ("markers.getAll").size(), 0);
    EXPECT_EQ (call ("markers.add")["id"].toString(), "marker-3");
}

TEST_F (MarkerCommands, ObjectsAndPositionPairs)
{
    const auto marker = call ("markers.add", json (R"({"markerId":"m","positionTicks":0,"positionMillis":2000,"name":"Verse"})"));
    EXPECT_EQ (juce::JSON::toString (marker, true), R"({"id": "m", "name": "Verse", "position": {"ticks": 3840.0, "millis": 2000.0}})");

    EXPECT_EQ (static_cast<double> (call ("markers.add", json (R"({"positionTicks":0,"positionMillis":1000})"))["position"]["ticks"]), 1920.0);

    struct Case { const char* update; double ticks; const char* name; };
    const Case cases[] = {
        { R"({"markerId":"m","name":"Chorus"})",                         3840, "Chorus" },
        { R"({"markerId":"m","positionMillis":500})",                    960, "Chorus" },
        { R"({"markerId":"m","positionTicks":0,"positionMillis":500})",  0, "Chorus" },
        { R"({"markerId":"m","positionMillis":1500})",                   2880, "Chorus" },
        { R"({"markerId":"m","positionMillis":-3})",                     0, "Chorus" },
    };

    for (const auto& c : cases)
    {
        const auto updated = call ("markers.update", json (c.update));
        EXPECT_EQ (static_cast<double> (updated["position"]["ticks"]), c.ticks) << c.update;
        EXPECT_EQ (updated["name"].toString(), c.name) << c.update;
    }
}

TEST_F (MarkerCommands, SharedIdsOrderAndRefusals)
{
    call ("markers.add", json (R"({"markerId":"a","positionTicks":9600})"));
    call ("markers.add", json (R"({"markerId":"b","positionTicks":0})"));
    call ("markers.add", json (R"({"markerId":"a","positionTicks":960})"));
    EXPECT_EQ (ids().joinIntoString (","), "a,b,a") << "insertion order, whatever the positions";

    call ("markers.update", json (R"({"markerId":"a","name":"first only"})"));
    const auto all = call ("markers.getAll");
    EXPECT_EQ (all[0]["name"].toString(), "first only");
    EXPECT_EQ (all[2]["name"].toString(), "");

    bridge.clearLines();
    const auto deleted = call ("markers.delete", json (R"({"markerId":"a"})"));
    EXPECT_TRUE (deleted["success"]);
    EXPECT_EQ (deleted["markerId"].toString(), "a");
    EXPECT_EQ (ids().joinIntoString (","), "b");
    EXPECT_EQ (eventNames().joinIntoString (","), "markerList");
    EXPECT_EQ (lastEvent ("markerList").size(), 1);

    bridge.clearLines();
    const auto missing = call ("markers.delete", json (R"({"markerId":"a"})"));
    EXPECT_EQ (errorCode (missing), "NOT_FOUND");
    EXPECT_EQ (errorMessage (missing), "Marker not found");
    EXPECT_TRUE (eventNames().isEmpty()) << "a failed delete pushes nothing";

    EXPECT_EQ (errorMessage (call ("markers.update", json (R"({"markerId":"zz","name":"x"})"))), "Marker not found");
    EXPECT_EQ (call ("markers.move").toString(), "error: unknown markers method: markers.move");
}
