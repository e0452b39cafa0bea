#include "platform/process/DetachedLaunch.h"
#include "support/ScratchFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace process = ostrevane::platform::process;

namespace
{
    /** Waits for a condition, with a time-out far beyond what starting a program takes. */
    bool waitFor (const std::function<bool()>& done)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (30);

        while (! done())
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;

            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }

        return true;
    }
} // namespace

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
        EXPECT_TRUE (waitFor ([&] { return target.existsAsFile(); }));
    }

    EXPECT_FALSE (scratch.file ("injected").exists());
    EXPECT_FALSE (juce::File::getCurrentWorkingDirectory().getChildFile ("injected").exists());
}

TEST (DetachedLaunch, NothingToStartIsRefused)
{
    EXPECT_FALSE (process::launchDetached ({}));
    EXPECT_FALSE (process::launchDetached ({ "" }));
    EXPECT_FALSE (process::launchDetached ({ "/nonexistent/program-that-is-not-there" }));
}
