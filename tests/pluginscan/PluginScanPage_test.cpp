/*
 * Drives the headless workstation program as a child process and checks plug-in scanning, crash
 * blocking and session reopening from the outside. ScanHome supplies the folders and environment
 * of a run, and Page starts the program on them, writes calls as JSON lines and looks for the
 * answers in everything the program has printed. Calls don't wait: a test that needs an answer
 * asks for it by id, or waits for an event or a log text. State passes from one run to the next
 * through the files in ScanHome, so a restart means letting one Page go out of scope before the
 * next is made on the same home.
 */
#include "pluginscan/FailureMemory.h"
#include "support/RunningProgram.h"
#include "support/ScratchFolder.h"
#include "support/TestPlugins.h"
#include "support/VarKeys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace ostrevane::test;

/** The plug-in scanner driven through the headless page, in a home of its own that
    survives restarts, with the test plug-in folder and worker settings of each run. */
namespace
{
    // Declare it before the Page that uses it: locals are destroyed in reverse order, so the Page
    // has closed its program before the folders' owner goes.
    struct ScanHome
    {
        ScanHome()
        {
            // The folders must exist before the program starts, as environment() names them. The
            // runtime folder is then narrowed to mode 0700, since the XDG rules ask that its owner
            // alone has access.
            for (auto* name : { "home", "config", "data", "cache", "runtime", "plugins" })
                scratch.file (name).createDirectory();
            ::chmod (scratch.file ("runtime").getFullPathName().toRawUTF8(), 0700);
        }

        // Lies under the folder given as XDG_CONFIG_HOME. The constructor doesn't create it, so a
        // test that plants state files before the first run has to create it itself.
        juce::File stateFolder() const      { return scratch.file ("config/Ostrevane Pro"); }
        juce::File plugins() const          { return scratch.file ("plugins"); }

        juce::StringArray environment (const juce::StringArray& extra) const
        {
            // The home and the XDG folders all point into the scratch folder, which keeps a run
            // apart from the user's own settings and plug-ins. The slash binds tighter than the
            // plus, so each path is complete before its variable name is put in front.
            juce::StringArray env { "HOME=" + scratch / "home", "XDG_CONFIG_HOME=" + scratch / "config",
                                    "XDG_DATA_HOME=" + scratch / "data", "XDG_CACHE_HOME=" + scratch / "cache",
                                    "XDG_RUNTIME_DIR=" + scratch / "runtime", "DISPLAY=",
                                    "OSTREVANE_TEST_PLUGIN_DIRS=" + scratch / "plugins" };
            // Settings for a single run, such as a shorter scan time-out or another worker path,
            // come after the common ones.
            env.addArray (extra);
            return env;
        }

        /** Puts a copy of a fixture bundle into the plug-in folder; answers its path. */
        juce::String install (const juce::String& name) const
        {
            // For "Slow" this gives plugins/Slow.vst3. The full path returned is also the id under
            // which the scanner logs and blocks the plug-in, so tests compare against it directly.
            const auto target = plugins().getChildFile (name + ".vst3");
            EXPECT_TRUE (scanTestPluginBundle (name).copyDirectoryTo (target)) << name;
            return target.getFullPathName();
        }

        ScratchFolder scratch;
    };

    // One run of the program, from start to exit. Replies and events stay in its collected output,
    // so they can still be found long after they arrived, and a call id should be used once per
    // Page.
    struct Page
    {
        // Returns once the start-up preparation has logged its count. A plug-in installed before
        // this point is there for the start-up scan; one installed afterwards is left for a scan
        // the page asks for.
        explicit Page (const ScanHome& home, const juce::StringArray& extra = {})
            : program (workstationExecutable(), { "--headless" }, home.environment (extra))
        {
            // The start-up scan preparation has run: what the page sees is settled.
            EXPECT_TRUE (waitForOutput ("plugin(s) need scanning"));
        }

        ~Page()
        {
            // The closed input is what tells the program to end, so it has to come before the
            // wait. Waiting for the exit lets the next Page, or a test reading the state files,
            // find them as the finished run left them.
            program.closeInput();
            program.waitForExit (60000);
        }

        // Sends the call and returns without waiting. The params text is pasted in as it stands
        // and must be valid JSON; method and id are put between quotes without escaping, so they
        // must not contain quotes or backslashes.
        void call (const juce::String& method, const juce::String& id, const juce::String& params = "{}")
        {
            // The object is reference-counted: the var made from it below takes it over and frees
            // it.
            auto* line = new juce::DynamicObject();
            // The call is a string that itself holds JSON, such as
            // {"method":"plugins.scan","id":"1","params":{}}. Turning the outer object into text
            // escapes the inner quotes.
            line->setProperty ("call", R"({"method":")" + method + R"(","id":")" + id + R"(","params":)" + params + "}");
            // The flag keeps the JSON on one line, which matters because a line is one message.
            program.writeLine (juce::JSON::toString (juce::var (line), true));
        }

        // Picks the protocol messages out of the mixed output. Text after the last line break is
        // cut off, as it may be half a message, and log lines are dropped because they don't begin
        // with a brace.
        juce::StringArray protocolLines()
        {
            juce::StringArray lines;
            for (auto& text : juce::StringArray::fromLines (program.output().upToLastOccurrenceOf ("\n", false, false)))
                if (text.startsWithChar ('{'))
                    lines.add (text);
            return lines;
        }

        // Looks through the whole output again on each pass, so a message that came before the
        // call is found at once. To wait for a later one of the same kind, pass the number of
        // earlier matches as skip. After two minutes it gives a void value, which callers have to
        // check for.
        juce::var waitForLine (const std::function<bool (const juce::var&)>& matches, int skip = 0)
        {
            const auto deadline = juce::Time::getMillisecondCounterHiRes() + 120000;
            for (;;)
            {
                // Starts from zero on each pass because the search begins again at the first line.
                // With skip 1 the first match compares 0 with 1 and is passed over, and the second
                // compares 1 with 1 and is returned.
                int seen = 0;
                for (auto& text : protocolLines())
                    if (auto line = juce::JSON::parse (text); matches (line) && seen++ >= skip)
                        return line;

                // Checked after the search, so whatever the last read brought in is still looked
                // at before giving up.
                if (juce::Time::getMillisecondCounterHiRes() > deadline)
                    return {};
                program.readMore (20);
            }
        }

        /** The result of a call, with snapshot references read. */
        juce::var result (const juce::String& id)
        {
            // The reply is a string holding JSON, so it needs a second parse before its id can be
            // compared. The first reply with that id wins, which is why ids are not reused within
            // a Page.
            const auto line = waitForLine ([&id] (const juce::var& l)
            {
                return l.hasProperty ("reply") && juce::JSON::parse (l["reply"].toString())["id"].toString() == id;
            });
            // A time-out passes through these steps as a void value. jsonOf turns that into null,
            // so a comparison with expected JSON fails instead of crashing.
            auto value = juce::JSON::parse (line["reply"].toString())["result"];

            // Larger answers may come as a path to fetch instead of the value. Following it here
            // lets tests treat both kinds alike.
            if (value.hasProperty ("resourcePath"))
                value = fetchJson (value["resourcePath"].toString());
            return value;
        }

        // Leaves a resourcePath unfollowed, so a test can see whether the answer came as a
        // reference.
        juce::String rawResultText (const juce::String& id)
        {
            const auto line = waitForLine ([&id] (const juce::var& l)
            {
                return l.hasProperty ("reply") && juce::JSON::parse (l["reply"].toString())["id"].toString() == id;
            });
            return line["reply"].toString();
        }

        // Answers are matched by path, not by an id: fetching the same path again would return the
        // first body.
        juce::var fetchJson (const juce::String& path)
        {
            auto* line = new juce::DynamicObject();
            line->setProperty ("fetch", path);
            program.writeLine (juce::JSON::toString (juce::var (line), true));
            const auto resource = waitForLine ([&path] (const juce::var& l) { return l["resource"].toString() == path; });
            // Unlike JSON::parse, which expects an object or array, fromString also takes a bare
            // value such as a string or number.
            return juce::JSON::fromString (resource["body"].toString());
        }

        /** The envelope texts of the events of that name, in order. */
        juce::StringArray events (const juce::String& name)
        {
            // Makes a single pass without waiting, so wait for the last event of interest before
            // counting. The texts are envelopes: parse one and take its "data" to reach the
            // contents.
            juce::StringArray found;
            for (auto& text : protocolLines())
                if (auto line = juce::JSON::parse (text); line.hasProperty ("event"))
                    if (auto envelope = line["event"].toString(); juce::JSON::parse (envelope)["event"].toString() == name)
                        found.add (envelope);
            return found;
        }

        // Gives the event's data, not its envelope. The result is void on a time-out and also when
        // the event carries no data. With skip 2 it waits for the third event of that name.
        juce::var waitForEvent (const juce::String& name, int skip = 0)
        {
            const auto line = waitForLine ([&name] (const juce::var& l)
            {
                return l.hasProperty ("event") && juce::JSON::parse (l["event"].toString())["event"].toString() == name;
            }, skip);
            return juce::JSON::parse (line["event"].toString())["data"];
        }

        // Searches all output, log lines included, where waitForLine sees protocol messages alone.
        bool waitForOutput (const juce::String& text)   { return program.waitForOutput (text, 120000); }

        // Left public so that tests can search the log, send raw lines and ask for the exit code.
        RunningProgram program;
    };

    using ostrevane::test::keysOf;

    // Writes one line with a space after colons and commas, the form of the expected texts in the
    // tests. Properties keep the order they were added in, so these comparisons check key order
    // too.
    juce::String jsonOf (const juce::var& v)   { return juce::JSON::toString (v, true); }
} // namespace

// Without plug-ins every query answers empty, and a page scan still runs to its end
// and tells the page, with no more files done than in total.
TEST (PluginScanPage, AnswersAndScansWithNothingInstalled)
{
    ScanHome home;
    Page page (home);

    // The Page constructor has already waited for the start-up preparation, so the scanner is
    // expected to be idle here and there is nothing to cancel.
    page.call ("plugins.getScanStatus", "1");
    EXPECT_EQ (jsonOf (page.result ("1")), R"({"scanning": false, "cancellable": false})");
    page.call ("plugins.cancelScan", "2");
    EXPECT_EQ (jsonOf (page.result ("2")), R"({"result": "no_scan"})");

    for (auto* method : { "plugins.getScanned", "plugins.getBlocked", "plugins.getInstantiationBlocked" })
    {
        // The method name doubles as the call id, which gives the three calls different ids. The
        // raw reply is looked at afterwards to check that even an empty list is handed over as a
        // reference.
        page.call (method, method);
        EXPECT_EQ (jsonOf (page.result (method)), "[]") << method;
        EXPECT_TRUE (page.rawResultText (method).contains ("resourcePath")) << method;
    }

    page.call ("app.takeStartupNotices", "3");
    EXPECT_EQ (jsonOf (page.result ("3")), "[]");

    page.call ("plugins.getSearchFolders", "4");
    const auto folders = page.result ("4");
    EXPECT_EQ (keysOf (folders), juce::StringArray ({ "folders", "standardFolders", "formats" }));
    // JSON::toString puts the path in quotes and escapes it, so the expected text is a list
    // holding the test folder and nothing else.
    EXPECT_EQ (jsonOf (folders["standardFolders"]), "[" + juce::JSON::toString (home.plugins().getFullPathName()) + "]");
    EXPECT_EQ (jsonOf (folders["formats"]), R"(["VST3", "VST"])");

    // Removing a folder that isn't in the list is still answered with the full folder state, plus
    // a "removed" entry.
    page.call ("plugins.removeSearchFolder", "5", R"({"path": "/nowhere"})");
    EXPECT_EQ (keysOf (page.result ("5")), juce::StringArray ({ "folders", "standardFolders", "formats", "removed" }));

    // The reply says that the scan was started; its end is told separately by the event.
    page.call ("plugins.scan", "6");
    EXPECT_EQ (jsonOf (page.result ("6")), R"({"started": true})");
    EXPECT_EQ (jsonOf (page.waitForEvent ("pluginScanComplete")), R"({"cancelled": false, "filesDone": 0, "filesTotal": 0})");
    // The insert list is sent as an event of its own, with no fixed place relative to the end of
    // the scan, so it is waited for. A time-out gives a void value, which is not an object.
    EXPECT_TRUE (page.waitForLine ([] (const juce::var& l) { return l["event"].toString().contains ("\"insertList\""); }).isObject());

    // Progress is expected even with no files to examine. A scan asked for by the page reports
    // "cancellable"; the background scan tested further down does not.
    const auto progress = page.events ("pluginScanProgress");
    ASSERT_FALSE (progress.isEmpty());
    EXPECT_EQ (keysOf (juce::JSON::parse (progress[0])["data"]), juce::StringArray ({ "pluginName", "current", "total", "cancellable" }));

    // An unknown method is answered with an error text as its result, so the caller isn't left
    // waiting.
    page.call ("plugins.frobnicate", "7");
    EXPECT_EQ (page.result ("7").toString(), "error: unknown plugins method: plugins.frobnicate");
}

// Checks the order of the report as well as its contents, with a search that moves forward through
// the text.
TEST (PluginScanPage, RescanReportStartsWithTheScannerState)
{
    ScanHome home;
    Page page (home);

    page.call ("plugins.getRescanDebugLogs", "1");
    const auto text = page.result ("1").toString();
    auto lines = juce::StringArray::fromLines (text);
    EXPECT_EQ (lines[0], "Ostrevane Pro Plugin Rescan Debug Logs");
    EXPECT_TRUE (lines[1].startsWith ("generatedAt="));

    const auto scanner = text.fromFirstOccurrenceOf ("--- scanner ---\n", false, false);
    int at = 0;
    for (auto* expected : { "schemaVersion=2\n", "reason=incrementalScan\n", "jucePluginhostVst3=1\n", "separateProcess=1\n",
                            "scanWorkerExists=1\n", "deadMansPedalExists=0\n", "scanBlockedCount=0\n",
                            "instantiationBlockedCount=0\n", "knownPluginCount=0\n", "previousScanLogCount=0\n",
                            "--- lifecycle diagnostics ---" })
    {
        // The search starts where the last text was found, so a line that comes too early is not
        // accepted. A missing one gives -1, which fails the check, and max keeps the old position
        // so the remaining lines are still checked from there.
        const int found = scanner.indexOf (at, expected);
        EXPECT_GE (found, at) << expected << "\n" << scanner;
        at = std::max (at, found);
    }
    // Each question mark stands for one character, so the length of the id is checked but not its
    // value.
    EXPECT_TRUE (scanner.matchesWildcard ("*scanId=????????????????????????????????\n*", false));

    // The lifecycle section is the diagnostics' own state text, from its run file on.
    const auto lifecycle = juce::StringArray::fromLines (text.fromFirstOccurrenceOf ("--- lifecycle diagnostics ---\n", false, false));
    // Stops the test here on a short section, since the first, second and last lines are indexed
    // next.
    ASSERT_GE (lifecycle.size(), 5);
    EXPECT_TRUE (lifecycle[0].startsWith ("currentRunFile=")) << lifecycle[0];
    EXPECT_TRUE (lifecycle[1].startsWith ("currentRun=")) << lifecycle[1];
    EXPECT_TRUE (lifecycle.contains ("diagnosticLogTailBegin"));
    EXPECT_TRUE (lifecycle[lifecycle.size() - 1].startsWith ("queuedReportCount="));
}

// The state files a previous run left are read and consumed at start-up.
TEST (PluginScanPage, StartupReadsWhatThePreviousRunLeft)
{
    ScanHome home;
    const auto state = home.stateFolder();
    state.createDirectory();
    // A cache that can't be parsed must not stop the start: the run is expected to carry on as a
    // first launch.
    state.getChildFile ("plugin-cache.xml").replaceWithText ("not xml at all <<<");
    // The Windows line ending is deliberate test input: the id must come back without it, both in
    // the list and in the block file.
    state.getChildFile ("plugin-instantiate-pedal.txt").replaceWithText ("/opt/vst3/Crashy.vst3\r\n");

    {
        Page page (home);
        EXPECT_TRUE (page.waitForOutput ("[Ostrevane][lifecycle] 0 plugin(s) need scanning (first launch: scanning on splash)"));

        page.call ("plugins.getInstantiationBlocked", "1");
        EXPECT_EQ (jsonOf (page.result ("1")), R"([{"id": "/opt/vst3/Crashy.vst3", "format": "VST3", "name": "Crashy"}])");
        // A plug-in that closed the program while it was being made is blocked without a
        // notice: the notices tell of crashes while playing.
        page.call ("app.takeStartupNotices", "2");
        EXPECT_EQ (jsonOf (page.result ("2")), "[]");
        // The first and the last occurrence being at the same place means that the line isn't
        // printed a second time.
        EXPECT_EQ (page.program.output().indexOf ("[Ostrevane][startup] PluginScanner ctor complete"),
                   page.program.output().lastIndexOf ("[Ostrevane][startup] PluginScanner ctor complete"));
    }

    // The Page above has gone, so the program has ended. The pedal file must be used up and its id
    // moved to the block list; otherwise the next start would judge the same evidence again.
    EXPECT_FALSE (state.getChildFile ("plugin-instantiate-pedal.txt").exists());
    EXPECT_EQ (state.getChildFile ("plugin-crash-blocklist.txt").loadFileAsString(), "/opt/vst3/Crashy.vst3");
}

TEST (PluginScanPage, APluginThatCrashedWhilePlayingIsBlockedAndNoticedOnce)
{
    ScanHome home;
    const auto state = home.stateFolder();
    state.createDirectory();
    // The frame 0x1010 lies between 0x1000 and 0x2000, the range given below for Foo, and outside
    // the program's own range from 0x100000 to 0x200000. The crash is therefore put down to the
    // plug-in, at frame 0, the first one listed.
    state.getChildFile ("plugin-fault-record.txt").replaceWithText ("ostrevane-plugin-fault 1\nkind=exception\ncode=3221225477\nframe=0x1010\n");
    state.getChildFile ("plugin-fault-modules.json").replaceWithText (
        R"({"version": 1, "app": [{"start": "0x100000", "end": "0x200000", "path": "/app"}], "plugins": [)"
        R"({"identifier": "/opt/vst3/Foo.vst3", "key": "k", "name": "Foo", "format": "VST3",)"
        R"( "ranges": [{"start": "0x1000", "end": "0x2000", "path": "/opt/vst3/Foo.vst3/Contents/x86_64-linux/Foo.so"}]}]})");

    Page page (home);
    EXPECT_TRUE (page.waitForOutput ("[Ostrevane][plugin-fault] previous run crashed: plugin (frame 0, code 3221225477)"));

    page.call ("app.takeStartupNotices", "1");
    const auto notices = page.result ("1");
    ASSERT_EQ (notices.size(), 1);
    EXPECT_EQ (keysOf (notices[0]), juce::StringArray ({ "code", "title", "message" }));
    EXPECT_EQ (notices[0]["code"].toString(), "plugin-crashed-while-playing");
    EXPECT_EQ (notices[0]["title"].toString(), "A plug-in closed Ostrevane Pro");
    EXPECT_EQ (notices[0]["message"].toString(),
               "Foo (VST3) crashed and closed Ostrevane Pro. It's now blocked so your sessions open and play safely: its inserts "
               "stay in their slots, inactive, with their settings kept. To try it again, choose Unblock next to it in "
               "Settings > Plug-ins, under Crash-Blocked Plugins.");
    // Taking the notices empties them, so asking again in the same run gives nothing.
    page.call ("app.takeStartupNotices", "2");
    EXPECT_EQ (jsonOf (page.result ("2")), "[]");

    page.call ("plugins.getInstantiationBlocked", "3");
    // The "blockedFor" entry sets this apart from a plug-in blocked for crashing while it was
    // being made, which is listed without it.
    EXPECT_EQ (jsonOf (page.result ("3")), R"([{"id": "/opt/vst3/Foo.vst3", "format": "VST3", "name": "Foo", "blockedFor": "playback"}])");
    // The previous run's evidence is consumed: this run's capture starts both files afresh.
    EXPECT_EQ (state.getChildFile ("plugin-fault-record.txt").getSize(), 0);
    EXPECT_FALSE (state.getChildFile ("plugin-fault-modules.json").loadFileAsString().contains ("Foo.vst3"));
    // Crashes while playing are kept in a list of their own, next to the block list that is
    // checked after the unblocking.
    EXPECT_EQ (state.getChildFile ("plugin-playback-crash-list.txt").loadFileAsString(), "/opt/vst3/Foo.vst3");

    // Unblocking has to show in three places: the event that tells the page, the list it asks for,
    // and the file that the next start reads.
    page.call ("plugins.unblockInstantiation", "4", R"({"id": "/opt/vst3/Foo.vst3"})");
    EXPECT_EQ (jsonOf (page.result ("4")), R"({"ok": true})");
    EXPECT_EQ (jsonOf (page.waitForEvent ("pluginCatalogChanged")), "{}");
    page.call ("plugins.getInstantiationBlocked", "5");
    EXPECT_EQ (jsonOf (page.result ("5")), "[]");
    EXPECT_EQ (state.getChildFile ("plugin-crash-blocklist.txt").loadFileAsString(), "");
}

//==============================================================================
// A real plug-in is examined in the worker, listed with its keys in order, and known
// without a worker at the next start.
TEST (PluginScanPage, ScansAPluginOutOfProcessAndKeepsItAcrossRestarts)
{
    ScanHome home;
    const auto path = home.install ("OvTestGain");

    {
        Page page (home);
        page.call ("plugins.scan", "1");
        // One file was installed, so one of one is done. The event also marks the point from which
        // the list can be asked for.
        EXPECT_EQ (jsonOf (page.waitForEvent ("pluginScanComplete")), R"({"cancelled": false, "filesDone": 1, "filesTotal": 1})");

        page.call ("plugins.getScanned", "2");
        const auto scanned = page.result ("2");
        ASSERT_EQ (scanned.size(), 1) << jsonOf (scanned);
        EXPECT_EQ (keysOf (scanned[0]), juce::StringArray ({ "pluginId", "filePath", "name", "manufacturer", "format", "category",
                                                             "isInstrument", "numInputChannels", "numOutputChannels", "uniqueId",
                                                             "pluginUniqueId", "isExternal" }));
        EXPECT_EQ (scanned[0]["filePath"].toString(), path);
        EXPECT_EQ (scanned[0]["name"].toString(), "OvTestGain");
        EXPECT_EQ (scanned[0]["format"].toString(), "VST3");
        // The same id in two forms: the number 255 and its hexadecimal text, ff (15 * 16 + 15).
        EXPECT_EQ ((int) scanned[0]["uniqueId"], 255);
        EXPECT_EQ (scanned[0]["pluginUniqueId"].toString(), "ff");
        EXPECT_TRUE (page.program.output().contains ("outcome=ok id=" + path));
    }

    // No scan is asked for in this run, so the entry has to come from what the first run saved.
    // The report must then show the file skipped as up to date and nothing left to scan.
    Page again (home);
    again.call ("plugins.getScanned", "1");
    EXPECT_EQ (again.result ("1").size(), 1);
    again.call ("plugins.getRescanDebugLogs", "2");
    const auto report = again.result ("2").toString();
    EXPECT_TRUE (report.contains ("skipUpToDate=VST3 " + path)) << report;
    EXPECT_TRUE (report.contains ("totalToScan=0"));
}

TEST (PluginScanPage, APluginThatCrashesTheWorkerIsRemembered)
{
    ScanHome home;
    const auto path = home.install ("OvCrashFactory");

    {
        Page page (home);
        page.call ("plugins.scan", "1");
        page.waitForEvent ("pluginScanComplete");
        const auto output = page.program.output();
        // The worker crashes, not the program: it goes on to log the outcome and end the scan. The
        // log also shows the scan block cleared, as the failure is recorded in the failures file
        // instead.
        EXPECT_TRUE (output.contains ("outcome=crashed id=" + path)) << output;
        EXPECT_TRUE (output.contains ("clearedScanBlock=" + path));
    }

    const auto failures = juce::parseXML (home.stateFolder().getChildFile ("plugin-scan-failures.xml"));
    ASSERT_NE (failures, nullptr);
    auto* failed = failures->getChildByName ("FAILED");
    ASSERT_NE (failed, nullptr);
    EXPECT_EQ (failed->getStringAttribute ("reason"), "crashed");
    // One failed run is remembered but doesn't block yet; the time-out test below shows a plug-in
    // blocked after two.
    EXPECT_EQ (failed->getStringAttribute ("failedRuns"), "1");

    // Without a worker nothing is examined and nothing more is remembered.
    const auto before = home.stateFolder().getChildFile ("plugin-scan-failures.xml").loadFileAsString();
    // Names a worker file that doesn't exist. A run that couldn't examine the plug-in says nothing
    // about it, so the failures file must keep its exact text and the count must stay at 1.
    Page page (home, { "OSTREVANE_TEST_SCAN_WORKER=" + home.scratch / "no-such-worker" });
    page.call ("plugins.scan", "1");
    page.waitForEvent ("pluginScanComplete");
    const auto output = page.program.output();
    EXPECT_TRUE (output.contains ("noScanWorker format=VST3 id=" + path)) << output;
    EXPECT_TRUE (output.contains ("outcome=worker_unavailable id=" + path));
    EXPECT_EQ (home.stateFolder().getChildFile ("plugin-scan-failures.xml").loadFileAsString(), before);
}

// A plug-in that times out in two runs is kept out of later scans and listed as
// blocked until the user unblocks it.
TEST (PluginScanPage, APluginThatTimesOutTwiceIsBlockedUntilUnblocked)
{
    ScanHome home;
    const auto path = home.install ("Slow");
    // Two seconds instead of the normal limit, so that the slow plug-in reaches it without holding
    // up the test.
    const juce::StringArray quick { "OSTREVANE_TEST_SCAN_TIMEOUT_MS=2000" };

    // Failures are counted by run, so the program has to end and start again between the two; the
    // Page going out of scope at the end of the pass does that.
    for (int run = 0; run < 2; ++run)
    {
        Page page (home, quick);
        page.call ("plugins.scan", "1");
        page.waitForEvent ("pluginScanComplete");
        EXPECT_TRUE (page.program.output().contains ("outcome=timeout id=" + path)) << run;
    }

    Page page (home, quick);
    EXPECT_TRUE (page.waitForOutput ("skipKnownFailed=VST3 " + path));
    page.call ("plugins.getBlocked", "1");
    // The x delimiters are needed because the name ends in a bracket followed by a quote, which
    // would close a plain raw string early.
    EXPECT_EQ (jsonOf (page.result ("1")), R"x([{"id": ")x" + path + R"x(", "format": "VST3", "reason": "timeout", "name": "Slow (scan timed out)"}])x");

    page.call ("plugins.unblock", "2", R"({"id": ")" + path + R"("})");
    EXPECT_EQ (jsonOf (page.result ("2")), R"({"ok": true})");
    page.call ("plugins.getBlocked", "3");
    EXPECT_EQ (jsonOf (page.result ("3")), "[]");
    // Unblocking starts a rescan by itself. Waiting for its end keeps the program from being
    // closed in the middle of it.
    page.waitForEvent ("pluginScanComplete");
}

// A second request while a page scan runs starts nothing more, and the page hears the
// end exactly once; a page scan can be cancelled.
TEST (PluginScanPage, ConcurrentRequestsAndCancel)
{
    ScanHome home;
    // The limit is a full minute, so the cancel arrives well before a time-out could end the
    // examination.
    Page page (home, { "OSTREVANE_TEST_SCAN_TIMEOUT_MS=60000" });
    // Installed after the start-up preparation has run, so the plug-in is first met by the scan
    // the page asks for. The count of two scans at the end depends on this.
    home.install ("Slow");

    page.call ("plugins.scan", "1");
    page.call ("plugins.scan", "2");
    // The second caller gets the same answer as the first although nothing more is started, so the
    // reply alone can't tell the two cases apart.
    EXPECT_EQ (jsonOf (page.result ("2")), R"({"started": true})");
    // The cancel has to hit an examination in progress. Sent before the scan reached the plug-in,
    // it would leave no cancelled outcome in the log to check.
    page.waitForLine ([] (const juce::var& l) { return l["event"].toString().contains ("\"pluginName\": \"Slow\""); });

    page.call ("plugins.cancelScan", "3");
    EXPECT_EQ (jsonOf (page.result ("3")), R"({"result": "cancelling"})");
    EXPECT_TRUE ((bool) page.waitForEvent ("pluginScanComplete")["cancelled"]);

    page.call ("plugins.getScanStatus", "4");
    EXPECT_EQ (jsonOf (page.result ("4")), R"({"scanning": false, "cancellable": false})");
    EXPECT_EQ (page.events ("pluginScanComplete").size(), 1);

    // A cancelled examination is not the plug-in's fault: nothing is remembered.
    EXPECT_TRUE (page.program.output().contains ("outcome=cancelled id="));
    EXPECT_FALSE (home.stateFolder().getChildFile ("plugin-scan-failures.xml").loadFileAsString().contains ("Slow.vst3"));

    // The start-up preparation and one page scan: the second request started nothing.
    const auto output = page.program.output();
    int scans = 0;
    // Continuing one character past each match counts every scan header in the log.
    for (int at = output.indexOf ("[PluginScanner] scanLog scanId="); at >= 0; at = output.indexOf (at + 1, "[PluginScanner] scanLog scanId="))
        ++scans;
    EXPECT_EQ (scans, 2);
}

// A page asking for a scan while the start-up scan runs hears its end exactly once.
TEST (PluginScanPage, APageScanDuringTheStartupScanEndsOnce)
{
    ScanHome home;
    // Installed before the program starts, unlike in the test above, so the start-up scan has it
    // to examine when the page's requests arrive.
    home.install ("Slow");
    Page page (home, { "OSTREVANE_TEST_SCAN_TIMEOUT_MS=2000" });

    page.call ("plugins.scan", "1");
    page.call ("plugins.scan", "2");
    EXPECT_EQ (jsonOf (page.result ("2")), R"({"started": true})");
    page.waitForEvent ("pluginScanComplete");

    page.call ("plugins.getScanStatus", "3");
    EXPECT_EQ (jsonOf (page.result ("3")), R"({"scanning": false, "cancellable": false})");
    // Two requests and a scan already under way must still add up to one end event for the page.
    EXPECT_EQ (page.events ("pluginScanComplete").size(), 1);
}

// Many new plug-ins on a later start are scanned in the background once the window is
// up: the page keeps working and hears the start-up reporters' progress and end.
TEST (PluginScanPage, ManyNewPluginsAreScannedInTheBackground)
{
    ScanHome home;
    {
        // A first run with an empty folder, so that the run below counts as a later start and not
        // as a first launch.
        Page page (home);
        page.call ("plugins.scan", "1");
        page.waitForEvent ("pluginScanComplete");
    }

    // Nine copies of one bundle, in folders set0 to set8. They share a name and an id and differ
    // in path, yet the list at the end must hold nine entries, so the path has to keep them apart.
    for (int i = 0; i < 9; ++i)
    {
        const auto folder = home.plugins().getChildFile ("set" + juce::String (i));
        folder.createDirectory();
        ASSERT_TRUE (scanTestPluginBundle ("OvTestGain").copyDirectoryTo (folder.getChildFile ("OvTestGain.vst3")));
    }

    // The page reports ready as the program's own page does: the window comes up then,
    // not after the time-out that stands in for a page that never does.
    Page page (home);
    page.call ("app.frontendReady", "ready");
    EXPECT_TRUE (page.waitForOutput ("[Ostrevane][lifecycle] large plugin scan running in background"));
    page.call ("plugins.getScanStatus", "1");
    // A quick scan may be over by the time the question is answered, so a finished scan with its
    // one end event is accepted as well.
    EXPECT_TRUE ((bool) page.result ("1")["scanning"] || page.events ("pluginScanComplete").size() == 1);

    // The background scan's end event carries no data, where a scan asked for by the page reports
    // its counts. The log line checked next confirms that the scan ended.
    EXPECT_TRUE (page.waitForEvent ("pluginScanComplete").isVoid());
    EXPECT_TRUE (page.waitForOutput ("[Ostrevane][lifecycle] background plugin scan complete"));
    const auto progress = page.events ("pluginScanProgress");
    ASSERT_FALSE (progress.isEmpty());
    EXPECT_EQ (keysOf (juce::JSON::parse (progress[0])["data"]), juce::StringArray ({ "pluginName", "current", "total" }));

    page.call ("plugins.getScanned", "2");
    EXPECT_EQ (page.result ("2").size(), 9);
}

// Quitting during a scan ends the examination in progress, stops and reaps the scan
// thread, and the process ends normally.
TEST (PluginScanPage, TeardownDuringAScanStopsAndReapsTheThread)
{
    ScanHome home;
    // Two minutes for the examination, so that it is the quit that ends it and the outcome reads
    // cancelled, not timeout.
    Page page (home, { "OSTREVANE_TEST_SCAN_TIMEOUT_MS=120000" });
    home.install ("Slow");

    page.call ("plugins.scan", "1");
    page.waitForLine ([] (const juce::var& l) { return l["event"].toString().contains ("\"pluginName\": \"Slow\""); });

    // Asks the program to quit by message instead of closing its input, then checks that it ends
    // by itself with exit code 0.
    page.program.writeLine (R"({"quit": true})");
    EXPECT_EQ (page.program.waitForExit (120000), 0);

    const auto output = page.program.output();
    EXPECT_TRUE (output.contains ("outcome=cancelled id=")) << output;
    EXPECT_TRUE (output.contains ("[Ostrevane][shutdown] stage=release-engine"));
    // This text would mean that the scan thread was given up on instead of being stopped and
    // joined.
    EXPECT_FALSE (output.contains ("leaking it"));
}

// A scan asked for while the start-up preparation runs, with nothing to scan, still ends
// for the page.
TEST (PluginScanPage, ARequestDuringTheStartupPreparationEnds)
{
    ScanHome home;
    // Page can't be used here, as its constructor waits until the preparation is over. Starting
    // the program directly lets the request be written at once.
    RunningProgram program (workstationExecutable(), { "--headless" }, home.environment ({}));
    program.writeLine (R"({"call": "{\"method\": \"plugins.scan\", \"id\": \"1\"}"})");
    // The event is a string inside the line's JSON, so its quotes appear in the output with
    // backslashes, and the text searched for has them too.
    EXPECT_TRUE (program.waitForOutput ("\"event\\\": \\\"pluginScanComplete\\\"", 120000)) << program.output();
    program.closeInput();
    program.waitForExit (60000);
}

// Two remembered failures of one file: unblocking it really unblocks it.
TEST (PluginScanPage, UnblockForgetsEveryRecordOfAFile)
{
    ScanHome home;
    const auto path = home.install ("Slow");
    const auto failures = home.stateFolder().getChildFile ("plugin-scan-failures.xml");

    {
        // This run creates a genuine failure record, which is then edited by hand while no program
        // is running.
        Page page (home, { "OSTREVANE_TEST_SCAN_TIMEOUT_MS=2000" });
        page.call ("plugins.scan", "1");
        page.waitForEvent ("pluginScanComplete");
    }

    // The same record twice, each from three runs.
    auto xml = juce::parseXML (failures);
    ASSERT_NE (xml, nullptr);
    auto* failed = xml->getChildByName ("FAILED");
    ASSERT_NE (failed, nullptr);
    // Three runs is above the two that block a plug-in. It is set before the copy is made, so both
    // records carry it, and the document takes ownership of the copy.
    failed->setAttribute ("failedRuns", 3);
    xml->addChildElement (new juce::XmlElement (*failed));
    failures.replaceWithText (xml->toString());

    // Without a worker the rescan the unblock starts remembers nothing new.
    Page page (home, { "OSTREVANE_TEST_SCAN_WORKER=" + home.scratch / "no-such-worker" });
    page.call ("plugins.getBlocked", "1");
    // Two records of one file are listed as a single blocked plug-in, so the list doesn't show how
    // many have to be forgotten.
    EXPECT_EQ (page.result ("1").size(), 1);

    page.call ("plugins.unblock", "2", R"({"id": ")" + path + R"("})");
    EXPECT_EQ (jsonOf (page.result ("2")), R"({"ok": true})");
    page.waitForEvent ("pluginScanComplete");
    page.call ("plugins.getBlocked", "3");
    EXPECT_EQ (jsonOf (page.result ("3")), "[]");
    // If one of the two records stayed behind, the file would count as blocked again, so the saved
    // text must hold neither.
    EXPECT_FALSE (failures.loadFileAsString().contains ("<FAILED")) << failures.loadFileAsString();
}

//==============================================================================
namespace
{
    /** Links installed LV2 bundles (Debian's, see scripts/install-deps) into the test
        plug-in folder; false when one is not installed. */
    bool linkLv2Bundles (const ScanHome& home, std::initializer_list<const char*> names)
    {
        for (auto* name : names)
        {
            const auto bundle = juce::File ("/usr/lib/lv2").getChildFile (name);

            // Gives up at the first bundle that is missing or can't be linked; links made before
            // it stay. The flag replaces a link that is already there.
            if (! bundle.isDirectory() || ! bundle.createSymbolicLink (home.plugins().getChildFile (name), true))
                return false;
        }

        return true;
    }

    // For LV2 the "filePath" entry holds the plug-in's URI, not a place on disk, and that is its
    // id. Rows of other formats are left out, and a result that is not a list gives no ids.
    juce::StringArray lv2Ids (const juce::var& scanned)
    {
        juce::StringArray ids;
        if (auto* rows = scanned.getArray())
            for (auto& row : *rows)
                if (row["format"].toString() == "LV2")
                    ids.add (row["filePath"].toString());
        ids.sort (false);
        return ids;
    }

    // Begins the id of each plug-in in the mda bundle; the plug-in's name, such as Delay, is added
    // to it.
    constexpr const char* mdaPrefix = "http://drobilla.net/plugins/mda/";
}

// The test folders replace LV2's own locations as they replace every format's: the
// plug-ins of the bundles in them are found, and none of the system's others.
TEST (PluginScanPage, Lv2BundlesInTheTestFoldersAreFoundAndNoOthers)
{
    ScanHome home;
    if (! linkLv2Bundles (home, { "mda.lv2" }))
        GTEST_SKIP() << "mda-lv2 is not installed";

    Page page (home);
    page.call ("plugins.scan", "1");
    page.waitForEvent ("pluginScanComplete");

    page.call ("plugins.getScanned", "2");
    const auto ids = lv2Ids (page.result ("2"));
    // A lower bound instead of an exact number, so the test doesn't depend on how many plug-ins
    // the installed bundle holds.
    EXPECT_GT (ids.size(), 10) << ids.joinIntoString (" ");
    EXPECT_TRUE (ids.contains (juce::String (mdaPrefix) + "Delay"));

    for (auto& id : ids)
        EXPECT_TRUE (id.startsWith (mdaPrefix)) << id << " lies outside the test folders";
}

// A session saved with hosted plug-ins and reopened by the next program comes back whole,
// however quickly the program that saved it ended: the last plug-in it created is not
// taken for one that crashed while loading.
TEST (PluginScanPage, AReopenedSessionGetsEveryHostedPluginBackWithItsValues)
{
    // A count of 2 takes the first two names, a count of 7 takes them all.
    const juce::StringArray mixed { "Delay", "Overdrive", "Combo", "Detune", "Dither", "Leslie", "RoundPan" };

    for (const int count : { 1, 2, 7 })
    {
        SCOPED_TRACE (juce::String (count) + " hosted plug-in(s)");
        // A new home for each count, so nothing remembered from one round reaches the next.
        ScanHome home;
        if (! linkLv2Bundles (home, { "mda.lv2" }))
            GTEST_SKIP() << "mda-lv2 is not installed";

        const auto project = home.scratch.file ("home/Songs/song.ovs");
        project.getParentDirectory().createDirectory();
        // Declared outside the block because they carry the session from the first program to the
        // second.
        juce::var tracks, inserts;
        std::map<juce::String, juce::var> saved;   // insert id -> its parameters as saved

        {
            Page page (home);
            page.call ("plugins.scan", "scan");
            page.waitForEvent ("pluginScanComplete");
            page.call ("tracks.create", "track", R"({"type": "audio", "name": "A", "id": "1"})");
            page.result ("track");
            page.call ("session.setProjectPath", "path", R"({"path": )" + juce::JSON::toString (project.getFullPathName()) + "}");
            page.result ("path");

            for (int i = 0; i < count; ++i)
            {
                const auto id = "fx" + juce::String (i + 1);
                page.call ("inserts.create", "create" + id, R"({"trackId": "1", "insertId": ")" + id + R"(", "pluginType": ")"
                                                                + mdaPrefix + mixed[i] + "\"}");
                page.result ("create" + id);
                // Passes over the i successes of the earlier inserts, so the third insert (i = 2)
                // waits for the third event. Stopping on failure matters, as the later rounds rely
                // on that count.
                ASSERT_TRUE (page.waitForEvent ("insertCreationSucceeded", i).isObject()) << page.program.output();

                for (int p = 0; p < 3; ++p)
                {
                    const auto call = id + "p" + juce::String (p);
                    // The values differ by parameter and by insert: the third insert gets 0.12,
                    // 0.32 and 0.52. Values restored to the wrong parameter or the wrong insert
                    // would therefore show.
                    page.call ("inserts.setParameter", call, R"({"insertId": ")" + id + R"(", "paramId": ")" + juce::String (p)
                                                                 + R"(", "value": )" + juce::String (0.1 + 0.2 * p + 0.01 * i) + "}");
                    page.result (call);
                }
            }

            page.call ("inserts.getAll", "all", R"({"includeExternalState": true})");
            inserts = page.result ("all");
            page.call ("tracks.getAll", "tracks");
            tracks = page.result ("tracks");
            // Has to hold before the array is dereferenced below, and makes sure that no insert is
            // missing from what is saved.
            ASSERT_EQ (inserts.size(), count) << jsonOf (inserts);

            for (auto& record : *inserts.getArray())
            {
                EXPECT_TRUE (record["externalStateRef"].isObject()) << jsonOf (record);
                // Keeps the values the program reported, not those sent, so the later check
                // compares the saved state with the restored one.
                saved[record["id"].toString()] = record["parameters"];
            }
        }   // the program ends at once, as a user's quit right after saving

        // Runs on the same home, so it starts from the scan results and the state files that the
        // first program left behind.
        Page reopened (home);
        auto* document = new juce::DynamicObject();
        document->setProperty ("tracks", tracks);
        document->setProperty ("inserts", inserts);
        reopened.call ("session.hydrate", "hydrate", juce::JSON::toString (juce::var (document), true));
        EXPECT_EQ (jsonOf (reopened.result ("hydrate")), R"({"success": true, "hydrationGeneration": 1})");

        // Hosted plug-ins may finish loading after the answer: each is asked for until it is.
        for (const auto& [id, parameters] : saved)
        {
            juce::var record;
            // Each attempt needs a call id of its own, since result() returns the first reply with
            // a given id and would otherwise keep giving the first, unfinished record.
            for (int attempt = 0; attempt < 600; ++attempt)
            {
                const auto call = "get" + id + juce::String (attempt);
                reopened.call ("inserts.getById", call, R"({"insertId": ")" + id + "\"}");
                record = reopened.result (call);
                auto* values = record["parameters"].getDynamicObject();
                // Filled parameters mean that the plug-in has loaded. An unavailable or error
                // entry also ends the loop, as asking again wouldn't help, and leaves the record
                // to the checks below.
                if ((values != nullptr && ! values->getProperties().isEmpty()) || record.hasProperty ("unavailable") || record.hasProperty ("error"))
                    break;
                reopened.program.readMore (20);
            }

            EXPECT_EQ (record["id"].toString(), id) << jsonOf (record);
            EXPECT_FALSE (record.hasProperty ("unavailable")) << jsonOf (record);

            for (int p = 0; p < 3; ++p)
            {
                const auto key = juce::String (p);
                // Parameters are keyed by their number as text. The small tolerance allows for
                // rounding on the way through text and the plug-in, and is far below the 0.01
                // between neighbouring inserts.
                EXPECT_NEAR ((double) record["parameters"][key.toRawUTF8()], (double) parameters[key.toRawUTF8()], 1.0e-6)
                    << id << " parameter " << key;
            }
        }
    }
}
