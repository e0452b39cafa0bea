/*
 * Checks that a region edit is pushed to the open MIDI editor and its tool, and stops once they
 * close. The fixture adds to SessionBridge a way to call as another page and a way to read the
 * regionList events in bridge.lines. Those lines pile up until cleared, so the test clears them
 * before each edit it measures.
 */
#include "support/SessionBridge.h"

#include <gtest/gtest.h>

namespace
{
using ostrevane::test::BridgeHarness;
using ostrevane::test::SessionBridge;

/** The MIDI windows follow the region list while the editor is open. */
struct SecondaryWindowRegionList : SessionBridge
{
    /** The "regionList" data pushed to a window's page so far. */
    std::vector<juce::var> regionListsTo (const juce::String& window) const
    {
        // Reads without removing, so it can be polled while waiting. The data is returned as
        // pushed, still a snapshot reference, because the test compares the references themselves.
        std::vector<juce::var> found;

        for (const auto& line : bridge.lines)
            if (line.hasProperty ("event") && line["window"].toString() == window)
                if (const auto envelope = juce::JSON::parse (line["event"].toString()); envelope["event"].toString() == "regionList")
                    found.push_back (envelope["data"]);

        return found;
    }

    juce::var callFrom (const juce::String& origin, const juce::String& method, const juce::String& params)
    {
        const auto reply = bridge.call (BridgeHarness::request (method, "w", json (params)), origin);
        return juce::JSON::parse (reply)["result"];
    }
};

TEST_F (SecondaryWindowRegionList, ARegionEditReachesTheEditorAndEachToolThroughOneSnapshot)
{
    ASSERT_TRUE (call ("tracks.create", json (R"({"type": "midi", "id": "1700000000002"})")).isObject());
    call ("midiEditor.openWindow", json (R"({"trackId": "1700000000002", "title": "Keys"})"));
    callFrom ("#midi-editor-window", "midiEditorWindow.openTool", R"({"trackId": "1700000000002", "tool": "eventList"})");
    bridge.clearLines();

    call ("regions.createMidi", json (R"({"trackId": "1700000000002", "regionId": "m", "startTicks": 0, "endTicks": 7680, "midiNotes": []})"));
    // Waits for the tool's list only. The exact counts below then require the editor's to have
    // arrived as well, and neither to have come twice.
    ASSERT_TRUE (BridgeHarness::pumpUntil ([this] { return ! regionListsTo ("#midi-tool-window:eventList").empty(); }));

    const auto toEditor = regionListsTo ("#midi-editor-window");
    const auto toTool = regionListsTo ("#midi-tool-window:eventList");
    ASSERT_EQ (toEditor.size(), 1u);
    ASSERT_EQ (toTool.size(), 1u);
    EXPECT_EQ (toEditor[0]["resourcePath"], toTool[0]["resourcePath"]) << "one snapshot for every window";

    const auto list = resolve (toEditor[0]);
    ASSERT_TRUE (list.isArray());
    EXPECT_EQ (list[0]["id"].toString(), "m");

    // Closed, the windows hear nothing more.
    call ("midiEditor.closeWindow");
    bridge.clearLines();
    call ("regions.delete", json (R"({"regionId": "m"})"));
    // The regionListV2 event shows that the deletion has been published; only then does finding no
    // regionList for the closed windows mean anything.
    ASSERT_TRUE (BridgeHarness::pumpUntil ([this] { return eventNames().contains ("regionListV2"); }));
    EXPECT_TRUE (regionListsTo ("#midi-editor-window").empty());
    EXPECT_TRUE (regionListsTo ("#midi-tool-window:eventList").empty());
}
} // namespace
