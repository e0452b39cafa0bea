/*
 * Feeds a DeviceIoStatsRecorder scripted device events with made-up tick times and checks the
 * counters it keeps, without opening an audio device. A recorder is built with a sharing mode and
 * a tick rate; a side is set up and started, then writes, capture drains and callbacks are
 * reported, and the results are read through getStats. The free functions that sort values into
 * histogram buckets are checked directly at chosen values.
 */
#include "te/devices/DeviceIoStats.h"

#include <gtest/gtest.h>

using namespace te::deviceio;
using Recorder = DeviceIoStatsRecorder;

namespace
{
    // Turns a counter into a plain integer that the test macros can compare and print.
    std::int64_t v (const DeviceIoStats::Counter& c) { return c.load(); }

    Recorder::Packet packet (std::int64_t frames, std::uint64_t position, bool discontinuity = false)
    {
        Recorder::Packet p;
        p.frames = frames;
        p.devicePosition = position;
        p.discontinuity = discontinuity;
        return p;
    }
}

TEST (DeviceIoStats, ARenderOnlyDeviceLeavesItsCaptureSideUntouched)
{
    Recorder recorder (Recorder::Mode::shared, 10000000);
    auto& stats = recorder.getStats();
    recorder.clientInitialised (stats.render, { 48000, 2, 48000, 2, 32, true, 480, 128, 960, 480 });
    recorder.sideStarted (stats.render);
    recorder.renderWrite (480, 480, 1000);

    // Nothing was reported for capture. Properties of the stream then read -1, meaning unknown,
    // while counts of events read 0.
    EXPECT_FALSE (stats.capture.opened.load());
    EXPECT_EQ (v (stats.capture.rate), -1);
    EXPECT_EQ (v (stats.capture.reservoirCapacityFrames), -1);
    EXPECT_EQ (v (stats.capture.packets), 0);
    EXPECT_TRUE (stats.render.opened.load());
    EXPECT_EQ (v (stats.render.opens), 1);
    // The cast to 64 bits keeps the value positive; in a signed 32-bit integer its top bit would
    // make it negative.
    EXPECT_EQ (v (stats.render.streamFlags), (std::int64_t) 0x88040000);
    EXPECT_EQ (stats.mode.load(), 0);
}

TEST (DeviceIoStats, ScriptedCapturePacketSequences)
{
    // One drain per row: the packets it reads (frames, position, discontinuity).
    struct Case
    {
        const char* name;
        std::vector<Recorder::Packet> packets;
        // The same free room is offered for each packet of a row; it does not shrink as packets
        // are taken.
        std::int64_t reservoirFree;
        std::int64_t packetsRead, firstPacketDiscontinuities, bursts, burstBucket2, burstsWithoutGap, fullSkips, deferredFrames;
    };

    // Packets hold 480 frames, so an unbroken stream advances the position by 480. In the third
    // row a packet at 480 should be followed by 960 but 2000 arrives: the burst still counts once,
    // yet not as one without a gap.
    const Case cases[] = {
        { "first packet discontinuity is no burst", { packet (480, 0, true), packet (480, 480) },
          100000, 2, 1, 0, 0, 0, 0, 0 },
        { "a clean packet, a burst of three, a clean one", { packet (480, 0), packet (480, 480, true), packet (480, 960, true),
                                                             packet (480, 1440, true), packet (480, 1920) },
          100000, 5, 0, 1, 1, 1, 0, 0 },
        { "a gap inside the burst", { packet (480, 0), packet (480, 480, true), packet (480, 2000, true),
                                      packet (480, 2480, true), packet (480, 2960) },
          100000, 5, 0, 1, 1, 0, 0, 0 },
        { "a packet larger than the room is deferred", { packet (480, 0) },
          100, 0, 0, 0, 0, 0, 1, 480 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A new recorder for each row, so the expected counts start from zero.
        Recorder recorder (Recorder::Mode::shared, 10000000);
        auto& s = recorder.getStats().capture;
        recorder.captureStarted (4096, 480);
        recorder.sideStarted (s);
        recorder.beginCaptureDrain (Recorder::DrainKind::outputLoop, 1000);

        // A false result ends the drain. With 480 frames against room for 100 the packet is not
        // counted as read, only as one skip and 480 deferred frames.
        for (const auto& p : c.packets)
            if (! recorder.capturePacket (p, c.reservoirFree))
                break;

        recorder.endCaptureDrain (0, 4096);

        EXPECT_EQ (v (s.packets), c.packetsRead);
        EXPECT_EQ (v (s.firstPacketDiscontinuities), c.firstPacketDiscontinuities);
        EXPECT_EQ (v (s.bursts), c.bursts);
        // Bucket 2 is where a burst of three packets lands.
        EXPECT_EQ (v (s.burstSizes[2]), c.burstBucket2);
        EXPECT_EQ (v (s.burstsWithoutGap), c.burstsWithoutGap);
        EXPECT_EQ (v (s.reservoirFullSkips), c.fullSkips);
        EXPECT_EQ (v (s.reservoirDeferredFrames), c.deferredFrames);
        EXPECT_EQ (v (s.drains), 1);
        EXPECT_EQ (v (s.drainsOutputLoop), 1);
        // A drain whose only packet was deferred counts as empty too, since it read nothing.
        EXPECT_EQ (v (s.emptyDrains), c.packetsRead == 0 ? 1 : 0);
    }
}

TEST (DeviceIoStats, CallbackReadsRenderWritesAndBuckets)
{
    Recorder recorder (Recorder::Mode::shared, 1000000);
    auto& stats = recorder.getStats();
    recorder.clientInitialised (stats.render, { 48000, 2, 48000, 2, 32, true, 480, 128, 1024, 480 });

    recorder.callbackRead (256, 0);
    EXPECT_EQ (v (stats.capture.shortCallbackFrames), 256) << "an empty reservoir misses the whole block";

    recorder.sideStarted (stats.render);
    recorder.renderWrite (256, 0, 5000);
    EXPECT_EQ (v (stats.render.starvedWrites), 0) << "the first write after a start is never starved";
    EXPECT_EQ (v (stats.render.intervals[0]) + v (stats.render.intervals[1]), 0);
    // The device had nothing queued and this is no longer the first write, so it counts as
    // starved. The interval is 7500 - 5000 = 2500 ticks, which at 1000000 ticks a second is 2500
    // us.
    recorder.renderWrite (256, 0, 7500);
    EXPECT_EQ (v (stats.render.starvedWrites), 1);
    EXPECT_EQ (v (stats.render.intervals[2]), 1) << "2500 us";
    EXPECT_EQ (v (stats.render.intervalMaxUs), 2500);

    // Fill buckets by quarters of the capacity.
    const struct { std::int64_t fill, capacity; int bucket; } fills[] = {
        { 0, 1024, 0 }, { 5, 0, 0 }, { 1, 1024, 1 }, { 255, 1024, 1 }, { 256, 1024, 2 }, { 767, 1024, 3 }, { 1023, 1024, 4 }, { 1024, 1024, 5 },
    };

    // Empty and completely full have buckets of their own, 0 and 5. A quarter's lower edge belongs
    // to the higher bucket: 255 of 1024 gives 1, 256 gives 2. A capacity of zero gives bucket 0.
    for (const auto& f : fills)
        EXPECT_EQ (fillBucket (f.fill, f.capacity), f.bucket) << f.fill << "/" << f.capacity;

    EXPECT_EQ (microsecondBucket (999), 0);
    EXPECT_EQ (microsecondBucket (64000), 7);
    EXPECT_EQ (framesPerPacketBucket (4095), 6);
    EXPECT_EQ (burstSizeBucket (33), 7);
    EXPECT_EQ (packetsPerDrainBucket (0), 0);
    // Time running backwards counts as zero. Below, 15 ticks at 10 a second are 1.5 s, or 1500000
    // us.
    EXPECT_EQ (ticksToMicros (-5, 1000), 0);
    EXPECT_EQ (ticksToMicros (15, 10), 1500000);

    Recorder exclusive (Recorder::Mode::exclusive, 1000000);
    // In exclusive mode the padding says nothing about starvation: even the second write with zero
    // padding is neither counted as starved nor put in a fill bucket.
    exclusive.renderWrite (256, 0, 10);
    exclusive.renderWrite (256, 0, 20);
    EXPECT_EQ (v (exclusive.getStats().render.starvedWrites), 0);
    EXPECT_EQ (v (exclusive.getStats().render.paddingFill[0]), 0);
}
