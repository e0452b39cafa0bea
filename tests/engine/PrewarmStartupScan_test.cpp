/*
 * Checks when the wrapper passes calls on to the audio driver type inside it: not before the
 * start-up scan has run, and not after the type was given up. BlockingType counts the calls that
 * reach it and stays in its scan until released, which lets one test give it up in the middle of a
 * scan on a worker thread. The other test lets the scan return and expects the type to become
 * usable.
 */
#include "engine/EngineManagerDeviceCallbacks.h"
#include "support/Waiting.h"

#include <gtest/gtest.h>
#include <thread>

using namespace ostrevane;
using ostrevane::engine::PrewarmAudioDeviceType;

namespace
{
    /** A driver whose scan blocks until the test lets it go, as a driver stuck in
        enumeration does. */
    struct BlockingType final : juce::AudioIODeviceType
    {
        BlockingType() : juce::AudioIODeviceType ("Stuck") {}

        void scanForDevices() override
        {
            // Counted before entered is set, so a thread that sees entered also sees this scan in
            // the count.
            ++scans;
            entered = true;
            while (! released.load())
                std::this_thread::yield();
        }

        juce::StringArray getDeviceNames (bool) const override  { ++reads; return { "Out" }; }
        int getDefaultDeviceIndex (bool) const override         { return 0; }
        int getIndexOfDevice (juce::AudioIODevice*, bool) const override { return -1; }
        bool hasSeparateInputsAndOutputs() const override       { return false; }
        // The result is null either way, so only the count tells whether a request reached the
        // driver.
        juce::AudioIODevice* createDevice (const juce::String&, const juce::String&) override { ++created; return nullptr; }

        std::atomic<int> scans { 0 }, created { 0 };
        // Mutable because getDeviceNames is const yet has to count its calls.
        mutable std::atomic<int> reads { 0 };
        std::atomic<bool> entered { false }, released { false };
    };

    // The pending flag belongs to the class, not to one wrapper. Clearing it in a destructor keeps
    // it from leaking into whatever wrapper is made next.
    struct PendingStartupScan
    {
        PendingStartupScan()  { PrewarmAudioDeviceType::setStartupScanPending (true); }
        ~PendingStartupScan() { PrewarmAudioDeviceType::setStartupScanPending (false); }
    };
}

TEST (PrewarmStartupScan, ScansWaitForTheStartUpScanAndAGivenUpTypeIsNeverCalledAgain)
{
    // The raw pointer stays usable for reading the counters after the wrapper has taken the type
    // over.
    auto* stuck = new BlockingType();
    std::unique_ptr<PrewarmAudioDeviceType> wrapper;
    {
        PendingStartupScan pending;
        wrapper = std::make_unique<PrewarmAudioDeviceType> (std::unique_ptr<juce::AudioIODeviceType> (stuck));
    }

    // The framework's own first scans (as it lists its types) reach nothing.
    wrapper->scanForDevices();
    // The flag is already cleared by now, so the wrapper goes by what the flag was when it was
    // constructed.
    EXPECT_EQ (stuck->scans.load(), 0);

    // The start-up scan blocks its caller until released is set, so it needs a thread of its own.
    // Waiting for entered makes sure the type is given up during the scan and not before it.
    std::thread worker ([&wrapper] { wrapper->runStartupScan(); });
    ASSERT_TRUE (test::waitUntil ([stuck] { return stuck->entered.load(); }));
    EXPECT_TRUE (wrapper->getDeviceNames (false).isEmpty()) << "nothing is read while the driver scans";

    // Must return while the driver is still scanning: released is set further down, so waiting for
    // the scan here would hang the test.
    wrapper->giveUp();
    // The driver would answer "Out", so an empty list shows the wrapper answered by itself; the
    // read count confirms it.
    const auto readsBefore = stuck->reads.load();
    wrapper->scanForDevices();
    EXPECT_TRUE (wrapper->getDeviceNames (false).isEmpty());
    EXPECT_EQ (wrapper->createDevice ("Out", {}), nullptr);
    EXPECT_EQ (stuck->scans.load(), 1);
    EXPECT_EQ (stuck->reads.load(), readsBefore);
    EXPECT_EQ (stuck->created.load(), 0);

    // Lets the worker leave the scan, without which the join would never return.
    stuck->released = true;
    worker.join();
    EXPECT_TRUE (wrapper->isGivenUp()) << "a late scan does not bring it back";

    // Destroying a given-up wrapper leaves the wrapped type alone; this test owns it.
    wrapper.reset();
    delete stuck;
}

TEST (PrewarmStartupScan, AStartUpScanThatReturnsOpensTheTypeForUse)
{
    auto* type = new BlockingType();
    // Released in advance, so the scan returns at once and can run on the test's own thread.
    type->released = true;
    std::unique_ptr<PrewarmAudioDeviceType> wrapper;
    {
        PendingStartupScan pending;
        wrapper = std::make_unique<PrewarmAudioDeviceType> (std::unique_ptr<juce::AudioIODeviceType> (type));
    }

    wrapper->runStartupScan();
    EXPECT_TRUE (wrapper->isStartupScanDone());
    EXPECT_EQ (wrapper->getDeviceNames (false), juce::StringArray ("Out"));
    wrapper->scanForDevices();
    // One scan from start-up and one passed on by the call above.
    EXPECT_EQ (type->scans.load(), 2);

    // Without a pending start-up scan a wrapper scans as usual from the start.
    auto* plain = new BlockingType();
    plain->released = true;
    PrewarmAudioDeviceType direct { std::unique_ptr<juce::AudioIODeviceType> (plain) };
    direct.scanForDevices();
    EXPECT_EQ (plain->scans.load(), 1);
}
