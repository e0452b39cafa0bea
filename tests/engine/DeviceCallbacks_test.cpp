/*
 * Checks how news about audio devices reaches the message thread: list changes and parked devices
 * in the prewarming wrapper around a driver type, and devices built by a worker for the engine
 * manager. A fake driver type counts scans and device creations, while a listener counts the list
 * changes passed on. Much of the work is posted, so tests compare the state before and after the
 * message queue is pumped. The last group also destroys the receiver first, to show that a late
 * message is dropped.
 */
#include "engine/EngineManager.h"
#include "engine/SessionAudio.h"
#include "engine/EngineManagerDeviceCallbacks.h"
#include "engine/OstrevanePropertyStorage.h"
#include "support/ScratchFolder.h"
#include "support/Waiting.h"

#include "te/devices/HeadlessAudioIODeviceType.h"

#include <gtest/gtest.h>
#include <thread>

using namespace ostrevane;
using ostrevane::engine::EngineManager, ostrevane::engine::PrewarmAudioDeviceType, ostrevane::engine::WorkerDeviceResult, ostrevane::engine::postWorkerDeviceBuilt;

namespace
{
    /** Everything posted to the message thread so far has been delivered. */
    void deliverPosted()    { ASSERT_TRUE (test::pumpMessagesPostedSoFar()); }

    /** A driver type whose device names change only when it is scanned, as hardware
        does. Its counters live outside it, so a test can read them after it is gone. */
    struct FakeType final : juce::AudioIODeviceType
    {
        struct Counts { int scans = 0, created = 0; };

        explicit FakeType (Counts& c) : juce::AudioIODeviceType ("Fake"), counts (c) {}

        // The new names appear only through a scan, so a test can prepare a change that stays
        // unseen until the rescan happens.
        void scanForDevices() override                          { ++counts.scans; names = namesAfterScan; }
        juce::StringArray getDeviceNames (bool) const override  { return names; }
        int getDefaultDeviceIndex (bool) const override         { return 0; }
        int getIndexOfDevice (juce::AudioIODevice*, bool) const override { return -1; }
        bool hasSeparateInputsAndOutputs() const override       { return false; }

        juce::AudioIODevice* createDevice (const juce::String&, const juce::String&) override
        {
            // Counting is enough: the null result shows the caller that the request reached this
            // type and not a parked device.
            ++counts.created;
            return nullptr;
        }

        void announceListChange()                               { callDeviceChangeListeners(); }

        Counts& counts;
        juce::StringArray names { "A" }, namesAfterScan { "A" };
    };

    struct CountingListener final : juce::AudioIODeviceType::Listener
    {
        void audioDeviceListChanged() override                  { ++heard; }
        int heard = 0;
    };

    // A stepped headless device needs no hardware and can be built on any machine.
    std::unique_ptr<juce::AudioIODevice> makeDevice()
    {
        return std::make_unique<te::HeadlessAudioIODevice> (te::HeadlessAudioIODeviceType::DeviceSpec { "Dev A" },
                                                             te::HeadlessAudioIODeviceType::Clock::stepped);
    }

    struct PrewarmFixture : ::testing::Test
    {
        juce::ScopedJuceInitialiser_GUI juceInit;
        FakeType::Counts counts;
        // A second, raw pointer to the type that the wrapper owns, kept so tests can steer it. It
        // dangles once the wrapper is destroyed, which is why the counts live in the fixture.
        FakeType* fake = new FakeType (counts);
        std::unique_ptr<PrewarmAudioDeviceType> type = std::make_unique<PrewarmAudioDeviceType> (std::unique_ptr<juce::AudioIODeviceType> (fake));
        CountingListener listener;

        PrewarmFixture()  { type->addListener (&listener); }
        ~PrewarmFixture() override
        {
            // One test destroys the wrapper itself, leaving nothing to unregister from.
            if (type != nullptr)
                type->removeListener (&listener);
        }
    };
}

TEST_F (PrewarmFixture, ARescanWaitsForTheWorkersAndIsHeardOnlyWhenTheListsChanged)
{
    // heard is the number of notices expected; a parked device survives only a rescan that finds
    // the same names.
    struct Case { const char* name; juce::StringArray namesAfterScan; int heard; bool standbyKept; };
    const Case cases[] = {
        { "lists changed", { "A", "B" }, 1, false },
        { "lists the same", { "A" }, 0, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Resets the values in place, so the fake's reference sees the zeros too.
        counts = {};
        listener.heard = 0;
        fake->names = { "A" };
        fake->namesAfterScan = c.namesAfterScan;
        // Parked anew for each case, since the first one ends with the standby dropped.
        type->parkStandbyDevice (makeDevice(), "Dev A", "Dev A");

        type->beginWorker();
        // The scan is only noted as pending here, so the driver is not scanned under a worker that
        // is still using it.
        type->scanForDevices();
        EXPECT_EQ (counts.scans, 0) << "deferred while a worker builds";
        EXPECT_TRUE (type->areDeviceListsChanged());

        // Arriving while the worker still builds: nothing happens, the flag stays.
        type->postDeviceListsChanged();
        deliverPosted();
        EXPECT_EQ (counts.scans, 0);
        EXPECT_TRUE (type->areDeviceListsChanged());

        // Finishing the last worker posts the pending rescan instead of running it, as this call
        // may come from a worker's thread.
        type->finishWorker();
        EXPECT_EQ (counts.scans, 0) << "the rescan runs on the message thread";
        deliverPosted();
        EXPECT_EQ (counts.scans, 1);
        EXPECT_FALSE (type->areDeviceListsChanged());
        EXPECT_EQ (listener.heard, c.heard);
        EXPECT_EQ (type->holdsStandbyDevice(), c.standbyKept);

        // Without a pending rescan a second callback does nothing.
        type->postDeviceListsChanged();
        deliverPosted();
        EXPECT_EQ (counts.scans, 1);
    }

    // With no worker running a scan happens at once.
    type->scanForDevices();
    // The last case left the count at 1, so an immediate scan makes it 2.
    EXPECT_EQ (counts.scans, 2);
}

TEST_F (PrewarmFixture, PostedCallbacksForADestroyedTypeDoNothing)
{
    // Leaves both a pending rescan and a listener notice in the message queue before the wrapper
    // goes away.
    type->beginWorker();
    type->scanForDevices();
    type->finishWorker();
    type->postNotifyDeviceTypeListeners();

    // Must happen before the reset, since the fixture's destructor skips it once the pointer is
    // null.
    type->removeListener (&listener);
    type.reset();
    deliverPosted();

    EXPECT_EQ (counts.scans, 0);
    EXPECT_EQ (listener.heard, 0);
}

TEST_F (PrewarmFixture, AListChangeOfTheWrappedTypeMakesTheStandbyStaleAndIsPassedOn)
{
    type->parkStandbyDevice (makeDevice(), "Dev A", "Dev A");
    // Kept to show that the generation moves on, which marks anything prepared under the older one
    // as out of date.
    const auto generation = type->getGeneration();

    fake->announceListChange();
    EXPECT_EQ (listener.heard, 1) << "on the message thread: at once";
    EXPECT_FALSE (type->holdsStandbyDevice());
    EXPECT_GT (type->getGeneration(), generation);

    // The thread is joined before the check, so an unchanged count means the notice was posted,
    // not that it has yet to be made.
    std::thread device ([this] { fake->announceListChange(); });
    device.join();
    EXPECT_EQ (listener.heard, 1) << "from a device thread: posted";
    deliverPosted();
    EXPECT_EQ (listener.heard, 2);
}

TEST_F (PrewarmFixture, AParkedDeviceIsHandedOverOnlyForItsOwnEndpoints)
{
    auto device = makeDevice();
    // Remembered before ownership moves, to prove later that the very same device is handed out.
    auto* parked = device.get();
    type->parkStandbyDevice (std::move (device), "Out", "In");

    // The output matches but the input does not, and both must match; the parked device stays for
    // a later request.
    EXPECT_EQ (type->createDevice ("Out", ""), nullptr);
    EXPECT_EQ (counts.created, 1) << "other endpoints: built by the wrapped type";
    EXPECT_TRUE (type->holdsStandbyDevice());

    // The caller owns what createDevice returns, so it is wrapped at once, and the wrapper no
    // longer holds a standby.
    std::unique_ptr<juce::AudioIODevice> taken (type->createDevice ("Out", "In"));
    EXPECT_EQ (taken.get(), parked);
    EXPECT_EQ (counts.created, 1);
    EXPECT_FALSE (type->holdsStandbyDevice());
    EXPECT_EQ (type->getTypeName(), "Fake");
}

//==============================================================================
TEST (WorkerDeviceBuilt, ReachesTheEngineManagerOnTheMessageThreadOrIsDroppedWhenItIsGone)
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    test::ScopedScratchHome home;
    auto engine = std::make_unique<EngineManager> (std::make_unique<settings::OstrevanePropertyStorage> (false));

    juce::String received;
    bool onMessageThread = false;
    // The handler writes to locals of this test, which outlive the messages because each post is
    // pumped before the test ends.
    engine->getSessionAudio().setWorkerDeviceResultHandler ([&] (WorkerDeviceResult r)
    {
        onMessageThread = juce::MessageManager::existsAndIsCurrentThread();
        received = r.outputName + "/" + r.inputName + "/" + juce::String (r.requestTag) + (r.device != nullptr ? "/device" : "");
    });

    const auto post = [&]
    {
        // The worker carries only a weak reference, so it does not keep the engine manager alive.
        // Joining it ensures that the result has been posted by the time post() returns.
        std::thread worker ([weak = engine->getWeakReference()]
        {
            postWorkerDeviceBuilt (weak, { makeDevice(), "Headless", "Out", "In", 7 });
        });
        worker.join();
    };

    post();
    EXPECT_TRUE (received.isEmpty());
    // Before this pump the handler has not run, although the worker is done; the result waits for
    // the message thread.
    deliverPosted();
    EXPECT_EQ (received, "Out/In/7/device");
    EXPECT_TRUE (onMessageThread);

    received.clear();
    post();
    // The manager goes away between posting and delivery, so the message finds its weak reference
    // empty and the handler is not called.
    engine.reset();
    deliverPosted();
    EXPECT_TRUE (received.isEmpty());
}
