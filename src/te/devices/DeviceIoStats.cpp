/*
 * Records how capture and render streams behave, as counters, maxima and histograms held in
 * relaxed atomics. Each capture drain runs as beginCaptureDrain, then capturePacket per packet,
 * then endCaptureDrain; the first zeroes the packet count that the last one files. Render writes
 * leave a timestamp that later drains use to measure their distance from the latest write.
 * Starting a side only raises a flag, and the next drain or render write clears that side's
 * running state before measuring, so the pause between runs is not taken for an interval.
 */
#include "te/devices/DeviceIoStats.h"

#include <algorithm>

namespace te::deviceio
{

namespace
{
    // Relaxed order keeps each counter whole but does not tie counters together: a reader may see
    // one updated before another.
    constexpr auto relaxed = std::memory_order_relaxed;

    std::int64_t get (const DeviceIoStats::Counter& c) noexcept             { return c.load (relaxed); }
    void set (DeviceIoStats::Counter& c, std::int64_t v) noexcept          { c.store (v, relaxed); }
    // A separate load and store, not one atomic step, so each counter needs a single writer at a
    // time or counts are lost.
    void add (DeviceIoStats::Counter& c, std::int64_t v = 1) noexcept      { c.store (c.load (relaxed) + v, relaxed); }
    void raise (DeviceIoStats::Counter& c, std::int64_t v) noexcept        { if (v > c.load (relaxed)) c.store (v, relaxed); }

    template <size_t N>
    void count (std::array<DeviceIoStats::Counter, N>& h, int bucket) noexcept  { add (h[(size_t) bucket]); }
}

DeviceIoStats::Side::Side()
{
    // -1 marks a figure not yet reported, which keeps it apart from a real zero.
    for (auto* c : { &mixRate, &mixChannels, &rate, &channels, &bits, &floatFormat, &defaultPeriodFrames, &minPeriodFrames,
                     &clientBufferFrames, &streamLatencyFrames, &streamFlags, &reservoirCapacityFrames, &callbackBufferFrames })
        c->store (-1, relaxed);
}

// Bucket 0 is below 1000 µs and each further limit doubles, up to bucket 7 from 64000 µs. For
// example, 1500 passes 1000 but not 2000 and lands in bucket 1.
int microsecondBucket (std::int64_t us) noexcept
{
    int bucket = 0;
    for (std::int64_t limit = 1000; bucket < 7 && us >= limit; limit *= 2)
        ++bucket;
    return bucket;
}

// The same doubling from 64 frames, with bucket 7 from 4096: 480 passes 64, 128 and 256, giving
// bucket 3.
int framesPerPacketBucket (std::int64_t frames) noexcept
{
    int bucket = 0;
    for (std::int64_t limit = 64; bucket < 7 && frames >= limit; limit *= 2)
        ++bucket;
    return bucket;
}

// Lengths 1 to 4 have buckets 0 to 3 of their own; longer ones share a bucket up to 8, 16, 32 and
// beyond.
int burstSizeBucket (std::int64_t length) noexcept
{
    if (length <= 4) return (int) std::max<std::int64_t> (0, length - 1);
    if (length <= 8) return 4;
    if (length <= 16) return 5;
    if (length <= 32) return 6;
    return 7;
}

// Unlike burst sizes, zero is a real value here and has bucket 0, so 1 to 4 packets map to their
// own number.
int packetsPerDrainBucket (std::int64_t packets) noexcept
{
    if (packets <= 4) return (int) std::max<std::int64_t> (0, packets);
    if (packets <= 8) return 5;
    if (packets <= 16) return 6;
    return 7;
}

int fillBucket (std::int64_t fill, std::int64_t capacity) noexcept
{
    if (capacity < 1 || fill < 1)
        return 0;

    // Buckets 1 to 4 are quarters of a partly filled buffer, and 5 is kept for full or over. With
    // a capacity of 1000, 249 gives 1, 250 gives 2 and 1000 gives 5.
    return fill < capacity ? (int) (fill * 4 / capacity + 1) : 5;
}

std::int64_t ticksToMicros (std::int64_t ticks, std::int64_t frequency) noexcept
{
    if (frequency <= 0 || ticks <= 0)
        return 0;

    // Whole seconds and the remainder are converted apart, so that a large tick count is not
    // multiplied by a million and overflowed. At 10000000 ticks a second, 25000000 gives 2000000 +
    // 500000.
    return ticks / frequency * 1000000 + ticks % frequency * 1000000 / frequency;
}

//==============================================================================
DeviceIoStatsRecorder::DeviceIoStatsRecorder (Mode m, std::int64_t counterFrequency) noexcept
{
    stats.mode.store ((std::int32_t) m, relaxed);
    set (stats.counterFrequency, counterFrequency);
}

// A reopened side overwrites the format figures, while `opens` goes on adding up.
void DeviceIoStatsRecorder::clientInitialised (DeviceIoStats::Side& side, const StreamInfo& info) noexcept
{
    const auto m = (Mode) stats.mode.load (relaxed);
    set (side.mixRate, info.mixRate);
    set (side.mixChannels, info.mixChannels);
    set (side.rate, info.rate);
    set (side.channels, info.channels);
    set (side.bits, info.bits);
    set (side.floatFormat, info.floatFormat ? 1 : 0);
    set (side.defaultPeriodFrames, info.defaultPeriodFrames);
    set (side.minPeriodFrames, info.minPeriodFrames);
    set (side.clientBufferFrames, info.clientBufferFrames);
    set (side.streamLatencyFrames, info.streamLatencyFrames);
    set (side.streamFlags, m == Mode::shared ? (std::int64_t) 0x88040000 : (std::int64_t) 0x40000);
    add (side.opens);
    side.opened.store (true, relaxed);
}

void DeviceIoStatsRecorder::captureStarted (std::int64_t reservoirCapacityFrames, std::int64_t callbackBufferFrames) noexcept
{
    set (stats.capture.reservoirCapacityFrames, reservoirCapacityFrames);
    set (stats.capture.callbackBufferFrames, callbackBufferFrames);
}

void DeviceIoStatsRecorder::sideStarted (DeviceIoStats::Side& side) noexcept
{
    add (side.starts);
    side.resetPending.store (true, relaxed);
}

void DeviceIoStatsRecorder::closeBurst() noexcept
{
    auto& c = stats.capture;
    const auto length = get (c.currentBurstLength);

    // Zero means no burst is open, so calling this after every ordinary packet is harmless.
    if (length <= 0)
        return;

    count (c.burstSizes, burstSizeBucket (length));

    if (! c.burstHadGap.load (relaxed))
        add (c.burstsWithoutGap);

    set (c.currentBurstLength, 0);
}

void DeviceIoStatsRecorder::beginCaptureDrain (DrainKind kind, std::int64_t now) noexcept
{
    auto& c = stats.capture;
    const auto frequency = get (stats.counterFrequency);

    if (c.resetPending.exchange (false, relaxed))
    {
        // A burst left open by the previous run is filed before the state it depends on is
        // cleared.
        closeBurst();
        c.seenPacket.store (false, relaxed);
        c.havePreviousPosition.store (false, relaxed);
        set (c.lastTicks, 0);
    }

    add (c.drains);
    add (kind == DrainKind::inputOnly ? c.drainsInputOnly : kind == DrainKind::exclusive ? c.drainsExclusive : c.drainsOutputLoop);

    // The first drain after a start has no earlier time to measure from; a clock that has not
    // advanced is skipped as well.
    if (const auto last = get (c.lastTicks); last > 0 && last < now)
    {
        const auto us = ticksToMicros (now - last, frequency);
        count (c.intervals, microsecondBucket (us));
        raise (c.intervalMaxUs, us);
    }

    set (c.lastTicks, now);

    const auto renderWrite = get (stats.render.lastRenderWriteTicks);

    if (renderWrite <= 0 || renderWrite > now)
    {
        // -1 tells capturePacket that this drain has no render write to relate a burst to.
        set (c.microsSinceRenderWrite, -1);
    }
    else
    {
        const auto us = ticksToMicros (now - renderWrite, frequency);
        set (c.microsSinceRenderWrite, us);
        count (c.drainAfterRenderWrite, microsecondBucket (us));
    }

    set (c.packetsThisDrain, 0);
}

bool DeviceIoStatsRecorder::capturePacket (const Packet& p, std::int64_t reservoirFree) noexcept
{
    auto& c = stats.capture;

    // A refused packet leaves the position and burst state alone, so if it is offered again it is
    // still compared with the last accepted one.
    if (reservoirFree < p.frames)
    {
        add (c.reservoirFullSkips);
        add (c.reservoirDeferredFrames, p.frames);
        return false;
    }

    add (c.packetsThisDrain);
    add (c.packets);
    add (c.frames, p.frames);
    count (c.framesPerPacket, framesPerPacketBucket (p.frames));

    // Zero stands for no minimum yet, so the first packet sets it.
    if (const auto min = get (c.framesPerPacketMin); min == 0 || min > p.frames)
        set (c.framesPerPacketMin, p.frames);

    raise (c.framesPerPacketMax, p.frames);

    if (p.silent)          add (c.silentPackets);
    if (p.timestampError)  add (c.timestampErrorPackets);

    if (p.ageMicros >= 0)
    {
        add (c.packetsWithAge);
        count (c.packetAges, microsecondBucket (p.ageMicros));
        raise (c.packetAgeMaxUs, p.ageMicros);
    }

    bool gap = false;

    if (c.havePreviousPosition.load (relaxed))
    {
        // The packet should begin where the last one ended. After position 1000 with 480 frames,
        // 1480 is expected; 1960 is a gap of 480 frames, and anything below 1480 is a rewind.
        const auto expected = c.previousPosition.load (relaxed) + (std::uint64_t) get (c.previousFrames);

        if (p.devicePosition > expected)
        {
            gap = true;
            add (c.positionGaps);
            add (c.positionGapFrames, (std::int64_t) (p.devicePosition - expected));
        }
        else if (p.devicePosition < expected)
        {
            add (c.positionRewinds);
        }
    }

    if (p.discontinuity)
    {
        add (c.discontinuityPackets);

        // A discontinuity on the first packet after a start is counted apart and opens no burst.
        if (c.seenPacket.load (relaxed))
        {
            // A burst is a run of consecutive discontinuity packets: its first one counts it and
            // notes the time since the render write, and its size is filed once it closes.
            if (get (c.currentBurstLength) == 0)
            {
                c.burstHadGap.store (false, relaxed);
                add (c.bursts);

                if (const auto since = get (c.microsSinceRenderWrite); since >= 0)
                    count (c.burstAfterRenderWrite, microsecondBucket (since));
            }

            add (c.currentBurstLength);

            if (gap)
                c.burstHadGap.store (true, relaxed);
        }
        else
        {
            add (c.firstPacketDiscontinuities);
        }
    }
    else
    {
        closeBurst();
    }

    c.seenPacket.store (true, relaxed);
    c.havePreviousPosition.store (true, relaxed);
    c.previousPosition.store (p.devicePosition, relaxed);
    set (c.previousFrames, p.frames);
    return true;
}

void DeviceIoStatsRecorder::endCaptureDrain (std::int64_t fill, std::int64_t capacity) noexcept
{
    auto& c = stats.capture;
    const auto packets = get (c.packetsThisDrain);

    // A drain whose packets were all refused counts as empty too.
    if (packets == 0)
        add (c.emptyDrains);

    count (c.packetsPerDrain, packetsPerDrainBucket (packets));
    count (c.reservoirFill, fillBucket (fill, capacity));
}

void DeviceIoStatsRecorder::callbackRead (std::int64_t block, std::int64_t held) noexcept
{
    auto& c = stats.capture;
    add (c.callbackReads);

    if (held < block)
    {
        add (c.shortCallbackReads);
        // Counts the frames missing from the block: with 512 wanted and 200 held, 312. A negative
        // `held` is taken as zero, so the shortfall cannot exceed the block.
        add (c.shortCallbackFrames, block - std::max<std::int64_t> (held, 0));
    }
}

void DeviceIoStatsRecorder::renderWrite (std::int64_t frames, std::int64_t padding, std::int64_t now) noexcept
{
    auto& r = stats.render;

    if (r.resetPending.exchange (false, relaxed))
    {
        r.seenPacket.store (false, relaxed);
        r.havePreviousPosition.store (false, relaxed);
        set (r.lastTicks, 0);
    }

    add (r.renderWrites);
    add (r.renderFrames, frames);

    if ((Mode) stats.mode.load (relaxed) != Mode::exclusive)
    {
        // An empty buffer is expected at the first write after a start, so only later ones count
        // as starved.
        if (padding == 0 && r.seenPacket.load (relaxed))
            add (r.starvedWrites);

        count (r.paddingFill, fillBucket (padding, get (r.clientBufferFrames)));
    }

    if (const auto last = get (r.lastTicks); last > 0 && last < now)
    {
        const auto us = ticksToMicros (now - last, get (stats.counterFrequency));
        count (r.intervals, microsecondBucket (us));
        raise (r.intervalMaxUs, us);
    }

    set (r.lastTicks, now);
    // Kept apart from `lastTicks`, which a restart clears, because the capture side reads this
    // one.
    set (r.lastRenderWriteTicks, now);
    r.seenPacket.store (true, relaxed);
}

void DeviceIoStatsRecorder::renderWaitTimedOut() noexcept
{
    add (stats.render.waitTimeouts);
}

} // namespace te::deviceio
