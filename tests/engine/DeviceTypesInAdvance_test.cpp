/*
 * Checks that audio device types can be made and scanned before a device manager exists, and that
 * the manager's first scan request then uses that result instead of scanning again. A fake driver
 * counts its scans and can be held inside one, which makes a stuck driver and the overlap of
 * threads repeatable. The tests start the scans, take the types over, wait for each type's first
 * scan with a bound in milliseconds, and compare the outcome with the driver's count. They cover
 * one type alone, scans in order, scans side by side and the set shared by the whole process.
 */
#include "engine/EngineManagerDeviceCallbacks.h"
#include "support/Waiting.h"
#include "te/DeviceManager.h"
#include "te/devices/DeviceTypesInAdvance.h"
#include "te/devices/ScannedAhead.h"
#include "te/devices/SimulatedAudioDescription.h"

#include <gtest/gtest.h>
#include <thread>

namespace
{
using namespace te;

/** A driver that counts its scans, lists "Out" once scanned, and can be held inside a
    scan until the test lets it go, as a driver stuck in enumeration is. */
struct CountingDriver final : juce::AudioIODeviceType
{
    // With startHeld the first scan blocks until release() is called. Without it held is false and
    // scanForDevices() runs straight through.
    explicit CountingDriver (const juce::String& name, bool startHeld = false)
        : juce::AudioIODeviceType (name), held (startHeld) {}

    void scanForDevices() override
    {
        // Counted and flagged before the wait, so a test that sees entered knows the scan is in
        // progress and already counted. The names are filled in only after the wait, as a driver
        // has no list before its scan ends.
        ++scans;
        entered = true;
        held.wait (true);
        names = { "Out" };
    }

    // The value has to change before the notification: wait (true) checks it again on waking and
    // would go back to sleep if it were still true.
    void release()                                                          { held = false; held.notify_all(); }

    juce::StringArray getDeviceNames (bool) const override                 { return names; }
    int getDefaultDeviceIndex (bool) const override                        { return names.isEmpty() ? -1 : 0; }
    int getIndexOfDevice (juce::AudioIODevice*, bool) const override       { return -1; }
    bool hasSeparateInputsAndOutputs() const override                      { return false; }
    // Counts the call and makes no device, so a test can tell a request that was passed on from
    // one that was turned down before it reached the driver.
    juce::AudioIODevice* createDevice (const juce::String&, const juce::String&) override { ++created; return nullptr; }

    std::atomic<int> scans { 0 }, created { 0 };
    std::atomic<bool> entered { false }, held;
    // Not atomic, unlike the fields above. A test may read it only once the scanning thread has
    // finished or handed its result over.
    juce::StringArray names;
};

// Called between checks while waiting for a scan. This one does nothing and is used where the
// answer is expected without a real wait; the other calls yield the thread instead.
const auto noWait = [] {};
const auto neverStop = [] { return false; };

/** A device manager that takes the types made in advance, each in the program's wrapper
    that waits for the start-up scan, as the engine's does at start-up. JUCE asks every
    type it installs for scans of its own. */
struct TakingDeviceManager final : juce::AudioDeviceManager
{
    // Keeps a reference, so the types made in advance must outlive this manager.
    explicit TakingDeviceManager (DeviceTypesInAdvance& a) : advance (a) {}

    void createAudioDeviceTypes (juce::OwnedArray<juce::AudioIODeviceType>& types) override
    {
        // take() moves the types into this array, which owns them until each is passed to its
        // wrapper.
        juce::OwnedArray<juce::AudioIODeviceType> made;
        advance.take (made);
        // A static switch, not one for each wrapper. It is on while the wrappers are built and
        // turned off again so that it does not reach wrappers made later.
        ostrevane::engine::PrewarmAudioDeviceType::setStartupScanPending (true);

        // Taking from the front keeps the order in which the types were made, and
        // removeAndReturn() gives up the array's ownership, so the unique_ptr is the single owner.
        while (! made.isEmpty())
            types.add (new ostrevane::engine::PrewarmAudioDeviceType (std::unique_ptr<juce::AudioIODeviceType> (made.removeAndReturn (0))));

        ostrevane::engine::PrewarmAudioDeviceType::setStartupScanPending (false);
    }

    DeviceTypesInAdvance& advance;
};
}

//==============================================================================
TEST (ScannedAheadType, TheFirstScanRequestIsAnsweredByTheScanRunAheadAndLaterOnesScan)
{
    // The expected count is 1 in each case: whether the scan ran ahead, was still running or had
    // not begun, the driver sees one scan by the time the first request is answered.
    struct Case { const char* what; bool ahead, requestDuringScan; int scansAfterFirstRequest; };

    for (auto c : { Case { "scanned ahead, then asked", true, false, 1 },
                    Case { "asked while the scan ahead runs", true, true, 1 },
                    Case { "asked with no scan ahead", false, false, 1 } })
    {
        SCOPED_TRACE (c.what);
        // The ScannedAheadType owns the driver. This pointer is for looking inside and stays valid
        // as long as type does.
        auto* driver = new CountingDriver ("ALSA", c.requestDuringScan);
        ScannedAheadType type { std::unique_ptr<juce::AudioIODeviceType> (driver) };
        std::thread worker;

        if (c.ahead && c.requestDuringScan)
        {
            worker = std::thread ([&type] { type.runFirstScanAhead(); });
            // Without this wait the request below could arrive before the worker's scan, and the
            // case would test an ordinary first scan instead.
            ASSERT_TRUE (ostrevane::test::waitUntil ([driver] { return driver->entered.load(); }));

            // The worker writes the driver's lists: nothing reads or uses them meanwhile.
            type.scanForDevices();
            // During the scan the type answers as if it had no devices: an empty list, index -1
            // and a null device, with createDevice() not passed on to the driver.
            EXPECT_TRUE (type.getDeviceNames (false).isEmpty());
            EXPECT_EQ (type.getDefaultDeviceIndex (false), -1);
            EXPECT_EQ (type.createDevice ("Out", {}), nullptr);
            EXPECT_EQ (driver->created.load(), 0);

            driver->release();
            // After the join the names written by the worker can be read on this thread. No second
            // request is made: the one sent during the scan is answered by that scan's result.
            worker.join();
        }
        else
        {
            if (c.ahead)
            {
                // Runs on this thread, so the scan is complete here and the list is still held
                // back until scanForDevices() asks for it.
                type.runFirstScanAhead();
                EXPECT_TRUE (type.getDeviceNames (false).isEmpty()) << "shown once a request takes the scan";
            }

            type.scanForDevices();
        }

        EXPECT_EQ (driver->scans.load(), c.scansAfterFirstRequest);
        EXPECT_EQ (type.getDeviceNames (false), juce::StringArray ("Out"));

        // A scan ahead after the first request has nothing left to answer.
        type.runFirstScanAhead();
        EXPECT_EQ (driver->scans.load(), c.scansAfterFirstRequest);

        // The first request has used up the scan made ahead, so this one goes to the driver and
        // the count rises from 1 to 2.
        type.scanForDevices();
        EXPECT_EQ (driver->scans.load(), c.scansAfterFirstRequest + 1) << "a rescan reaches the driver";
    }
}

TEST (DeviceTypesInAdvance, TheDeviceManagerTakesTheTypesMadeAheadAndScansEachOnce)
{
    juce::ScopedJuceInitialiser_GUI juce;
    std::vector<CountingDriver*> drivers;

    auto advance = DeviceTypesInAdvance::start ([&drivers] (juce::OwnedArray<juce::AudioIODeviceType>& list)
    {
        for (auto* name : { "First", "Second" })
        {
            drivers.push_back (new CountingDriver (name));
            list.add (new ScannedAheadType (std::unique_ptr<juce::AudioIODeviceType> (drivers.back())));
        }
    });
    ASSERT_NE (advance, nullptr);

    // Declared after advance, and so destroyed before it, as the reference inside requires.
    TakingDeviceManager devices (*advance);
    // JUCE creates the types on the first call of this and asks each for a scan right away. The
    // wrappers have to absorb those requests, or the counts checked below would be wrong.
    const auto& types = devices.getAvailableDeviceTypes();
    ASSERT_EQ (types.size(), 2);
    EXPECT_EQ (types[0]->getTypeName(), "First");

    // The pre-scan: each wrapper takes the scan its type had ahead, as its first.
    for (auto* type : types)
    {
        auto& wrapper = dynamic_cast<ostrevane::engine::PrewarmAudioDeviceType&> (*type);
        // Asks about the wrapped type, because the types made in advance are known by their own
        // pointers and not by those of the wrappers added later.
        const auto scan = advance->waitForFirstScan (&wrapper.getWrappedType(), 60000, [] { juce::Thread::yield(); }, neverStop);
        EXPECT_EQ (scan.outcome, DeviceTypesInAdvance::Outcome::scanned);
        wrapper.runStartupScan();
        EXPECT_TRUE (wrapper.isStartupScanDone());
    }

    for (auto* driver : drivers)
        EXPECT_EQ (driver->scans.load(), 1) << driver->getTypeName();

    EXPECT_EQ (types[1]->getDeviceNames (false), juce::StringArray ("Out"));
    types[1]->scanForDevices();
    EXPECT_EQ (drivers[1]->scans.load(), 2) << "a rescan reaches the driver";

    juce::OwnedArray<juce::AudioIODeviceType> again;
    EXPECT_FALSE (advance->take (again)) << "the types are handed over once";

    // A type that was not in the list given to start() is answered with notAhead, without waiting
    // out the 60000 ms.
    CountingDriver stranger ("Stranger");
    EXPECT_EQ (advance->waitForFirstScan (&stranger, 60000, noWait, neverStop).outcome,
               DeviceTypesInAdvance::Outcome::notAhead);
}

TEST (DeviceTypesInAdvance, AStuckTypeIsGivenUpAtItsBoundAndTheTypesAfterItAreStillScannedInOrder)
{
    CountingDriver* stuck = nullptr;
    CountingDriver* next = nullptr;

    auto advance = DeviceTypesInAdvance::start ([&] (juce::OwnedArray<juce::AudioIODeviceType>& list)
    {
        stuck = new CountingDriver ("Stuck", true);
        next = new CountingDriver ("Next");
        list.add (new ScannedAheadType (std::unique_ptr<juce::AudioIODeviceType> (stuck)));
        list.add (new ScannedAheadType (std::unique_ptr<juce::AudioIODeviceType> (next)));
    });
    ASSERT_NE (advance, nullptr);

    juce::OwnedArray<juce::AudioIODeviceType> types;
    ASSERT_TRUE (advance->take (types));
    // The worker must be inside the stuck scan before the next type's count of 0 can say anything
    // about the order.
    ASSERT_TRUE (ostrevane::test::waitUntil ([&] { return stuck->entered.load(); }));
    EXPECT_EQ (next->scans.load(), 0) << "in order: the next type waits for the one before";

    // A quit stops the waiting without giving anything up.
    EXPECT_EQ (advance->waitForFirstScan (types[0], 60000, noWait, [] { return true; }).outcome,
               DeviceTypesInAdvance::Outcome::stopped);

    // A bound of 1 ms is soon passed while the driver is held. The reported scan time is then at
    // least that bound.
    const auto givenUp = advance->waitForFirstScan (types[0], 1, [] { juce::Thread::yield(); }, neverStop);
    EXPECT_EQ (givenUp.outcome, DeviceTypesInAdvance::Outcome::givenUp);
    EXPECT_GE (givenUp.scanMs, 1.0);

    // The first scan is still blocked in its wait, so this one has to run on another thread.
    // Giving up a type is what lets the next one start.
    EXPECT_EQ (advance->waitForFirstScan (types[1], 60000, [] { juce::Thread::yield(); }, neverStop).outcome,
               DeviceTypesInAdvance::Outcome::scanned);
    EXPECT_EQ (next->scans.load(), 1);

    // The stuck scan returning late changes nothing; the type stays given up.
    stuck->release();
    EXPECT_EQ (advance->waitForFirstScan (types[0], 60000, noWait, neverStop).outcome,
               DeviceTypesInAdvance::Outcome::givenUp);
    EXPECT_EQ (stuck->scans.load(), 1);

    // The types are deleted only once no worker is left inside one.
    EXPECT_TRUE (ostrevane::test::waitUntil ([&] { return advance.use_count() == 1; }));
}

TEST (DeviceTypesInAdvance, TheEngineDeviceManagerTakesTheProcessTypesMadeAhead)
{
    if (DeviceTypesInAdvance::forProcess() != nullptr)
        GTEST_SKIP() << "the process's types are made in advance once";

    juce::ScopedJuceInitialiser_GUI juce;

    // Simulated types only: no real driver is scanned here.
    HeadlessAudioIODeviceType::TypeSpec first, second;
    first.name = "Sim A";
    second.name = "Sim B";
    setDescribedAudioTypes (juce::Array<HeadlessAudioIODeviceType::TypeSpec> { first, second });
    // Comes after the simulated types are described, so that "Sim A" and "Sim B" are what it finds
    // to make.
    DeviceTypesInAdvance::startForProcess();

    {
        // The inner block ends the life of both device managers before the described types are
        // withdrawn.
        DeviceManager::AudioDevicesWithEngineTypes devices;
        auto* advance = DeviceTypesInAdvance::forProcess();
        ASSERT_NE (advance, nullptr);

        const auto& types = devices.getAvailableDeviceTypes();
        ASSERT_EQ (types.size(), 2);
        EXPECT_EQ (types[0]->getTypeName(), "Sim A");
        EXPECT_EQ (types[1]->getTypeName(), "Sim B");

        // The manager holds wrappers, so each is unwrapped to get the pointer under which its scan
        // was started.
        for (auto* type : types)
            EXPECT_EQ (advance->waitForFirstScan (unwrapDeviceType (type), 60000, [] { juce::Thread::yield(); }, neverStop).outcome,
                       DeviceTypesInAdvance::Outcome::scanned) << type->getTypeName();

        // Any later device manager makes its own.
        DeviceManager::AudioDevicesWithEngineTypes later;
        EXPECT_EQ (later.getAvailableDeviceTypes().size(), 2);
        EXPECT_EQ (advance->waitForFirstScan (unwrapDeviceType (later.getAvailableDeviceTypes()[0]), 60000, noWait, neverStop).outcome,
                   DeviceTypesInAdvance::Outcome::notAhead);
    }

    setDescribedAudioTypes (std::nullopt);
}

TEST (DeviceTypesInAdvance, SideBySideAStuckTypeHoldsBackNoTypeAfterItAndEachIsScannedOnce)
{
    CountingDriver* stuck = nullptr;
    CountingDriver* second = nullptr;
    CountingDriver* third = nullptr;

    auto advance = DeviceTypesInAdvance::start ([&] (juce::OwnedArray<juce::AudioIODeviceType>& list)
    {
        // Two types are held and the third is free. Scanned one after another, the second would
        // not be entered while the first is held.
        stuck = new CountingDriver ("Stuck", true);
        second = new CountingDriver ("Second", true);
        third = new CountingDriver ("Third");
        for (auto* driver : { stuck, second, third })
            list.add (new ScannedAheadType (std::unique_ptr<juce::AudioIODeviceType> (driver)));
    }, DeviceTypesInAdvance::Scans::sideBySide);
    ASSERT_NE (advance, nullptr);

    juce::OwnedArray<juce::AudioIODeviceType> types;
    ASSERT_TRUE (advance->take (types));

    // Both held types are inside their scans at once, and the last one is done meanwhile.
    ASSERT_TRUE (ostrevane::test::waitUntil ([&] { return stuck->entered.load() && second->entered.load(); }));
    EXPECT_EQ (advance->waitForFirstScan (types[2], 60000, [] { juce::Thread::yield(); }, neverStop).outcome,
               DeviceTypesInAdvance::Outcome::scanned);

    // Giving up the first leaves the second running in its own scan: it is neither
    // restarted nor given up, and its bound still counts from its own start.
    EXPECT_EQ (advance->waitForFirstScan (types[0], 1, [] { juce::Thread::yield(); }, neverStop).outcome,
               DeviceTypesInAdvance::Outcome::givenUp);
    // Released only after the first type was given up, so a second type that had been abandoned or
    // started again with it would show here or in the final counts.
    second->release();
    EXPECT_EQ (advance->waitForFirstScan (types[1], 60000, [] { juce::Thread::yield(); }, neverStop).outcome,
               DeviceTypesInAdvance::Outcome::scanned);

    // A driver left held would keep its worker inside the scan and the shared state referenced,
    // and the count below would not come down to 1.
    stuck->release();
    EXPECT_TRUE (ostrevane::test::waitUntil ([&] { return advance.use_count() == 1; }));

    // The types array still owns the three drivers, so these pointers are valid, and no worker is
    // left that could change the counts.
    for (auto* driver : { stuck, second, third })
        EXPECT_EQ (driver->scans.load(), 1) << driver->getTypeName();
}
