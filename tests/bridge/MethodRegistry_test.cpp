/*
 * Checks the method registry against the code that consults it: lookups, routing, window gates,
 * the size gate and a running bridge. The plain tests walk the rows and compare what a row
 * declares with what those functions answer for its name. The fixture tests then send requests
 * through one bridge and inspect the replies and stored state. A new row is picked up by the walks
 * without further work, but the lists written out here, such as lane names, large requests and
 * methods that end the window's life, must be kept in step by hand.
 */
#include "bridge/AsyncCommandDispatcher.h"
#include "bridge/BridgeMessages.h"
#include "bridge/MethodRegistry.h"
#include "bridge/WindowGates.h"
#include "bridge/WorkerLaneTable.h"
#include "bridge/PageMethodNames.h"
#include "support/SessionBridge.h"

#include <gtest/gtest.h>

#include <set>

using namespace ostrevane;
using namespace ostrevane::bridge;

namespace
{
    // Points at the registry's own entries instead of copying them, which lets the lookup test
    // compare addresses.
    struct Visited
    {
        const CommandFamilyTable* family;
        const MethodRow* row;
    };

    // Flattens the families into one list, so tests can reorder rows and leave a test from inside
    // a plain loop, which the callback form would not allow.
    std::vector<Visited> everyRow()
    {
        std::vector<Visited> rows;
        forEachMethodRow ([&] (const CommandFamilyTable& family, const MethodRow& row) { rows.push_back ({ &family, &row }); });
        return rows;
    }

    /** Params that meet a long command's condition. */
    juce::var paramsFor (const MethodRow& row)
    {
        // The condition is added just for rows with that trait; other rows get an empty object.
        auto* params = new juce::DynamicObject();
        if (row.has (longWithExternalState))
            params->setProperty ("includeExternalState", true);
        // The var holds a counted reference to the new object, which is deleted when the last var
        // lets go.
        return juce::var (params);
    }
} // namespace

TEST (MethodRegistry, NoTwoRowsShareANameAndEveryRowIsFoundWhereItIsKept)
{
    const auto rows = everyRow();
    // Guards the loop below, which would pass without checking anything if the registry came back
    // empty.
    ASSERT_GT (rows.size(), 200u);

    std::set<std::string> names;

    for (const auto& [family, row] : rows)
    {
        SCOPED_TRACE (row->name);
        EXPECT_TRUE (names.insert (row->name).second) << "a second row named " << row->name;
        // Compares pointers, so the lookup must return this very row. With two rows of one name,
        // at least one of them would fail here.
        EXPECT_EQ (findMethodRow (row->name), row);
        EXPECT_EQ (findFamilyOfMethod (row->name), family);
    }
}

TEST (MethodRegistry, RowsGoByTheNamesThePageCallsAndEveryNameIsTaken)
{
    const std::set<std::string> pageNames (std::begin (test::pageMethodNames), std::end (test::pageMethodNames));
    // The set drops repeats, so its size falls below the array's as soon as one name is listed
    // twice.
    ASSERT_EQ (pageNames.size(), std::size (test::pageMethodNames)) << "a name listed twice";

    std::set<std::string> rowNames;

    for (const auto& [family, row] : everyRow())
    {
        rowNames.insert (row->name);
        EXPECT_EQ (pageNames.count (row->name), 1u) << "a row the page never calls by this name: " << row->name;
    }

    // A name without a row is one a secondary window's family answers for every verb.
    for (const auto& name : pageNames)
    {
        if (rowNames.count (name) != 0)
            continue;

        // Takes the first family in chain order that accepts the name, or null when none does.
        const auto* family = [&]() -> const CommandFamilyTable*
        {
            for (const auto* f : commandChain())
                if (familyTakes (*f, name))
                    return f;
            return nullptr;
        }();

        // Stops the test on null, because the next check reads through the pointer.
        ASSERT_NE (family, nullptr) << "no family takes " << name;
        EXPECT_NE (family->fallback, nullptr) << "no row and no family answer for " << name;
    }
}

TEST (MethodRegistry, EveryRowIsReachedByTheDispatcherThatRunsIt)
{
    // Lane jobs may use these three names; worker jobs may also name "analysis" or "tempo".
    const std::set<std::string> laneNames { "localIo", "network", "longJobs" };
    const std::set<std::string> poolNames { "localIo", "network", "longJobs", "analysis", "tempo" };

    for (const auto& [family, row] : everyRow())
    {
        SCOPED_TRACE (row->name);

        // The chain takes it in its own family.
        if (row->reachesChain())
        {
            // Classifying goes by name alone, so this catches a row kept in one family while its
            // name leads to another.
            EXPECT_EQ (classifyCommand (row->name), family->family);
        }

        // The bridge entry puts lane rows on their lane.
        EXPECT_EQ (isWorkerLaneMethod (row->name), row->place.runs == RunsOn::laneJob);
        // The lane is looked up just for lane jobs; the check above already requires that other
        // rows are not claimed by a lane.
        if (row->place.runs == RunsOn::laneJob)
        {
            EXPECT_EQ (laneNameForMethod (row->name), juce::String (row->place.lane));
            EXPECT_EQ (laneNames.count (row->place.lane), 1u) << row->place.lane;
        }

        // The long-command dispatcher finds every long command, with its condition met.
        EXPECT_EQ (findAsyncCommand (row->name, paramsFor (*row)).has_value(), row->isLongCommand());

        if (row->place.runs == RunsOn::workerJob)
        {
            EXPECT_EQ (poolNames.count (row->place.lane), 1u) << row->place.lane;
        }

        // Checked in one direction: a long handler implies a long command, but a long command may
        // lack a handler and then answers that it is not available.
        if (row->longHandler != nullptr)
        {
            EXPECT_TRUE (row->isLongCommand());
        }
    }
}

TEST (MethodRegistry, TheWindowGatesLetEachRowThroughFromItsWindowsOnly)
{
    const juce::StringArray shownTracks { "t1" };
    // The track is among the shown ones and the insert matches the plugin window's origin, so a
    // refusal comes from the row's missing trait and not from a foreign target.
    const auto params = juce::JSON::parse (R"({"trackId": "t1", "insertId": "insert-1"})");

    struct Window { const char* origin; Trait trait; };
    const Window windows[] = {
        { "#midi-editor-window",                 fromMidiEditorWindow },
        { "#midi-tool-window:eventList",         fromMidiToolWindow },
        { "#automation-window",                  fromAutomationWindow },
        { "insert-1",                            fromPluginWindow },
    };

    for (const auto& [family, row] : everyRow())
    {
        for (const auto& window : windows)
        {
            SCOPED_TRACE (juce::String (row->name) + " from " + window.origin);
            // A void result means the call is let through. Comparing it with the trait catches
            // both a wrongly refused row and a wrongly admitted one.
            EXPECT_EQ (checkWindowCommand (window.origin, row->name, params, shownTracks).isVoid(), row->has (window.trait));
        }

        // With an empty origin no window trait is needed, and every row passes.
        EXPECT_TRUE (checkWindowCommand ({}, row->name, params, shownTracks).isVoid()) << row->name;
    }
}

TEST (MethodRegistry, OnlyRowsThatTakeLargeRequestsPassTheSizeGateWithAnOversizedText)
{
    std::set<std::string> large;

    for (const auto& [family, row] : everyRow())
    {
        SCOPED_TRACE (row->name);
        auto text = std::string (R"({"method":")") + row->name + R"(","params":{"contents":")";
        // Pads the open string to one byte over the limit. The text is never closed, so the gate
        // has to recognise the method from an incomplete request.
        text.resize (maxRequestBytes + 1, 'x');

        EXPECT_EQ (isAcceptableRequestSize (juce::String (text)), row->has (largeRequest));

        if (row->has (largeRequest))
            large.insert (row->name);
    }

    // Spelled out in full, so giving another row the large-request trait fails here until this
    // list is changed too.
    EXPECT_EQ (large, (std::set<std::string> { "bridge.writeRequestResource", "fs.writeFileAtomic" }));
}

//==============================================================================
struct RegistryWalk : test::SessionBridge
{
    /** The rows in walking order: those that end the window's life come last. */
    std::vector<Visited> rowsInWalkingOrder()
    {
        // One bridge serves the whole walk, so a method that ends the window's life must not run
        // before the others have answered.
        const std::set<std::string> lifeEnders { "app.shutdownUiReady", "app.cancelQuit", "app.closeWindow", "app.confirmQuit" };

        auto rows = everyRow();
        // Keeps the registry order within both groups: A, app.closeWindow, B becomes A, B,
        // app.closeWindow.
        std::stable_partition (rows.begin(), rows.end(), [&] (const Visited& v) { return lifeEnders.count (v.row->name) == 0; });
        return rows;
    }

    /** Calls a row the way the page does. A dialog row answers only when its dialog
        closes: its user cancels it. */
    juce::var answerOf (const MethodRow& row)
    {
        const auto request = test::BridgeHarness::request (row.name, "t", paramsFor (row));

        // The harness has to close the dialog as part of the call; the empty var is the result of
        // a cancelled one.
        if (row.place.runs == RunsOn::dialog)
            return resultOf (bridge.callClosingDialog (request, juce::var()));

        return callText (request);
    }
};

TEST_F (RegistryWalk, EveryServedNameAnswersSomethingOtherThanTheUnknownMethodText)
{
    for (const auto& [family, row] : rowsInWalkingOrder())
    {
        SCOPED_TRACE (row->name);

        const auto answer = answerOf (*row);
        ASSERT_NE (answer.toString(), "<no reply>");

        // Compared as JSON texts: a var compares loosely across types.
        const auto answerText = juce::JSON::toString (answer, true);
        // The text depends on the family as well as the name, so it is built from the family the
        // name classifies to.
        const auto unknown = juce::JSON::toString (unknownMethodText (classifyCommand (row->name), row->name), true);

        if (row->isLongCommand())
        {
            // The whole message must match. A long command "x.y" without a handler has to answer
            // "x.y is not available in this build.", and one with a handler must answer something
            // else.
            const auto unavailable = errorMessage (answer) == juce::String (row->name) + " is not available in this build.";
            EXPECT_EQ (unavailable, row->longHandler == nullptr) << juce::JSON::toString (answer);
        }
        else if (row->handler != nullptr || family->fallback != nullptr)
        {
            EXPECT_NE (answerText, unknown);
        }
        else
        {
            // Declared for its gates, lane and routing; its service is not in this build.
            EXPECT_EQ (answerText, unknown);
        }
    }
}

//==============================================================================
namespace
{
    /** Keys the families read, each given a value of the wrong kind. */
    const char* const commonKeys[] = {
        "id", "name", "trackId", "trackIds", "busId", "insertId", "sendId", "regionId", "regionIds", "clipId",
        "markerId", "jobId", "path", "filePath", "outputPath", "sourcePath", "startPath", "resourceFile",
        "text", "message", "color", "type", "kind", "mode", "key", "direction", "url", "details", "incidentType",
        "reportId", "references", "sourceRoot", "destinationRoot", "parameterId", "value", "values", "lanes",
        "points", "notes", "pluginPath", "pluginUniqueId", "state", "bounds", "tool", "channel", "generation",
        "token", "paintedText", "legacySourcePath", "enabled", "bypassed", "definition", "headers", "changes",
        "destinationTrackId", "targetId", "parameters", "phase", "context", "profileName", "label",
        "target", "lane", "routing", "inputRouting", "outputRouting", "keepWhenUnavailable", "chain", "messages",
        "map", "tracks", "buses", "inserts", "markers", "regions", "clips", "sends", "keyInput", "settings",
    };

    // Builds params with the same value under each common key: "{}" gives {"id": {}, "name": {},
    // ...}. Add a key above when a family starts reading a new one.
    juce::var everyKeyAs (const juce::String& valueText)
    {
        auto* params = new juce::DynamicObject();
        // The text is parsed again for each key, so no two keys share one object or array.
        for (auto* key : commonKeys)
            params->setProperty (key, juce::JSON::parse (valueText));
        return juce::var (params);
    }

    /** Whether a protocol line carries a framework text that stands for a value it could
        not convert: an address ("Object 0x…") or "[Array]". */
    bool carriesConversionText (const juce::String& text)
    {
        return text.contains ("Object 0x") || text.contains ("[Array]");
    }
} // namespace

TEST_F (RegistryWalk, ObjectsAndArraysWhereTextsAndObjectsAreReadAnswerWithoutAddressesOrCrashes)
{
    struct Shape { const char* what; juce::var params; };
    // The first shape replaces the params object itself; the others keep it and change the kind of
    // each value.
    const Shape shapes[] = {
        { "params an array",           juce::JSON::parse ("[{\"name\": 1}]") },
        { "every key an object",       everyKeyAs ("{}") },
        { "every key an array",        everyKeyAs ("[[1], {\"a\": [2]}]") },
        { "every key an array of objects", everyKeyAs ("[{}, {}]") },
    };

    for (const auto& shape : shapes)
    {
        for (const auto& [family, row] : everyRow())
        {
            // These end the window's life; they read no params.
            if (juce::StringArray { "app.shutdownUiReady", "app.cancelQuit", "app.closeWindow", "app.confirmQuit" }.contains (row->name))
                continue;

            SCOPED_TRACE (juce::String (row->name) + ", " + shape.what);
            // Emptied before the call, so a line found below belongs to this row and not to an
            // earlier one.
            bridge.clearLines();

            const auto request = test::BridgeHarness::request (row->name, "t", shape.params);
            const auto reply = row->place.runs == RunsOn::dialog ? bridge.callClosingDialog (request, juce::var())
                                                                   : bridge.call (request);
            ASSERT_NE (reply, "<no reply>");

            // Looks through the recorded lines and not just the reply, so text sent by another
            // route is checked as well.
            for (const auto& line : bridge.lines)
            {
                const auto text = juce::JSON::toString (line, true);
                EXPECT_FALSE (carriesConversionText (text)) << text.substring (0, 400);
            }

            // What a row stored is seen by the lists the page reads back.
            for (auto* list : { "tracks.getAll", "markers.getAll", "buses.getAll", "regions.getAll", "sends.getAll" })
            {
                // Read back after every row, so the trace names the row whose call first let such
                // a text into the stored state.
                const auto text = juce::JSON::toString (call (list), true);
                EXPECT_FALSE (carriesConversionText (text)) << list << ": " << text.substring (0, 400);
            }
        }
    }
}

TEST_F (RegistryWalk, AHydrationNamesNoAddressForAnIdOfTheWrongKind)
{
    // Ids come as an empty object, an empty array and a filled object, and some names and types
    // are of the wrong kind too.
    const auto result = call ("session.hydrate", json (R"({"tracks": [{"id": {}}, {"id": []}, {"id": {"a": 1}, "name": {}}],
                                                          "buses": [{"id": {}, "name": []}],
                                                          "inserts": [{"id": {}, "trackId": [], "pluginType": {}}]})"));
    const auto text = juce::JSON::toString (result, true);
    EXPECT_FALSE (carriesConversionText (text)) << text;
    // The result alone would not show what was stored, so the track list is read back as well.
    EXPECT_FALSE (carriesConversionText (juce::JSON::toString (call ("tracks.getAll"), true)));
}
