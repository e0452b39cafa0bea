#include "engine/EngineManagerDeviceCallbacks.h"
#include "support/Waiting.h"

#include <gtest/gtest.h>
#include <condition_variable>
#include <mutex>
#include <thread>

using ostrevane::engine::PrewarmAudioDeviceType;

namespace
{
    /** One switch a test throws once, and threads wait on. */
    struct Gate
    {
        void open()
        {
            const std::lock_guard<std::mutex> lock (mutex);
            isOpen = true;
            changed.notify_all();
        }

        void waitOpen()
        {
            std::unique_lock<std::mutex> lock (mutex);
            changed.wait (lock, [this] { return isOpen; });
        }

        std::mutex mutex;
        std::condition_variable changed;
        bool isOpen = false;
    };

    /** A driver whose device creation blocks until the test lets it go, as a JACK client
        open does while its server is going away; it counts the scans that reach it. */
    struct BlockingType final : juce::AudioIODeviceType
    {
        BlockingType() : juce::AudioIODeviceType ("Blocking") {}

        void scanForDevices() override                                      { ++scans; }
        juce::StringArray getDeviceNames (bool) const override              { return { "Dev" }; }
        int getDefaultDeviceIndex (bool) const override                     { return 0; }
        int getIndexOfDevice (juce::AudioIODevice*, bool) const override    { return -1; }
        bool hasSeparateInputsAndOutputs() const override                   { return true; }

        juce::AudioIODevice* createDevice (const juce::String&, const juce::String&) override
        {
            creating.store (true);
            release.waitOpen();
            return nullptr;
        }

        std::atomic<int> scans { 0 };
        std::atomic<bool> creating { false };
        Gate release;
    };

    struct WorkerStartFixture : ::testing::Test
    {
        juce::ScopedJuceInitialiser_GUI juceInit;
        BlockingType* driver = new BlockingType();
        PrewarmAudioDeviceType type { std::unique_ptr<juce::AudioIODeviceType> (driver) };
        std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>> (true);

        static PrewarmAudioDeviceType::SessionCreationJob job()
        {
            PrewarmAudioDeviceType::SessionCreationJob j;
            j.outputName = "Dev";
            j.inputName = "Dev";
            j.generation = 1;
            return j;
        }
    };
}

TEST_F (WorkerStartFixture, AScanAskedForWhileTheWorkerStartsOrBuildsWaitsForItAndRunsOnceAfterwards)
{
    // The thread is started but has not run yet: the window between the message thread
    // starting it and the worker's first step.
    Gate threadMayRun;
    std::thread thread;

    ASSERT_TRUE (PrewarmAudioDeviceType::startSessionCreationWorker (type, job(), running, [&] (std::function<void()> work)
    {
        thread = std::thread ([&threadMayRun, work = std::move (work)] { threadMayRun.waitOpen(); work(); });
        return true;
    }));

    type.scanForDevices();
    EXPECT_EQ (driver->scans.load(), 0) << "a scan between the start and the worker's first step reached the driver";
    EXPECT_TRUE (type.areDeviceListsChanged());

    // The worker builds, blocked in the driver.
    threadMayRun.open();
    ASSERT_TRUE (ostrevane::test::waitUntil ([this] { return driver->creating.load(); }));

    type.scanForDevices();
    EXPECT_EQ (driver->scans.load(), 0) << "a scan while the worker builds reached the driver";

    // Once it is done, the deferred scan runs on the message thread, once.
    driver->release.open();
    ASSERT_TRUE (ostrevane::test::waitUntil ([this] { return ! running->load(); }));
    thread.join();
    EXPECT_EQ (type.getNumRunningWorkers(), 0);

    ASSERT_TRUE (ostrevane::test::pumpUntil ([this] { return driver->scans.load() > 0; }));
    ASSERT_TRUE (ostrevane::test::pumpMessagesPostedSoFar());
    EXPECT_EQ (driver->scans.load(), 1);
    EXPECT_FALSE (type.areDeviceListsChanged());
}

TEST_F (WorkerStartFixture, AWorkerThatCouldNotStartIsNoLongerCounted)
{
    EXPECT_FALSE (PrewarmAudioDeviceType::startSessionCreationWorker (type, job(), running, [] (std::function<void()>) { return false; }));
    EXPECT_EQ (type.getNumRunningWorkers(), 0);

    type.scanForDevices();
    EXPECT_EQ (driver->scans.load(), 1) << "with no worker, a scan runs at once";
}
