#include "support/RunningProgram.h"
#include "support/ScratchFolder.h"
#include "support/Waiting.h"

#include <juce_events/juce_events.h>
#include <gtest/gtest.h>
#include <algorithm>

namespace
{
    /** Whether a process of ours runs with a "--PluginScan:" argument right now. */
    bool aScanWorkerIsRunning()
    {
        for (auto& entry : juce::File ("/proc").findChildFiles (juce::File::findDirectories, false))
        {
            if (! entry.getFileName().containsOnly ("0123456789"))
                continue;

            juce::MemoryBlock cmdline;
            entry.getChildFile ("cmdline").loadFileAsData (cmdline);
            std::string text ((const char*) cmdline.getData(), cmdline.getSize());
            std::replace (text.begin(), text.end(), '\0', ' ');
            if (text.find (ostrevane::test::workstationExecutable().toStdString() + " --PluginScan:") == 0)
                return true;
        }
        return false;
    }

    struct Scanner final : public juce::ChildProcessCoordinator
    {
        void handleMessageFromWorker (const juce::MemoryBlock&) override {}
        void handleConnectionLost() override { lost = true; }
        std::atomic<bool> lost { false };
    };
}

// A process started by a scanner with "--PluginScan:<pipe>" connects back and stays a
// worker: no splash, no session log, no window; it ends when the scanner lets it go.
TEST (ScanWorker, ConnectsToItsScannerAndEndsWithIt)
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    ostrevane::test::ScopedScratchHome home;   // the worker inherits this environment

    Scanner scanner;
    ASSERT_TRUE (scanner.launchWorkerProcess (juce::File (ostrevane::test::workstationExecutable()), "PluginScan", 10000,
                                              juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr));

    juce::MessageManager::getInstance()->runDispatchLoopUntil (1500);
    EXPECT_FALSE (scanner.lost.load());
    EXPECT_TRUE (aScanWorkerIsRunning()) << "a worker that could not connect would have ended with code 1";

    const auto logs = home.config.getChildFile ("Ostrevane Pro").findChildFiles (juce::File::findFiles, false, "ostrevane_*.log");
    EXPECT_TRUE (logs.isEmpty()) << "a worker starts no session log";

    scanner.killWorkerProcess();

    EXPECT_TRUE (ostrevane::test::waitUntil ([] { return ! aScanWorkerIsRunning(); })) << "the worker ends when its scanner lets it go";
}
