/*
 * Runs a probe's change stamp through a two-thread race: one thread sends 2000 rounds of parameter
 * and display changes while the test thread keeps reading. The stamp starts at -1, must never go
 * back, and must stand still after detach.
 */
#include "inserts/PluginEditorWindow.h"
#include "support/InstanceDouble.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace ostrevane;
using namespace ostrevane::inserts;

// A hosted processor may report changes from any thread, its audio thread included,
// while the change watch reads the probe's stamp on the message thread.
TEST (EditorStateProbeThreads, AProcessorNotifyingFromItsOwnThreadWhileTheWatchReads)
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    test::InstanceDouble processor (test::describeDouble ("Probe", "VST3", "/nowhere/Probe.vst3", 1), 4);
    InsertManager::EditorStateProbe probe (nullptr, processor);

    EXPECT_EQ (probe.getLastChangeMs(), -1.0);

    std::atomic<bool> done { false };
    std::thread notifier ([&]
    {
        for (int i = 0; i < 2000; ++i)
        {
            processor.getParameters()[i % 4]->setValueNotifyingHost ((float) (i % 100) / 100.0f);
            processor.updateHostDisplay();
        }
        done = true;
    });

    double last = -1.0;
    int reads = 0;
    // The second condition forces at least one read even when the notifier finishes before this
    // loop starts.
    while (! done.load() || reads == 0)
    {
        const auto stamp = probe.getLastChangeMs();
        EXPECT_GE (stamp, last) << "stamps only move forward";
        last = std::max (last, stamp);
        ++reads;
    }

    // Joining first means no notification is still under way when the final stamp is read and the
    // probe is detached.
    notifier.join();
    EXPECT_GT (probe.getLastChangeMs(), 0.0);

    probe.detach();
    const auto detached = probe.getLastChangeMs();
    processor.updateHostDisplay();
    EXPECT_EQ (probe.getLastChangeMs(), detached) << "a detached probe hears nothing";
}
