/*
 * Starts the real workstation executable as a separate process, in a scratch home and without a
 * display, and judges it from outside by its output, exit code and session log. A second
 * Workstation can borrow the folders of a first, which is how a second start finds the running
 * one. Tests wait for a known line of output before they send a signal or input, so that the
 * action falls at a known point of the start-up.
 */
#include "support/RunningProgram.h"
#include "support/ScratchFolder.h"

#include <gtest/gtest.h>
#include <regex>
#include <signal.h>

using namespace ostrevane::test;

namespace
{
    /** A workstation started headless in its own scratch home, runtime folder included. */
    struct Workstation
    {
        explicit Workstation (const juce::StringArray& arguments = {}, const juce::StringArray& env = {})
            : runtime (home.scratch.file ("runtime"))
        {
            // The folder has to exist with owner-only access before the program starts, as is
            // expected of an XDG runtime directory.
            runtime.createDirectory();
            ::chmod (runtime.getFullPathName().toRawUTF8(), 0700);
            start (arguments, env);
        }

        // Runs the program in the home and runtime folder of the other workstation, so that both
        // processes share one place to meet. Its own home is still created but not handed to the
        // program. The other must stay alive while this one runs.
        Workstation (const Workstation& other, const juce::StringArray& arguments)
            : runtime (other.runtime)
        {
            startWithHome (other.home, arguments, {});
        }

        juce::StringArray environmentFor (const ScopedScratchHome& h) const
        {
            auto env = h.environment();
            env.add ("XDG_RUNTIME_DIR=" + runtime.getFullPathName());
            // Set to an empty value so that the program is given no X display to open.
            env.add ("DISPLAY=");
            return env;
        }

        void start (const juce::StringArray& arguments, const juce::StringArray& env)
        {
            auto environment = environmentFor (home);
            environment.addArray (env);
            program = std::make_unique<RunningProgram> (workstationExecutable(), arguments, environment);
        }

        void startWithHome (const ScopedScratchHome& h, const juce::StringArray& arguments, const juce::StringArray& env)
        {
            auto environment = environmentFor (h);
            environment.addArray (env);
            program = std::make_unique<RunningProgram> (workstationExecutable(), arguments, environment);
        }

        // Declared first because the runtime folder's path is taken from it. The program comes
        // last and is therefore destroyed before the folders it works in.
        ScopedScratchHome home;
        juce::File runtime;
        std::unique_ptr<RunningProgram> program;
    };

    bool everyLinePrefixed (const juce::String& output)
    {
        // Matches lines such as "[thread main] 12:34.567 - text". It is static so that the
        // expression is compiled once and not on each call.
        static const std::regex prefix (R"(^\[thread [^\]]+\] \d\d:\d\d\.\d\d\d - .*)");

        // Empty lines are passed over, since a final line break yields one that carries no prefix.
        for (auto& line : juce::StringArray::fromLines (output))
            if (line.isNotEmpty() && ! std::regex_match (line.toStdString(), prefix))
                return false;

        return true;
    }
}

TEST (Startup, ScanWorkerThatCannotConnectExitsWithCodeOne)
{
    // No process serves a pipe of this name, so the worker's connection attempt has to fail.
    Workstation app ({ "--PluginScan:ostrevane-test-nobody-serves-this" });
    ASSERT_TRUE (app.program->started());

    EXPECT_EQ (app.program->waitForExit (20000), 1);
    const auto output = app.program->output();
    EXPECT_TRUE (output.contains ("] ") && output.contains (" - [Ostrevane][lifecycle] plug-in scan worker could not connect; exiting"))
        << output;
    EXPECT_FALSE (output.contains ("splash window shown"));
    EXPECT_TRUE (everyLinePrefixed (output)) << output;
}

TEST (Startup, QuitDuringStartupTearsDownInStagesAndEndsTheProcess)
{
    Workstation app;
    // At this line the start-up has got as far as waiting for the page. An earlier signal could
    // end the program before it has written the first lines of the list below.
    ASSERT_TRUE (app.program->waitForOutput ("waiting for frontend ready", 30000)) << app.program->output();

    app.program->sendSignal (SIGTERM);
    EXPECT_EQ (app.program->waitForExit (20000), 0) << app.program->output();

    const auto output = app.program->output();
    const char* expectedInOrder[] = {
        "[Ostrevane][lifecycle] splash window shown",
        "[Ostrevane][lifecycle] constructing MainWindow (engine object + webview)",
        "[Ostrevane][lifecycle] audio device scan starting (worker thread)",
        "plugin(s) need scanning",
        "[Ostrevane][lifecycle] waiting for frontend ready",
        "[Ostrevane][lifecycle] systemRequestedQuit",
        "[Ostrevane][lifecycle] requestQuit confirmed=0 pending=0 picker=1",
        "[Ostrevane][shutdown] teardown started with main window visible",
        "[Ostrevane][shutdown] stage=cancel-async-work elapsedMs=",
        "[Ostrevane][shutdown] stage=cancel-bounce elapsedMs=",
        "[Ostrevane][shutdown] stage=close-plugin-windows elapsedMs=",
        "[Ostrevane][shutdown] stage=wait-for-workers elapsedMs=",
        "[Ostrevane][shutdown] stage=release-engine elapsedMs=",
        "[Ostrevane][shutdown] stage=finalize-window elapsedMs=",
        "[Ostrevane][shutdown] stage=complete elapsedMs=",
        "[Ostrevane][shutdown] exit deadline armed (3000 ms)",
        "[Ostrevane][shutdown] ending the process (exit code 0)",
    };

    // Each search begins where the previous text was found, so a line that was written too early
    // counts as missing.
    int from = 0;
    for (auto* text : expectedInOrder)
    {
        const auto at = output.indexOf (from, text);
        ASSERT_GE (at, 0) << "missing or out of order: " << text << "\n" << output;
        from = at;
    }

    EXPECT_TRUE (output.contains ("[Ostrevane][lifecycle] quit requested during startup (frontend boot); not opening the window"));
    EXPECT_TRUE (everyLinePrefixed (output)) << output;

    const auto logs = app.home.config.getChildFile ("Ostrevane Pro").findChildFiles (juce::File::findFiles, false, "ostrevane_*.log");
    // An assertion and not an expectation, because the lines below read the first entry. The home
    // is new, so one run must leave exactly one log.
    ASSERT_EQ (logs.size(), 1);
    EXPECT_TRUE (std::regex_match (logs[0].getFileName().toStdString(), std::regex (R"(ostrevane_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.log)")));
    EXPECT_EQ (juce::StringArray::fromLines (logs[0].loadFileAsString())[0], "Ostrevane Pro session log");
    EXPECT_TRUE (logs[0].loadFileAsString().contains ("[Ostrevane][shutdown] stage=complete"));
}

TEST (Startup, SecondStartHandsItsSessionPathToTheFirstAndEnds)
{
    Workstation first;
    ASSERT_TRUE (first.program->waitForOutput ("waiting for frontend ready", 30000)) << first.program->output();

    // The spaces in the folder and file names show that the path reaches the first instance as one
    // piece.
    const auto session = first.home.scratch.file ("my songs/take one.ovs");
    session.create();
    session.replaceWithText ("{}");

    Workstation second (first, { session.getFullPathName() });
    EXPECT_EQ (second.program->waitForExit (10000), 0) << second.program->output();
    EXPECT_FALSE (second.program->output().contains ("splash window shown")) << second.program->output();

    EXPECT_TRUE (first.program->waitForOutput ("[Ostrevane][lifecycle] anotherInstanceStarted path=" + session.getFullPathName(), 5000))
        << first.program->output();

    // Once the page has fetched its start-up path, a later session is pushed to it.
    first.program->writeLine (R"({"call":"{\"method\":\"app.getStartupProjectPath\",\"id\":\"p\"}"})");
    // The reply is JSON held in a string inside other JSON, so its quotes and line breaks are
    // printed escaped. In the raw literals \r\n and \" are therefore plain characters to be found
    // in the output, not a line break and a quote.
    ASSERT_TRUE (first.program->waitForOutput (R"({"reply":"{\r\n  \"id\": \"p\",\r\n  \"result\": {\r\n    \"path\": \")"
                                               + session.getFullPathName() + R"(\"\r\n  }\r\n}"})", 5000)) << first.program->output();

    // A .json path is handed over just like the .ovs one above. It now arrives as an event, with
    // no further request from the page.
    const auto other = first.home.scratch.file ("session.json");
    other.replaceWithText ("{}");
    Workstation fourth (first, { other.getFullPathName() });
    EXPECT_EQ (fourth.program->waitForExit (10000), 0);
    EXPECT_TRUE (first.program->waitForOutput (R"({"event":"{\"event\": \"openProjectRequested\", \"data\": {\"path\": \")"
                                               + other.getFullPathName() + R"(\"}}","window":""})", 5000)) << first.program->output();

    Workstation third (first, { "--no-session-here" });
    EXPECT_EQ (third.program->waitForExit (10000), 0);
    EXPECT_TRUE (first.program->waitForOutput ("[Ostrevane][lifecycle] anotherInstanceStarted path=<none>", 5000));

    first.program->sendSignal (SIGTERM);
    EXPECT_EQ (first.program->waitForExit (20000), 0);
}

TEST (Startup, PageThatNeverReportsReadyIsShownAfterFifteenSeconds)
{
    Workstation app;
    // The limit of 40 s leaves room for the start-up itself on top of the fifteen seconds that the
    // program waits for its page.
    ASSERT_TRUE (app.program->waitForOutput ("[profile] end type=app_boot outcome=timeout ", 40000)) << app.program->output();

    // Read once the time-out outcome has been printed, so both lines checked below must be out by
    // then.
    const auto output = app.program->output();
    EXPECT_TRUE (output.contains ("start window shown; splash closed"));
    EXPECT_TRUE (output.contains ("[Ostrevane][lifecycle] WARNING: frontend did not report ready within 15s; showing the window anyway"));

    app.program->sendSignal (SIGTERM);
    EXPECT_EQ (app.program->waitForExit (20000), 0);
    // Trimming removes the last line break, and endsWith then shows that nothing was printed after
    // this line.
    EXPECT_TRUE (app.program->output().trimEnd().endsWith ("[Ostrevane][shutdown] ending the process (exit code 0)")) << app.program->output();
}
