/*
 * Checks the inserts a restored session puts on its tracks, and the files that hold plug-in state
 * beside a project. The fixture pairs a real engine holding two tracks with an insert manager; the
 * tests create inserts, read the manager's answers and then look at the plug-ins behind them. A
 * plug-in that cannot be created but has a saved description becomes a placeholder, where one
 * without is refused. The sidecar tests work on scratch folders and need no engine: a reference
 * gives version, path, size and digest, and must match the file before it is read or copied.
 */
#include "processors/BuiltInProcessors.h"
#include "engine/EngineManager.h"
#include "engine/OstrevanePropertyStorage.h"
#include "engine/SessionHydration.h"
#include "inserts/InsertManager.h"
#include "inserts/InsertEditorWindows.h"
#include "services/Sha256.h"
#include "support/ScratchFolder.h"
#include "support/Waiting.h"

#include <gtest/gtest.h>

using namespace ostrevane;
using ostrevane::processors::UnavailableInsertPlugin;
using ostrevane::inserts::InsertManager;
using ostrevane::inserts::applyKeyInput;
using ostrevane::inserts::copyExternalPluginStateSidecarsBetweenRoots;
using ostrevane::inserts::externalStateRelativePath;
using ostrevane::inserts::externalStateSha256Hex;
using ostrevane::inserts::loadExternalPluginStateSidecar;
using ostrevane::engine::EngineManager;

namespace
{
    juce::var json (const juce::String& text)   { return juce::JSON::parse (text); }

    // The manager is built on the engine and is declared after it, so it is destroyed first. One
    // test relies on being able to reset it earlier.
    struct HydrationInsertManager : ::testing::Test
    {
        juce::ScopedJuceInitialiser_GUI juceInit;
        test::ScopedScratchHome home;
        std::unique_ptr<EngineManager> engine;
        std::unique_ptr<InsertManager> inserts;

        HydrationInsertManager()
        {
            engine = std::make_unique<EngineManager> (std::make_unique<settings::OstrevanePropertyStorage> (false));
            engine->replaceWithEmptyEdit();
            inserts = std::make_unique<InsertManager> (*engine);
            engine->createTrack ("audio", "A", 0, "1", {}, {}, 2);
            engine->createTrack ("audio", "B", 1, "2", {}, {}, 2);
        }

        // Without a saved description a failed creation is answered as an error; with one, it can
        // leave a placeholder. A slot of -1 appends.
        juce::var create (const juce::String& trackId, const juce::String& type, int slot, const juce::String& id,
                          const juce::var& saved = {})
        {
            return inserts->createInsert (trackId, type, slot, id, {}, {}, nullptr, saved);
        }

        // Gives "id@slot" in the order the manager lists the inserts, so one comparison covers
        // ids, slots and order.
        juce::StringArray idsOnTrack (const juce::String& trackId)
        {
            juce::StringArray ids;
            const auto all = inserts->getAllInserts();
            for (const auto& r : *all.getArray())
                if (r["trackId"].toString() == trackId)
                    ids.add (r["id"].toString() + "@" + r["slotIndex"].toString());
            return ids;
        }
    };
}

TEST_F (HydrationInsertManager, BuiltInTypesAreCreatedInTheirSlotsWithTheirIds)
{
    // The slot comes from the answer, since -1 leaves the choice to the manager: the first insert
    // gets 0 and the next 1.
    EXPECT_EQ (create ("1", "EQ", -1, "a")["slotIndex"].toString(), "0");
    EXPECT_EQ (create ("1", "REVERB", -1, "b")["slotIndex"].toString(), "1");
    // Asking for slot 0, which is taken, moves the others along instead of replacing one: a goes
    // from 0 to 1 and b from 1 to 2.
    const auto inFront = create ("1", "COMPRESSOR", 0, "c");
    EXPECT_EQ (inFront["pluginType"].toString(), "COMPRESSOR");
    EXPECT_FALSE ((bool) inFront["bypassed"]);
    EXPECT_FALSE (inFront.hasProperty ("unavailable"));

    EXPECT_EQ (idsOnTrack ("1"), juce::StringArray ({ "c@0", "a@1", "b@2" }));

    // The master carries inserts too, under its id "999".
    EXPECT_EQ (create ("999", "LIMITER", -1, "m")["trackId"].toString(), "999");
    EXPECT_NE (inserts->findInsert ("m"), nullptr);

    // The mixer's own processors are not user inserts.
    const auto all = inserts->getAllInserts();
    // A channelpan in this list would be counted and shown as if the user had inserted it.
    for (const auto& r : *all.getArray())
        EXPECT_NE (r["pluginType"].toString(), "channelpan");
}

TEST_F (HydrationInsertManager, RefusalsAnswerACreationErrorWithoutAnId)
{
    // Takes the id first, so that the second case below fails on the duplicate alone; its track
    // and type are valid.
    create ("1", "EQ", -1, "dup");

    struct Case { const char* track; const char* type; const char* id; const char* kind; };
    // A bad track or a reused id is "internal", a type that cannot be found is "missing". No saved
    // description is passed, so none of these can turn into a placeholder.
    const Case cases[] = {
        { "42", "EQ", "x", "internal" },
        { "1", "EQ", "dup", "internal" },
        { "1", "NoSuchType", "y", "missing" },
        { "1", "ovUnavailableInsert", "z", "missing" },   // internal types are not the page's to create
    };

    for (const auto& c : cases)
    {
        const auto answer = create (c.track, c.type, -1, c.id);
        // The absence of an id is what tells a refusal from a created insert; a placeholder's
        // answer does carry one.
        EXPECT_FALSE (answer.hasProperty ("id")) << c.type;
        EXPECT_EQ (answer["failureKind"].toString(), c.kind) << c.type;
        EXPECT_TRUE (answer["creationError"].toString().isNotEmpty());
    }
}

TEST_F (HydrationInsertManager, AMissingPluginWithADescriptionBecomesAPlaceholderThatKeepsIt)
{
    // isExternal decides the reason in the answer: true gives "not_installed" here, while the
    // built-in in the next test gives "unsupported_by_this_version".
    const auto saved = json (R"({"isExternal": true, "pluginName": "Pad", "pluginType": "vst", "parameters": {"cutoff": 0.2}})");
    const auto answer = create ("2", "vst", -1, "p1", saved);

    EXPECT_EQ (answer["id"].toString(), "p1");
    EXPECT_EQ (answer["pluginType"].toString(), "vst");
    EXPECT_EQ (answer["unavailable"]["reason"].toString(), "not_installed");

    // The answer looks much like that of a working insert, so the type of the plug-in itself is
    // checked.
    auto* placeholder = dynamic_cast<UnavailableInsertPlugin*> (inserts->findInsert ("p1"));
    ASSERT_NE (placeholder, nullptr);
    // What identifies the plug-in is gathered under "identity", and its settings stay beside it.
    // The text comparison also fixes the order of the keys, which is not the order in the saved
    // description.
    EXPECT_EQ (juce::JSON::toString (placeholder->getSavedInsert(), true),
               R"({"identity": {"pluginType": "vst", "isExternal": true, "pluginName": "Pad"}, "parameters": {"cutoff": 0.2}})");

    // A placeholder takes bypass like any other insert, so the user's choice is not refused while
    // the plug-in is absent.
    EXPECT_TRUE ((bool) inserts->setBypass ("p1", true)["bypassed"]);

    // Still not creatable: the placeholder stays.
    EXPECT_FALSE (inserts->activateUnavailableInsert ("p1", nullptr));
    EXPECT_NE (dynamic_cast<UnavailableInsertPlugin*> (inserts->findInsert ("p1")), nullptr);
}

TEST_F (HydrationInsertManager, ASavedBuiltInOfAnUnknownTypeKeepsItsSlotAndIsNeverRetried)
{
    create ("1", "EQ", -1, "first");
    // Created between two ordinary inserts, so that a placeholder dropped or moved to the end
    // would shift "last" from slot 2 to 1.
    const auto kept = create ("1", "FUTURE_FX", -1, "later", json (R"({"isExternal": false, "pluginType": "FUTURE_FX", "parameters": {"x": -0.5}})"));
    create ("1", "DELAY", -1, "last");

    EXPECT_EQ (kept["unavailable"]["reason"].toString(), "unsupported_by_this_version");
    // The false must also leave the placeholder in place; the next check would fail if a failed
    // attempt removed it.
    EXPECT_FALSE (inserts->activateUnavailableInsert ("later", nullptr));
    EXPECT_NE (dynamic_cast<UnavailableInsertPlugin*> (inserts->findInsert ("later")), nullptr);
    EXPECT_EQ (idsOnTrack ("1"), juce::StringArray ({ "first@0", "later@1", "last@2" }));
}

TEST_F (HydrationInsertManager, ParametersBypassAndKeyInput)
{
    // The id "pan" is only a label here: the insert is a compressor.
    create ("1", "COMPRESSOR", -1, "pan");
    inserts->setParameter ("pan", "ratio", 2.5);
    // Read from the plug-in's own parameter, not from the manager's answer. The value is the ratio
    // itself, not a position between 0 and 1.
    EXPECT_NEAR (inserts->findInsert ("pan")->getAutomatableParameterByID ("ratio")->getCurrentValue(), 2.5f, 1e-6f);
    EXPECT_TRUE ((bool) inserts->setBypass ("pan", true)["bypassed"]);
    EXPECT_FALSE ((bool) inserts->setBypass ("pan", false)["bypassed"]);
    // An unknown insert id is answered with a void var, not with an error object.
    EXPECT_TRUE (inserts->setParameter ("nope", "x", 1).isVoid());

    auto* plugin = inserts->findInsert ("pan");
    // The reference names the track by the session's id "2", and the plug-in has to end up with
    // the engine's own item id for that track.
    applyKeyInput (*engine, *plugin, json (R"({"kind": "track", "trackId": "2"})"));
    EXPECT_EQ (plugin->getSidechainSourceID(), engine->findTrackById ("2")->itemID);

    // Anything else clears the source.
    applyKeyInput (*engine, *plugin, json (R"({"kind": "bus", "trackId": "2"})"));
    // The track id in the reference was still valid, so it is the kind that decides. Clearing
    // matters because the plug-in had a source from the call before.
    EXPECT_FALSE (plugin->getSidechainSourceID().isValid());
}

TEST_F (HydrationInsertManager, EditorCallsDeferWorkUntilTheyReturn)
{
    int runs = 0;
    // With no editor call open the answer is false and the work is neither run nor kept, so the
    // caller has to do it itself.
    EXPECT_FALSE (inserts->deferWhileExternalEditorCall ([&] { ++runs; }));

    // Nested calls: the work waits for the outermost to return, and is then posted, in
    // arrival order, rather than run inside the returning call.
    std::vector<int> order;
    inserts->editorWindows().beginExternalEditorCall();
    inserts->editorWindows().beginExternalEditorCall();
    EXPECT_TRUE (inserts->deferWhileExternalEditorCall ([&] { order.push_back (1); }));
    // Closes only the inner of the two calls. The outer is still open, which is why the next piece
    // of work is also accepted.
    inserts->endExternalEditorCall();
    EXPECT_TRUE (inserts->deferWhileExternalEditorCall ([&] { order.push_back (2); }));
    inserts->endExternalEditorCall();
    // Closing the outermost call has posted the work but not run it; it runs only when the message
    // loop is pumped.
    EXPECT_TRUE (order.empty());
    ASSERT_TRUE (test::pumpUntil ([&] { return order.size() == 2; }));
    EXPECT_EQ (order, (std::vector<int> { 1, 2 }));
    // This counter belongs to the work refused at the start. The message loop has run since, so 0
    // shows that it was not queued.
    EXPECT_EQ (runs, 0);

    // A manager gone before the post is delivered runs none of it.
    inserts->editorWindows().beginExternalEditorCall();
    EXPECT_TRUE (inserts->deferWhileExternalEditorCall ([&] { ++runs; }));
    inserts->endExternalEditorCall();
    // Destroys the manager between the post and its delivery. The message still arrives, and must
    // find out that the manager is gone before it touches it.
    inserts.reset();
    // Waiting for a condition would not do here, since nothing is meant to happen; the queue is
    // emptied instead, and then the counter is read.
    ASSERT_TRUE (test::pumpMessagesPostedSoFar());
    EXPECT_EQ (runs, 0);
}

//==============================================================================
TEST (HydrationSidecars, OnlyAVerifiedFileInsideTheFolderIsRead)
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    test::ScratchFolder scratch;
    const auto root = scratch.root;
    const auto project = root.getChildFile ("Song");

    // A real serialised tree, so the bytes that come back can be parsed and not merely compared.
    juce::ValueTree tree ("PLUGINSTATE");
    tree.setProperty ("gain", 0.7, nullptr);
    juce::MemoryOutputStream out;
    tree.writeToStream (out);
    const auto bytes = out.getMemoryBlock();

    const auto sha = externalStateSha256Hex (bytes);
    // The path is derived from the digest, so the name of a sidecar states what it must contain:
    // plugin-state/sha256-, the 64 digits, then the extension.
    const auto path = externalStateRelativePath (sha);
    ASSERT_TRUE (project.getChildFile (path).create());
    ASSERT_TRUE (project.getChildFile (path).replaceWithData (bytes.getData(), bytes.getSize()));

    // A link inside the project folder that leads out of it is never followed.
    const auto elsewhere = root.getChildFile ("elsewhere");
    ASSERT_TRUE (elsewhere.getChildFile (path).create());
    // The same bytes under the same relative path, so size and digest would both match through the
    // link. Only where the link leads can make the reference fail.
    ASSERT_TRUE (elsewhere.getChildFile (path).replaceWithData (bytes.getData(), bytes.getSize()));
    const auto linked = root.getChildFile ("Linked");
    ASSERT_TRUE (linked.createDirectory());
    // The link is made at Linked/plugin-state and points to the folder in elsewhere; JUCE takes
    // the link to create as the argument and the target as the object.
    ASSERT_TRUE (elsewhere.getChildFile ("plugin-state").createSymbolicLink (linked.getChildFile ("plugin-state"), true));

    const auto size = juce::String ((juce::int64) bytes.getSize());
    // Size and version go in without quotes and become JSON numbers. The path goes in unescaped,
    // so a backslash in it has to be doubled by the caller, as one case below does.
    const auto ref = [&] (const juce::String& p, const juce::String& sz, const juce::String& digest, const juce::String& version = "1")
    {
        return json ("{\"version\": " + version + ", \"path\": \"" + p + "\", \"size\": " + sz + ", \"sha256\": \"" + digest + "\"}");
    };

    const auto folder = project.getFullPathName();
    const auto good = loadExternalPluginStateSidecar (folder, ref (path, size, sha));
    ASSERT_TRUE (good.has_value());
    const auto state = hydration::readStateTree (*good);
    ASSERT_TRUE (state.has_value());
    EXPECT_EQ ((double) state->getProperty ("gain"), 0.7);

    // Letter case is ignored in the sha256 field only; the same digest in upper case within the
    // path is refused below.
    EXPECT_TRUE (loadExternalPluginStateSidecar (folder, ref (path, size, sha.toUpperCase())).has_value()) << "an upper-case digest";

    struct Case { const char* why; juce::String folder; juce::var reference; };
    // Each case departs from the accepted reference in one respect. Where the digest itself
    // changes, the path changes with it, so that 63 digits or a "g" is refused for its form and
    // not because the two disagree.
    const Case refused[] = {
        { "outside the folder", folder, ref ("../" + path, size, sha) },
        { "a path of another form", folder, ref ("states/a.bin", size, sha) },
        { "a backslash path", folder, ref (path.replace ("/", "\\\\"), size, sha) },
        { "an upper-case digest in the path", folder, ref (externalStateRelativePath (sha.toUpperCase()), size, sha) },
        { "version 2", folder, ref (path, size, sha, "2") },
        { "no size", folder, json ("{\"version\": 1, \"path\": \"" + path + "\", \"sha256\": \"" + sha + "\"}") },
        { "63 digits", folder, ref ("plugin-state/sha256-" + sha.substring (1) + ".ovs-plugin-state", size, sha.substring (1)) },
        { "a non-hex digit", folder, ref ("plugin-state/sha256-g" + sha.substring (1) + ".ovs-plugin-state", size, "g" + sha.substring (1)) },
        { "other size", folder, ref (path, "3", sha) },
        { "one byte longer", folder, ref (path, juce::String ((juce::int64) bytes.getSize() + 1), sha) },
        { "other digest", folder, ref (externalStateRelativePath (juce::String::repeatedString ("0", 64)), size, juce::String::repeatedString ("0", 64)) },
        { "a link leading out", linked.getFullPathName(), ref (path, size, sha) },
        { "no folder", {}, ref (path, size, sha) },
        { "no reference", folder, juce::var() },
    };

    for (const auto& c : refused)
        EXPECT_FALSE (loadExternalPluginStateSidecar (c.folder, c.reference).has_value()) << c.why;

    // An empty block is no state at all, and is not read as an empty tree.
    EXPECT_FALSE (hydration::readStateTree (juce::MemoryBlock()).has_value());
}

TEST (HydrationSidecars, CopyingVerifiesEachFileAndStaysInsideBothFolders)
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    test::ScratchFolder scratch;
    const auto source = scratch.file ("old"), destination = scratch.file ("new");
    const juce::MemoryBlock bytes ("state", 5);
    const auto sha = externalStateSha256Hex (bytes);
    const auto path = externalStateRelativePath (sha);
    ASSERT_TRUE (source.getChildFile (path).create());
    // Plain ASCII without a line break is written as the same 5 bytes, so the file matches the
    // size and digest taken from the block above.
    ASSERT_TRUE (source.getChildFile (path).replaceWithText ("state"));

    const auto ref = [&] (const juce::String& p, const juce::String& digest, int size = 5)
    {
        // Copying takes an array of references, where loading takes a single one.
        return json ("[{\"version\": 1, \"path\": \"" + p + "\", \"size\": " + juce::String (size) + ", \"sha256\": \"" + digest + "\"}]");
    };

    const auto zeros = juce::String::repeatedString ("0", 64);
    struct Case { juce::String from, to; juce::var references; juce::String error; };
    // The exact message is part of each case. An entry that is no object reads as an invalid
    // reference, and a file of another size, 5 bytes against the 6 stated, is reported as missing,
    // like one that does not exist.
    const Case cases[] = {
        { {}, destination.getFullPathName(), ref (path, sha), "External plugin state copy requires source and destination roots." },
        { source.getFullPathName(), destination.getFullPathName(), ref ("../" + path, sha), "Invalid external plugin state reference." },
        { source.getFullPathName(), destination.getFullPathName(), json ("[5]"), "Invalid external plugin state reference." },
        { source.getFullPathName(), destination.getFullPathName(), ref (externalStateRelativePath (zeros), zeros),
          "External plugin state sidecar is missing: " + externalStateRelativePath (zeros) },
        { source.getFullPathName(), destination.getFullPathName(), ref (path, sha, 6), "External plugin state sidecar is missing: " + path },
    };

    for (const auto& c : cases)
    {
        juce::String error;
        EXPECT_FALSE (copyExternalPluginStateSidecarsBetweenRoots (c.from, c.to, c.references, error)) << c.error;
        EXPECT_EQ (error, c.error);
    }

    // None of the refused calls may have left a file behind, not even the one that had the right
    // path and digest but the wrong size.
    EXPECT_FALSE (destination.getChildFile (path).exists());

    juce::String error;
    // The roots are empty here as well, but without a reference they are not needed; the first
    // case above fails because it has one.
    EXPECT_TRUE (copyExternalPluginStateSidecarsBetweenRoots ({}, {}, juce::var(), error)) << "no references, nothing to copy";
    EXPECT_TRUE (copyExternalPluginStateSidecarsBetweenRoots (source.getFullPathName(), destination.getFullPathName(), ref (path, sha), error)) << error;
    EXPECT_EQ (destination.getChildFile (path).loadFileAsString(), "state");

    // An identical file already there is left alone.
    const auto written = juce::Time (2001, 1, 1, 0, 0);
    // An old date makes a rewrite visible: writing the same content again would set the time to
    // now, and comparing contents alone would not show it.
    ASSERT_TRUE (destination.getChildFile (path).setLastModificationTime (written));
    EXPECT_TRUE (copyExternalPluginStateSidecarsBetweenRoots (source.getFullPathName(), destination.getFullPathName(), ref (path, sha), error)) << error;
    EXPECT_EQ (destination.getChildFile (path).getLastModificationTime(), written);

    // One altered byte of the right size fails the digest.
    ASSERT_TRUE (source.getChildFile (path).replaceWithText ("stage"));
    // "stage" has 5 letters like "state", so the size check passes and the digest has to catch it.
    // The destination already holds the right file, yet the call fails, because the source is
    // verified all the same.
    EXPECT_FALSE (copyExternalPluginStateSidecarsBetweenRoots (source.getFullPathName(), destination.getFullPathName(), ref (path, sha), error));
    EXPECT_EQ (error, "External plugin state sidecar failed hash verification: " + path);
}
