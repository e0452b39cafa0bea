/*
 * Shows that an armed deadline ends a process that hangs in shutdown, with the chosen exit code
 * and a last line on stdout. The hang takes place in a child process, registered as a named body
 * and started by the test, because the deadline ends the process it runs in.
 */
#include "app/ExitDeadline.h"
#include "support/ChildProcess.h"
#include "support/ScratchFolder.h"

#include <gtest/gtest.h>
#include <cstdio>

namespace
{
    const char* markerPath() { return std::getenv ("OSTREVANE_TEST_MARKER"); }

    // Arms the deadline with code 7, then hangs the way a wedged destructor would.
    const ostrevane::test::ChildBody hangingShutdown { "exit-deadline-hang", []
    {
        // Any exit that runs the exit handlers leaves this file behind, so its absence proves that
        // they were skipped.
        std::atexit ([] { if (auto* p = markerPath()) std::fclose (std::fopen (p, "w")); });

        // 90 and 91 differ from the armed 7, so a wrong exit code tells which step failed.
        if (! ostrevane::armExitDeadline (7))
            return 90;
        if (ostrevane::armExitDeadline (8))
            return 91;   // a second call must change nothing

        for (;;)
            ::pause();
    }};
}

TEST (ExitDeadline, EndsAHangingProcessAfterThreeSecondsWithItsCodeAndLine)
{
    ostrevane::test::ScratchFolder scratch;
    const auto out = scratch.file ("stdout.txt");
    const auto marker = scratch.file ("atexit-ran");

    const auto result = ostrevane::test::runChild ("exit-deadline-hang", 10000,
                                                   { "OSTREVANE_TEST_MARKER=" + marker.getFullPathName() }, out);

    ASSERT_TRUE (result.finished);
    EXPECT_EQ (result.exitCode, 7);
    EXPECT_GE (result.elapsedMs, (double) ostrevane::exitDeadlineDelayMs) << "never before the deadline";
    EXPECT_FALSE (marker.exists()) << "the deadline skips exit handlers";

    juce::MemoryBlock bytes;
    out.loadFileAsData (bytes);
    const std::string text (static_cast<const char*> (bytes.getData()), bytes.getSize());
    const std::string line = "[Ostrevane][shutdown] exit deadline reached; ending the process\r\n";
    // Guards the expected text itself: 63 characters and the CRLF.
    ASSERT_EQ (line.size(), 65u);
    // Must hold before the subtraction below, which would wrap around on a shorter output. Only
    // the end is compared, as other output may come first.
    ASSERT_GE (text.size(), line.size());
    EXPECT_EQ (text.substr (text.size() - line.size()), line);
}
