/*
 * Exercises what is kept about plug-ins that took the process down, from single entries up to a
 * fault traced to a module. Entries are parsed, named, redacted and joined into details; a
 * measurement pedal file found in a scratch folder is turned into blocked entries and a startup
 * notice; a fault record's frames are looked up in a table of address ranges. The guard tests
 * plant or write the pedal first and read the blocklist or the notices only after recovery has
 * run. The fault tests start with tables built in memory, and the last one goes through the files
 * on disk.
 */
#include "diagnostics/MeasurementPluginGuard.h"
#include "diagnostics/PluginFaultCapture.h"
#include "support/ScratchFolder.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

using namespace ostrevane::diagnostics::measurementguard;
using namespace ostrevane::diagnostics;

TEST (PluginEntries, ReadFormatNameAndDescribe)
{
    // The identifier loses its outer spaces while the name keeps them. The empty format comes back
    // as VST3, the answer pluginFormatFromIdentifier also gives for a .vst3 path.
    const auto entry = pluginEntryFromVar (juce::JSON::parse (R"({"identifier": "  /usr/lib/vst3/A.vst3 ", "name": " x ", "format": ""})"));
    ASSERT_TRUE (entry.has_value());
    EXPECT_EQ (entry->identifier, "/usr/lib/vst3/A.vst3");
    EXPECT_EQ (entry->name, " x ");
    EXPECT_EQ (entry->format, "VST3");
    // An identifier that is blank once trimmed, or a var that isn't an object, gives no entry at
    // all instead of an empty one.
    EXPECT_FALSE (pluginEntryFromVar (juce::JSON::parse (R"({"identifier": "  "})")).has_value());
    EXPECT_FALSE (pluginEntryFromVar (juce::var ("text")).has_value());

    struct Format { const char* identifier; const char* format; };
    // The extension is matched without regard to case, so Echo.VST3 is still VST3. A bare word has
    // neither extension nor scheme and ends as Unknown.
    for (auto c : { Format { "/x/Echo.VST3", "VST3" }, Format { "/x/Echo.vst", "VST" }, Format { "AudioUnit:aufx,abcd,efgh", "AU" },
                    Format { "http://lsp-plug.in/plugins/lv2/comp", "LV2" }, Format { "Echo", "Unknown" } })
        EXPECT_EQ (pluginFormatFromIdentifier (c.identifier), c.format) << c.identifier;

    struct Name { PluginEntry entry; const char* display; };
    // A given name wins. Otherwise the last path component loses only its last extension, so
    // a.b.vst3 gives a.b. For .hidden that would leave nothing, so the whole identifier is shown.
    for (auto c : { Name { { "/x/.hidden", "", "" }, "/x/.hidden" }, Name { { "/x/a.b.vst3", "", "" }, "a.b" },
                    Name { { "C:\\x\\Comp.dll", "", "" }, "Comp" }, Name { { "/x/y", "Named", "" }, "Named" } })
        EXPECT_EQ (pluginEntryDisplayName (c.entry), c.display) << c.entry.identifier;

    const std::vector<PluginEntry> list { { "/usr/lib/vst3/Tape Echo.vst3", "", "VST3" }, { "/x/comp.so", "Comp", "Unknown" },
                                          { "/usr/lib/vst3/Tape Echo.vst3", "", "VST3" } };
    // The first and third entries are the same plug-in and are listed once. An Unknown format is
    // left out instead of being shown in brackets.
    EXPECT_EQ (describePluginEntries (list), "Tape Echo (VST3), Comp");
    EXPECT_EQ (describePluginEntries ({}), "");
}

TEST (PluginEntries, IdentifiersAreRedactedToTheirLastComponent)
{
    struct Case { const char* identifier; const char* redacted; };

    for (auto c : { Case { "/usr/lib/vst3/Comp.vst3", "Comp.vst3" }, Case { "C:\\Plugins\\Comp.dll", "Comp.dll" },
                    Case { "C:\\Plugins\\Bundle\\", "Bundle" }, Case { "~/x/y.lv2/", "y.lv2" },
                    Case { "file:///home/me/x.lv2?a=b#frag", "x.lv2" }, Case { "com.vendor.plugin", "com.vendor.plugin" },
                    Case { "AudioUnit:Effects/aufx,dely,appl", "aufx,dely,appl" }, Case { "  plain  ", "plain" } })
        EXPECT_EQ (redactPluginIdentifier (c.identifier), c.redacted) << c.identifier;
}

TEST (PluginEntries, ActionDetailsKeepTheirOrderAndEmptyJoins)
{
    // Comparing the whole JSON text fixes the property order as well as the values. The empty
    // insert id leaves the insertId property out.
    EXPECT_EQ (juce::JSON::toString (makePluginActionDetails ("Comp", "VST3", "/x/Comp.vst3", {}), true),
               R"({"pluginName": "Comp", "pluginFormat": "VST3", "pluginIdentifier": "Comp.vst3"})");
    EXPECT_EQ (makePluginActionDetails ("Comp", "VST3", "/x/Comp.vst3", "ins-1")["insertId"].toString(), "ins-1");

    // The second plug-in has no name. Its empty place stays in the joined text, "A, ", so names
    // and identifiers keep the same positions across the two lists.
    juce::Array<juce::var> plugins { juce::JSON::parse (R"({"name": "A", "format": "VST3", "identifier": "/x/A.vst3"})"),
                                     juce::JSON::parse (R"({"format": "LV2", "identifier": "http://x/b"})") };
    const auto details = makePluginListDetails (plugins);
    EXPECT_EQ (details["pluginName"].toString(), "A, ");
    EXPECT_EQ (details["pluginIdentifier"].toString(), "A.vst3, b");
    EXPECT_EQ (details["plugins"].size(), 2);

    // A built-in effect has no file, so its pluginType stands where the identifier would be and
    // the format reads built-in.
    const auto builtIn = makePluginDescriptionDetails (juce::JSON::parse (R"({"isExternal": false, "pluginType": "eq", "pluginName": "EQ"})"), "i1");
    EXPECT_EQ (juce::JSON::toString (builtIn, true), R"({"pluginName": "EQ", "pluginFormat": "built-in", "pluginIdentifier": "eq", "insertId": "i1"})");
}

TEST (MeasurementGuard, ARecoveredPedalBlocksItsSuspectsOnceWithANotice)
{
    ostrevane::test::ScratchFolder scratch;
    // A wholeList pedal doesn't say which plug-in was loading, so both listed ones become
    // suspects. The first has an empty name on purpose, to show where a name is derived later on.
    scratch.file ("plugin-measurement-pedal.json").replaceWithText (
        R"({"mode": "wholeList", "phase": "render", "plugins": [{"identifier": "/usr/lib/vst3/Tape Echo.vst3", "name": "", "format": "VST3"},)"
        R"( {"identifier": "/usr/lib/vst3/Comp.vst3", "name": "Comp", "format": "VST3"}]})");

    ostrevane::diagnostics::MeasurementPluginGuard guard (scratch.root);
    // Recovery uses the pedal up: it returns the two suspects, blocks them and removes the file,
    // so the next start doesn't count the same crash again.
    EXPECT_EQ (guard.recoverFromCrashedMeasurement().size(), 2u);
    EXPECT_FALSE (guard.pedalFile().exists());
    EXPECT_EQ (guard.getBlocklist().size(), 2u);

    const auto notices = guard.takeStartupNotices();
    ASSERT_EQ (notices.size(), 1);
    // One notice covers both plug-ins. The formats appear only at the first mention, and the empty
    // name is shown as Tape Echo, taken from the path.
    EXPECT_EQ (juce::JSON::toString (notices[0], true),
               R"({"code": "measurement-plugin-crashed", "title": "A plug-in closed Ostrevane Pro", "message": "Ostrevane Pro closed while it was )"
               R"(measuring loudness or tone with a copy of Tape Echo (VST3), Comp (VST3). Tape Echo, Comp still play in your sessions, but loudness )"
               R"(and spectrum measurements no longer load them: measuring a track that uses them gives an error instead. You can allow them again )"
               R"(in Settings > Plug-ins, under Crash-Blocked Plugins."})");
    // Taking the notices empties the list, so a second call can't show the same one twice.
    EXPECT_TRUE (guard.takeStartupNotices().isEmpty());

    const auto rows = guard.instantiationBlockedRows();
    // Unlike the notice, a row falls back to the full identifier when the name is empty. The id is
    // the unredacted path, the same form that unblock() takes.
    EXPECT_EQ (juce::JSON::toString (rows[0], true),
               R"({"id": "/usr/lib/vst3/Tape Echo.vst3", "name": "/usr/lib/vst3/Tape Echo.vst3", "format": "VST3", "blockedFor": "measurement"})");

    // A new guard reads the list back; unblocking removes a row and saves.
    ostrevane::diagnostics::MeasurementPluginGuard later (scratch.root);
    EXPECT_EQ (later.getBlocklist().size(), 2u);
    // The result tells whether an entry was removed, so an unknown identifier gives false and
    // leaves the list alone.
    EXPECT_FALSE (later.unblock ("/unknown"));
    EXPECT_TRUE (later.unblock ("/usr/lib/vst3/Comp.vst3"));
    // A third guard on the same folder sees 2 - 1 = 1 entry, which shows that the removal reached
    // the disk and not only the memory of the guard called later.
    EXPECT_EQ (ostrevane::diagnostics::MeasurementPluginGuard (scratch.root).getBlocklist().size(), 1u);

    const std::vector<PluginEntry> twice { { "/usr/lib/vst3/Tape Echo.vst3", "", "VST3" }, { "/other", "", "" }, { "/usr/lib/vst3/Tape Echo.vst3", "", "VST3" } };
    EXPECT_EQ (later.filterBlocked (twice).size(), 1u);
}

TEST (MeasurementGuard, PerPluginPedalsBlockOnlyTheLoadingOne)
{
    struct Case { const char* pedal; size_t blocked; bool notice; };

    // In perPlugin mode only the entry under loading is blamed: /b is blocked and /a isn't.
    // Without that entry, or with text that isn't JSON, nobody is blocked and no notice is given.
    // The pedal is removed in these three cases, the unreadable one included.
    for (auto c : { Case { R"({"mode": "perPlugin", "plugins": [{"identifier": "/a"}, {"identifier": "/b"}], "loading": {"identifier": "/b"}})", 1, true },
                    Case { R"({"mode": "perPlugin", "plugins": [{"identifier": "/a"}]})", 0, false },
                    Case { "not json", 0, false } })
    {
        ostrevane::test::ScratchFolder scratch;
        scratch.file ("plugin-measurement-pedal.json").replaceWithText (c.pedal);
        ostrevane::diagnostics::MeasurementPluginGuard guard (scratch.root);
        guard.recoverFromCrashedMeasurement();
        EXPECT_EQ (guard.getBlocklist().size(), c.blocked) << c.pedal;
        EXPECT_EQ (guard.takeStartupNotices().size(), c.notice ? 1 : 0) << c.pedal;
        EXPECT_FALSE (guard.pedalFile().exists()) << c.pedal;
    }
}

TEST (MeasurementGuard, TheGraceHandshakeLeavesANewerPedalAlone)
{
    ostrevane::test::ScratchFolder scratch;
    ostrevane::diagnostics::MeasurementPluginGuard guard (scratch.root);
    std::vector<std::function<void()>> delayed;
    // The wait is ignored and the callback stored, so the test decides when the grace period ends
    // and needs no timer or message loop.
    guard.setDelayedCall ([&] (int, std::function<void()> fn) { delayed.push_back (std::move (fn)); });

    guard.pedalPlugins = { { "/a", "A", "VST3" } };
    guard.writePedal (false, nullptr, "grace");
    guard.startGrace (5000);
    // This write has to come between startGrace() and the stored callback: the callback then finds
    // a pedal that is no longer the one it was started for.
    guard.writePedal (false, nullptr, "load");   // a new measurement
    delayed.front()();
    EXPECT_TRUE (guard.pedalFile().existsAsFile()) << "the stale grace call keeps the newer pedal";

    guard.writePedal (false, nullptr, "grace");
    guard.startGrace (5000);
    // The pedal goes at once here; the test never runs the callback that belongs to this second
    // grace period.
    guard.clearPendingGrace();                    // the window's teardown
    EXPECT_FALSE (guard.pedalFile().exists());

    guard.writePedal (false, nullptr, "grace");
    // With a wait of zero the pedal is already gone when startGrace() returns, again without the
    // test running a stored callback.
    guard.startGrace (0);
    EXPECT_FALSE (guard.pedalFile().exists());

    EXPECT_EQ (describeMeasurementBlockedPlugins ({ { "/x", "Comp", "VST" } }),
               "error: Comp (VST) can't be measured. Ostrevane Pro closed while it was measuring loudness or tone with a copy of it earlier, "
               "so measurements no longer load this plug-in. It still plays in the session. Measure a track that doesn't use it, or allow it "
               "again in Settings > Plug-ins (Crash-Blocked Plugins).");
}

TEST (PluginFault, RecordsAreAttributedThroughTheModuleMap)
{
    const auto bundle = juce::String ("/usr/lib/vst3/X.vst3/Contents/x86_64-linux/X.so");
    PluginModuleTable table;
    table.appRanges = { { 0x400000, 0x500000, "/usr/bin/ostrevane" } };
    // The range belongs to a file deep inside the bundle, while the entry is identified by the
    // bundle folder. The numbers are picked so that the frames below fall inside, outside or
    // exactly on the edge of a range.
    table.plugins = { { "/usr/lib/vst3/X.vst3", "key", "X", "VST3", { { 0x7f0000001000, 0x7f0000002000, bundle } } } };

    // The first frame lies 0x10 into X's range, so the plug-in is blamed at index 0 although the
    // second frame is in the application. The code 3221225477 is above the largest signed 32-bit
    // number and must be kept in a wider type.
    const auto record = readPluginFaultRecord ("ostrevane-plugin-fault 1\nkind=exception\ncode=3221225477\nframe=0x7f0000001010\nframe=0x400100\n");
    ASSERT_TRUE (record.valid);
    auto result = attributeFault (record, table);
    EXPECT_EQ (juce::String (pluginFaultCulpritName (result.culprit)), "plugin");
    EXPECT_EQ (result.frameIndex, 0);
    EXPECT_EQ (result.code, 3221225477LL);
    ASSERT_EQ (result.culprits.size(), 1u);
    EXPECT_EQ (result.culprits[0].name, "X");

    // Only 0x400100 is left, which lies between 0x400000 and 0x500000, the application's own
    // range.
    auto withoutFirst = record;
    withoutFirst.frames.erase (withoutFirst.frames.begin());
    EXPECT_EQ (juce::String (pluginFaultCulpritName (attributeFault (withoutFirst, table).culprit)), "ours");

    auto atEnd = record;
    atEnd.frames = { 0x7f0000002000 };
    EXPECT_EQ (juce::String (pluginFaultCulpritName (attributeFault (atEnd, table).culprit)), "unattributed") << "the end is outside";

    auto late = record;
    // 0x1000 is in no range. The 32 copies fill indexes 0 to 31, so the frame that would name X
    // sits at index 32.
    late.frames.assign (32, 0x1000);
    late.frames.push_back (0x7f0000001010);
    EXPECT_EQ (juce::String (pluginFaultCulpritName (attributeFault (late, table).culprit)), "unattributed") << "frames after the 32nd are not examined";

    auto overlapping = table;
    // 0x7f0000001010 is in X's range and also in Y's shorter one, which ends at 0x7f0000001100.
    // Both are returned instead of the first match only.
    overlapping.plugins.push_back ({ "/usr/lib/vst3/Y.vst3", "k", "Y", "VST3", { { 0x7f0000001000, 0x7f0000001100, "/y" } } });
    EXPECT_EQ (attributeFault (record, overlapping).culprits.size(), 2u);

    EXPECT_FALSE (readPluginFaultRecord ("").valid);
    // The header line decides: another first word makes the record invalid even though kind and
    // frame are well formed.
    EXPECT_FALSE (readPluginFaultRecord ("other 1\nkind=exception\nframe=0x1").valid);

    EXPECT_TRUE (moduleMatchesIdentifier ({ bundle, {}, false }, "/usr/lib/vst3/X.vst3"));
    EXPECT_TRUE (moduleMatchesIdentifier ({ bundle, {}, false }, "/usr/lib/vst3/X.vst3/"));
    // X.vst is a plain text prefix of the module's path but not a folder on it, so a match has to
    // end at a component boundary. A trailing slash on the identifier makes no difference.
    EXPECT_FALSE (moduleMatchesIdentifier ({ bundle, {}, false }, "/usr/lib/vst3/X.vst"));

    ostrevane::test::ScratchFolder scratch;
    scratch.file ("plugin-fault-record.txt").create();
    // An empty record file counts as no fault, which is a different answer from unattributed,
    // where a fault exists but no range holds its frames.
    EXPECT_EQ (juce::String (pluginFaultCulpritName (attributePreviousPluginFault (scratch.root).culprit)), "none");
}

TEST (PluginFault, TheCrashBlockNoticeSpeaksOfOneOrMany)
{
    EXPECT_EQ (describeCrashBlockedPlugins ({ { "/x", "Tape Echo", "VST3" } }),
               "Tape Echo (VST3) crashed and closed Ostrevane Pro. It's now blocked so your sessions open and play safely: its inserts stay "
               "in their slots, inactive, with their settings kept. To try it again, choose Unblock next to it in Settings > Plug-ins, under "
               "Crash-Blocked Plugins.");
    // Two entries switch the pronouns and the verbs to the plural; the single case above reads
    // "its inserts" and "try it again".
    const auto two = describeCrashBlockedPlugins ({ { "/x", "A", "VST3" }, { "/y", "B", "VST3" } });
    EXPECT_TRUE (two.contains ("They're") && two.contains ("their inserts") && two.contains ("To try them again"));
}

TEST (PluginFault, AFaultInsideALoadedLibraryIsAttributedAtTheNextStart)
{
    // A shared object of the system stands in for a plug-in: libm's code is never ours.
    ostrevane::test::ScratchFolder scratch;
    // This has to come first: recordPluginModules() takes no folder, and its file is read back
    // from this one below.
    ASSERT_TRUE (installPluginFaultCapture (scratch.root));
    auto* handle = ::dlopen ("libm.so.6", RTLD_NOW);
    ASSERT_NE (handle, nullptr);
    auto* code = ::dlsym (handle, "cos");
    Dl_info info {};
    // dladdr returns 0 on failure, unlike many C calls. It gives the path of the file that holds
    // cos, and that path serves as the plug-in's identifier, so it agrees with the mapped module.
    ASSERT_NE (::dladdr (code, &info), 0);
    const auto path = juce::String (info.dli_fname);
    EXPECT_GT (recordPluginModules (path, "key", "Libm"), 0);
    // The same path and key under a new name replace the first entry: one row remains and it
    // carries the later name.
    EXPECT_GT (recordPluginModules (path, "key", "Libm again"), 0);

    const auto table = readPluginModulesFile (scratch.file ("plugin-fault-modules.json"));
    ASSERT_EQ (table.plugins.size(), 1u) << "instantiating again replaces the ranges";
    EXPECT_EQ (table.plugins[0].name, "Libm again");
    EXPECT_FALSE (table.appRanges.empty());

    // The record is written by hand so that the test process needn't crash. Its only frame is the
    // address of cos, which falls in the ranges just recorded while the library is still loaded.
    scratch.file ("plugin-fault-record.txt").replaceWithText ("ostrevane-plugin-fault 1\nkind=exception\ncode=3221225477\nframe="
                                                              + formatHexAddress ((std::uint64_t) code) + "\n");
    const auto result = attributePreviousPluginFault (scratch.root);
    EXPECT_EQ (juce::String (pluginFaultCulpritName (result.culprit)), "plugin") << scratch.file ("plugin-fault-record.txt").loadFileAsString();
    EXPECT_EQ (result.frameIndex, 0);
}
