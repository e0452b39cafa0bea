/*
 * Tests the plug-in scanner from its text helpers up to live scan threads. The thread tests give
 * the scanner a fake format whose examination of a file blocks on a shared gate, which lets a test
 * hold the scan at a known point. The order is the same in both: start the scan, wait until the
 * gate is entered, stop or cancel, then release the gate. The last test also follows a cancelled
 * rescan into its results, its debug log and the queued diagnostic report.
 */
#include "diagnostics/DiagnosticManager.h"
#include "engine/EngineManager.h"
#include "engine/OstrevanePropertyStorage.h"
#include "pluginscan/PluginScanner.h"
#include "pluginscan/ScanStateFolder.h"
#include "support/ScratchFolder.h"
#include "support/Waiting.h"
#include "te/PropertyStorage.h"

#include <gtest/gtest.h>

using namespace ostrevane;
using ostrevane::engine::EngineManager;
using namespace ostrevane::test;
using namespace ostrevane::pluginscan;

namespace
{
    /** A format whose one plug-in file takes as long as the test wants to examine. */
    struct BlockingFormat final : public juce::AudioPluginFormat
    {
        // Handshake between the test thread and the scan thread. The flags are read and written
        // under the lock, and one condition variable serves both directions: entered and returned
        // go to the test, released goes to the scan thread. No flag is set back to false, so once
        // released the gate lets later files straight through.
        struct Gate
        {
            std::mutex lock;
            std::condition_variable changed;
            bool entered = false, released = false, returned = false;
        };

        explicit BlockingFormat (std::shared_ptr<Gate> g) : gate (std::move (g)) {}

        juce::String getName() const override { return "Blocking"; }

        // Adds nothing to the array, so a released file counts as one that gave no plug-in. The
        // wait has no time limit: a test that starts a scan has to call release, or this thread
        // stays here.
        void findAllTypesForFile (juce::OwnedArray<juce::PluginDescription>&, const juce::String&) override
        {
            std::unique_lock l (gate->lock);
            gate->entered = true;
            gate->changed.notify_all();
            gate->changed.wait (l, [this] { return gate->released; });
            // Set with the lock still held, so release cannot see it and go on before this
            // function gives up the lock on its way out.
            gate->returned = true;
            gate->changed.notify_all();
        }

        bool fileMightContainThisPluginType (const juce::String&) override              { return true; }
        juce::String getNameOfPluginFromIdentifier (const juce::String& f) override      { return f; }
        bool pluginNeedsRescanning (const juce::PluginDescription&) override             { return false; }
        bool doesPluginStillExist (const juce::PluginDescription&) override              { return true; }
        bool canScanForPlugins() const override                                          { return true; }
        bool isTrivialToScan() const override                                            { return false; }
        // Ignores the folders it is given, so the scan sees exactly the test's list and the paths
        // need not exist on disk.
        juce::StringArray searchPathsForPlugins (const juce::FileSearchPath&, bool, bool) override { return files; }
        juce::FileSearchPath getDefaultLocationsToSearch() override                      { return {}; }
        bool requiresUnblockedMessageThreadDuringCreation (const juce::PluginDescription&) const override { return false; }
        // Answers at once with a null instance and an error text, so this format can be listed and
        // examined but never loaded.
        void createPluginInstance (const juce::PluginDescription&, double, int, PluginCreationCallback cb) override { cb (nullptr, "no"); }

        // Shared with the test, because an abandoned scan thread may still need the mutex and the
        // condition variable after the scanner is gone.
        std::shared_ptr<Gate> gate;
        juce::StringArray files { "/blocking/One.so" };
    };

    // Member order matters: home is constructed before engine and destroyed after it, so the
    // engine lives wholly inside the scratch home.
    struct ScannerFixture
    {
        ScopedScratchHome home;
        EngineManager engine { std::make_unique<settings::OstrevanePropertyStorage> (false) };
    };

    // Makes settings whose factory builds a new format on each call, with the same gate and the
    // same files. The lambda captures by value because it is called after this function has
    // returned.
    pluginscan::ScanSettings blockingSettings (std::shared_ptr<BlockingFormat::Gate> gate, juce::StringArray files)
    {
        pluginscan::ScanSettings settings;
        // One test destroys the scanner before it opens the gate, so time spent waiting for the
        // thread there could not help it finish.
        settings.destructionWaitMs = 0;
        settings.makeFormats = [gate, files]
        {
            auto format = std::make_unique<BlockingFormat> (gate);
            format->files = files;
            std::vector<std::unique_ptr<juce::AudioPluginFormat>> formats;
            // Pushed rather than listed in braces: an initializer list copies its elements, and a
            // unique_ptr cannot be copied.
            formats.push_back (std::move (format));
            return formats;
        };
        return settings;
    }

    // Returns once the scan thread is held inside the fake format. The condition is tested before
    // sleeping, so an entry that came first is not missed. On a timeout ASSERT_TRUE leaves only
    // this helper: the test is marked as failed, but its body runs on.
    void waitUntilEntered (BlockingFormat::Gate& gate)
    {
        std::unique_lock l (gate.lock);
        ASSERT_TRUE (gate.changed.wait_for (l, std::chrono::milliseconds (generousTimeoutMs), [&] { return gate.entered; }));
    }

    // Opens the gate and waits for the examination to end. wait_for gives up the lock while it
    // sleeps, which is what lets the scan thread wake and set returned. Without a thread at the
    // gate this runs into the timeout.
    void release (BlockingFormat::Gate& gate)
    {
        std::unique_lock l (gate.lock);
        gate.released = true;
        gate.changed.notify_all();
        ASSERT_TRUE (gate.changed.wait_for (l, std::chrono::milliseconds (generousTimeoutMs), [&] { return gate.returned; }));
    }
} // namespace

TEST (PluginScanner, ParsesTheSearchFolderSetting)
{
    // The relative path and the empty line are dropped, " /a " is trimmed, and the second "/a" is
    // a duplicate. That leaves two folders, so the limit of 32 has room for 30 of the 40 numbered
    // ones, /folder0 to /folder29.
    juce::StringArray lines { "relative/path", " /a ", "/A", "/a", "" };
    for (int i = 0; i < 40; ++i)
        lines.add ("/folder" + juce::String (i));

    const auto folders = PluginScanner::parseSearchFolderSetting (lines.joinIntoString ("\n"));
    ASSERT_EQ (folders.size(), 32);
    EXPECT_EQ (folders[0], "/a");
    EXPECT_EQ (folders[1], "/A");    // another folder on Linux
    EXPECT_EQ (folders[2], "/folder0");
    EXPECT_EQ (folders[31], "/folder29");
}

TEST (PluginScanner, NamesItsStatesAndOutcomes)
{
    const struct { int code; const char* name; } cancels[] { { 0, "cancelling" }, { 2, "not_cancellable" }, { 1, "no_scan" },
                                                             { 7, "no_scan" }, { -1, "no_scan" } };
    for (auto& c : cancels)
        EXPECT_EQ (pluginscan::cancelStateName (c.code), c.name);

    // The position in this array is the numeric outcome, so reordering the outcome values breaks
    // the test.
    const char* outcomes[] { "ok", "timeout", "crashed", "no_types", "worker_unavailable", "cancelled", "interrupted", "exception" };
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ (pluginscan::scanOutcomeName (i), outcomes[i]);
}

TEST (PluginScanner, VersionedBundlesKeepTheNewestOfEachMajorVersion)
{
    // The version is read from the end of the name, so the 3 in "VST3" stays part of the name. A
    // missing minor number counts as 0, and a missing version gives major -1.
    const auto v = pluginscan::parseVersionedBundleName ("C:/VST3/WaveShell1-VST3 14.12_x64.vst3");
    EXPECT_EQ (v.name, "WaveShell1-VST3");
    EXPECT_EQ (v.major, 14);
    EXPECT_EQ (v.minor, 12);
    EXPECT_EQ (pluginscan::parseVersionedBundleName ("C:/VST3/WaveShell1-VST3 14_x64.vst3").minor, 0);
    EXPECT_EQ (pluginscan::parseVersionedBundleName ("C:/VST3/WaveShell1-VST3.vst3").major, -1);

    // Within major 14, minor 12 replaces minor 0, while 15 is a major version of its own and
    // stays. The result does not follow the input order: the relative path stood after the 14.12
    // bundle and now comes before it.
    EXPECT_EQ (pluginscan::keepNewestVersionedBundles ({ "C:/VST3/WaveShell1-VST3 14.0_x64.vst3", "C:/VST3/Other 2.1.vst3",
                                                         "C:/VST3/WaveShell1-VST3 14.12_x64.vst3", "rel/WaveShell1-VST3 1.0.vst3",
                                                         "C:/VST3/WaveShell1-VST3 15.0_x64.vst3" }),
               juce::StringArray ({ "C:/VST3/Other 2.1.vst3", "rel/WaveShell1-VST3 1.0.vst3",
                                    "C:/VST3/WaveShell1-VST3 14.12_x64.vst3", "C:/VST3/WaveShell1-VST3 15.0_x64.vst3" }));
}

TEST (PluginScanner, NamesAndKindsOfPluginFiles)
{
    // A hint wins once trimmed. Otherwise folder, extension and a trailing slash are removed. Text
    // that is not a path, or a name with nothing before its dot, comes back whole.
    const struct { const char* hint; const char* file; const char* name; } names[] {
        { "", "/p/Foo.vst3", "Foo" }, { "", "/p/.hidden", "/p/.hidden" }, { "", "AudioUnit:aufx,abcd,efgh", "AudioUnit:aufx,abcd,efgh" },
        { " Hint ", "/p/Foo.vst3", "Hint" }, { "", "/p/Bar/", "Bar" },
    };
    for (auto& n : names)
        EXPECT_EQ (pluginscan::displayNameFromPath (n.hint, n.file), n.name) << n.file;

    EXPECT_TRUE (pluginscan::isOwnFxDesignerFile ("VST3", "/x/ostrevane fx DESIGNER.vst3"));
    EXPECT_FALSE (pluginscan::isOwnFxDesignerFile ("VST", "/x/Ostrevane FX Designer.vst3"));
    EXPECT_TRUE (pluginscan::isPluginFilePath ("/x/a.SO"));
    EXPECT_FALSE (pluginscan::isPluginFilePath ("AudioUnit:x.vst3"));
}

TEST (PluginScanner, SearchFoldersRememberWhatWasRemoved)
{
    ScannerFixture f;
    PluginScanner scanner (f.engine.getEngine());
    EXPECT_TRUE (scanner.getKnownPluginTypes().isEmpty());

    scanner.setSearchFolders ({ "/A", "/B" });
    // The second call replaces the list instead of adding to it, so /A is gone.
    scanner.setSearchFolders ({ "/B", "/C" });
    EXPECT_EQ (scanner.getSearchFolders(), juce::StringArray ({ "/B", "/C" }));

    // Nothing to scan: the done callback runs before runPreparedScan returns.
    bool done = false;
    scanner.runPreparedScan (nullptr, [&done] { done = true; }, nullptr);
    EXPECT_TRUE (done);
    EXPECT_FALSE (scanner.isScanning());
    EXPECT_FALSE (scanner.continueInBackground (nullptr, nullptr));
    // Compared as text, so the order of the keys counts as well as their values.
    EXPECT_EQ (juce::JSON::toString (scanner.getScanOutcome(), true), R"({"cancelled": false, "filesDone": 0, "filesTotal": 0})");
}

// A scan thread stuck inside a plug-in is abandoned, never killed; the scanner can then
// be destroyed and the thread, once the plug-in returns, touches nothing of it.
TEST (PluginScanner, AbandonsAStuckScanThreadAndOutlivesIt)
{
    ScannerFixture f;
    auto gate = std::make_shared<BlockingFormat::Gate>();
    const auto settings = blockingSettings (gate, { "/blocking/One.so" });

    auto scanner = std::make_unique<PluginScanner> (f.engine.getEngine(), settings);
    // Examined in this process, so that the fake format is what runs.
    f.engine.getEngine().getPropertyStorage().setProperty (te::SettingID::useSeparateProcessForScanning, false);

    scanner->startScan (nullptr, nullptr, false, true, true);
    waitUntilEntered (*gate);

    scanner->requestScanThreadStop();
    // The thread cannot act on the stop request while the gate holds it, yet reaping with no
    // waiting time succeeds, because the stuck thread is let go.
    EXPECT_TRUE (scanner->tryReapScanThread (0));
    EXPECT_FALSE (scanner->isScanThreadRunning());
    EXPECT_TRUE (scanner->isScanning());    // no new scan starts in this run

    // This order is the point of the test: the thread resumes only after the scanner is destroyed,
    // so any use of the scanner from then on would touch freed memory.
    scanner.reset();
    release (*gate);
}

// A full rescan that the user cancels puts back the plug-ins it had not reached yet.
TEST (PluginScanner, ACancelledFullRescanRestoresWhatItDidNotReach)
{
    ScannerFixture f;
    // The rescan's journal becomes a queued report: the manager records into this test's folder.
    test::ScratchFolder reports;
    diagnostics::DiagnosticManager::getInstance().initialise (reports.file ("Diagnostics"));
    auto gate = std::make_shared<BlockingFormat::Gate>();
    PluginScanner scanner (f.engine.getEngine(), blockingSettings (gate, { "/blocking/Early.so", "/blocking/Late.so" }));
    f.engine.getEngine().getPropertyStorage().setProperty (te::SettingID::useSeparateProcessForScanning, false);

    juce::PluginDescription known;
    known.name = "Early";
    known.pluginFormatName = "Blocking";
    known.fileOrIdentifier = "/blocking/Early.so";
    known.uniqueId = 7;
    // Early.so is the file the cancelled scan will not reach. Its type goes straight into the
    // engine's list, past the scanner, which then has to publish a fresh snapshot.
    f.engine.getEngine().getPluginManager().knownPluginList.addType (known);
    scanner.publishKnownPluginSnapshot();

    bool done = false;
    scanner.startScan (nullptr, [&done] { done = true; }, true, false, true);
    waitUntilEntered (*gate);    // the last file is examined first

    // Code 0 is the one named "cancelling". The scan thread is still held in Late.so, so the
    // cancel is in place before that file ends and before Early.so could get its turn.
    EXPECT_EQ (scanner.cancelScan(), 0);
    release (*gate);
    ASSERT_TRUE (pumpUntil ([&] { return done; }));

    EXPECT_TRUE ((bool) scanner.getScanOutcome()["cancelled"]);
    const auto known2 = scanner.getKnownPluginTypes();
    ASSERT_EQ (known2.size(), 1);
    EXPECT_EQ (known2[0].fileOrIdentifier, "/blocking/Early.so");
    // The line breaks around the text make it match a whole line, so a count of 10 would not pass
    // for 1.
    EXPECT_TRUE (scanner.getRescanDebugLogText().contains ("\nrestoredUnscannedAfterCancel=1\n"));

    // The manual rescan's journal is reported as an incident, then deleted.
    auto& diagnostics = diagnostics::DiagnosticManager::getInstance();
    juce::var details;
    // The report may be queued later than the done callback, and the queue may hold other
    // incidents. details becomes an object only when the matching report is found, and that ends
    // the wait.
    ASSERT_TRUE (waitUntil ([&]
    {
        const auto queued = diagnostics.getQueuedReports();
        for (auto& report : *queued.getArray())
            if (report["incidentType"].toString() == "plugin_scan_abnormality")
                details = report["details"];
        return details.isObject();
    }));

    EXPECT_EQ (details["journalFileName"].toString(), "manual-plugin-rescan-in-progress.log");
    EXPECT_FALSE ((bool) details["recoveredAfterRestart"]);
    const auto journal = details["scanDebugLog"].toString();
    EXPECT_TRUE (journal.startsWith ("schemaVersion=3\r\nscanId=")) << journal;
    // The examined file gave no plug-in: that is a problem too.
    EXPECT_TRUE (journal.contains ("\r\nstate=completedWithProblems\r\nproblemCount=2\r\nproblem=pluginScanFailed elapsedMs="))
        << journal;
    // The two problems are Late.so, which gave no plug-in, and then the cancel. The elapsed time
    // between these pieces differs from run to run, so the journal is checked in parts.
    EXPECT_TRUE (journal.endsWith (" id=/blocking/Late.so\r\nproblem=scanCancelledBeforeCompletion\r\n")) << journal;
    EXPECT_TRUE (pumpUntil ([] { return ! pluginscan::manualRescanJournalFile().exists(); }));
}
