#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace te::deviceio
{

/** I/O statistics of one audio device: how its capture packets arrive and are drained,
    how its render buffer is fed, what stream was negotiated and how often it was opened
    and started. The device's audio thread writes it while the dropout monitor reads it
    on the message thread, without a lock: every field is a relaxed atomic, so a copy of
    the block may mix two moments (consumers floor differences at zero). */
struct DeviceIoStats
{
    using Counter = std::atomic<std::int64_t>;
    using Histogram8 = std::array<Counter, 8>;
    using Histogram6 = std::array<Counter, 6>;

    struct Side
    {
        Side();

        // The stream, written at each client initialisation; -1 until known.
        std::atomic<bool> opened { false };
        Counter mixRate, mixChannels, rate, channels, bits, floatFormat, defaultPeriodFrames, minPeriodFrames,
                clientBufferFrames, streamLatencyFrames, streamFlags, reservoirCapacityFrames, callbackBufferFrames;

        // Counters from 0.
        Counter opens { 0 }, starts { 0 };
        std::atomic<bool> resetPending { false };
        Counter drains { 0 }, emptyDrains { 0 }, drainsOutputLoop { 0 }, drainsInputOnly { 0 }, drainsExclusive { 0 };
        Counter packets { 0 }, frames { 0 }, discontinuityPackets { 0 }, silentPackets { 0 }, timestampErrorPackets { 0 },
                firstPacketDiscontinuities { 0 }, positionGaps { 0 }, positionGapFrames { 0 }, positionRewinds { 0 },
                burstsWithoutGap { 0 }, bursts { 0 };
        Histogram8 burstSizes {}, packetsPerDrain {}, framesPerPacket {}, intervals {}, packetAges {}, drainAfterRenderWrite {},
                   burstAfterRenderWrite {};
        Counter framesPerPacketMin { 0 }, framesPerPacketMax { 0 }, intervalMaxUs { 0 }, packetAgeMaxUs { 0 }, packetsWithAge { 0 },
                reservoirFullSkips { 0 }, reservoirDeferredFrames { 0 };
        Histogram6 reservoirFill {};
        Counter callbackReads { 0 }, shortCallbackReads { 0 }, shortCallbackFrames { 0 };
        Counter renderWrites { 0 }, renderFrames { 0 }, starvedWrites { 0 }, waitTimeouts { 0 };
        Histogram6 paddingFill {};

        // Working state of the update rules (not exported).
        Counter lastRenderWriteTicks { 0 }, lastTicks { 0 }, microsSinceRenderWrite { -1 }, packetsThisDrain { 0 },
                currentBurstLength { 0 }, previousFrames { 0 };
        std::atomic<bool> seenPacket { false }, havePreviousPosition { false }, burstHadGap { false };
        std::atomic<std::uint64_t> previousPosition { 0 };
    };

    Side capture, render;
    Counter counterFrequency { 0 };
    std::atomic<std::int32_t> mode { -1 };
};

/** A device that publishes a statistics block. Any thread, no locking. */
class DeviceIoStatsSource
{
public:
    virtual const DeviceIoStats* getStatsBlock() const = 0;
    virtual const char* getStatsFamily() const = 0;

protected:
    ~DeviceIoStatsSource() = default;
};

//==============================================================================
// Buckets of the histograms.
int microsecondBucket (std::int64_t us) noexcept;
int framesPerPacketBucket (std::int64_t frames) noexcept;
int burstSizeBucket (std::int64_t length) noexcept;
int packetsPerDrainBucket (std::int64_t packets) noexcept;
int fillBucket (std::int64_t fill, std::int64_t capacity) noexcept;

/** Whole ticks to microseconds; 0 for a non-positive frequency or difference. */
std::int64_t ticksToMicros (std::int64_t ticks, std::int64_t frequency) noexcept;

/** The update rules of a device's statistics, for a device that owns the block. The
    updates run on the audio thread: no allocation, no lock, no system call. */
class DeviceIoStatsRecorder
{
public:
    enum class Mode { shared = 0, exclusive = 1, lowLatency = 2 };
    enum class DrainKind { outputLoop = 0, inputOnly = 1, exclusive = 2 };

    struct StreamInfo
    {
        std::int64_t mixRate = 0, mixChannels = 0, rate = 0, channels = 0, bits = 0;
        bool floatFormat = true;
        std::int64_t defaultPeriodFrames = 0, minPeriodFrames = 0, clientBufferFrames = 0, streamLatencyFrames = 0;
    };

    struct Packet
    {
        std::int64_t frames = 0;
        bool discontinuity = false, silent = false, timestampError = false;
        std::uint64_t devicePosition = 0;
        std::int64_t ageMicros = -1;   ///< -1 when the packet's age is unknown
    };

    DeviceIoStatsRecorder (Mode, std::int64_t counterFrequency) noexcept;

    DeviceIoStats& getStats() noexcept               { return stats; }
    const DeviceIoStats& getStats() const noexcept   { return stats; }

    void clientInitialised (DeviceIoStats::Side&, const StreamInfo&) noexcept;
    void captureStarted (std::int64_t reservoirCapacityFrames, std::int64_t callbackBufferFrames) noexcept;
    void sideStarted (DeviceIoStats::Side&) noexcept;

    void beginCaptureDrain (DrainKind, std::int64_t nowTicks) noexcept;

    /** A packet the capture client offers: false when the reservoir had no room for it
        (it is left in the device and the drain ends). */
    bool capturePacket (const Packet&, std::int64_t reservoirFreeFrames) noexcept;
    void endCaptureDrain (std::int64_t reservoirFillFrames, std::int64_t reservoirCapacityFrames) noexcept;

    void callbackRead (std::int64_t blockFrames, std::int64_t heldFrames) noexcept;
    void renderWrite (std::int64_t frames, std::int64_t paddingFrames, std::int64_t nowTicks) noexcept;
    void renderWaitTimedOut() noexcept;

private:
    DeviceIoStats stats;
    void closeBurst() noexcept;
};

} // namespace te::deviceio
