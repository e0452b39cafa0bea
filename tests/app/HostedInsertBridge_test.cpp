/*
 * Drives the main window's insert commands through a test bridge and compares the JSON a page gets
 * back with the insert manager's state and with files on disk. The tests mostly register a plug-in
 * with the engine, make track "1", create an insert through the page's own command and wait for
 * its event before asking further questions. Plug-in state is written beside the project, so
 * session.setProjectPath has to come before a state request that is meant to succeed. The last
 * test also holds up the I/O lane, to change a parameter between the capture of a save and its
 * writing.
 */
#include "diagnostics/PluginFaultCapture.h"
#include "engine/EngineManager.h"
#include "inserts/InsertManager.h"
#include "inserts/HostedPluginState.h"
#include "support/SessionBridge.h"
#include "support/TestPlugins.h"

#include "te/Engine.h"
#include "te/plugins/PluginManager.h"

#include <gtest/gtest.h>

using namespace ostrevane;

namespace
{
    struct HostedInsertBridge : test::SessionBridge
    {
        // Hands out the running engine's own manager by reference. What a test adds to or clears
        // from knownPluginList here is therefore what the window's commands see on their next
        // call.
        te::PluginManager& plugins()    { return bridge.window().getWorkstation().getEngineManager().getEngine().getPluginManager(); }

        juce::String firstTrackId()
        {
            // The test picks the ID "1" and passes it in, so it can return the same constant
            // without reading anything back from the engine.
            bridge.window().getWorkstation().getEngineManager().createTrack ("audio", "A", 0, "1", {}, {}, 2);
            return "1";
        }

        /** The reply's result as it came, without following a resource path. */
        juce::var rawCall (const juce::String& method, const juce::var& params = {})
        {
            // The reply is an envelope holding the request's ID and its "result"; only the result
            // is returned. Errors are carried inside the result as well, so a refused call gives
            // an object with an "error" member here.
            return juce::JSON::parse (bridge.call (test::BridgeHarness::request (method, "t", params)))["result"];
        }

        /** Creates an insert through the page and waits for its announcement. */
        juce::var createThroughPage (const juce::String& trackId, const juce::String& type, const juce::String& insertId,
                                     const juce::var& stateRef = {})
        {
            // DynamicObject is reference counted. The juce::var built for the call below takes the
            // reference, so this raw pointer must not be deleted by hand.
            auto* params = new juce::DynamicObject();
            params->setProperty ("trackId", trackId);
            params->setProperty ("pluginType", type);
            params->setProperty ("insertId", insertId);
            // Without a state object the property is left out altogether rather than sent as null.
            // The default argument thus asks for a plug-in with no saved state.
            if (stateRef.isObject())
                params->setProperty ("externalStateRef", stateRef);

            // The wait below looks at the lines gathered so far, so they are cleared first.
            // Otherwise the success of an earlier insert, such as "g1" before "eq-1", would end
            // the wait at once and be returned as the answer for the new one.
            bridge.clearLines();
            call ("inserts.create", juce::var (params));
            test::pumpUntil ([&] { return eventNames().contains ("insertCreationSucceeded") || eventNames().contains ("insertCreationFailed"); });
            // A wait that times out also takes the failure branch. Callers therefore check that
            // "status" is "created" before they use the insert.
            return eventNames().contains ("insertCreationSucceeded") ? lastEvent ("insertCreationSucceeded") : lastEvent ("insertCreationFailed");
        }
    };
}

// The revision follows the catalogue's content, not the number of requests. Asking again keeps
// revision 1 and its path, while one added plug-in gives revision 2 with a new path, and the old
// path stops being served.
TEST_F (HostedInsertBridge, TheCatalogueIsPublishedOnceAndOnlyItsCurrentPathIsServed)
{
    // Empties the list of scanned plug-ins so that the total of 28 counts the built-in types
    // alone.
    plugins().knownPluginList.clear();
    const auto page = rawCall ("inserts.getAvailablePluginsPage");
    EXPECT_EQ (juce::JSON::toString (page, true),
               R"({"revision": 1, "resourcePath": "ostrevane/plugin-catalog/available-1.json", "total": 28})");
    // Compared as text with the first reply, so a second request that raised the revision or
    // changed the path would fail here.
    EXPECT_EQ (juce::JSON::toString (rawCall ("inserts.getAvailablePluginsPage"), true), juce::JSON::toString (page, true));
    // The older command gives the same page description plus a "deprecated" mark. It shares the
    // revision with the paged command instead of publishing a catalogue of its own.
    EXPECT_EQ (juce::JSON::toString (rawCall ("inserts.getAvailablePlugins"), true),
               R"({"revision": 1, "resourcePath": "ostrevane/plugin-catalog/available-1.json", "total": 28, "deprecated": true})");

    // The path from the reply is asked for with a leading slash, as the window's resource lookup
    // gets it. The answer is optional: an empty one means that nothing is served there.
    const auto served = bridge.window().getResource ("/ostrevane/plugin-catalog/available-1.json");
    ASSERT_TRUE (served.has_value());
    // The served bytes carry their own size, which is passed on so that the conversion does not
    // depend on a terminating NUL.
    const auto rows = juce::JSON::parse (juce::String::fromUTF8 ((const char*) served->data.getData(), (int) served->data.getSize()));
    // Stops the test if the count is off, since the checks below read rows by fixed index; with 28
    // rows the last index is 27.
    ASSERT_EQ (rows.size(), 28);
    EXPECT_EQ (juce::JSON::toString (rows[0], true),
               R"({"type": "EQ", "name": "EQ", "category": "EQ", "isBuiltIn": true, "isExternal": false, "isInstrument": false})");
    EXPECT_EQ (rows[27]["type"].toString(), "BASS_AMP");
    EXPECT_EQ (rows[27]["name"].toString(), "Bass Amp");
    EXPECT_EQ (rows[27]["category"].toString(), "Amp");

    // Collects the types in catalogue order. The comparison of the two string arrays is order
    // sensitive, so moving an instrument within the catalogue fails here too.
    juce::StringArray instruments;
    for (const auto& row : *rows.getArray())
        if ((bool) row["isInstrument"])
            instruments.add (row["type"].toString());
    EXPECT_EQ (instruments, juce::StringArray ({ "SYNTH", "DRUM_MACHINE", "INSTRUMENT_SAMPLER", "DRUM_SAMPLER" }));

    // One more known plug-in takes the total from 28 to 29 and the revision from 1 to 2. A page
    // that still holds the address of revision 1 gets nothing from it and has to ask for the new
    // one.
    ASSERT_TRUE (test::addKnownPlugin (plugins(), test::gainPluginBundle()).has_value());
    const auto next = rawCall ("inserts.getAvailablePluginsPage");
    EXPECT_EQ ((int) next["revision"], 2);
    EXPECT_EQ ((int) next["total"], 29);
    EXPECT_FALSE (bridge.window().getResource ("/ostrevane/plugin-catalog/available-1.json").has_value());
    EXPECT_TRUE (bridge.window().getResource ("/ostrevane/plugin-catalog/available-2.json").has_value());
}

// Follows one state through its whole life: refused without a project, written to a sidecar named
// by its hash, then handed to a second insert that must come up with the same parameter value.
TEST_F (HostedInsertBridge, SavingWritesSidecarsBesideTheProjectAndCreationRestoresThem)
{
    const auto gain = test::addKnownPlugin (plugins(), test::gainPluginBundle());
    ASSERT_TRUE (gain.has_value());
    const auto track = firstTrackId();
    ASSERT_TRUE (track.isNotEmpty());

    const auto created = createThroughPage (track, gain->createIdentifierString(), "g1");
    ASSERT_EQ (created["status"].toString(), "created") << juce::JSON::toString (created);

    const auto withState = json (R"({"insertId": "g1", "includeExternalState": true})");
    // The insert exists at this point and the request is the one that succeeds later. What fails
    // is the missing project path, so the error code is "IO".
    const auto noProject = call ("inserts.getById", withState);
    EXPECT_EQ (errorCode (noProject), "IO");
    EXPECT_EQ (errorMessage (noProject), "No active project path for external plugin state.");

    // The folder is created but song.ovs is not. The path alone decides where the sidecars go, so
    // a project that has not been saved yet can already hold plug-in state.
    const auto folder = home.home.getChildFile ("Songs");
    const auto project = folder.getChildFile ("song.ovs");
    ASSERT_TRUE (folder.createDirectory());
    // JSON::toString turns the path into a quoted and escaped JSON string, so special characters
    // in the scratch folder's name cannot break the request.
    call ("session.setProjectPath", json ("{\"path\": " + juce::JSON::toString (project.getFullPathName()) + "}"));

    auto& inserts = bridge.window().getWorkstation().getInsertManager();
    auto* plugin = inserts.findInsert ("g1");
    ASSERT_NE (plugin, nullptr);
    // Sets a value that can be recognised later: the second insert, created from the saved state,
    // must report 0.25.
    inserts.setParameter ("g1", plugin->getAutomatableParameters()[0]->paramID, 0.25);

    // Read with rawCall to show that the record is in the reply itself and not behind a resource
    // path.
    const auto record = rawCall ("inserts.getById", withState);
    EXPECT_EQ (record["id"].toString(), "g1") << "the record itself, inline";
    const auto ref = record["externalStateRef"];
    ASSERT_TRUE (ref.isObject()) << juce::JSON::toString (record);
    // A SHA-256 hash is 32 bytes, so its hexadecimal text has 64 characters. The same text names
    // the sidecar file, which ties the reference to the file's name.
    const auto sha = ref["sha256"].toString();
    EXPECT_EQ (sha.length(), 64);
    const auto sidecar = folder.getChildFile ("plugin-state/sha256-" + sha + ".ovs-plugin-state");
    EXPECT_TRUE (sidecar.existsAsFile());
    // The whole reference is compared as text, so the order of its members counts as well. The
    // path is relative to the project's folder and uses a forward slash, and the size is that of
    // the file on disk.
    EXPECT_EQ (juce::JSON::toString (ref, true), "{\"version\": 1, \"path\": \"plugin-state/sha256-" + sha + ".ovs-plugin-state\", \"sha256\": \""
                                                   + sha + "\", \"size\": " + juce::String (sidecar.getSize()) + "}");

    // The list form: only the dirty insert is captured again; any other scope text captures all.
    const auto list = call ("inserts.getAll", json (R"({"includeExternalState": true, "externalStateScope": "dirty"})"));
    ASSERT_TRUE (list.isArray()) << juce::JSON::toString (list);
    EXPECT_TRUE (list[0]["externalStateRef"].isObject());

    // The reference goes back exactly as it was received. "g2" has had no parameter set by the
    // test, so a value of 0.25 can come only from the sidecar.
    const auto again = createThroughPage (track, gain->createIdentifierString(), "g2", ref);
    ASSERT_EQ (again["status"].toString(), "created");
    // The parameter ID is taken from "g1", which works because both inserts host the same plug-in.
    // The small tolerance allows for rounding on the way through the plug-in's state.
    EXPECT_NEAR ((double) inserts.getInsertById ("g2")["parameters"][plugin->getAutomatableParameters()[0]->paramID.toRawUTF8()], 0.25, 1.0e-4);
}

// Setting the project path can also name an older document whose plug-in states are embedded as
// text. They are written out as sidecars and the reply maps insert IDs to their references.
TEST_F (HostedInsertBridge, TheProjectPathMovesALegacyDocumentsStatesIntoSidecars)
{
    const auto empty = call ("session.setProjectPath", json (R"({"path": ""})"));
    EXPECT_EQ (errorCode (empty), "IO");
    EXPECT_EQ (errorMessage (empty), "The session project path is empty.");

    // This folder is not created here. That "audio-files" exists after the first successful call
    // shows that the command makes the project's folders itself.
    const auto folder = home.home.getChildFile ("Song");
    const auto params = [&] (const juce::String& legacy)
    {
        return json ("{\"path\": " + juce::JSON::toString (folder.getChildFile ("song.ovs").getFullPathName())
                     + ", \"legacySourcePath\": " + juce::JSON::toString (legacy) + "}");
    };

    // The legacy path names a directory rather than a document. The path is still set, and the
    // reply holds an empty map instead of an error.
    EXPECT_EQ (juce::JSON::toString (call ("session.setProjectPath", params (home.home.getFullPathName())), true), R"({"legacyStateRefs": {}})");
    EXPECT_TRUE (folder.getChildFile ("audio-files").isDirectory());

    // Builds an embedded state: a binary ValueTree turned into text by MemoryBlock's own encoding.
    // That encoding puts the byte count before the data and is not standard Base64, so another
    // encoder would not do here.
    juce::ValueTree tree ("PLUGIN");
    tree.setProperty ("type", "vst", nullptr);
    juce::MemoryOutputStream out;
    tree.writeToStream (out);
    const auto legacy = home.home.getChildFile ("old.json");
    legacy.replaceWithText ("{\"inserts\": [{\"id\": \"a\", \"externalState\": \"" + out.getMemoryBlock().toBase64Encoding() + "\"}]}");

    const auto migrated = call ("session.setProjectPath", params (legacy.getFullPathName()));
    // References are keyed by the insert's ID in the old document, here "a".
    const auto ref = migrated["legacyStateRefs"]["a"];
    ASSERT_TRUE (ref.isObject()) << juce::JSON::toString (migrated);
    EXPECT_TRUE (folder.getChildFile (ref["path"].toString()).existsAsFile());
    // No insert "a" exists in this session, only in the document. Its state is nevertheless cached
    // under that ID.
    EXPECT_EQ (bridge.window().getWorkstation().getInsertManager().pluginState().cachedExternalStates.count ("a"), 1u);
}

// Audio Unit requests must end in a defined error here. The cases also fix the order of the
// checks: the request's form comes first, then the insert, then the helper.
TEST_F (HostedInsertBridge, AudioUnitPathsAnswerAsOnASystemWithoutAudioUnits)
{
    const auto gain = test::addKnownPlugin (plugins(), test::gainPluginBundle());
    ASSERT_TRUE (gain.has_value());
    const auto track = firstTrackId();
    // Two loaded inserts are needed: "g1" is hosted from a bundle, while "eq-1" is a built-in type
    // and so does not count as external.
    ASSERT_EQ (createThroughPage (track, gain->createIdentifierString(), "g1")["status"].toString(), "created");
    ASSERT_EQ (createThroughPage (track, "EQ", "eq-1")["status"].toString(), "created");

    // A list of 26 items is refused for its length, just as the empty list in the second case is
    // refused.
    juce::Array<juce::var> many;
    for (int i = 0; i < 26; ++i)
        many.add (i);

    auto probe = [&] (const juce::String& id, const juce::String& mode, const juce::var& items)
    {
        auto* params = new juce::DynamicObject();
        params->setProperty ("insertId", id);
        params->setProperty ("mode", mode);
        params->setProperty ("items", items);
        return call ("inserts.probeAuParameterText", juce::var (params));
    };

    // The entries of the temporary folder are counted before and after the requests. Equal counts
    // show that none of them left a file there.
    const auto temp = juce::File::getSpecialLocation (juce::File::tempDirectory);
    const auto filesBefore = temp.getNumberOfChildFiles (juce::File::findFilesAndDirectories);

    struct Case { juce::String id, mode; juce::var items; const char* code; const char* message; };
    // "nope" appears twice to show the order of the checks. With the mode "Format" the request is
    // invalid before the insert is looked up, and mode names are case sensitive; with "parse" the
    // lookup runs and fails. Only the last case passes both checks and gets as far as the helper.
    const Case cases[] = {
        { "g1", "format", juce::var (many), "INVALID_ARGUMENT", "Invalid AU parameter conversion request" },
        { "g1", "format", juce::var (juce::Array<juce::var>()), "INVALID_ARGUMENT", "Invalid AU parameter conversion request" },
        { "nope", "Format", json ("[1]"), "INVALID_ARGUMENT", "Invalid AU parameter conversion request" },
        { "eq-1", "parse", json ("[\"1 dB\"]"), "NOT_FOUND", "Loaded external insert not found" },
        { "nope", "parse", json ("[\"1 dB\"]"), "NOT_FOUND", "Loaded external insert not found" },
        { "g1", "format", json ("[0.5]"), "PLUGIN_ERROR", "AU parameter helper is unavailable" },
    };

    for (const auto& c : cases)
    {
        const auto answer = probe (c.id, c.mode, c.items);
        EXPECT_EQ (errorCode (answer), c.code) << c.message;
        EXPECT_EQ (errorMessage (answer), c.message);
    }

    EXPECT_EQ (temp.getNumberOfChildFiles (juce::File::findFilesAndDirectories), filesBefore) << "no exchange file";

    // A single string is not taken as a list of one ID, whereas the empty list on the next line is
    // valid and gives an empty reply.
    EXPECT_EQ (errorMessage (call ("inserts.refreshProcessors", json (R"({"insertIds": "g1"})"))), "insertIds must be an array of at most 32 IDs");
    EXPECT_EQ (juce::JSON::toString (call ("inserts.refreshProcessors", json (R"({"insertIds": []})"))), "[]");
    // The request as a whole succeeds. The refusal belongs to the one insert and stands in its own
    // entry of the reply.
    const auto refreshed = call ("inserts.refreshProcessors", json (R"({"insertIds": ["g1"]})"));
    EXPECT_EQ (refreshed[0]["error"].toString(), "Processor refresh is only required for Audio Units");
}

// A plug-in that later faults is found by the shared object inside its bundle: the insert
// records its modules under the plug-in's file (what the scanner blocks), keyed by its
// identifier string.
TEST_F (HostedInsertBridge, AnInsertRecordsItsPluginsModulesUnderItsFile)
{
    // Without an armed capture there is no point in looking for recorded modules, so the test
    // stops here.
    ASSERT_TRUE (diagnostics::pluginFaultCaptureFolder() != juce::File()) << "the main window arms the capture";

    const auto gain = test::addKnownPlugin (plugins(), test::gainPluginBundle());
    ASSERT_TRUE (gain.has_value());
    const auto created = createThroughPage (firstTrackId(), gain->createIdentifierString(), "g1");
    ASSERT_EQ (created["status"].toString(), "created") << juce::JSON::toString (created);

    // The table is kept in a local variable because the iterator found below points into it.
    const auto table = diagnostics::recordedPluginModules();
    const auto record = std::find_if (table.plugins.begin(), table.plugins.end(),
                                      [&] (auto& r) { return r.key == gain->createIdentifierString(); });
    ASSERT_NE (record, table.plugins.end());
    EXPECT_EQ (record->identifier, test::gainPluginBundle().getFullPathName());
    EXPECT_EQ (record->format, "VST3");
    ASSERT_FALSE (record->ranges.empty());
    // The slash after the bundle's path makes the match stop at the folder's edge. A neighbour
    // whose name merely starts with the same text would not pass.
    EXPECT_TRUE (record->ranges[0].path.startsWith (test::gainPluginBundle().getFullPathName() + "/")) << record->ranges[0].path;
}

// An LV2 plug-in is named by its URI, and its code is its bundle's binary: that binary's
// ranges are recorded under the URI, so a fault inside it names the plug-in.
TEST_F (HostedInsertBridge, AnLv2InsertRecordsItsBundlesBinaryUnderItsUri)
{
    ASSERT_TRUE (diagnostics::pluginFaultCaptureFolder() != juce::File()) << "the main window arms the capture";

    constexpr const char* uri = "http://drobilla.net/plugins/mda/Delay";
    juce::OwnedArray<juce::PluginDescription> found;
    // Asks the LV2 format for the plug-in by its URI, where other formats would take a file. The
    // array stays empty if the format or the plug-in is not there, and the test is then skipped,
    // not failed.
    for (auto* format : plugins().pluginFormatManager.getFormats())
        if (format->getName() == "LV2")
            format->findAllTypesForFile (found, uri);
    if (found.isEmpty())
        GTEST_SKIP() << "mda-lv2 is not installed";

    plugins().knownPluginList.addType (*found.getFirst());
    const auto created = createThroughPage (firstTrackId(), found.getFirst()->createIdentifierString(), "d1");
    ASSERT_EQ (created["status"].toString(), "created") << juce::JSON::toString (created);

    // Takes a new table on each call, so it can be polled until the entry appears. It returns just
    // a yes or no, since the local table and its iterators are gone on return.
    const auto recorded = [&]
    {
        const auto table = diagnostics::recordedPluginModules();
        return std::find_if (table.plugins.begin(), table.plugins.end(), [&] (auto& r)
        {
            return r.identifier == uri && ! r.ranges.empty() && r.ranges[0].path.endsWith ("/mda.lv2/Delay.so");
        }) != table.plugins.end();
    };

    // The modules are waited for instead of being expected as soon as the creation event arrives.
    // The table is then read once more, so that the iterator below has a table that outlives it.
    EXPECT_TRUE (test::pumpUntil (recorded));
    const auto table = diagnostics::recordedPluginModules();
    const auto entry = std::find_if (table.plugins.begin(), table.plugins.end(), [&] (auto& r) { return r.identifier == uri; });
    ASSERT_NE (entry, table.plugins.end());
    EXPECT_EQ (entry->format, "LV2");
}

// A save clears an insert's dirty mark, but it must not clear a mark set by a change that came
// after its capture. Otherwise the next dirty save would leave that change out.
TEST_F (HostedInsertBridge, AChangeMadeWhileASaveWaitsForItsLaneIsStillSavedNextTime)
{
    const auto gain = test::addKnownPlugin (plugins(), test::gainPluginBundle());
    ASSERT_TRUE (gain.has_value());
    const auto track = firstTrackId();
    ASSERT_EQ (createThroughPage (track, gain->createIdentifierString(), "x")["status"].toString(), "created");

    const auto folder = home.home.getChildFile ("Songs");
    ASSERT_TRUE (folder.createDirectory());
    call ("session.setProjectPath", json ("{\"path\": " + juce::JSON::toString (folder.getChildFile ("song.ovs").getFullPathName()) + "}"));

    auto& inserts = bridge.window().getWorkstation().getInsertManager();
    const auto paramId = inserts.findInsert ("x")->getAutomatableParameters()[0]->paramID;
    const auto dirtySave = json (R"({"includeExternalState": true, "externalStateScope": "dirty"})");
    // Reads the first entry of the list, which is enough because "x" is the only insert in this
    // session.
    const auto refOf = [] (const juce::var& list) { return list[0]["externalStateRef"]["sha256"].toString(); };

    // The first save brings the insert to a known clean state and gives a hash to compare with
    // later.
    const auto first = refOf (call ("inserts.getAll", dirtySave));
    ASSERT_EQ (first.length(), 64);
    EXPECT_FALSE (inserts.pluginState().getDirtyInsertIds().count ("x"));

    // The save is captured at once, but its writing waits behind a job on its lane; the
    // plug-in changes meanwhile.
    auto& lanes = bridge.window().getWorkstation().getBridgeLanes();
    // "started" tells the test that the lane is occupied and "release" lets the lane go on. Both
    // waits have a time limit, so a lost signal cannot block for ever.
    juce::WaitableEvent started, release;
    lanes.localIo.addJob ([&] { started.signal(); release.wait (test::generousTimeoutMs); });
    // Until the job is known to be running, the save could be written before it and nothing would
    // be held up.
    ASSERT_TRUE (started.wait (test::generousTimeoutMs));

    // The order is the point of the test: 0.125 is set before the save is asked for and 0.75 after
    // it, while the writing is still held. The finished save therefore holds an older value than
    // the plug-in.
    inserts.setParameter ("x", paramId, 0.125);
    bridge.clearLines();
    // Sent without waiting for the reply. The usual call waits for its answer, which cannot come
    // until the lane is released further down.
    bridge.sendCall (test::BridgeHarness::request ("inserts.getAll", "held", dirtySave));
    inserts.setParameter ("x", paramId, 0.75);
    release.signal();

    // Events and replies share the gathered lines, so the reply is recognised by its request ID
    // "held".
    ASSERT_TRUE (test::pumpUntil ([&]
    {
        for (const auto& line : bridge.lines)
            if (line.hasProperty ("reply") && juce::JSON::parse (line["reply"].toString())["id"].toString() == "held")
                return true;
        return false;
    }));

    // The held save is finished by now. The mark still stands because of the change to 0.75.
    EXPECT_TRUE (inserts.pluginState().getDirtyInsertIds().count ("x")) << "the later change keeps its mark";

    // With nothing held up, this save writes the later value: its hash differs from the first one,
    // its sidecar exists and the mark is cleared at last.
    const auto next = refOf (call ("inserts.getAll", dirtySave));
    EXPECT_EQ (next.length(), 64);
    EXPECT_NE (next, first);
    EXPECT_TRUE (folder.getChildFile ("plugin-state/sha256-" + next + ".ovs-plugin-state").existsAsFile());
    EXPECT_NEAR ((double) inserts.getInsertById ("x")["parameters"][paramId.toRawUTF8()], 0.75, 1.0e-4);
    EXPECT_FALSE (inserts.pluginState().getDirtyInsertIds().count ("x"));
}
