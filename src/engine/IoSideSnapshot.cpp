/*
 * Copies the live counters of one side of an audio device into plain numbers, and turns pairs of
 * such copies into a report. of() takes a copy; makeIoStatsReport() receives a later and an
 * earlier copy of each side (c with cb, r with rb) and writes most counters as the growth between
 * them. Formats, extremes and a few totals come from the later copy alone, with describe() writing
 * the format part under a prefix for each side.
 */
#include "engine/IoSideSnapshot.h"

namespace ostrevane::engine
{

namespace
{
    // Relaxed loads make each value whole but set no order between values. A copy taken while the
    // device runs can therefore mix moments, for example a packet already counted whose frames are
    // not.
    template <typename T>
    std::int64_t read (const T& atomicValue) noexcept   { return (std::int64_t) atomicValue.load (std::memory_order_relaxed); }

    template <size_t N>
    std::array<std::int64_t, N> read (const std::array<te::deviceio::DeviceIoStats::Counter, N>& h) noexcept
    {
        std::array<std::int64_t, N> copy {};
        for (size_t i = 0; i < N; ++i)
            copy[i] = read (h[i]);
        return copy;
    }

    // Growth never goes below zero: 120 after 100 gives 20, while 5 after 100, as when a counter
    // began again, gives 0 and not -95. The cast to juce::int64 is needed because std::int64_t is
    // a different type on some platforms, where var's constructors would be ambiguous.
    juce::var difference (std::int64_t now, std::int64_t before)   { return (juce::int64) std::max<std::int64_t> (0, now - before); }

    // Each element is compared and held at zero on its own, so {4, 9} after {1, 9} gives the list
    // [3, 0]. The shared N makes the compiler reject arrays of different lengths.
    template <size_t N>
    juce::var difference (const std::array<std::int64_t, N>& now, const std::array<std::int64_t, N>& before)
    {
        juce::Array<juce::var> list;
        for (size_t i = 0; i < N; ++i)
            list.add ((juce::int64) std::max<std::int64_t> (0, now[i] - before[i]));
        return list;
    }
}

// The report sees nothing but these copies, so a counter added to the live side must be copied
// here as well before it can be written out.
IoSideSnapshot IoSideSnapshot::of (const te::deviceio::DeviceIoStats::Side& s) noexcept
{
    IoSideSnapshot c;
    c.opened = s.opened.load (std::memory_order_relaxed);
    c.mixRate = read (s.mixRate);                 c.mixChannels = read (s.mixChannels);
    c.rate = read (s.rate);                       c.channels = read (s.channels);
    c.bits = read (s.bits);                       c.floatFormat = read (s.floatFormat);
    c.defaultPeriodFrames = read (s.defaultPeriodFrames);   c.minPeriodFrames = read (s.minPeriodFrames);
    c.clientBufferFrames = read (s.clientBufferFrames);     c.streamLatencyFrames = read (s.streamLatencyFrames);
    c.streamFlags = read (s.streamFlags);
    c.reservoirCapacityFrames = read (s.reservoirCapacityFrames);   c.callbackBufferFrames = read (s.callbackBufferFrames);
    c.opens = read (s.opens);                     c.starts = read (s.starts);
    c.drains = read (s.drains);                   c.emptyDrains = read (s.emptyDrains);
    c.drainsOutputLoop = read (s.drainsOutputLoop);   c.drainsInputOnly = read (s.drainsInputOnly);
    c.drainsExclusive = read (s.drainsExclusive);
    c.packets = read (s.packets);                 c.frames = read (s.frames);
    c.discontinuityPackets = read (s.discontinuityPackets);   c.firstPacketDiscontinuities = read (s.firstPacketDiscontinuities);
    c.silentPackets = read (s.silentPackets);     c.timestampErrorPackets = read (s.timestampErrorPackets);
    c.positionGaps = read (s.positionGaps);       c.positionGapFrames = read (s.positionGapFrames);
    c.positionRewinds = read (s.positionRewinds); c.burstsWithoutGap = read (s.burstsWithoutGap);
    c.bursts = read (s.bursts);
    c.burstSizes = read (s.burstSizes);           c.packetsPerDrain = read (s.packetsPerDrain);
    c.framesPerPacket = read (s.framesPerPacket); c.intervals = read (s.intervals);
    c.packetAges = read (s.packetAges);           c.drainAfterRenderWrite = read (s.drainAfterRenderWrite);
    c.burstAfterRenderWrite = read (s.burstAfterRenderWrite);
    c.packetsWithAge = read (s.packetsWithAge);
    c.reservoirFullSkips = read (s.reservoirFullSkips);     c.reservoirDeferredFrames = read (s.reservoirDeferredFrames);
    c.reservoirFill = read (s.reservoirFill);     c.paddingFill = read (s.paddingFill);
    c.callbackReads = read (s.callbackReads);     c.shortCallbackReads = read (s.shortCallbackReads);
    c.shortCallbackFrames = read (s.shortCallbackFrames);
    c.framesPerPacketMin = read (s.framesPerPacketMin);     c.framesPerPacketMax = read (s.framesPerPacketMax);
    c.intervalMaxUs = read (s.intervalMaxUs);     c.packetAgeMaxUs = read (s.packetAgeMaxUs);
    c.renderWrites = read (s.renderWrites);       c.renderFrames = read (s.renderFrames);
    c.starvedWrites = read (s.starvedWrites);     c.waitTimeouts = read (s.waitTimeouts);
    return c;
}

void IoSideSnapshot::describe (juce::DynamicObject& o, const char* prefix) const
{
    // The prefix keeps the two sides apart in one object: "rate" becomes "c_rate" or "r_rate".
    const auto set = [&o, prefix] (const char* key, const juce::var& v) { o.setProperty (juce::String (prefix) + key, v); };
    set ("opened", opened);

    // A side that was not opened writes its "opened" key and no format keys, so a reader must
    // expect those to be absent, not zero.
    if (! opened)
        return;

    set ("mix_rate", (int) mixRate);
    set ("mix_channels", (int) mixChannels);
    set ("rate", (int) rate);
    set ("channels", (int) channels);
    set ("bits", (int) bits);
    set ("float", floatFormat == 1);
    set ("default_period_frames", (int) defaultPeriodFrames);
    set ("min_period_frames", (int) minPeriodFrames);
    set ("client_buffer_frames", (int) clientBufferFrames);
    set ("stream_latency_frames", (int) streamLatencyFrames);
    set ("stream_flags", (juce::int64) streamFlags);
    // The sign is tested first because a negative number has its high bits set: -1 would otherwise
    // show both flags as on. The 64-bit literal matters for bit 31, which is the sign bit of a
    // 32-bit int. Flags of 2147745792 (bits 31 and 18) give true for both keys.
    set ("event_driven", streamFlags >= 0 && (streamFlags & (1LL << 18)) != 0);
    set ("autoconvert", streamFlags >= 0 && (streamFlags & (1LL << 31)) != 0);
    // Both rates must be known before they are compared: 48000 against a mix rate of 44100 gives
    // true, but against a mix rate of 0 it gives false.
    set ("rate_converted", rate >= 1 && mixRate > 0 && rate != mixRate);
    set ("opens", (juce::int64) opens);
    set ("starts", (juce::int64) starts);
}

juce::var makeIoStatsReport (te::deviceio::DeviceIoStatsRecorder::Mode mode, double windowSeconds, const IoSideSnapshot& c, const IoSideSnapshot& r,
                             const IoSideSnapshot& cb, const IoSideSnapshot& rb)
{
    // The object is held by a bare pointer until the var at the end takes a reference to it, so an
    // early return added in between would leak it.
    auto* o = new juce::DynamicObject();
    const auto set = [o] (const char* key, const juce::var& v) { o->setProperty (key, v); };

    set ("stats_schema", 1);
    using Mode = te::deviceio::DeviceIoStatsRecorder::Mode;
    set ("mode", mode == Mode::shared ? "shared" : mode == Mode::exclusive ? "exclusive" : mode == Mode::lowLatency ? "low_latency" : "unknown");
    set ("window_s", windowSeconds);
    c.describe (*o, "c_");
    r.describe (*o, "r_");
    // These two are written even when the side was not opened, unlike the format keys from
    // describe().
    set ("c_reservoir_capacity_frames", (int) c.reservoirCapacityFrames);
    set ("callback_buffer_frames", (int) c.callbackBufferFrames);

    // From here the counts cover the window only. Each value needs the later copy first and the
    // earlier copy of the same side second; a swapped pair would show zeros for growing counters,
    // not an error.
    set ("c_drains", difference (c.drains, cb.drains));
    set ("c_empty_drains", difference (c.emptyDrains, cb.emptyDrains));
    set ("c_drains_output_loop", difference (c.drainsOutputLoop, cb.drainsOutputLoop));
    set ("c_drains_input_only", difference (c.drainsInputOnly, cb.drainsInputOnly));
    set ("c_drains_exclusive", difference (c.drainsExclusive, cb.drainsExclusive));
    set ("c_packets", difference (c.packets, cb.packets));
    set ("c_frames", difference (c.frames, cb.frames));
    set ("c_discontinuity_packets", difference (c.discontinuityPackets, cb.discontinuityPackets));
    set ("c_first_packet_discontinuities", difference (c.firstPacketDiscontinuities, cb.firstPacketDiscontinuities));
    set ("c_silent_packets", difference (c.silentPackets, cb.silentPackets));
    set ("c_timestamp_error_packets", difference (c.timestampErrorPackets, cb.timestampErrorPackets));
    set ("c_position_gaps", difference (c.positionGaps, cb.positionGaps));
    set ("c_position_gap_frames", difference (c.positionGapFrames, cb.positionGapFrames));
    set ("c_position_rewinds", difference (c.positionRewinds, cb.positionRewinds));
    set ("c_bursts_without_gap", difference (c.burstsWithoutGap, cb.burstsWithoutGap));
    set ("c_bursts", difference (c.bursts, cb.bursts));

    // The array fields use the other overload of difference() and become lists, one entry per
    // array element in its original order.
    set ("c_burst_sizes", difference (c.burstSizes, cb.burstSizes));
    set ("c_packets_per_drain", difference (c.packetsPerDrain, cb.packetsPerDrain));
    set ("c_frames_per_packet", difference (c.framesPerPacket, cb.framesPerPacket));
    set ("c_drain_intervals", difference (c.intervals, cb.intervals));
    set ("c_packet_ages", difference (c.packetAges, cb.packetAges));
    set ("c_packets_with_age", difference (c.packetsWithAge, cb.packetsWithAge));
    set ("c_drain_after_render_write", difference (c.drainAfterRenderWrite, cb.drainAfterRenderWrite));
    set ("c_burst_after_render_write", difference (c.burstAfterRenderWrite, cb.burstAfterRenderWrite));
    set ("c_reservoir_full_skips", difference (c.reservoirFullSkips, cb.reservoirFullSkips));
    set ("c_reservoir_deferred_frames", difference (c.reservoirDeferredFrames, cb.reservoirDeferredFrames));
    set ("c_reservoir_fill", difference (c.reservoirFill, cb.reservoirFill));
    set ("c_callback_reads", difference (c.callbackReads, cb.callbackReads));
    set ("c_short_callback_reads", difference (c.shortCallbackReads, cb.shortCallbackReads));
    set ("c_short_callback_frames", difference (c.shortCallbackFrames, cb.shortCallbackFrames));

    // Totals come from the later copy without subtraction: with 1000 packets now and 900 before,
    // "c_packets" is 100 and "c_total_packets" is 1000.
    set ("c_total_packets", (juce::int64) c.packets);
    // Discontinuities on a first packet are not counted as losses, so 5 with 2 of them first gives
    // 3. The two counters are loaded separately and may be from slightly different moments, hence
    // the floor at zero.
    set ("c_total_lost_packets", (juce::int64) std::max<std::int64_t> (0, c.discontinuityPackets - c.firstPacketDiscontinuities));
    // A minimum or maximum for the window can't be found by subtracting two extremes, so these are
    // the later copy's values and may stem from before the window began.
    set ("c_frames_per_packet_min", (juce::int64) c.framesPerPacketMin);
    set ("c_frames_per_packet_max", (juce::int64) c.framesPerPacketMax);
    set ("c_drain_interval_max_us", (juce::int64) c.intervalMaxUs);
    set ("c_packet_age_max_us", (juce::int64) c.packetAgeMaxUs);

    set ("r_writes", difference (r.renderWrites, rb.renderWrites));
    set ("r_frames", difference (r.renderFrames, rb.renderFrames));
    set ("r_starved_writes", difference (r.starvedWrites, rb.starvedWrites));
    set ("r_wait_timeouts", difference (r.waitTimeouts, rb.waitTimeouts));
    // Both sides keep their timing in the same intervals field; it is reported as drain intervals
    // for c and as write intervals for r.
    set ("r_write_intervals", difference (r.intervals, rb.intervals));
    set ("r_padding_fill", difference (r.paddingFill, rb.paddingFill));
    set ("r_write_interval_max_us", (juce::int64) r.intervalMaxUs);
    return juce::var (o);
}

} // namespace ostrevane::engine
