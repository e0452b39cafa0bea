/*
 * Checks that a detached launch passes each argument on unchanged and refuses a command that
 * cannot be started.
 */
#include "platform/process/DetachedLaunch.h"
#include "support/ScratchFolder.h"
#include "support/Waiting.h"

#include <gtest/gtest.h>

namespace process = ostrevane::platform::process;
using ostrevane::test::waitUntil;

TEST (DetachedLaunch, EveryArgumentReachesTheProgramAsGivenWithoutAShell)
{
    ostrevane::test::ScratchFolder scratch;

    // A shell would run the substitution and the second command; as one argument the
    // whole text is one file name.
    const juce::StringArray names { "plain", "x$(touch injected)", "a;touch injected", "quote'\"`back`", "-dash" };

    for (const auto& name : names)
    {
        SCOPED_TRACE (name);
        const auto target = scratch.file (name);
        ASSERT_TRUE (process::launchDetached ({ "touch", "--", target.getFullPathName() }));
        // The program runs on its own after the launch returns, so the file is waited for.
        EXPECT_TRUE (waitUntil ([&] { return target.existsAsFile(); }));
    }

    // A shell would create the file in its working directory, which need not be the scratch
    // folder, so both places are checked.
    EXPECT_FALSE (scratch.file ("injected").exists());
    EXPECT_FALSE (juce::File::getCurrentWorkingDirectory().getChildFile ("injected").exists());
}

TEST (DetachedLaunch, NothingToStartIsRefused)
{
    EXPECT_FALSE (process::launchDetached ({}));
    EXPECT_FALSE (process::launchDetached ({ "" }));
    EXPECT_FALSE (process::launchDetached ({ "/nonexistent/program-that-is-not-there" }));
}
