/*
 * Lets one thread refresh the scanner's blocked copies without pause while the test thread
 * unblocks 1000 plug-ins one at a time, then checks that memory and both files end up empty. The
 * lists are written before the scanner exists, and their size is asserted before the race begins.
 */
#include "engine/EngineManager.h"
#include "engine/OstrevanePropertyStorage.h"
#include "pluginscan/PluginScanner.h"
#include "pluginscan/ScanStateFolder.h"
#include "support/ScratchFolder.h"

#include <gtest/gtest.h>
#include <thread>

using namespace ostrevane;
using namespace ostrevane::pluginscan;
using ostrevane::engine::EngineManager;

// The scan thread refreshes the blocked copies while the page unblocks plug-ins: the
// lists never tear and the files stay readable.
TEST (CrashMemoryThreads, RefreshingCopiesWhileThePageUnblocks)
{
    test::ScopedScratchHome home;
    juce::StringArray blocked;
    for (int i = 0; i < 1000; ++i)
        blocked.add ("/opt/vst3/P" + juce::String (i) + ".vst3");

    pluginscan::stateFolder().createDirectory();
    pluginscan::writeLinesReplacing (pluginscan::crashBlockListFile(), blocked);
    // Both files name the same plug-ins, so each unblocking has to clear two entries.
    pluginscan::writeLinesReplacing (pluginscan::playbackCrashListFile(), blocked);

    EngineManager engine { std::make_unique<settings::OstrevanePropertyStorage> (false) };
    PluginScanner scanner (engine.getEngine());
    ASSERT_EQ (scanner.getCrashBlockedFiles().size(), 1000);

    // Atomic because both threads use it; a plain bool would be a data race.
    std::atomic<bool> stop { false };
    std::thread scanThread ([&]
    {
        while (! stop.load())
            scanner.refreshBlockedCopies();
    });

    juce::PluginDescription d;
    d.pluginFormatName = "VST3";
    for (int i = 0; i < 1000; ++i)
    {
        d.fileOrIdentifier = blocked[i];
        EXPECT_TRUE (scanner.isInstantiationBlocked (d));
        scanner.unblockInstantiation (blocked[i]);
        // Fails if a concurrent refresh brings back the entry just removed.
        EXPECT_FALSE (scanner.isInstantiationBlocked (d));
        scanner.getInstantiationBlockedRows();
    }

    stop = true;
    // No refresh may still be running when the final state is read.
    scanThread.join();

    EXPECT_TRUE (scanner.getCrashBlockedFiles().isEmpty());
    EXPECT_EQ (pluginscan::crashBlockListFile().loadFileAsString(), "");
    EXPECT_EQ (pluginscan::playbackCrashListFile().loadFileAsString(), "");
}
