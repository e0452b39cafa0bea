#include "support/ChildProcess.h"
#include "support/PluginScanWorker.h"
#include "support/TestProcessEnvironment.h"

#include <gtest/gtest.h>
#include <csignal>

int main (int argc, char** argv)
{
    // Started by a scanning test as its plug-in scan worker: serve it until it lets go.
    if (int scanExitCode = 0; ostrevane::test::servePluginScanIfAsked (argc, argv, scanExitCode))
        return scanExitCode;

    // "--crash=<kind>": the crash children of the diagnostics tests, started by hand or by
    // a script to see what a crash leaves for the next start.
    if (argc > 1 && juce::String (argv[1]).startsWith ("--crash="))
    {
        std::string flag = "--ostrevane-test-child=crash-" + juce::String (argv[1]).fromFirstOccurrenceOf ("=", false, false).toStdString();
        char* childArgs[] { argv[0], flag.data(), nullptr };
        int exitCode = 0;
        return ostrevane::test::runChildIfRequested (2, childArgs, exitCode) ? exitCode : 97;
    }

    // Children started by a test keep the folders and settings of the test that started them.
    int childExitCode = 0;
    if (ostrevane::test::runChildIfRequested (argc, argv, childExitCode))
        return childExitCode;

    // Before any test, and so before any thread: every process started from here on
    // inherits the same private folders.
    const ostrevane::test::TestProcessEnvironment environment;

    // A test that writes to a program which has already ended must see an error, not die.
    std::signal (SIGPIPE, SIG_IGN);

    testing::InitGoogleTest (&argc, argv);
    return RUN_ALL_TESTS();
}
