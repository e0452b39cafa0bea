/*
 * Checks how the program reads its command line: whether it was started as a plugin scan worker,
 * whether it runs headless and with windows, and which session file it is asked to open. The
 * session tests use real files, because the lookup accepts existing ones only. The last test
 * follows a second start: its arguments are joined together with its own folder, and the running
 * instance splits the text again to find the session.
 */
#include "app/CommandLine.h"
#include "app/OstrevaneProApplication.h"
#include "support/ScratchFolder.h"

#include <gtest/gtest.h>

using namespace ostrevane;

TEST (CommandLine, ScanWorkerTestLooksAtTheTrimmedStart)
{
    struct Case { const char* text; bool worker; };
    // The test is for a case-sensitive prefix after leading blanks are removed. The bare prefix
    // with nothing behind it still counts, while the same text later in the line does not.
    const Case cases[] = {
        { "--PluginScan:abc", true },
        { "   --PluginScan:pipe", true },
        { "--PluginScan:", true },
        { "--pluginscan:abc", false },
        { "x --PluginScan:abc", false },
        { "", false },
    };

    for (auto& c : cases)
    {
        EXPECT_EQ (commandline::isScanWorkerCommandLine (c.text), c.worker) << c.text;
        // The two answers are opposites in every case here: a scan worker must be able to run
        // beside the workstation that started it.
        EXPECT_EQ (OstrevaneProApplication::isSingleInstanceCommandLine (c.text), ! c.worker) << c.text;
    }
}

// On a display, "--headless-windows" drives the program through its JSON-lines page like
// "--headless" while its floating windows stay real windows.
TEST (CommandLine, HeadlessWindowsIsHeadlessWithNativeWindows)
{
    // The environment belongs to the whole process, so the old value is kept and put back at the
    // end for the tests that follow.
    const auto saved = juce::SystemStats::getEnvironmentVariable ("DISPLAY", {});
    ::setenv ("DISPLAY", ":99", 1);

    struct Case { juce::StringArray args; bool headless, windows; };
    // Arguments are compared as whole words and may stand anywhere in the list:
    // "--headless-window", one letter short, switches nothing on.
    const Case cases[] = {
        { {}, false, false },
        { { "--headless" }, true, false },
        { { "--headless-windows" }, true, true },
        { { "--headless", "--show-window" }, true, true },
        { { "--headless-window" }, false, false },
        { { "song.ovs", "--headless-windows" }, true, true },
    };

    for (const auto& c : cases)
    {
        EXPECT_EQ (shouldRunHeadless (c.args), c.headless) << c.args.joinIntoString (" ");
        EXPECT_EQ (showsWindowsWhileHeadless (c.args), c.windows) << c.args.joinIntoString (" ");
    }

    if (saved.isNotEmpty())
        ::setenv ("DISPLAY", saved.toRawUTF8(), 1);
    else
        ::unsetenv ("DISPLAY");
}

TEST (CommandLine, TokeniserKeepsQuotedStretchesTogether)
{
    // The quotes stay in the tokens, and a quoted stretch may begin in the middle of one: d"e f"g
    // is a single token although it holds a blank.
    EXPECT_EQ (commandline::tokenise (R"(  a  "b c" d"e f"g   )"), juce::StringArray ({ "a", "\"b c\"", "d\"e f\"g" }));
    EXPECT_TRUE (commandline::tokenise ("   ").isEmpty());
}

// One file for each way an argument can match or fail, made anew for each test.
struct SessionFiles : ::testing::Test
{
    test::ScratchFolder scratch;
    juce::File text, ovs, upperOvs, sessionJson, folderOvs, blanks;

    void SetUp() override
    {
        text = scratch.file ("notes.txt");               text.replaceWithText ("x");
        ovs = scratch.file ("song.ovs");                 ovs.replaceWithText ("{}");
        upperOvs = scratch.file ("LOUD.OVS");            upperOvs.replaceWithText ("{}");
        // `create` also makes the missing parent folder, here and for the name with blanks.
        sessionJson = scratch.file ("proj/SESSION.JSON"); sessionJson.create(); sessionJson.replaceWithText ("{}");
        // A folder with the session extension: the name alone must not be enough for a match.
        folderOvs = scratch.file ("folder.ovs");         folderOvs.createDirectory();
        blanks = scratch.file ("with blanks/my song.ovs"); blanks.create(); blanks.replaceWithText ("{}");
    }
};

TEST_F (SessionFiles, ArgumentsMatchExistingSessionFilesOnly)
{
    const auto p = [] (const juce::File& f) { return f.getFullPathName(); };
    struct Case { juce::StringArray args; juce::String expected; };
    // The search passes over arguments that are not sessions, ignores the case of names and
    // extensions, and strips single or double quotes around a path. The result is the full path
    // even when a relative name was given.
    const Case cases[] = {
        { { p (text), p (ovs) }, p (ovs) },
        { { p (sessionJson) }, p (sessionJson) },
        { { p (upperOvs) }, p (upperOvs) },
        { { p (folderOvs) }, {} },
        { { p (scratch.file ("missing.ovs")) }, {} },
        { { "\"" + p (ovs) + "\"" }, p (ovs) },
        { { "'" + p (ovs) + "'" }, p (ovs) },
        { { "--headless", p (blanks) }, p (blanks) },
        { { "song.ovs" }, p (ovs) },    // relative to the start folder
        { {}, {} },
    };

    for (auto& c : cases)
        EXPECT_EQ (commandline::sessionPathFromArguments (c.args, scratch.root), c.expected) << c.args.joinIntoString ("|");
}

TEST_F (SessionFiles, ForwardedCommandLineRoundTripsThroughTheTokeniser)
{
    // A second instance started in the scratch folder with a relative name with blanks.
    const auto forwarded = commandline::joinForForwarding ({ "--headless", "with blanks/my song.ovs" }, scratch.root);
    // The forwarded text holds an absolute path with blanks, which must come out of the tokeniser
    // in one piece.
    EXPECT_EQ (commandline::sessionPathFromCommandLine (forwarded), blanks.getFullPathName());

    // The receiving side never resolves relative names: it has another working folder.
    EXPECT_EQ (commandline::sessionPathFromCommandLine ("song.ovs"), juce::String());
    // A scan worker argument in the line does not stop the search for a session.
    EXPECT_EQ (commandline::sessionPathFromCommandLine ("--PluginScan:x " + ovs.getFullPathName()), ovs.getFullPathName());
}
