#include "support/ScratchFolder.h"
#include "support/TestPlugins.h"
#include "support/Waiting.h"
#include "te/Engine.h"
#include "te/PluginScanChildProcess.h"
#include "te/hosting/OutOfProcessScanner.h"

#include <gtest/gtest.h>
#include <csignal>
#include <future>

namespace
{
using namespace te;

/** Scans in a worker process; the worker is this test executable (see TestMain). */
struct OutOfProcessBehaviour final : EngineBehaviour
{
    juce::File worker = juce::File::getSpecialLocation (juce::File::currentExecutableFile);

    bool canScanPluginsOutOfProcess() override      { return true; }
    juce::File getScanWorkerExecutable() override   { return worker; }
};

struct PluginScanningTest : testing::Test
{
    ostrevane::test::ScopedScratchHome home;
    juce::ScopedJuceInitialiser_GUI juce;
    OutOfProcessBehaviour* behaviour = new OutOfProcessBehaviour();
    Engine engine { nullptr, nullptr, std::unique_ptr<EngineBehaviour> (behaviour) };
    PluginManager& manager = engine.getPluginManager();
    juce::VST3PluginFormat vst3;

    static bool processExists (int pid)    { return pid > 0 && ::kill (pid, 0) == 0; }
};
}

// A process started with "--PluginScan:<pipe>" connects to its scanner and greets it.
TEST_F (PluginScanningTest, TheTestExecutableBecomesAWorker)
{
    struct Coordinator final : juce::ChildProcessCoordinator
    {
        std::promise<juce::String> greeting;
        bool greeted = false;

        void handleMessageFromWorker (const juce::MemoryBlock& m) override
        {
            if (! std::exchange (greeted, true))
                greeting.set_value (m.toString());
        }
    };

    Coordinator coordinator;
    auto greeting = coordinator.greeting.get_future();

    ASSERT_TRUE (coordinator.launchWorkerProcess (behaviour->worker, PluginScanChildProcess::commandLineUid, 10000, 0));
    ASSERT_EQ (greeting.wait_for (std::chrono::milliseconds (ostrevane::test::generousTimeoutMs)), std::future_status::ready);
    EXPECT_TRUE (greeting.get().startsWith ("<SCANWORKER pid="));
}

TEST_F (PluginScanningTest, StartChildProcessPluginScanRefusesOtherCommandLines)
{
    for (const auto* commandLine : { "", "--PluginScan", "--SomethingElse:p123", "--PluginScan:" })
        EXPECT_FALSE (PluginManager::startChildProcessPluginScan (commandLine)) << commandLine;
}

// Each examination's result, outcome and time, by the plug-in examined.
TEST_F (PluginScanningTest, ExaminationsEndWithTheirOutcome)
{
    struct Case
    {
        const char* name;
        juce::File bundle;
        double timeoutMs;
        bool returns;
        int outcome;
        int found;
        int workersStarted;     // the first, then restarts
        double atLeastMs;       // a time-out is never cut short
    };

    const Case cases[] = {
        { "gain",  ostrevane::test::gainPluginBundle(),  30000.0, true,  PluginManager::scanNone,          1, 1,    0.0 },
        { "abort", ostrevane::test::abortPluginBundle(), 30000.0, false, PluginManager::scanWorkerCrashed, 0, 2,    0.0 },   // one restart
        { "hang",  ostrevane::test::hangPluginBundle(),   1000.0, false, PluginManager::scanTimedOut,      0, 1, 1000.0 },
    };

    for (const auto& c : cases)
    {
        // Within a scan the worker is already up from earlier files: the time counted is
        // the examination's own.
        OutOfProcessScanner scanner (manager);
        juce::OwnedArray<juce::PluginDescription> earlier;
        ASSERT_TRUE (scanner.findPluginTypesFor (vst3, earlier, ostrevane::test::gainPluginBundle().getFullPathName()));

        manager.scanTimeoutMs = c.timeoutMs;
        manager.lastScanOutcome = -1;
        juce::OwnedArray<juce::PluginDescription> found;

        const auto start = juce::Time::getMillisecondCounterHiRes();
        const auto returned = scanner.findPluginTypesFor (vst3, found, c.bundle.getFullPathName());
        const auto elapsed = juce::Time::getMillisecondCounterHiRes() - start;

        EXPECT_EQ (returned, c.returns) << c.name;
        EXPECT_EQ (manager.lastScanOutcome.load(), c.outcome) << c.name;
        EXPECT_EQ (found.size(), c.found) << c.name;
        EXPECT_EQ (scanner.getNumWorkersStarted(), c.workersStarted) << c.name;
        EXPECT_GE (elapsed, c.atLeastMs) << c.name;

        if (c.found > 0)
        {
            EXPECT_EQ (found.getFirst()->name, "OstrevaneTestGain") << c.name;
        }
    }
}

TEST_F (PluginScanningTest, TheKnownListScansOutOfProcessAndBlacklistsACrash)
{
    juce::OwnedArray<juce::PluginDescription> found;

    manager.knownPluginList.scanAndAddFile (ostrevane::test::gainPluginBundle().getFullPathName(), false, found, vst3);
    EXPECT_EQ (manager.knownPluginList.getNumTypes(), 1);
    EXPECT_EQ (manager.lastScanOutcome.load(), PluginManager::scanNone);

    manager.knownPluginList.scanAndAddFile (ostrevane::test::abortPluginBundle().getFullPathName(), false, found, vst3);
    EXPECT_EQ (manager.knownPluginList.getNumTypes(), 1);
    EXPECT_EQ (manager.lastScanOutcome.load(), PluginManager::scanWorkerCrashed);
    EXPECT_TRUE (manager.knownPluginList.getBlacklistedFiles().contains (ostrevane::test::abortPluginBundle().getFullPathName()));

    manager.knownPluginList.scanFinished();
}

TEST_F (PluginScanningTest, WithoutAWorkerNothingIsExaminedAndTheOutcomeSaysSo)
{
    for (const auto& worker : { juce::File(), home.scratch.file ("no-such-worker") })
    {
        behaviour->worker = worker;
        OutOfProcessScanner scanner (manager);
        juce::OwnedArray<juce::PluginDescription> found;

        EXPECT_FALSE (scanner.findPluginTypesFor (vst3, found, ostrevane::test::gainPluginBundle().getFullPathName()));
        EXPECT_EQ (manager.lastScanOutcome.load(), PluginManager::scanWorkerUnavailable);
        EXPECT_TRUE (found.isEmpty());
    }
}

TEST_F (PluginScanningTest, ScanFinishedKillsAnIdleWorkerAtOnce)
{
    OutOfProcessScanner scanner (manager);
    juce::OwnedArray<juce::PluginDescription> found;
    ASSERT_TRUE (scanner.findPluginTypesFor (vst3, found, ostrevane::test::gainPluginBundle().getFullPathName()));

    const auto pid = scanner.getWorkerProcessID();
    ASSERT_TRUE (processExists (pid)) << "the worker stays up between files";

    // At once: gone when the call returns, not after some grace period.
    scanner.scanFinished();

    EXPECT_FALSE (processExists (pid));
    EXPECT_EQ (scanner.getWorkerProcessID(), 0);
}

// A worker stuck inside a plug-in is killed too, and the examination it was running ends
// as cancelled without blaming the plug-in.
TEST_F (PluginScanningTest, ScanFinishedEndsARunningExaminationAsCancelled)
{
    OutOfProcessScanner scanner (manager);
    manager.scanTimeoutMs = 20000.0;

    auto examination = std::async (std::launch::async, [&]
    {
        juce::OwnedArray<juce::PluginDescription> found;
        return scanner.findPluginTypesFor (vst3, found, ostrevane::test::hangPluginBundle().getFullPathName());
    });

    // The worker is inside the plug-in once the plug-in's library is mapped into it
    // (the library hangs while it loads).
    int pid = 0;
    const auto insideThePlugin = [&]
    {
        pid = scanner.getWorkerProcessID();
        return pid > 0 && juce::File ("/proc/" + juce::String (pid) + "/maps").loadFileAsString().contains ("OstrevaneTestHang.so");
    };

    ASSERT_TRUE (ostrevane::test::waitUntil (insideThePlugin));
    ASSERT_TRUE (processExists (pid));

    scanner.scanFinished();

    ASSERT_EQ (examination.wait_for (std::chrono::milliseconds (ostrevane::test::generousTimeoutMs)), std::future_status::ready);
    EXPECT_TRUE (examination.get()) << "a cancelled examination does not blacklist";
    EXPECT_EQ (manager.lastScanOutcome.load(), PluginManager::scanCancelled);
    EXPECT_FALSE (processExists (pid));
}

// A scan thread told to stop before its examination began (the page cancelled while
// the file was being announced) ends that examination as cancelled, not after the time-out.
TEST_F (PluginScanningTest, AThreadToldToExitEndsItsExaminationAsCancelled)
{
    OutOfProcessScanner scanner (manager);
    manager.scanTimeoutMs = 600000.0;

    struct ScanThread final : juce::Thread
    {
        ScanThread (OutOfProcessScanner& s, juce::VST3PluginFormat& f) : juce::Thread ("scan"), scanner (s), format (f) {}

        void run() override
        {
            signalThreadShouldExit();
            juce::OwnedArray<juce::PluginDescription> found;
            returned = scanner.findPluginTypesFor (format, found, ostrevane::test::hangPluginBundle().getFullPathName());
            finished = true;
        }

        OutOfProcessScanner& scanner;
        juce::VST3PluginFormat& format;
        std::atomic<bool> returned { false }, finished { false };
    } thread (scanner, vst3);

    thread.startThread();
    ASSERT_TRUE (ostrevane::test::waitUntil ([&] { return thread.finished.load(); }));
    EXPECT_TRUE (thread.returned.load()) << "a cancelled examination does not blacklist";
    EXPECT_EQ (manager.lastScanOutcome.load(), PluginManager::scanCancelled);
    thread.stopThread (-1);
}

TEST_F (PluginScanningTest, SwitchedOffTheFileIsExaminedInThisProcess)
{
    engine.getPropertyStorage().setProperty (SettingID::useSeparateProcessForScanning, false);
    ASSERT_FALSE (manager.usesSeparateProcessForScanning());

    OutOfProcessScanner scanner (manager);
    juce::OwnedArray<juce::PluginDescription> found;

    EXPECT_TRUE (scanner.findPluginTypesFor (vst3, found, ostrevane::test::gainPluginBundle().getFullPathName()));
    EXPECT_EQ (found.size(), 1);
    EXPECT_EQ (scanner.getNumWorkersStarted(), 0);
}

// Every start makes the worker side to see whether it is one: a start that is not makes
// no plug-in format (JUCE's LV2 format alone reads every installed bundle), so the
// engine's formats are the only ones a start makes.
TEST (PluginScanChildProcessFormats, AStartThatIsNoWorkerMakesNoPluginFormat)
{
    juce::ScopedJuceInitialiser_GUI juce;
    te::PluginScanChildProcess worker;
    EXPECT_FALSE (worker.initialiseFromCommandLine ("--headless", te::PluginScanChildProcess::commandLineUid));
    EXPECT_EQ (worker.formatsMade(), 0);
}
