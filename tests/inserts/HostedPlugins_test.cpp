/*
 * Exercises hosted plug-ins as inserts: choosing a description for a request, loading it or an
 * alternative, keeping a placeholder on failure, saving state to sidecar files and restoring it,
 * and the records a crashed run leaves for the next. Functions that work on plain data get
 * descriptions made by hand. Tests that need an engine share the HostedInserts fixture, where an
 * InstanceDoubleHook scripts how creation ends or a real test bundle is loaded. Pedals, lists and
 * projects live in scratch folders, and several tests play the earlier run by writing such a file
 * before the object that reads it starts.
 */
#include "engine/EngineManager.h"
#include "engine/OstrevanePropertyStorage.h"
#include "inserts/InsertManager.h"
#include "inserts/HostedPluginLoader.h"
#include "inserts/HostedPluginState.h"
#include "inserts/AudioUnitPaths.h"
#include "inserts/EditorCrashList.h"
#include "inserts/ModulePinning.h"
#include "inserts/PluginCatalog.h"
#include "inserts/PluginChoice.h"
#include "inserts/PluginIdentity.h"
#include "pluginscan/CompatibilityMemory.h"
#include "pluginscan/PluginScanner.h"
#include "pluginscan/ScanFailureTexts.h"
#include "pluginscan/ScanStateFolder.h"
#include "processors/UnavailableInsertPlugin.h"
#include "support/InstanceDouble.h"
#include "support/ScratchFolder.h"
#include "support/TestPlugins.h"
#include "support/Waiting.h"

#include "te/AudioTrack.h"
#include "te/Engine.h"
#include "te/hosting/ExternalPlugin.h"
#include "te/plugins/PluginList.h"

#include <gtest/gtest.h>

#include <csignal>

using namespace ostrevane;
using namespace ostrevane::inserts;
using ostrevane::engine::EngineManager;
using test::describeDouble;
using test::DoubleOutcome;
using ostrevane::pluginscan::PluginScanner;

namespace
{
    juce::Array<juce::PluginDescription> listOf (std::initializer_list<juce::PluginDescription> items)
    {
        juce::Array<juce::PluginDescription> list;
        for (const auto& d : items)
            list.add (d);
        return list;
    }

    // Comparing paths checks the choice and the order of a result in one step, and a failure
    // prints something readable.
    juce::StringArray pathsOf (const juce::Array<juce::PluginDescription>& list)
    {
        juce::StringArray paths;
        for (const auto& d : list)
            paths.add (d.fileOrIdentifier);
        return paths;
    }

    juce::var json (const juce::String& text)    { return juce::JSON::parse (text); }
}

//==============================================================================
TEST (PluginChoice, RequestsResolveByIdentifierFileUniqueIdAndNumber)
{
    // Alpha and Beta share one file, so its path alone cannot tell them apart. The three Deltas
    // share a unique id and differ only in their folder, which leaves the choice to the preference
    // rules.
    auto a = describeDouble ("Alpha", "VST3", "/opt/custom/Multi.vst3", 0x1a2b);
    auto b = describeDouble ("Beta", "VST3", "/opt/custom/Multi.vst3", 0x3c4d, "1.0.0", true);
    auto g = describeDouble ("Gamma", "VST3", "/opt/custom/Gamma.vst3", 77);
    auto std1 = describeDouble ("Delta", "VST3", "/usr/lib/vst3/Delta.vst3", 0xabc);
    auto cus1 = describeDouble ("Delta", "VST3", "/aaa/Delta.vst3", 0xabc);
    auto cus2 = describeDouble ("Delta", "VST3", "/bbb/Delta.vst3", 0xabc);
    const auto known = listOf ({ a, b, g, cus1, std1 });
    const auto standard = catalog::inFolders ({ "/usr/lib/vst3" });

    struct Case { const char* why; juce::String id; juce::var request; juce::String name; juce::String path; };
    // The unique id in a request is hexadecimal and its case does not matter: "3C4D" finds Beta's
    // 0x3c4d. An id that is a bare number is decimal instead: "77" finds Gamma, whose id is 77,
    // not 0x77 = 119. An empty id ends the search at once, even though the request beside it
    // carries a path that would match.
    const Case cases[] = {
        { "identifier", a.createIdentifierString(), {}, "Alpha", a.fileOrIdentifier },
        { "a stored file path, unique id wins", "/opt/custom/Multi.vst3", json (R"({"pluginUniqueId": "3C4D"})"), "Beta", b.fileOrIdentifier },
        { "a stored file path, kind wins", "/opt/custom/Multi.vst3", json (R"({"preferInstrument": true})"), "Beta", b.fileOrIdentifier },
        { "a stored file path, first class", "  /opt/custom/Multi.vst3 ", {}, "Alpha", a.fileOrIdentifier },
        { "the request's path", "gone", json (R"({"pluginPath": "/opt/custom/Gamma.vst3"})"), "Gamma", g.fileOrIdentifier },
        { "upper-case unique id, standard folder first", "gone", json (R"({"pluginUniqueId": "ABC"})"), "Delta", std1.fileOrIdentifier },
        { "a plain decimal id", "77", {}, "Gamma", g.fileOrIdentifier },
        { "an empty id", "  ", json (R"({"pluginPath": "/opt/custom/Gamma.vst3"})"), {}, {} },
        { "nothing matches", "nothing", json (R"({"pluginUniqueId": "ffff"})"), {}, {} },
    };

    for (const auto& c : cases)
    {
        const auto found = resolveDescriptionIn (known, c.id, c.request, standard);
        // An empty expected name means that nothing may be found.
        EXPECT_EQ (found.has_value(), c.name.isNotEmpty()) << c.why;

        if (found.has_value())
        {
            EXPECT_EQ (found->name, c.name) << c.why;
            EXPECT_EQ (found->fileOrIdentifier, c.path) << c.why;
        }
    }

    // Neither copy in a standard folder: the smaller path.
    const auto custom = resolveDescriptionIn (listOf ({ cus2, cus1 }), "gone", json (R"({"pluginUniqueId": "abc"})"), standard);
    // cus2 stands first in the list, so this also shows that the order of the list does not
    // decide.
    ASSERT_TRUE (custom.has_value());
    EXPECT_EQ (custom->fileOrIdentifier, cus1.fileOrIdentifier);
}

TEST (PluginChoice, PreferenceGroupingAndCandidateOrders)
{
    // One absolute folder, one relative one that must not count as a standard folder, and one
    // under the home folder that must.
    const auto standard = catalog::inFolders ({ "/usr/lib/vst3", "relative/dropped", "~/.vst3" });

    struct Preference { const char* why; juce::PluginDescription a, b; bool preferred; };
    // Versions are compared number by number: 10 is greater than 2, although as text "1.10" sorts
    // before "1.2". The newer copy lies in /z and the older in /a, so the version also has to
    // outrank the path. The second and fourth cases do the same for the folder: the standard copy
    // wins against a path that sorts before it.
    const Preference preferences[] = {
        { "1.10 is newer than 1.2", describeDouble ("P", "VST3", "/z/P.vst3", 1, "1.10"), describeDouble ("P", "VST3", "/a/P.vst3", 1, "1.2"), true },
        { "equal versions: the standard folder", describeDouble ("P", "VST3", "/usr/lib/vst3/P.vst3", 1), describeDouble ("P", "VST3", "/a/P.vst3", 1), true },
        { "equal otherwise: the smaller path", describeDouble ("P", "VST3", "/b/P.vst3", 1), describeDouble ("P", "VST3", "/a/P.vst3", 1), false },
        { "\"~\" folders stay", describeDouble ("P", "VST3", juce::File ("~/.vst3/P.vst3").getFullPathName(), 1), describeDouble ("P", "VST3", "/a/P.vst3", 1), true },
    };

    for (const auto& p : preferences)
        EXPECT_EQ (isPreferredDescription (p.a, p.b, standard), p.preferred) << p.why;

    EXPECT_FALSE (standard (describeDouble ("P", "VST3", "relative/dropped/P.vst3", 1))) << "not a path";

    // VST A, VST3 A, VST B keep their groups in order of first appearance.
    const auto vstA = describeDouble ("A", "VST", "/v/A.so", 1), vst3A = describeDouble ("A", "VST3", "/v3/A.vst3", 1);
    // The second VST3 build of A is the newer one, so best first and order of the list give
    // different results below.
    const auto vstB = describeDouble ("B", "VST", "/v/B.so", 2), vst3A2 = describeDouble ("A", "VST3", "/v3/A2.vst3", 1, "2.0");
    const auto vstA2 = describeDouble ("A", "VST", "/w/A.so", 1, "0.5");
    // A's VST and VST3 are separate entries here; grouping does not merge formats.
    EXPECT_EQ (pathsOf (groupDescriptionsByIdentity (listOf ({ vstA, vst3A, vstB }), standard)),
               juce::StringArray ({ "/v/A.so", "/v3/A.vst3", "/v/B.so" }));

    const auto known = listOf ({ vstA, vstA2, vst3A, vstB, vst3A2 });

    struct Order { const char* why; juce::PluginDescription resolved; juce::StringArray expected; };
    // The resolved description leads even when a better copy exists: asked for A.vst3, the list
    // starts with it and only then names A2.vst3, which is version 2.0. B is another plug-in and
    // stays out of both lists.
    const Order orders[] = {
        { "a VST: itself, the VST3 builds best first, the other VSTs", vstA, { "/v/A.so", "/v3/A2.vst3", "/v3/A.vst3", "/w/A.so" } },
        { "a VST3: itself, the other VST3s, the VSTs", vst3A, { "/v3/A.vst3", "/v3/A2.vst3", "/v/A.so", "/w/A.so" } },
    };

    for (const auto& o : orders)
        EXPECT_EQ (pathsOf (listFormatAlternatives (o.resolved, known, { "VST3", "VST" }, standard)), o.expected) << o.why;
}

TEST (ModulePinning, ModulesOfTheBundleArePinnedNotThoseOfASibling)
{
    struct Case { const char* module; const char* plugin; bool belongs; };
    // The comparison ignores case and a slash at the end. The sibling "Foo.vst3 Extra" begins with
    // the same characters as the bundle, so a plain prefix test would claim its modules; the match
    // has to end at a folder boundary. Two empty paths are equal, yet they do not belong together.
    const Case cases[] = {
        { "/Plugins/Foo.vst3/Contents/x86_64-linux/Foo.so", "/plugins/foo.VST3/", true },
        { "/plugins/Foo.vst3", "/plugins/Foo.vst3", true },
        { "/plugins/Foo.vst3 Extra/Contents/x86_64-linux/Foo.so", "/plugins/Foo.vst3", false },
        { "", "", false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (moduleBelongsToPlugin (c.module, c.plugin), c.belongs) << c.module;

    // Stands in for the system's list of loaded modules. An optional without a value plays a
    // listing that failed, and pinned keeps the requested paths in order.
    struct Fake final : LoadedModules
    {
        std::optional<juce::StringArray> modules;
        juce::StringArray pinned;
        std::optional<juce::StringArray> list() override     { return modules; }
        bool pin (const juce::String& path) override         { pinned.add (path); return true; }
    } fake;

    // No modules have been set yet, so list() returns no value. The result is then negative and
    // cannot be mistaken for a number of pinned modules.
    EXPECT_EQ (pinModulesOf (fake, "/p/Foo.vst3"), -1) << "listing failed";

    // One module lies in the bundle, one in a folder whose name merely starts the same way, and
    // one is a system library. The count of 1 and the recorded path together show that just the
    // first was pinned.
    fake.modules = juce::StringArray { "/p/Foo.vst3/Contents/x86_64-linux/Foo.so", "/p/Foo.vst3x/a.so", "/usr/lib/libc.so.6" };
    EXPECT_EQ (pinModulesOf (fake, "/p/Foo.vst3"), 1);
    EXPECT_EQ (fake.pinned, juce::StringArray { "/p/Foo.vst3/Contents/x86_64-linux/Foo.so" });
}

//==============================================================================
TEST (ExternalStateSidecarFiles, IdenticalStatesShareOneFileWrittenOnce)
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    test::ScratchFolder scratch;
    const auto project = scratch.file ("song.ovs");
    // The ten characters of the text are the size that the reference below reports.
    const juce::MemoryBlock bytes ("same state", 10);

    auto result = json (R"([{"id": "a"}, {"id": "b"}])");
    std::vector<CapturedExternalState> states { { "a", bytes }, { "b", bytes } };
    juce::String error;
    ASSERT_TRUE (persistExternalPluginState (result, states, project.getFullPathName(), &error)) << error;

    const auto sha = externalStateSha256Hex (bytes);
    // The file name is made from the hash of the bytes, which is why two inserts with equal states
    // end up at the same path.
    const auto file = scratch.root.getChildFile (externalStateRelativePath (sha));
    EXPECT_EQ (juce::JSON::toString (result[0]["externalStateRef"], true), juce::JSON::toString (result[1]["externalStateRef"], true));
    EXPECT_EQ (juce::JSON::toString (result[0]["externalStateRef"], true),
               "{\"version\": 1, \"path\": \"plugin-state/sha256-" + sha + ".ovs-plugin-state\", \"sha256\": \"" + sha + "\", \"size\": 10}");
    // Two states went in and one file came out.
    EXPECT_EQ (file.getParentDirectory().getNumberOfChildFiles (juce::File::findFiles), 1);

    // A date far in the past makes a rewrite visible, because writing the file again would move
    // its time to now. The second write still has to report success: a sidecar that is already
    // there counts as written.
    const juce::Time written (2001, 1, 1, 0, 0);
    ASSERT_TRUE (file.setLastModificationTime (written));
    ASSERT_TRUE (writeExternalPluginStateSidecar (bytes, scratch.root, &error));
    EXPECT_EQ (file.getLastModificationTime(), written);

    struct Case { const char* why; juce::var result; std::vector<CapturedExternalState> states; juce::String project; bool ok; juce::String error; };
    // With nothing to persist, the missing project does not matter; with one state it is an error.
    // An empty state is refused rather than stored as an empty file. The last case passes a single
    // record instead of an array, the form a save of one insert has, and its id "x" does not match
    // the captured "a".
    const Case cases[] = {
        { "nothing to persist needs no project", json ("[]"), {}, {}, true, {} },
        { "no project", json (R"([{"id": "a"}])"), { { "a", bytes } }, {}, false, "No active project path for external plugin state." },
        { "an empty state", json (R"([{"id": "a"}])"), { { "a", juce::MemoryBlock() } }, project.getFullPathName(), false,
          "Could not atomically write external plugin state sidecar." },
        { "no record for the id", json (R"({"id": "x"})"), { { "a", bytes } }, project.getFullPathName(), false,
          "Could not attach external plugin state reference for a" },
    };

    // Copied, because the call attaches references to the result it is handed while the table
    // itself is const.
    for (auto c : cases)
    {
        juce::String text;
        EXPECT_EQ (persistExternalPluginState (c.result, c.states, c.project, &text), c.ok) << c.why;
        // On success the expected text is empty, so a call that succeeds must not leave a message
        // behind.
        EXPECT_EQ (text, c.error) << c.why;
    }
}

//==============================================================================
namespace
{
    // An engine with an empty edit and one audio track "1", under a scratch home so that pedals
    // and lists written by a test do not reach the user's own folders.
    struct HostedInserts : ::testing::Test
    {
        // The order of these members matters, since they are destroyed in reverse: the manager
        // goes before the engine it refers to, the engine before the scratch home, and JUCE's
        // message manager last.
        juce::ScopedJuceInitialiser_GUI juceInit;
        test::ScopedScratchHome home;
        std::unique_ptr<EngineManager> engine;
        std::unique_ptr<InsertManager> inserts;

        HostedInserts()
        {
            engine = std::make_unique<EngineManager> (std::make_unique<settings::OstrevanePropertyStorage> (false));
            engine->replaceWithEmptyEdit();
            inserts = std::make_unique<InsertManager> (*engine);
            // This is the track that create() names when it adds an insert.
            engine->createTrack ("audio", "A", 0, "1", {}, {}, 2);
        }

        ~HostedInserts() override
        {
            // The manager is released while the engine is still whole, and only then is the list
            // of known plug-ins emptied.
            inserts.reset();
            engine->getEngine().getPluginManager().knownPluginList.clear();
        }

        te::PluginManager& plugins()   { return engine->getEngine().getPluginManager(); }

        // Creates an insert on track "1" without a prepared state. keep is the saved record of the
        // insert: with it, a plug-in that cannot be loaded is answered with a placeholder that has
        // an "unavailable" entry; without it, the reply describes the error.
        juce::var create (const juce::String& type, const juce::String& id, const juce::var& stateRef = {}, const juce::var& keep = {})
        {
            return inserts->createInsert ("1", type, -1, id, stateRef, {}, nullptr, keep);
        }

        // The cast gives null for an insert that is no hosted plug-in, such as a built-in effect
        // or a placeholder.
        te::ExternalPlugin* external (const juce::String& id)  { return dynamic_cast<te::ExternalPlugin*> (inserts->findInsert (id)); }

        // Reads the first parameter, which is the gain in the test plug-in. JUCE keeps parameter
        // values between 0 and 1, so -1 cannot be confused with a real one and makes a comparison
        // fail instead of crashing on a missing plug-in.
        float gainOf (const juce::String& id)
        {
            auto* plugin = external (id);
            return plugin != nullptr ? plugin->getAudioPluginInstance()->getParameters()[0]->getValue() : -1.0f;
        }
    };
}

TEST_F (HostedInserts, TheGainPluginIsCreatedPinnedAndItsPedalCleared)
{
    const auto gain = test::addKnownPlugin (plugins(), test::gainPluginBundle());
    ASSERT_TRUE (gain.has_value());

    bool pedalWhileLoading = false;
    test::InstanceDoubleHook hook (plugins());
    auto original = plugins().createPluginInstance;
    // Wraps the creator that is installed at this point and passes the call on to it. This is the
    // moment that matters for the pedal: the loader must have written the path before any code of
    // the plug-in runs, or a crash in there would leave no trace.
    plugins().createPluginInstance = [&] (const juce::PluginDescription& d, double r, int b, juce::String& e)
    {
        pedalWhileLoading = pluginscan::instantiatePedalFile().loadFileAsString() == d.fileOrIdentifier;
        return original (d, r, b, e);
    };

    // The number of pinned modules is reported on standard output, so the output is captured
    // around the creation and read below.
    testing::internal::CaptureStdout();
    const auto reply = create (gain->createIdentifierString(), "g1");
    const auto out = testing::internal::GetCapturedStdout();

    ASSERT_TRUE (reply.isObject()) << juce::JSON::toString (reply);
    juce::StringArray keys;
    for (const auto& p : reply.getDynamicObject()->getProperties())
        keys.add (p.name.toString());

    // A DynamicObject keeps its properties in the order in which they were set, so this comparison
    // fixes the order of the keys as well as their presence.
    EXPECT_EQ (keys, juce::StringArray ({ "id", "trackId", "pluginType", "bypassed", "slotIndex", "isExternal", "pluginName", "manufacturer",
                                          "format", "pluginId", "pluginPath", "pluginUniqueId", "supportsKeyInput", "parameters" }));
    EXPECT_EQ (reply["format"].toString(), "VST3");
    EXPECT_EQ (reply["pluginPath"].toString(), gain->fileOrIdentifier);
    EXPECT_TRUE (pedalWhileLoading);
    EXPECT_TRUE (juce::String (out).contains ("[InsertManager] pinned ")) << out;
    // Takes the number that follows "pinned "; a loaded plug-in has at least its own module.
    EXPECT_GE (juce::String (out).fromFirstOccurrenceOf ("pinned ", false, false).getIntValue(), 1) << out;

    // A successful creation does not remove the pedal at once. It is still there when create()
    // returns and goes once the message loop has run, which pumpUntil lets happen; checking for
    // its absence directly here would fail.
    EXPECT_TRUE (pluginscan::instantiatePedalFile().existsAsFile());
    EXPECT_TRUE (test::pumpUntil ([] { return ! pluginscan::instantiatePedalFile().exists(); }));

}

TEST_F (HostedInserts, FailedAlternativesAreRecordedSkippedAndKeptAsPlaceholders)
{
    test::InstanceDoubleHook hook (plugins());
    const auto failing = describeDouble ("Fail", "VST3", "/d/Fail.vst3", 11);
    hook.add (failing, DoubleOutcome::loadError);

    // No saved record is passed, so the reply is a plain error that names the plug-in, the
    // requested identifier and each format tried with its reason.
    const auto first = create (failing.createIdentifierString(), "f1");
    EXPECT_EQ (first["failureKind"].toString(), "plugin");
    EXPECT_EQ (first["creationError"].toString(), "Could not load Fail. Tried VST3: double refused to load");
    EXPECT_EQ (first["pluginName"].toString(), "Fail");
    EXPECT_EQ (first["requestedPluginId"].toString(), failing.createIdentifierString());
    // The failure is remembered by identifier, which is what makes the next request for the same
    // plug-in skip it.
    EXPECT_TRUE (inserts->hostedPlugins().failedPluginIdentifiers.contains (failing.createIdentifierString()));
    // A load that fails but returns is no crash, so here the pedal is gone as soon as create()
    // returns, unlike after a successful load.
    EXPECT_FALSE (pluginscan::instantiatePedalFile().exists());

    // With a saved record the same failing plug-in becomes a placeholder instead of an error.
    const auto keep = json (R"({"isExternal": true, "pluginName": "Fail", "parameters": {"p0": 0.25}})");
    const auto second = create (failing.createIdentifierString(), "f2", {}, keep);
    EXPECT_EQ (second["unavailable"]["reason"].toString(), "failed_to_load");
    EXPECT_EQ (second["unavailable"]["detail"].toString(), "failed to load earlier in this session");
    // The count still comes from the first request, so the second was answered without reaching
    // the creator.
    EXPECT_EQ (hook.creations, 1) << "skipped the second time";

    struct Case { DoubleOutcome outcome; const char* attempt; };
    // An exception derived from std::exception contributes its own text to the attempt; for
    // anything else that is thrown there is no text to read, so a fixed message takes its place.
    const Case cases[] = {
        { DoubleOutcome::throwStandard, "VST3: double threw" },
        { DoubleOutcome::throwOther, "VST3: unknown instantiation error" },
    };

    int n = 0;
    for (const auto& c : cases)
    {
        ++n;
        // Each round needs a new name, file and id, because a plug-in that has failed once is
        // skipped and would not reach the creator again.
        const auto d = describeDouble ("Odd" + juce::String (n), "VST3", "/d/Odd" + juce::String (n) + ".vst3", 100 + n);
        hook.add (d, c.outcome);
        const auto answer = create (d.createIdentifierString(), "o" + juce::String (n));
        EXPECT_EQ (answer["attempts"][0].toString(), c.attempt);
    }

    // The VST3 fails, the VST build of the same plug-in loads.
    const auto vst3 = describeDouble ("Both", "VST3", "/d/Both.vst3", 200);
    // The two builds have different unique ids, 200 and 201, so the alternative cannot have been
    // found by the id.
    const auto vst = describeDouble ("Both", "VST", "/d/Both.so", 201);
    hook.add (vst3, DoubleOutcome::loadError);
    hook.add (vst, DoubleOutcome::load);

    // The reply describes what was loaded, not what was asked for: the request named the VST3, and
    // both the format and the type come back as those of the VST.
    const auto both = create (vst3.createIdentifierString(), "b1");
    EXPECT_EQ (both["format"].toString(), "VST") << juce::JSON::toString (both);
    EXPECT_EQ (both["pluginType"].toString(), vst.createIdentifierString());
}

TEST_F (HostedInserts, SavedStateComesFromTheSidecarBesideTheProjectFile)
{
    const auto gain = test::addKnownPlugin (plugins(), test::gainPluginBundle());
    ASSERT_TRUE (gain.has_value());

    const auto folder = home.home.getChildFile ("Session");
    ASSERT_TRUE (folder.createDirectory());
    // Has to be set before an insert is created from a reference, because the path in the
    // reference is relative to the folder of the project file. The project file itself is not
    // written in this test; the folder is what counts.
    inserts->projectPath = folder.getChildFile ("song.ovs").getFullPathName();

    ASSERT_TRUE (create (gain->createIdentifierString(), "g1").isObject());
    ASSERT_NE (external ("g1"), nullptr);
    // Differs from the plug-in's default of 1.0, so reading 0.25 later can only come from a
    // restored state.
    external ("g1")->getAudioPluginInstance()->getParameters()[0]->setValueNotifyingHost (0.25f);

    juce::var result;
    std::vector<CapturedExternalState> states;
    // For one insert the result is the record itself and not an array, which is why the reference
    // is read from it directly below.
    inserts->getInsertWithExternalState ("g1", result, states);
    juce::String error;
    ASSERT_TRUE (persistExternalPluginState (result, states, inserts->projectPath, &error)) << error;
    const auto ref = result["externalStateRef"];
    ASSERT_TRUE (folder.getChildFile (ref["path"].toString()).existsAsFile());

    // The second insert gets nothing but the reference, so its gain has to travel through the
    // sidecar file.
    ASSERT_TRUE (create (gain->createIdentifierString(), "g2", ref).isObject());
    EXPECT_NEAR (gainOf ("g2"), 0.25f, 1.0e-4f);

    // A prepared state read for another project is not used; the sidecar is.
    hydration::PreparedExternalPluginState other;
    other.projectFolder = home.home.getChildFile ("Other").getFullPathName();
    // A bare tree without any plug-in data: had it been used in spite of the wrong folder, the
    // gain would not come back as 0.25.
    other.state = juce::ValueTree ("PLUGIN");
    ASSERT_TRUE (inserts->createInsert ("1", gain->createIdentifierString(), -1, "g3", ref, {}, &other, {}).isObject());
    EXPECT_NEAR (gainOf ("g3"), 0.25f, 1.0e-4f);

    // A saved tree of another kind is ignored: the plug-in starts from its defaults.
    juce::ValueTree notHosted ("PLUGIN");
    notHosted.setProperty ("type", "EQ", nullptr);
    hydration::PreparedExternalPluginState prepared;
    // This folder does match the project, so the prepared state is taken and the sidecar is not
    // read. The same reference gave 0.25 to g2 and g3, while g4 reads the default 1.0: an unusable
    // prepared state does not fall back to the file.
    prepared.projectFolder = folder.getFullPathName();
    prepared.state = notHosted;
    ASSERT_TRUE (inserts->createInsert ("1", gain->createIdentifierString(), -1, "g4", ref, {}, &prepared, {}).isObject());
    EXPECT_NEAR (gainOf ("g4"), 1.0f, 1.0e-4f);
}

TEST_F (HostedInserts, ADirtyMarkAfterTheCaptureSurvivesThePersist)
{
    test::InstanceDoubleHook hook (plugins());
    const auto d = describeDouble ("Dirt", "VST3", "/d/Dirt.vst3", 300);
    hook.add (d, DoubleOutcome::load);
    ASSERT_TRUE (create (d.createIdentifierString(), "x").isObject());
    ASSERT_TRUE (create (d.createIdentifierString(), "y").isObject());

    const auto folder = home.home.getChildFile ("S");
    inserts->projectPath = folder.getChildFile ("song.ovs").getFullPathName();

    // With all set, the state of each hosted insert is captured; without it, just those that are
    // dirty or have no reference that can be reused.
    auto save = [&] (bool all)
    {
        juce::var result;
        std::vector<CapturedExternalState> states;
        inserts->getAllInsertsWithExternalState (result, states, all);
        return std::make_pair (result, states);
    };

    auto [result, states] = save (true);
    ASSERT_EQ (states.size(), 2u);

    // The page edits X while its earlier state is being written.
    inserts->markInsertStateDirty ("x");
    // The folder "S" has not been created by the test, so the write has to make it. Passing no
    // error string is allowed.
    ASSERT_TRUE (persistExternalPluginState (result, states, inserts->projectPath, nullptr));
    // Ties the written references back to the captures. For y the counts agree and its mark goes;
    // for x the count has moved on and the mark stays, although its file was written.
    inserts->recordPersistedStates (result, states);

    EXPECT_EQ (inserts->pluginState().getDirtyInsertIds(), std::set<juce::String> { "x" });

    // A second save without force: x is captured again, while y contributes a record with the
    // reference kept from the first save and no bytes.
    const auto [again, captured] = save (false);
    ASSERT_EQ (captured.size(), 1u);
    EXPECT_EQ (captured[0].insertId, "x");
    EXPECT_TRUE (again[1]["externalStateRef"].isObject()) << "y reuses its cached reference";

    // A failed persist leaves both dirty and uncached.
    inserts->recordFailedPersistence (states);
    // The same captures were reported as persisted before, so for y the failure has to take back a
    // success: its cached reference goes and its state is captured again.
    EXPECT_EQ (save (false).second.size(), 2u);
}

TEST_F (HostedInserts, APlaceholderComesBackInPlaceOnceItsPluginIsKnown)
{
    test::InstanceDoubleHook hook (plugins());
    const auto d = describeDouble ("Later", "VST3", "/d/Later.vst3", 400);
    // The saved record of an insert whose plug-in is not there. The parameter value 0.75 is the
    // only trace of its settings, since no state is passed along.
    const auto keep = json (R"({"isExternal": true, "pluginType": ")" + d.createIdentifierString()
                            + R"(", "pluginId": ")" + d.createIdentifierString() + R"(", "pluginName": "Later", "parameters": {"p0": 0.75}})");

    // Asks for slot 4 explicitly so that the check after the activation can tell "in place" from
    // "added at the end".
    const auto kept = inserts->createInsert ("1", d.createIdentifierString(), 4, "later", {}, {}, nullptr, keep);
    EXPECT_EQ (kept["unavailable"]["reason"].toString(), "not_installed");
    // An unknown identifier does not resolve to a description, so the creator is not called at
    // all.
    EXPECT_EQ (hook.creations, 0);
    // Changed on the placeholder itself, after the record was saved, so the activated plug-in must
    // take over the placeholder's current values and not just the saved ones.
    inserts->setBypass ("later", true);

    EXPECT_FALSE (inserts->activateUnavailableInsert ("later", nullptr)) << "still unknown";

    // Adding the description to the hook also makes it known to the engine, and that is what turns
    // the refused activation above into a successful one.
    hook.add (d, DoubleOutcome::load);
    testing::internal::CaptureStdout();
    EXPECT_TRUE (inserts->activateUnavailableInsert ("later", nullptr));
    EXPECT_TRUE (juce::String (testing::internal::GetCapturedStdout()).contains ("[InsertManager] Activated Later in place, appId=later"));

    const auto record = inserts->getInsertById ("later");
    EXPECT_EQ ((int) record["slotIndex"], 4);
    EXPECT_TRUE ((bool) record["bypassed"]);
    EXPECT_TRUE ((bool) record["isExternal"]);
    EXPECT_FALSE (record["unavailable"].isObject());
    // No state was available, so the value has to come from the parameters in the saved record.
    EXPECT_NEAR ((double) record["parameters"]["p0"], 0.75, 1.0e-4);

    // A plug-in that fails again comes back as its placeholder with the old reason.
    const auto e = describeDouble ("Again", "VST3", "/d/Again.vst3", 401);
    const auto keepE = json (R"({"isExternal": true, "pluginId": ")" + e.createIdentifierString() + R"(", "pluginName": "Again"})");
    inserts->createInsert ("1", e.createIdentifierString(), 5, "again", {}, {}, nullptr, keepE);
    // The plug-in becomes known only now, after its placeholder was made, so this activation gets
    // as far as the creator, which throws.
    hook.add (e, DoubleOutcome::throwStandard);
    EXPECT_FALSE (inserts->activateUnavailableInsert ("again", nullptr));
    EXPECT_EQ (inserts->getInsertById ("again")["unavailable"]["reason"].toString(), "failed_to_load");
    EXPECT_FALSE (inserts->activateUnavailableInsert ("again", nullptr)) << "failed earlier: nothing changes";
}

//==============================================================================
TEST (EditorCrashListFiles, LinesParseAndFormatAsOneEntryEach)
{
    using E = EditorCrashList::Entry;

    struct Case { const char* why; juce::String text; juce::Array<E> entries; };
    // A line is an identifier, a TAB and a name. Because a line is trimmed before it is split,
    // "\tname" loses its leading TAB and becomes an entry with "name" as both parts, not one with
    // an empty identifier. CR, LF and the pair of them each end a line, and a line with nothing
    // but white space gives no entry.
    const Case cases[] = {
        { "no TAB: the name is the identifier", "VST3-A-1\r\n", { E { "VST3-A-1", "VST3-A-1" } } },
        { "duplicates stay", "X\tOne\nX\tOne\r\n", { E { "X", "One" }, E { "X", "One" } } },
        { "blank lines only", "  \r\n\t\r\n\r", {} },
        { "a lone CR ends a line", "A\ta\rB\tb", { E { "A", "a" }, E { "B", "b" } } },
        { "ends are trimmed before the TAB is looked for", "\tname\r\nC\tc", { E { "name", "name" }, E { "C", "c" } } },
    };

    for (const auto& c : cases)
        EXPECT_EQ (EditorCrashList::parseEntries (c.text), c.entries) << c.why;

    // A name (and an identifier made from it) with a tab or a line break is still one line.
    const juce::Array<E> odd { E { "VST3-Bad\tName\nX-1", "Bad\tName\nX" } };
    // Tabs and line breaks inside a field become spaces, so "VST3-Bad\tName\nX-1" is written as
    // "VST3-Bad Name X-1". The one TAB left on the line is then the separator, and reading the
    // text back gives one entry instead of pieces of several.
    const auto text = EditorCrashList::formatEntries (odd);
    EXPECT_EQ (text, "VST3-Bad Name X-1\tBad Name X\r\n");
    EXPECT_EQ (EditorCrashList::parseEntries (text).size(), 1);
}

TEST (EditorCrashListFiles, PedalOpeningsSettlingAndPromotion)
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    test::ScratchFolder scratch;
    const auto pedal = scratch.file ("pedal.txt"), listFile = scratch.file ("list.txt");

    {
        EditorCrashList list (pedal, listFile);
        // b is begun before a, yet the pedal lists a first. The insert with an empty name is
        // written with its identifier in place of the name.
        list.beginOpening ("b", "VST3-B-2", "B", 0.0);
        list.beginOpening ("a", "VST3-A-1", "", 0.0);
        EXPECT_EQ (pedal.loadFileAsString(), "VST3-A-1\tVST3-A-1\r\nVST3-B-2\tB\r\n") << "ordered by insert id";

        list.beginOpening ("c", "", "Nothing", 0.0);
        EXPECT_EQ (list.getNumOpenings(), 2) << "an empty identifier is not recorded";

        // Ending an opening that was not begun must leave the file alone, and its modification
        // time would show a rewrite.
        const auto before = pedal.getLastModificationTime();
        list.endOpening ("none");
        EXPECT_EQ (pedal.getLastModificationTime(), before);

        list.endOpening ("a");
        // The pedal is rewritten with the openings still in progress and deleted when the last one
        // ends, so a file that exists at the next start means that a run ended in the middle of an
        // opening.
        EXPECT_EQ (pedal.loadFileAsString(), "VST3-B-2\tB\r\n");
        list.endOpening ("b");
        EXPECT_FALSE (pedal.exists());
    }

    // The run that dies leaves its pedal; the next start lists the plug-in.
    ASSERT_TRUE (pedal.replaceWithText ("VST3-Bad Name X-9\tBad Name X\r\nVST3-Bad Name X-9\tBad Name X\r\n"));
    {
        EditorCrashList list (pedal, listFile);
        // The pedal holds the same line twice and yields one entry. Promotion moves it into the
        // list file and removes the pedal, so that the same crash is not counted again at the
        // following start.
        EXPECT_EQ (list.promotePedalAtStartup().size(), 1);
        EXPECT_FALSE (pedal.exists());
        EXPECT_TRUE (list.contains ("VST3-Bad\tName\nX-9")) << "the live identifier of a name with a tab and a line break";
        EXPECT_EQ (juce::StringArray::fromLines (listFile.loadFileAsString().trimEnd()).size(), 1);

        // An opening counts as survived after 3000 ms. This one begins at 1000, so at 3999 it is
        // 2999 ms old and the plug-in stays listed; at 4000 it is exactly 3000 ms old, and the
        // plug-in leaves the list. The time is passed in, so the test does not have to wait.
        list.beginOpening ("i", "VST3-Bad\tName\nX-9", "Bad Name X", 1000.0);
        list.settleSurvivedOpenings (3999.0);
        EXPECT_TRUE (list.contains ("VST3-Bad Name X-9")) << "2999 ms: still in flight";
        list.settleSurvivedOpenings (4000.0);
        EXPECT_FALSE (list.contains ("VST3-Bad Name X-9"));
        EXPECT_FALSE (listFile.exists()) << "the emptied list's file goes";
        // The settled opening was the only one, so it leaves the pedal as well, without a call to
        // endOpening.
        EXPECT_FALSE (pedal.exists());
    }
}

TEST_F (HostedInserts, TheLastRunsEditorPedalIsPromotedWhenTheManagerStarts)
{
    // The manager made by the fixture has already done its start-up work. It has to go first, so
    // that a new one finds the pedal written below.
    inserts.reset();
    // In JUCE, create() also makes missing parent folders.
    ASSERT_TRUE (pluginscan::editorPedalFile().create());
    ASSERT_TRUE (pluginscan::editorPedalFile().replaceWithText ("VST3-Foo Synth-1a2b-3c4d\tFoo Synth\r\n"));

    testing::internal::CaptureStdout();
    inserts = std::make_unique<InsertManager> (*engine);
    const auto out = testing::internal::GetCapturedStdout();

    EXPECT_TRUE (juce::String (out).contains ("[InsertManager] The previous run ended while the editor of Foo Synth was opening; "
                               "its editor now opens only on Open Anyway")) << out;
    EXPECT_FALSE (pluginscan::editorPedalFile().exists());

    juce::MemoryBlock bytes;
    // The entry has to be on disk already, not just in memory, or it would be lost if this run
    // ended early too.
    ASSERT_TRUE (pluginscan::stateFolder().getChildFile ("plugin-editor-crash-list.txt").loadFileAsData (bytes));
    EXPECT_EQ (bytes.toString(), "VST3-Foo Synth-1a2b-3c4d\tFoo Synth\r\n");
    EXPECT_TRUE (inserts->getEditorCrashList().contains ("VST3-Foo Synth-1a2b-3c4d"));
}

//==============================================================================
TEST (PluginCatalogRows, EachPluginOnceInItsBestFormAndCopy)
{
    auto vst3 = describeDouble ("Twin", "VST3", "/x/Twin.vst3", 10);
    auto vst = describeDouble ("Twin", "VST", "/x/Twin.so", 10);
    // The VST that "New Name" replaces. Its name and unique id differ from the replacer's, so
    // nothing but the declared compatibility connects the two.
    auto hidden = describeDouble ("Old Name", "VST", "/x/Old.so", 0x4f6c6431);
    auto replacer = describeDouble ("New Name", "VST3", "/x/New.vst3/Contents/x86_64-linux/New.so", 99);
    auto v12 = describeDouble ("Ver", "VST3", "/a/Ver.vst3", 20, "1.2");
    auto v110 = describeDouble ("Ver", "VST3", "/b/Ver.vst3", 20, "1.10");
    auto custom = describeDouble ("Std", "VST3", "/custom/Std.vst3", 30);
    auto standard = describeDouble ("Std", "VST3", "/usr/lib/vst3/Std.vst3", 30);
    auto accents = describeDouble (juce::String (juce::CharPointer_UTF8 ("\xc3\xa9\xc3\xa8")), "VST3", "/x/Acc.vst3", 40);
    // White space alone counts as no category; the row shows "Uncategorized" instead.
    accents.category = "   ";
    auto zeroId = describeDouble ("Zero", "VST3", "/x/Zero.vst3", 0);
    // With a unique id of 0 the older id is used for the text form: 255 appears as "ff" in the
    // row, while the numeric field stays 0.
    zeroId.deprecatedUid = 255;
    auto lv2 = describeDouble ("Lv", "LV2", "urn:lv", 0);
    auto failed = describeDouble ("Failed", "VST3", "/x/Failed.vst3", 50);
    auto designer = describeDouble ("Ostrevane FX Designer", "VST3", "/x/Ostrevane FX Designer.vst3", 60);

    // The class id that a VST3 declares when it takes the place of a VST is derived from the VST's
    // unique id and name. The list outlives the call below, because the filter hands out a pointer
    // to it.
    const juce::StringArray replaced { pluginscan::vst2CompatibleClassId (hidden.uniqueId, hidden.name) };

    CatalogFilters filters;
    filters.inStandardFolder = catalog::inFolders ({ "/usr/lib/vst3" });
    // Two independent reasons to leave a plug-in out: being the program's own FX Designer, or
    // being marked as failed.
    filters.exclude = [&] (const juce::PluginDescription& d)
    {
        return pluginscan::isOwnFxDesignerVst3 (d) || d.createIdentifierString() == failed.createIdentifierString();
    };
    // Null stands for a plug-in that declares no replacements. The lookup goes by the bundle's
    // root, so the path of the binary deep inside New.vst3 still finds the entry "/x/New.vst3".
    filters.compatibility = [&] (const juce::PluginDescription& d) -> const juce::StringArray*
    {
        return pluginBundleRoot (d.fileOrIdentifier) == "/x/New.vst3" ? &replaced : nullptr;
    };

    const auto rows = buildPluginCatalog (listOf ({ lv2, vst, vst3, hidden, replacer, v12, v110, custom, standard, accents, zeroId,
                                                    failed, designer }), filters);
    // Thirteen descriptions go in and seven come out: Twin's VST, Old Name, Ver 1.2, the custom
    // copy of Std, the failed plug-in and the designer are dropped. The 28 rows in front of them
    // do not come from the list; they are added by the catalog itself.
    ASSERT_EQ (rows.size(), 28 + 7) << juce::JSON::toString (rows);

    juce::StringArray external;
    for (int i = 28; i < rows.size(); ++i)
        external.add (rows[i]["format"].toString() + " " + rows[i]["filePath"].toString());

    // The LV2 was first in the input and is last here, so the rows do not simply follow the order
    // of the list. Of the two Ver copies, 1.10 wins as the newer one although its path sorts
    // later.
    EXPECT_EQ (external, juce::StringArray ({ "VST3 /x/Twin.vst3", "VST3 /x/New.vst3/Contents/x86_64-linux/New.so", "VST3 /b/Ver.vst3",
                                              "VST3 /usr/lib/vst3/Std.vst3", "VST3 /x/Acc.vst3", "VST3 /x/Zero.vst3", "LV2 urn:lv" }));

    const auto accented = rows[28 + 4];
    // The name consists of letters outside ASCII and comes out empty, but the plug-in keeps its
    // row.
    EXPECT_EQ (accented["name"].toString(), "");
    EXPECT_EQ (accented["category"].toString(), "Uncategorized");

    const auto zero = rows[28 + 5];
    EXPECT_EQ ((int) zero["uniqueId"], 0);
    EXPECT_EQ (zero["pluginUniqueId"].toString(), "ff");

    juce::StringArray keys;
    for (const auto& p : rows[28].getDynamicObject()->getProperties())
        keys.add (p.name.toString());
    EXPECT_EQ (keys, juce::StringArray ({ "type", "pluginId", "name", "manufacturer", "category", "format", "isExternal", "isBuiltIn",
                                          "isInstrument", "uniqueId", "pluginUniqueId", "filePath" }));
}

//==============================================================================
TEST_F (HostedInserts, ProcessorRefreshAnswersPerInsertAndVerifiesAudioUnits)
{
    test::InstanceDoubleHook hook (plugins());
    const auto vst3 = describeDouble ("Three", "VST3", "/d/Three.vst3", 500);
    // An Audio Unit exists here only as a double, so the refresh can be tested on a platform
    // without Audio Units.
    const auto au = describeDouble ("Unit", "AudioUnit", "AudioUnit:Effects/aufx,unit,test", 501);
    hook.add (vst3, DoubleOutcome::load);
    hook.add (au, DoubleOutcome::load);
    ASSERT_TRUE (create (vst3.createIdentifierString(), "v").isObject());
    ASSERT_TRUE (create (au.createIdentifierString(), "u").isObject());
    inserts->createInsert ("1", "EQ", -1, "eq-1", {}, {}, nullptr, {});

    // Longer than the 160 characters to which an id is cut in the answer, as checked below.
    const auto longId = juce::String::repeatedString ("x", 170);
    // Seven ids give five answers: " eq-1 " is trimmed and then repeats the first one, and the
    // empty id is dropped. The remaining ids keep their order.
    const auto results = inserts->refreshExternalPluginProcessors (json (R"(["eq-1", " eq-1 ", "", "nope", "v", "u", ")" + longId + R"("])"));

    juce::StringArray lines;
    // A boolean var turns into "1" or "0" as text, and the shortened id keeps the long one
    // readable in the comparison.
    for (const auto& r : *results.getArray())
        lines.add (r["insertId"].toString().substring (0, 10) + " " + r["success"].toString() + " " + r["error"].toString());

    EXPECT_EQ (lines, juce::StringArray ({ "eq-1 0 External insert not found", "nope 0 External insert not found",
                                           "v 0 Processor refresh is only required for Audio Units", "u 1 ",
                                           "xxxxxxxxxx 0 External insert not found" }));
    EXPECT_EQ (results[4]["insertId"].toString().length(), 160);
    EXPECT_TRUE (inserts->pluginState().getDirtyInsertIds().count ("eq-1") > 0);

    // The cast works because the hook supplied the instance; the double lets the test look at the
    // suspension and change the state it returns.
    auto* unit = dynamic_cast<test::InstanceDouble*> (external ("u")->getAudioPluginInstance());
    ASSERT_NE (unit, nullptr);
    unit->suspendProcessing (true);
    // Paired with the check that follows: the refresh must put back the suspension it found and
    // not simply resume the plug-in at the end.
    EXPECT_TRUE ((bool) inserts->refreshExternalPluginProcessors (json (R"(["u"])"))[0]["success"]);
    EXPECT_TRUE (unit->isSuspended()) << "suspended before, suspended after";

    unit->suspendProcessing (false);
    // Makes the double return an empty state. The refresh then reports an error, and the last
    // check shows that the way out through the error also restores the processing state.
    unit->stateText = {};
    EXPECT_EQ (inserts->refreshExternalPluginProcessors (json (R"(["u"])"))[0]["error"].toString(), "Audio Unit returned no restorable state");
    EXPECT_FALSE (unit->isSuspended());
}

TEST (AudioUnitHelper, RunsOnlyAnExistingHelperAndReportsHowItEnded)
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    test::ScratchFolder scratch;
    const auto request = juce::JSON::parse (R"({"pluginDescriptionXml": "<x/>", "mode": "format", "items": [1]})");
    const auto temp = juce::File::getSpecialLocation (juce::File::tempDirectory);
    // Counted before and after, not compared with zero, since files of the same name from
    // elsewhere may already lie in the shared temporary folder.
    const auto before = temp.findChildFiles (juce::File::findFiles, false, "ostrevane-au-parameter-*").size();

    EXPECT_EQ (runAuParameterProbe (auParameterHelperPath(), request, nullptr)["error"].toString(), "AU parameter helper is unavailable");
    // A folder exists at this path, but it is no file that could be run, so the answer is the same
    // as for a missing helper.
    EXPECT_EQ (runAuParameterProbe (scratch.root.getFullPathName(), request, nullptr)["error"].toString(), "AU parameter helper is unavailable");

    auto script = [&] (const char* name, const juce::String& body)
    {
        const auto file = scratch.file (name);
        // The line ends are given as "\n" because JUCE writes "\r\n" by default, and a carriage
        // return after "/bin/sh" would become part of the interpreter's name and keep the script
        // from starting.
        file.replaceWithText ("#!/bin/sh\n" + body + "\n", false, false, "\n");
        file.setExecutePermission (true);
        return file.getFullPathName();
    };

    // The script ends without writing an answer. The message then carries what there is to find
    // the cause with: the exit code 3, the missing response and the text from standard error.
    EXPECT_EQ (runAuParameterProbe (script ("fails.sh", "echo 'no unit here' >&2\nexit 3"), request, nullptr)["error"].toString(),
               "AU parameter helper exited while converting plug-in text (exitCode=3, responseExists=false, output=no unit here)");
    // The third argument is the path where the helper must leave its answer. Here the file exists
    // and the exit code is 0, so the content is what gets rejected.
    EXPECT_EQ (runAuParameterProbe (script ("garbage.sh", "printf 'not json' > \"$3\""), request, nullptr)["error"].toString(),
               "AU parameter helper returned invalid data");
    EXPECT_EQ (juce::JSON::toString (runAuParameterProbe (script ("ok.sh", "printf '{\"items\": [\"1 dB\"]}' > \"$3\""), request, nullptr), true),
               R"({"items": ["1 dB"]})");

    // Already true when the helper starts, so the wait must end on the flag and not after the
    // sleep of ten minutes. With exec the shell is replaced by sleep, and stopping the started
    // process leaves no child running behind it.
    const std::atomic<bool> quitting { true };
    EXPECT_EQ (runAuParameterProbe (script ("hangs.sh", "exec sleep 600"), request, &quitting)["error"].toString(),
               "AU parameter helper stopped: the app is quitting");
    // The last argument limits the wait. Without a quitting flag, that limit is what ends this
    // call.
    EXPECT_EQ (runAuParameterProbe (script ("hangs2.sh", "exec sleep 600"), request, nullptr, 200)["error"].toString(),
               "AU parameter helper timed out");

    EXPECT_EQ (temp.findChildFiles (juce::File::findFiles, false, "ostrevane-au-parameter-*").size(), before) << "no exchange file left";
}

//==============================================================================
TEST (LegacyStateMigrations, EmbeddedStatesBecomeSidecarsBesideTheProject)
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    test::ScratchFolder scratch;
    const auto project = scratch.file ("song.ovs").getFullPathName();

    juce::ValueTree tree ("PLUGIN");
    tree.setProperty ("type", "vst", nullptr);
    juce::MemoryOutputStream out;
    // The form of an old embedded state: the tree in JUCE's binary format, then the text encoding
    // of MemoryBlock.
    tree.writeToStream (out);
    const auto state = out.getMemoryBlock().toBase64Encoding();
    // A single zero byte decodes without trouble but holds no tree, which separates the
    // "unreadable" error from the "invalid" one for text that cannot be decoded.
    const char zero = 0;
    const auto notATree = juce::MemoryBlock (&zero, 1).toBase64Encoding();

    int documents = 0;
    // Writes a document around the given records under a new number each time, so that the cases
    // in the table below do not overwrite each other's file.
    auto legacy = [&] (const juce::String& inserts)
    {
        const auto file = scratch.file ("legacy" + juce::String (++documents) + ".json");
        file.replaceWithText ("{\"inserts\": [" + inserts + "]}");
        return file.getFullPathName();
    };

    const auto two = migrateLegacyExternalPluginState (project, legacy ("{\"id\": \"a\", \"externalState\": \"" + state + "\"},"
                                                                         "{\"id\": \"\", \"externalState\": \"" + state + "\"},"
                                                                         "{\"id\": \"b\", \"externalState\": \"" + state + "\"}"));
    // The record with the empty id is passed over without an error. The other two hold the same
    // state, so there are two references and two captured states but one sidecar file.
    EXPECT_EQ (two.error, "");
    EXPECT_EQ (two.references.getDynamicObject()->getProperties().size(), 2);
    EXPECT_EQ (juce::JSON::toString (two.references["a"]), juce::JSON::toString (two.references["b"]));
    EXPECT_EQ (scratch.root.getChildFile ("plugin-state").getNumberOfChildFiles (juce::File::findFiles), 1);
    EXPECT_EQ (two.states.size(), 2u);

    struct Case { const char* why; juce::String project, legacyPath, error; int references; };
    // The text form of a MemoryBlock starts with its size and a point, so "abc" cannot be decoded.
    // A folder in place of the file and an empty list of inserts mean that there is nothing to
    // migrate and are no errors, while a missing project path is one even when no state needs a
    // place.
    const Case cases[] = {
        { "no point", project, legacy (R"({"id": "x", "externalState": "abc"})"), "Invalid legacy external plugin state for x", 0 },
        { "no state tree", project, legacy ("{\"id\": \"y\", \"externalState\": \"" + notATree + "\"}"), "Unreadable legacy external plugin state for y", 0 },
        { "a folder", project, scratch.root.getFullPathName(), "", 0 },
        { "no inserts", project, legacy (""), "", 0 },
        { "no project", {}, legacy (""), "Project path is required.", 0 },
    };

    for (const auto& c : cases)
    {
        const auto result = migrateLegacyExternalPluginState (c.project, c.legacyPath);
        EXPECT_EQ (result.error, c.error) << c.why;
        // The references are an object even when the call ends with an error, so a caller can look
        // into them without a check for null.
        EXPECT_EQ (result.references.getDynamicObject()->getProperties().size(), c.references) << c.why;
    }
}

TEST_F (HostedInserts, NoteNamesComeCleanedFromALoadedPlugin)
{
    test::InstanceDoubleHook hook (plugins());
    auto d = describeDouble ("Drums", "VST3", "/d/Drums.vst3", 600, "1.0", true);
    d.category = "Instrument|Drum";
    hook.add (d, DoubleOutcome::load);
    ASSERT_TRUE (create (d.createIdentifierString(), "dr").isObject());
    inserts->createInsert ("1", "EQ", -1, "eq-1", {}, {}, nullptr, {});

    // A built-in effect and an unknown id give no answer at all, whereas a hosted plug-in without
    // names gives an object with an empty list. The difference tells "does not apply" from "has
    // none".
    EXPECT_TRUE (inserts->getNoteNames ("eq-1").isVoid());
    EXPECT_TRUE (inserts->getNoteNames ("nope").isVoid());
    EXPECT_EQ (juce::JSON::toString (inserts->getNoteNames ("dr")["notes"]), "[]") << "no source, no names";

    // Each note tries one rule of the cleaning: runs of white space shrink to one space and the
    // ends are trimmed, a long name is cut, and a name of control characters and spaces has
    // nothing left. For other notes the source has no name.
    inserts->noteNameSource = [] (juce::AudioPluginInstance&, int note) -> std::optional<juce::String>
    {
        if (note == 36) return juce::String ("  Kick\t\tDrum ");
        if (note == 38) return juce::String::repeatedString ("s", 80);
        if (note == 40) return juce::String ("\x01 ");
        return std::nullopt;
    };

    const auto names = inserts->getNoteNames ("dr");
    EXPECT_EQ (names["category"].toString(), "Instrument|Drum");
    EXPECT_TRUE ((bool) names["isInstrument"]);
    // Three notes had a text, but the one for 40 is empty after cleaning and is left out. The name
    // of 38 shrinks from 80 characters to 64.
    ASSERT_EQ (names["notes"].size(), 2);
    EXPECT_EQ (juce::JSON::toString (names["notes"][0], true), R"({"note": 36, "name": "Kick Drum"})");
    EXPECT_EQ (names["notes"][1]["name"].toString().length(), 64);
}

// A hosted VST3 names its notes through the unit information of its component; one made
// with JUCE's wrapper names none.
TEST_F (HostedInserts, AHostedVst3NamesItsNotesThroughItsUnitInformation)
{
    const auto kit = test::addKnownPlugin (plugins(), test::noteNamesPluginBundle());
    ASSERT_TRUE (kit.has_value());
    const auto created = create (kit->createIdentifierString(), "kit");
    // Checked before the names, so a bundle that fails to load is reported with its own error and
    // not as a wrong list of notes.
    ASSERT_FALSE (created.hasProperty ("creationError")) << juce::JSON::toString (created);

    // Notes without a name are missing from the list, and the rest stand in ascending order.
    EXPECT_EQ (juce::JSON::toString (inserts->getNoteNames ("kit")["notes"], true),
               R"([{"note": 36, "name": "Kick"}, {"note": 38, "name": "Snare"}, {"note": 42, "name": "Closed Hi-Hat"}, )"
               R"({"note": 46, "name": "Open Hi-Hat"}, {"note": 49, "name": "Crash Cymbal"}])");

    const auto gain = test::addKnownPlugin (plugins(), test::gainPluginBundle());
    ASSERT_TRUE (gain.has_value());
    ASSERT_FALSE (create (gain->createIdentifierString(), "gain").hasProperty ("creationError"));
    EXPECT_EQ (juce::JSON::toString (inserts->getNoteNames ("gain")["notes"]), "[]");
}

TEST_F (HostedInserts, AKeptPlaceholderOfAFileTheScansBlockSaysWhy)
{
    const auto plugin = home.home.getChildFile ("Blocked.so");
    ASSERT_TRUE (plugin.replaceWithText ("x"));
    const auto path = plugin.getFullPathName();

    // Failed in two runs: the earlier run's record is written as a previous run left it.
    {
        pluginscan::FailureMemory memory (pluginscan::failureMemoryFile());
        memory.recordFailure ("VST3", path, pluginscan::FailureReason::crashed, "Blocked");
        ASSERT_TRUE (memory.save());
        const auto file = pluginscan::failureMemoryFile();
        // The record just saved carries the id of this run. Replacing that id in the file makes it
        // look like the failure of another run, and loading it before the second recordFailure
        // lets the new failure add to it. The file has then failed in two runs, which is what
        // gives it a remembered reason.
        file.replaceWithText (file.loadFileAsString().replace (memory.getAll()[0].lastFailedRunId, "an-earlier-run"));
        memory.load();
        memory.recordFailure ("VST3", path, pluginscan::FailureReason::crashed, "Blocked");
        ASSERT_TRUE (memory.save());
    }

    PluginScanner scanner (engine->getEngine());
    // The scanner has its own memory object and sees the records written above only after loading
    // them.
    scanner.getFailureMemory().load();
    inserts->setPluginScanner (&scanner);

    struct Case { const char* why; juce::String type; juce::String detail; };
    const Case cases[] = {
        { "a blocked file with its remembered reason", path,               "crashed the scan" },
        { "a file nobody blocks",                      "/nowhere/Gone.so", "" },
    };

    int n = 0;
    for (const auto& c : cases)
    {
        // The record has no path, so the file has to be recognised from the requested type.
        const auto keep = json (R"({"isExternal": true, "pluginName": "Blocked"})");
        const auto record = create (c.type, "b" + juce::String (++n), {}, keep);
        EXPECT_EQ (record["unavailable"]["detail"].toString(), c.detail) << c.why << " " << juce::JSON::toString (record);
    }

    // The manager belongs to the fixture and outlives this local scanner, so its pointer has to be
    // taken back before the scanner goes.
    inserts->setPluginScanner (nullptr);
}

TEST_F (HostedInserts, AKeptPlaceholderOfAFileWhoseScanFailedInThisRunSaysWhatTheScanFound)
{
    const auto blocked = home.home.getChildFile ("Blocked.so");
    ASSERT_TRUE (blocked.replaceWithText ("x"));

    PluginScanner scanner (engine->getEngine());
    {
        // Just one run with a failure, in contrast to the test above, so the file is blocked
        // without a remembered reason.
        pluginscan::FailureMemory memory (pluginscan::failureMemoryFile());
        memory.recordFailure ("VST3", blocked.getFullPathName(), pluginscan::FailureReason::crashed, "Blocked");
        ASSERT_TRUE (memory.save());
    }
    scanner.getFailureMemory().load();
    plugins().knownPluginList.addToBlacklist (blocked.getFullPathName());
    // Published after the entry was added to the blacklist, so that the snapshot contains it.
    scanner.publishKnownPluginSnapshot();
    // The blocked file gets a note of a failed scan as well; the table can then show which of the
    // two reasons wins.
    pluginscan::noteScanFailure (scanner, blocked.getFullPathName(), "crashed the scan");
    pluginscan::noteScanFailure (scanner, "/scan/Failed.so", "timed out while scanning");
    pluginscan::noteScanFailure (scanner, "/scan/ById", "had no plug-in in it");
    inserts->setPluginScanner (&scanner);

    struct Case { const char* why; juce::String type; juce::String keep; juce::String reason, detail; };
    // In the third case both the path and the identifier have a noted failure with different
    // texts, so the detail shows which was looked up first. In the fourth the path has none, and
    // the identifier's text appears.
    const Case cases[] = {
        { "failed in this run, by the description's path", "gone", R"({"pluginPath": "/scan/Failed.so"})",
          "failed_to_load", "timed out while scanning" },
        { "the path's case does not matter", "gone", R"({"pluginPath": "/SCAN/failed.so"})",
          "failed_to_load", "timed out while scanning" },
        { "the description's path decides before the identifier", "/scan/ById", R"({"pluginPath": "/scan/Failed.so"})",
          "failed_to_load", "timed out while scanning" },
        { "the identifier when no path matches", "/scan/ById", R"({"pluginPath": "/elsewhere/X.so"})",
          "failed_to_load", "had no plug-in in it" },
        { "blocked wins over a failed scan; one failed run gives no remembered text", blocked.getFullPathName(), "{}",
          "blocked", "blocked by a scan" },
        { "nothing recorded", "/nowhere/Gone.so", "{}", "not_installed", "" },
    };

    int n = 0;
    for (const auto& c : cases)
    {
        auto keep = json (c.keep);
        // Set here for all cases, so that the table holds only what differs between them.
        keep.getDynamicObject()->setProperty ("isExternal", true);
        const auto record = create (c.type, "r" + juce::String (++n), {}, keep);
        EXPECT_EQ (record["unavailable"]["reason"].toString(), c.reason) << c.why << " " << juce::JSON::toString (record);
        EXPECT_EQ (record["unavailable"]["detail"].toString(), c.detail) << c.why;
    }

    inserts->setPluginScanner (nullptr);
    // The clean-up of the fixture empties the list of known types, which does not touch JUCE's
    // separate blacklist.
    plugins().knownPluginList.clearBlacklistedFiles();
}

TEST_F (HostedInserts, APluginAddedDuringABulkEditIsInitialisedUntilTheHoldGoes)
{
    const auto gain = test::addKnownPlugin (plugins(), test::gainPluginBundle());
    ASSERT_TRUE (gain.has_value());
    // With a playback context the engine could initialise the plug-in on its own, and the checks
    // below would prove nothing about the bulk edit.
    ASSERT_EQ (engine->getEdit()->getTransport().getCurrentPlaybackContext(), nullptr) << "no device: nothing else initialises";

    engine->beginBulkEdit (0);
    ASSERT_TRUE (engine->getBulkEdit().isHeld());
    ASSERT_TRUE (create (gain->createIdentifierString(), "held").isObject());

    auto* held = external ("held");
    ASSERT_NE (held, nullptr);
    // While the hold lasts, no graph is built that would prepare the plug-in, so the loader has to
    // do it. Without a device there are no real settings to take over, and the fallback is 44100
    // Hz with blocks of 256 samples.
    EXPECT_TRUE (held->isInitialised());
    EXPECT_EQ (held->getAudioPluginInstance()->getSampleRate(), 44100.0) << "no device is open";
    EXPECT_EQ (held->getAudioPluginInstance()->getBlockSize(), 256);

    // The initialisation made for the hold must be matched by one release, or the plug-in would
    // still count as initialised after the graph has let go of it.
    engine->endBulkEdit();
    EXPECT_FALSE (held->isInitialised()) << "the hold's release undoes its own initialisation";

    ASSERT_TRUE (create (gain->createIdentifierString(), "free").isObject());
    EXPECT_FALSE (external ("free")->isInitialised()) << "without a hold the graph initialises it";
}

//==============================================================================
// A plug-in that takes the program down while it loads leaves the pedal naming it, for
// the next start to block. The crash happens in a forked child; the parent reads what
// it left behind.
TEST (HostedInsertsDeathTest, APluginThatAbortsWhileLoadingLeavesItsPathInThePedal)
{
    // In this style the child is forked in the middle of the test and goes on from here, so it
    // writes into the same scratch home that the parent reads afterwards. The "threadsafe" style
    // would run the test again from its start in a new process, with a home of its own.
    GTEST_FLAG_SET (death_test_style, "fast");
    juce::ScopedJuceInitialiser_GUI juceInit;
    test::ScopedScratchHome home;

    // Described by hand, so the parent does not have to load the bundle to learn what is in it.
    auto aborting = describeDouble ("OstrevaneTestAbort", "VST3", test::abortPluginBundle().getFullPathName(), 0x4f764162);

    // The child builds its own engine and manager and is expected to die inside createInsert. It
    // reaches _Exit only if the plug-in did not abort; the exit with status 0 then fails the
    // expectation of SIGABRT, and no destructors run that could remove the pedal.
    EXPECT_EXIT ({
        EngineManager engine (std::make_unique<settings::OstrevanePropertyStorage> (false));
        engine.replaceWithEmptyEdit();
        engine.createTrack ("audio", "A", 0, "1", {}, {}, 2);
        engine.getEngine().getPluginManager().knownPluginList.addType (aborting);
        InsertManager inserts (engine);
        inserts.createInsert ("1", aborting.createIdentifierString(), -1, "a", {}, {}, nullptr, {});
        std::_Exit (0);
    }, testing::KilledBySignal (SIGABRT), "");

    // Read by the parent after the child is dead, as the next start would. An abort gives no
    // chance to write anything, so the path must have been on disk before the load began.
    EXPECT_EQ (pluginscan::instantiatePedalFile().loadFileAsString(), aborting.fileOrIdentifier);
}
