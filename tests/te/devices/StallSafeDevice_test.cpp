/*
 * Drives a StallSafeDevice over a scripted driver double and a hand-moved clock, to check when the
 * driver is closed at once and when it is left to a reaper. A stall is either set by hand, with
 * the clock moved on and no block run, or made by an open that fails after moving the clock. A
 * block run afterwards stands for the driver's thread coming back, and lets the reaper close and
 * delete the double on its own thread. The clock and the let-go and reaped counts are shared by
 * all tests, so the clock is reset and counts are compared with earlier readings.
 */
#include "te/devices/StallSafeDevice.h"
#include "support/Waiting.h"

#include <gtest/gtest.h>

#include <thread>

namespace
{
using namespace te;

// Milliseconds, read by the wrapper through testClock. Time stands still unless a test, or a
// failing open of the double, moves it, so no test has to sleep through a stall.
juce::uint32 testNow = 0;
juce::uint32 testClock()    { return testNow; }

/** A driver's device as JUCE's ALSA one behaves: open starts its I/O at once, start and
    stop swap the callback, and closing a device whose thread is inside a write would
    end the process (here it is counted). Blocks run when the test says. */
struct DriverDouble final : juce::AudioIODevice
{
    /** What a double that may be closed and deleted elsewhere leaves behind. */
    struct Record
    {
        std::thread::id closedOn;
        int closes = 0, closesWhileStuck = 0;
        bool deleted = false;
    };

    // The record is optional and not owned. It must outlive the double, whose close and destructor
    // write to it.
    DriverDouble (Record* r = nullptr) : juce::AudioIODevice ("Card", "ALSA"), record (r) {}
    ~DriverDouble() override
    {
        if (record != nullptr)
            record->deleted = true;
    }

    juce::StringArray getOutputChannelNames() override      { return { "1", "2" }; }
    juce::StringArray getInputChannelNames() override       { return {}; }
    juce::Array<double> getAvailableSampleRates() override  { return { 48000.0 }; }
    juce::Array<int> getAvailableBufferSizes() override     { return { 480 }; }
    int getDefaultBufferSize() override                     { return 480; }

    juce::String open (const juce::BigInteger&, const juce::BigInteger& outputs, double, int) override
    {
        ++opens;

        // JUCE's ALSA device waits seconds for a first block, then gives up with its
        // thread still inside the driver; a PCM it cannot set up fails at once.
        if (failure.isNotEmpty())
        {
            // Moving the clock inside open is how the wrapper gets to see a long wait: with
            // startWaitMs at 5000 the clock goes from 1000 to 6000 and the double is left stuck,
            // with 0 neither changes.
            testNow += (juce::uint32) startWaitMs;
            stuck = startWaitMs > 0;
            return failure;
        }

        open_ = true;
        active = outputs;
        return {};
    }

    void close() override
    {
        ++closes;
        // Counted before anything else, so a close that would have ended the process shows up as a
        // number a test can compare with 0.
        closesWhileStuck += stuck ? 1 : 0;

        if (record != nullptr)
        {
            // Copied out at once, because the double may be deleted right after this close and its
            // own counters with it.
            record->closedOn = std::this_thread::get_id();
            record->closes = closes;
            record->closesWhileStuck = closesWhileStuck;
        }

        stop();
        open_ = false;
    }

    bool isOpen() override                                  { return open_; }

    void start (juce::AudioIODeviceCallback* c) override
    {
        // The callback hears of the start before it is stored, so no block can reach it
        // unprepared.
        if (c != nullptr)
            c->audioDeviceAboutToStart (this);

        callback = c;
    }

    void stop() override
    {
        // The pointer is cleared before the old callback is told, so a second stop, such as the
        // one inside close, does not tell it again.
        if (auto* old = std::exchange (callback, nullptr))
            old->audioDeviceStopped();
    }

    bool isPlaying() override                               { return callback != nullptr; }
    juce::String getLastError() override                    { return {}; }
    int getCurrentBufferSizeSamples() override              { return 480; }
    double getCurrentSampleRate() override                  { return 48000.0; }
    int getCurrentBitDepth() override                       { return 32; }
    juce::BigInteger getActiveOutputChannels() const override { return active; }
    juce::BigInteger getActiveInputChannels() const override  { return {}; }
    int getOutputLatencyInSamples() override                { return 0; }
    int getInputLatencyInSamples() override                 { return 0; }

    // Runs one block on the calling thread. With no callback set it does nothing, as between stop
    // and the next start.
    void runBlock()
    {
        float left[480] {}, right[480] {};
        float* outputs[] { left, right };

        if (callback != nullptr)
            callback->audioDeviceIOCallbackWithContext (nullptr, 0, outputs, 2, 480, {});
    }

    int opens = 0, closes = 0, closesWhileStuck = 0, startWaitMs = 0;
    // Empty means open succeeds; any other text is returned by open as its error.
    juce::String failure;
    // The stuck flag blocks nothing here: it only decides whether a close counts as one made while
    // stuck.
    bool open_ = false, stuck = false;
    juce::BigInteger active;
    juce::AudioIODeviceCallback* callback = nullptr;
    Record* record = nullptr;
};

struct CountingCallback final : juce::AudioIODeviceCallback
{
    void audioDeviceIOCallbackWithContext (const float* const*, int, float* const*, int, int, const juce::AudioIODeviceCallbackContext&) override { ++blocks; }
    void audioDeviceAboutToStart (juce::AudioIODevice* d) override  { ++starts; device = d; }
    void audioDeviceStopped() override                              { ++stops; }

    int blocks = 0, starts = 0, stops = 0;
    juce::AudioIODevice* device = nullptr;
};

juce::BigInteger stereo()
{
    juce::BigInteger bits;
    bits.setRange (0, 2, true);
    return bits;
}

TEST (StallSafeDevice, AStuckDeviceIsLetGoOfAndARunningOneClosesAsUsual)
{
    // A block of 480 frames lasts 10 ms, so eight make 80 ms and the one-second floor applies;
    // 48000 frames last 1000 ms, so eight make 8000 ms.
    EXPECT_EQ (StallSafeDevice::stuckAfterMs (48000.0, 480), 1000u) << "never under a second";
    EXPECT_EQ (StallSafeDevice::stuckAfterMs (48000.0, 48000), 8000u) << "eight blocks";

    for (const bool stalls : { false, true })
    {
        SCOPED_TRACE (stalls ? "stalls" : "runs");
        testNow = 1000;
        // The wrapper owns the double and this pointer only borrows it, so the running case must
        // read it before the wrapper is reset, and the stalled case before it is reaped.
        auto* driver = new DriverDouble();
        auto device = std::make_unique<StallSafeDevice> (std::unique_ptr<juce::AudioIODevice> (driver), &testClock);
        CountingCallback callback;
        const auto letGoBefore = StallSafeDevice::getNumDevicesLetGo();

        ASSERT_TRUE (device->open ({}, stereo(), 48000.0, 480).isEmpty());
        device->start (&callback);
        EXPECT_EQ (callback.starts, 1);
        EXPECT_EQ (callback.device, device.get()) << "the callback sees the wrapper";
        driver->runBlock();
        EXPECT_EQ (callback.blocks, 1);

        // The device manager opens again what a worker opened: nothing is reopened.
        device->stop();
        EXPECT_EQ (callback.stops, 1);
        ASSERT_TRUE (device->open ({}, stereo(), 48000.0, 480).isEmpty());
        EXPECT_EQ (driver->opens, 1);
        device->start (&callback);

        driver->stuck = stalls;
        // Well past the 1000 ms limit for this block size. The block run next in the running case
        // is all that tells the two cases apart, since both see the same jump of the clock.
        testNow += 5000;

        if (! stalls)
            driver->runBlock();

        EXPECT_EQ (device->isStuck(), stalls);
        device->stop();
        device->close();

        EXPECT_EQ (driver->closesWhileStuck, 0) << "a stuck thread is never waited on";
        EXPECT_EQ (driver->closes, stalls ? 0 : 1);
        EXPECT_EQ (device->wasLetGo(), stalls);
        EXPECT_EQ (StallSafeDevice::getNumDevicesLetGo() - letGoBefore, stalls ? 1 : 0);
        if (! stalls)
        {
            EXPECT_EQ (driver->callback, nullptr);
        }

        EXPECT_FALSE (device->isOpen());
        // The open is called in both cases, but its result counts only when the device stalled.
        EXPECT_FALSE (device->open ({}, stereo(), 48000.0, 480).isEmpty() && stalls) << "a device let go of cannot open";

        device.reset();

        // A device let go of belongs to the reaper: the block it runs when its thread
        // comes back reaches nothing of the wrapper, and gets it closed and deleted.
        if (stalls)
        {
            const auto blocks = callback.blocks;
            // Read before the block runs, since the reaper may be done before the next line is
            // reached.
            const auto reaped = StallSafeDevice::getNumDevicesReaped();
            driver->stuck = false;
            driver->runBlock();
            EXPECT_EQ (callback.blocks, blocks) << "nothing of the wrapper is reached once it let go";
            EXPECT_TRUE (ostrevane::test::waitUntil ([&] { return StallSafeDevice::getNumDevicesReaped() != reaped; }));
        }
    }
}

TEST (StallSafeDevice, ADeviceStuckWhenOpenedAgainIsLetGoOfRatherThanClosed)
{
    testNow = 1000;
    auto* driver = new DriverDouble();
    StallSafeDevice device (std::unique_ptr<juce::AudioIODevice> (driver), &testClock);
    ASSERT_TRUE (device.open ({}, stereo(), 48000.0, 480).isEmpty());

    driver->stuck = true;
    // No block has run and start was never called, so the silence is counted from the open: 2000
    // ms against a limit of 1000.
    testNow += 2000;

    // Another rate means opening again, which would close the stuck device first.
    EXPECT_EQ (device.open ({}, stereo(), 44100.0, 480), "The audio device \"Card\" stopped responding.");
    EXPECT_EQ (driver->closesWhileStuck, 0);
    // The double takes any rate, so a count still at 1 shows that the second open never got as far
    // as the driver.
    EXPECT_EQ (driver->opens, 1);
    EXPECT_TRUE (device.wasLetGo());

    const auto reaped = StallSafeDevice::getNumDevicesReaped();
    driver->stuck = false;
    driver->runBlock();
    EXPECT_TRUE (ostrevane::test::waitUntil ([&] { return StallSafeDevice::getNumDevicesReaped() != reaped; }));
}

TEST (StallSafeDevice, ADeviceLetGoOfIsClosedOffThisThreadOnceItsThreadComesBack)
{
    testNow = 1000;
    // Declared ahead of the device so that it outlives it; once the double is reaped, this is all
    // that may still be read.
    DriverDouble::Record record;
    auto* driver = new DriverDouble (&record);
    StallSafeDevice device (std::unique_ptr<juce::AudioIODevice> (driver), &testClock);
    CountingCallback callback;
    const auto reapedBefore = StallSafeDevice::getNumDevicesReaped();

    ASSERT_TRUE (device.open ({}, stereo(), 48000.0, 480).isEmpty());
    device.start (&callback);
    driver->runBlock();

    driver->stuck = true;
    testNow += 5000;
    device.stop();
    device.close();
    ASSERT_TRUE (device.wasLetGo());
    EXPECT_EQ (record.closes, 0) << "not closed while its thread is inside the driver";
    EXPECT_EQ (StallSafeDevice::getNumDevicesReaped(), reapedBefore);

    // The server wakes up: the device's thread returns from its write and runs its loop.
    driver->stuck = false;
    driver->runBlock();
    EXPECT_EQ (callback.blocks, 1) << "the session's callback hears nothing of a device let go of";

    // An assertion that ends the test, because the record's values below are settled only after
    // the reaper has finished.
    ASSERT_TRUE (ostrevane::test::waitUntil ([&] { return StallSafeDevice::getNumDevicesReaped() != reapedBefore; }));
    ASSERT_EQ (StallSafeDevice::getNumDevicesReaped(), reapedBefore + 1);
    EXPECT_EQ (record.closes, 1);
    EXPECT_EQ (record.closesWhileStuck, 0);
    EXPECT_NE (record.closedOn, std::this_thread::get_id()) << "closed on the reaper's thread, never on the caller's";
    EXPECT_TRUE (record.deleted);
}

TEST (StallSafeDevice, AnOpenThatFailsAfterWaitingForAFirstBlockLetsTheDeviceGoAndAQuickFailureClosesIt)
{
    struct Case { const char* failure; int startWaitMs; bool letGo; };

    for (const auto& c : { Case { "device didn't start", 5000, true },
                           Case { "no channels", 0, false } })
    {
        SCOPED_TRACE (c.failure);
        testNow = 1000;
        DriverDouble::Record record;
        auto* driver = new DriverDouble (&record);
        driver->failure = c.failure;
        driver->startWaitMs = c.startWaitMs;
        auto device = std::make_unique<StallSafeDevice> (std::unique_ptr<juce::AudioIODevice> (driver), &testClock);

        EXPECT_EQ (device->open ({}, stereo(), 48000.0, 480), c.failure) << "the driver's own reason";
        // The failure is kept under the device's name, the "Card" the double gives itself, and
        // taking it clears it, so the first case leaves nothing for the second to find.
        EXPECT_EQ (StallSafeDevice::takeStartFailure ("Card"), c.letGo) << "whoever opens it next hears it is stuck";
        EXPECT_FALSE (StallSafeDevice::takeStartFailure ("Card")) << "once";

        // What a worker does with a device that did not open.
        device->close();
        EXPECT_EQ (device->wasLetGo(), c.letGo);
        EXPECT_EQ (record.closesWhileStuck, 0) << "a thread inside the driver is never waited on";
        EXPECT_EQ (record.closes, c.letGo ? 0 : 1);
        device.reset();
        // No block is run in this test, so the reaper gets no sign that the stuck thread came back
        // and the double stays alive; after the quick failure it goes with its wrapper.
        EXPECT_EQ (record.deleted, ! c.letGo) << "a device let go of is held";
    }
}
} // namespace
